/*
 * Runs a directory program as a peer process under a chosen current directory and umask, and turns
 * its "name=value" lines into a DirRun. Tests then match the captured standard error with
 * expect_diagnostic and inspect the disk through the small queries below, which report failure as
 * false, 0 or an empty list.
 */
#include "dirs_fixture.h"

#include <dirent.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <sstream>

namespace zul::test {

DirRun run_dirs(const char* program, const char* op, std::optional<std::string> setting, int task,
                const std::string& cwd, mode_t mask) {
  PeerOptions o;
  o.program = program;
  o.args = {op, setting ? *setting : "-", std::to_string(task)};
  o.cwd = cwd;
  o.umask_value = mask;
  Peer p(o);
  DirRun run;
  // The defaults returned here, ran false and result -99, mark a program that did not start.
  if (!p.start()) return run;
  const auto status = p.expect_exit(0);
  EXPECT_TRUE(status);
  run.err = p.stderr_text();
  std::istringstream lines(p.stdout_text());
  std::string line;
  while (std::getline(lines, line)) {
    const size_t eq = line.find('=');
    if (eq == std::string::npos) continue;
    const std::string key = line.substr(0, eq), value = line.substr(eq + 1);
    run.fields[key] = value;
    // stoi throws on text that is not a number.
    if (key == "result") run.result = std::stoi(value);
    if (key == "cwd") run.cwd = value;
    if (key == "created") run.created = std::stoi(value);
    if (key == "newdir") run.newdir = value;
    if (key == "curdir") run.curdir = value;
  }
  // -99 still in place means that no result line came, even if the exit code was 0.
  run.ran = status && run.result != -99;
  return run;
}

void expect_diagnostic(const DirRun& run, const char* id, const char* argument) {
  EXPECT_NE(run.err.find(id), std::string::npos) << "no " << id << " in \"" << run.err << "\"";
  if (argument != nullptr) {
    EXPECT_NE(run.err.find(argument), std::string::npos)
        << "no " << argument << " in \"" << run.err << "\"";
  }
}

bool is_dir(const std::string& path) {
  struct stat st {};
  return stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// access follows links, so a dangling link counts as missing.
bool exists(const std::string& path) { return access(path.c_str(), F_OK) == 0; }

mode_t permissions(const std::string& path) {
  struct stat st {};
  // 07777 keeps the set-id and sticky bits but drops the file type. A missing path also gives 0.
  return stat(path.c_str(), &st) == 0 ? (st.st_mode & 07777) : 0;
}

std::vector<std::string> entries(const std::string& dir) {
  std::vector<std::string> names;
  if (DIR* d = opendir(dir.c_str())) {
    while (dirent* e = readdir(d)) {
      const std::string n = e->d_name;
      if (n != "." && n != "..") names.push_back(n);
    }
    closedir(d);
  }
  // readdir promises no order, so sorting makes lists comparable.
  std::sort(names.begin(), names.end());
  return names;
}

}  // namespace zul::test
