// The profiling directory: exit_prof at the end of an ordinary program, and pm_make_profdir's
// own failures, each in a child process. A profiled program's profile, which depends on the
// order of the real start-up and exit, is tested with a real task (tests/task).
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "dirs_fixture.h"
#include "other_user.h"

namespace zul::test {
namespace {

DirRun at_exit(const char* program, std::optional<std::string> setting, int task,
               const ScratchDir& base) {
  return run_dirs(program, "exitprof", std::move(setting), task, base.path());
}

DirRun prof(std::optional<std::string> setting, int task, const ScratchDir& base) {
  return run_dirs(DIRS_PROG, "prof", std::move(setting), task, base.path());
}

TEST(Profdir, OrdinaryProgramStaysWhereItIs) {
  ScratchDir base;
  const DirRun r = at_exit(DIRS_PROG, std::nullopt, 3, base);
  ASSERT_TRUE(r.ran);
  EXPECT_EQ(r.cwd, base.path());
  EXPECT_TRUE(entries(base.path()).empty());
  EXPECT_EQ(r.err, "");
}

TEST(Profdir, NoneInAnyCaseEntersTmp) {
  for (const char* setting : {"NONE", "none", "nONe"}) {
    ScratchDir base;
    const DirRun r = prof(std::string(setting), 1, base);
    ASSERT_TRUE(r.ran);
    EXPECT_EQ(r.result, 0);
    EXPECT_EQ(r.cwd, "/tmp");
    EXPECT_TRUE(entries(base.path()).empty());
  }
}

TEST(Profdir, Failures) {
  {
    // A regular file where the directory should be: made "as existing", then not entered.
    ScratchDir base;
    const int fd = open((base / "profdir.3").c_str(), O_CREAT | O_WRONLY, 0644);
    ASSERT_GE(fd, 0);
    close(fd);
    const DirRun r = prof(std::nullopt, 3, base);
    ASSERT_TRUE(r.ran);
    EXPECT_EQ(r.result, -1);
    EXPECT_EQ(r.cwd, base.path());
    expect_diagnostic(r, "0031-698", "profdir.3");
  }
  {
    // A regular file as a parent: mkdir fails, nothing further is made or entered.
    ScratchDir base;
    const int fd = open((base / "file").c_str(), O_CREAT | O_WRONLY, 0644);
    ASSERT_GE(fd, 0);
    close(fd);
    const DirRun r = prof(std::string("file/prof"), 3, base);
    ASSERT_TRUE(r.ran);
    EXPECT_EQ(r.result, -1);
    EXPECT_EQ(r.cwd, base.path());
    EXPECT_EQ(entries(base.path()), std::vector<std::string>{"file"});
    expect_diagnostic(r, "0031-144");
  }
  // The path area holds 4096 bytes: a 4095-character name fits the name area but its path,
  // with the "/" after the last component, does not. Too long a setting makes nothing.
  for (size_t length : {4093u, 4094u, 6000u}) {
    ScratchDir base;
    std::string setting = "first/";
    setting += std::string(length - setting.size(), 'p');
    const DirRun r = prof(setting, 0, base);
    ASSERT_TRUE(r.ran) << length;
    EXPECT_EQ(r.result, -1) << length;
    EXPECT_EQ(r.cwd, base.path());
    EXPECT_TRUE(entries(base.path()).empty()) << length;
    expect_diagnostic(r, "0031-144");
  }
}

// In a shared directory another user may have made the profiling directory, or a link by its
// name to a directory of theirs, where the profile would be theirs to read: neither is entered.
TEST(Profdir, WhatAnotherUserPlantedIsNotEntered) {
  std::string why;
  const std::optional<OtherUser> other = other_user(&why);
  if (!other) GTEST_SKIP() << why;
  for (const bool link : {true, false}) {
    SCOPED_TRACE(link ? "their link" : "their directory");
    ScratchDir base;
    ASSERT_EQ(chmod(base.path().c_str(), 01777), 0);
    ASSERT_TRUE(plant_as(&*other, [&] {
      if (chdir(base.path().c_str()) != 0) return 1;
      return link ? mkdir("theirs", 0777) | symlink("theirs", "profdir.3") : mkdir("profdir.3", 0777);
    }));
    const DirRun r = prof(std::nullopt, 3, base);
    ASSERT_TRUE(r.ran) << r.err;
    EXPECT_EQ(r.result, -1);
    EXPECT_EQ(r.cwd, base.path());
    expect_diagnostic(r, "0031-698", "profdir.3");
    EXPECT_TRUE(entries(base / (link ? "theirs" : "profdir.3")).empty());
  }
}

}  // namespace
}  // namespace zul::test
