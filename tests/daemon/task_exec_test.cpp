// How the daemon finds and runs a task's program: execvp's rules along the PATH the task is
// given, a program without an interpreter line run by the shell, and the reason when nothing
// can be run.
#include <filesystem>
#include <fstream>
#include <string>

#include <gtest/gtest.h>

#include "zul_run.h"

namespace zul::test {
namespace {

namespace fs = std::filesystem;

void write_program(const std::string& path, const std::string& text, bool runnable) {
  std::ofstream(path) << text;
  fs::permissions(path, runnable ? fs::perms::owner_all : fs::perms::owner_read | fs::perms::owner_write);
}

struct Case {
  const char* name;
  const char* program;  // as the job names it
  int code;
  const char* out;
  const char* err;  // a part of standard error, or "" for none at all
};

class TaskProgram : public ::testing::TestWithParam<Case> {};

TEST_P(TaskProgram, IsFoundAndRunAsExecvpWould) {
  const Case& c = GetParam();
  const std::string dir = scratch_dir();
  fs::create_directories(dir + "/first");
  fs::create_directories(dir + "/second");
  // "tool" is in both directories of the PATH, but only the second one may be run.
  write_program(dir + "/first/tool", "#!/bin/sh\necho first\n", false);
  write_program(dir + "/second/tool", "#!/bin/sh\necho second \"$@\"\n", true);
  write_program(dir + "/second/plain", "echo plain \"$@\"\n", true);  // no interpreter line
  write_program(dir + "/first/locked", "#!/bin/sh\necho locked\n", false);
  ZulOptions o;
  o.env.emplace_back("PATH", dir + "/first:" + dir + "/second:/usr/bin:/bin");
  o.args = {"-procs", "2", c.program, "arg"};
  const ZulResult r = run_zul(o);
  EXPECT_EQ(r.code, c.code) << r.err;
  EXPECT_EQ(r.out, c.out);
  if (*c.err == '\0') EXPECT_EQ(r.err, "");
  else EXPECT_NE(r.err.find(c.err), std::string::npos) << r.err;
}

INSTANTIATE_TEST_SUITE_P(
    Cases, TaskProgram,
    ::testing::Values(
        Case{"later_runnable_match", "tool", 0, "second arg\nsecond arg\n", ""},
        Case{"no_interpreter_line", "plain", 0, "plain arg\nplain arg\n", ""},
        Case{"only_match_not_runnable", "locked", 127, "", "cannot run 'locked': Permission denied"},
        Case{"nowhere", "absent", 127, "", "cannot run 'absent': No such file or directory"}),
    [](const auto& p) { return std::string(p.param.name); });

}  // namespace
}  // namespace zul::test
