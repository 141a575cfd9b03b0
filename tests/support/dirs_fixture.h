// Shared by the directory tests: a scratch directory per case and a run of dirs_prog in it.
#pragma once

#include <sys/types.h>

#include <map>
#include <optional>
#include <string>
#include <vector>

#include "peer.h"
#include "temp_dir.h"

namespace zul::test {

// A scratch directory per case.
using ScratchDir = TempDir;

// What dirs_prog reported, and how it ended.
struct DirRun {
  bool ran = false;      // started, exited 0 and reported
  int result = -99;
  std::string cwd;       // the current directory after the operation
  int created = -1;      // core_dir_created
  std::string newdir;    // newdirname
  std::string curdir;    // curdirname
  std::string err;       // standard error
  std::map<std::string, std::string> fields;  // every "name=value" line reported
};

// Runs program with "op setting task" in cwd under umask mask; a missing setting stays unset.
DirRun run_dirs(const char* program, const char* op, std::optional<std::string> setting, int task,
                const std::string& cwd, mode_t mask = 022);

// The diagnostic id (and, when given, a text of its arguments) is on standard error; checked
// only once the catalog is built, since diagnostics print no id without it.
void expect_diagnostic(const DirRun& run, const char* id, const char* argument = nullptr);

bool is_dir(const std::string& path);
bool exists(const std::string& path);
mode_t permissions(const std::string& path);
// Names in dir, sorted, without "." and "..".
std::vector<std::string> entries(const std::string& dir);

}  // namespace zul::test
