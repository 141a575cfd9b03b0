// pm_make_coredir in a child process per case: what it creates, where the task ends up, and
// what it records for the way back.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <functional>

#include "dirs_fixture.h"
#include "other_user.h"

namespace zul::test {
namespace {

DirRun core(std::optional<std::string> setting, int task, const ScratchDir& base,
            mode_t mask = 022) {
  return run_dirs(DIRS_PROG, "core", std::move(setting), task, base.path(), mask);
}

TEST(Coredir, DefaultSettingMakesAndEntersTheTaskDirectory) {
  struct Case {
    std::optional<std::string> setting;
    mode_t mask;
    mode_t mode;
  };
  // Unset (a task that dies before its settings were read) means the default.
  const Case cases[] = {{std::nullopt, 022, 0755}, {"coredir", 022, 0755}, {"coredir", 077, 0700},
                        {"coredir", 0, 0755}};
  for (const Case& c : cases) {
    ScratchDir base;
    const DirRun r = core(c.setting, 3, base, c.mask);
    ASSERT_TRUE(r.ran);
    EXPECT_EQ(r.result, 0);
    EXPECT_EQ(r.cwd, base / "coredir.3");
    EXPECT_EQ(permissions(base / "coredir.3"), c.mode) << "umask " << c.mask;
    EXPECT_EQ(r.created, 1);
    EXPECT_EQ(r.newdir, "coredir.3/");
    EXPECT_EQ(r.curdir, base.path());
    EXPECT_EQ(r.err, "");
  }
}

TEST(Coredir, AbsoluteAndSlashRunSettings) {
  struct Case {
    std::string setting;  // relative to the scratch directory unless it starts with "/"
    int task;
    bool absolute;
    std::string made;     // the directory entered, below the scratch directory
  };
  const Case cases[] = {
      {"/scratch/cores", 12, true, "scratch/cores.12"},
      {"a//b", 0, false, "a/b.0"},
      {"//scratch//x///cores", 7, true, "scratch/x/cores.7"},
      {"deep/er/still", -1, false, "deep/er/still.-1"},
  };
  for (const Case& c : cases) {
    ScratchDir base;
    const std::string setting = c.absolute ? "/" + base.path() + c.setting : c.setting;
    const DirRun r = core(setting, c.task, base);
    ASSERT_TRUE(r.ran) << setting;
    EXPECT_EQ(r.result, 0) << setting;
    EXPECT_EQ(r.cwd, base / c.made) << setting;
    EXPECT_EQ(r.newdir, (c.absolute ? base.path() + "/" : "") + c.made + "/") << setting;
    EXPECT_EQ(r.created, 1);
    EXPECT_EQ(r.err, "") << setting;
  }
  // An existing parent is accepted; the rest is made below it.
  ScratchDir base;
  ASSERT_EQ(mkdir((base / "scratch").c_str(), 0700), 0);
  const DirRun r = core(base / "scratch/cores", 12, base);
  EXPECT_EQ(r.result, 0);
  EXPECT_EQ(r.cwd, base / "scratch/cores.12");
  EXPECT_EQ(permissions(base / "scratch"), 0700u) << "an existing directory is left as it is";
}

TEST(Coredir, NoneInAnyCaseEntersTmp) {
  for (const char* setting : {"NONE", "none", "NoNe"}) {
    ScratchDir base;
    const DirRun r = core(std::string(setting), 4, base);
    ASSERT_TRUE(r.ran);
    EXPECT_EQ(r.result, 0) << setting;
    EXPECT_EQ(r.cwd, "/tmp") << setting;
    EXPECT_EQ(r.created, 0) << setting;
    EXPECT_EQ(r.newdir, "");
    EXPECT_EQ(r.curdir, "");
    EXPECT_TRUE(entries(base.path()).empty());
  }
}

TEST(Coredir, ExistingDirectoryIsReused) {
  ScratchDir base;
  ASSERT_EQ(mkdir((base / "coredir.5").c_str(), 0750), 0);
  const DirRun r = core(std::nullopt, 5, base);
  EXPECT_EQ(r.result, 0);
  EXPECT_EQ(r.cwd, base / "coredir.5");
  EXPECT_EQ(r.created, 1);
  EXPECT_EQ(r.err, "");
}

TEST(Coredir, PlainFileInTheWayCannotBeEntered) {
  ScratchDir base;
  const int fd = open((base / "coredir.3").c_str(), O_CREAT | O_WRONLY, 0644);
  ASSERT_GE(fd, 0);
  close(fd);
  const DirRun r = core(std::nullopt, 3, base);
  ASSERT_TRUE(r.ran);
  EXPECT_EQ(r.result, -1);
  EXPECT_EQ(r.cwd, base.path());
  EXPECT_EQ(r.created, 1);  // the directory counts as made once mkdir reports it exists
  EXPECT_EQ(r.curdir, base.path());
  expect_diagnostic(r, "0031-145", "coredir.3");
}

TEST(Coredir, ComponentThatCannotBeMadeStopsEverything) {
  // As root, permission bits stop nothing; a regular file as a parent makes mkdir fail.
  ScratchDir base;
  const int fd = open((base / "file").c_str(), O_CREAT | O_WRONLY, 0644);
  ASSERT_GE(fd, 0);
  close(fd);
  const DirRun r = core(std::string("file/sub/deeper"), 0, base);
  ASSERT_TRUE(r.ran);
  EXPECT_EQ(r.result, -1);
  EXPECT_EQ(r.cwd, base.path());
  EXPECT_EQ(r.created, 0);
  EXPECT_EQ(r.curdir, "");
  EXPECT_EQ(entries(base.path()), std::vector<std::string>{"file"});
  expect_diagnostic(r, "0031-144");
}

// In a shared directory (sticky and writable by all, like /tmp) anyone may make the task's
// directory, or a link by its name, before the task does. What another user made is not
// entered and nothing is made inside it; the directory is still counted as made, as for a
// plain file in the way. Directories and links on the way that the task merely passes
// through are taken as they are, unless a link there could have been planted by someone
// other than the user, root or the owner of the directory holding it.
TEST(Coredir, WhatAnotherUserPlantedIsNotEntered) {
  std::string why;
  const std::optional<OtherUser> other = other_user(&why);
  if (!other) GTEST_SKIP() << why;
  struct Case {
    const char* name;
    std::function<int()> plant_as_other;  // runs in the shared directory
    std::function<int()> plant_as_self;   // the same, as the task's user
    const char* setting;
    int result;
    const char* diagnostic;  // nullptr: none
    const char* entered;     // below the shared directory, when the result is 0
  };
  auto theirs = [] { return mkdir("theirs", 0777); };
  const Case cases[] = {
      {"their link by the directory's name",
       [&] { return theirs() | symlink("theirs", "coredir.3"); }, nullptr, "coredir", -1,
       "0031-145", nullptr},
      {"their directory by its name", [] { return mkdir("coredir.3", 0777); }, nullptr, "coredir",
       -1, "0031-145", nullptr},
      {"their link on the way", [&] { return theirs() | symlink("theirs", "cores"); }, nullptr,
       "cores/run", -1, "0031-144", nullptr},
      {"their directory on the way", [] { return mkdir("shared", 0777); }, nullptr, "shared/run",
       0, nullptr, "shared/run.3"},
      {"their link inside their directory",
       [] { return mkdir("zdir", 0755) | mkdir("zdir/target", 0777) | symlink("target", "zdir/link"); },
       nullptr, "zdir/link/run", 0, nullptr, "zdir/target/run.3"},
      {"the user's own link to the user's own directory", nullptr,
       [] { return mkdir("mine", 0755) | symlink("mine", "coredir.3"); }, "coredir", 0, nullptr,
       "mine"},
      {"the user's own directory, writable by others", nullptr,
       [] { return mkdir("coredir.3", 0777); }, "coredir", -1, "0031-145", nullptr},
      {"the user's own directory, writable by others but sticky", nullptr,
       [] { return mkdir("coredir.3", 01777); }, "coredir", 0, nullptr, "coredir.3"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ScratchDir base;
    ASSERT_EQ(chmod(base.path().c_str(), 01777), 0);
    auto in_base = [&base](const std::function<int()>& plant) {
      return [&base, &plant] { return chdir(base.path().c_str()) | plant(); };
    };
    if (c.plant_as_other) {
      ASSERT_TRUE(plant_as(&*other, in_base(c.plant_as_other)));
    }
    if (c.plant_as_self) {
      ASSERT_TRUE(plant_as(nullptr, in_base(c.plant_as_self)));
    }
    const std::vector<std::string> before = entries(base / "theirs");
    const DirRun r = core(std::string(c.setting), 3, base);
    ASSERT_TRUE(r.ran) << r.err;
    EXPECT_EQ(r.result, c.result);
    if (c.result == 0) {
      EXPECT_EQ(r.cwd, base / c.entered);
      EXPECT_EQ(r.err, "");
    } else {
      EXPECT_EQ(r.cwd, base.path());
      expect_diagnostic(r, c.diagnostic);
    }
    EXPECT_EQ(entries(base / "theirs"), before) << "something was made in their directory";
  }
}

// The way back is recorded without the C library's getcwd, which, for a current directory the
// kernel cannot name (a path longer than a page), walks up the tree opening directories and
// allocating: in a fault signal's handler that may hang for good. Such a path does not fit
// curdirname anyway, so no way back is recorded; the directory is still made and entered.
TEST(Coredir, TooDeepACurrentDirectoryRecordsNoWayBackAndReadsNoDirectory) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  GTEST_SKIP() << "the sanitizer run-time opens files of its own";
#endif
  ScratchDir base;
  DirRun r = run_dirs(DIRS_PROG, "deepcore", std::nullopt, 3, base.path());
  EXPECT_EQ(r.fields.count("killed"), 0u) << "a file was opened for reading, killed by signal "
                                          << r.fields.at("killed");
  ASSERT_TRUE(r.ran) << r.err;
  if (r.fields["filtered"] != "1") GTEST_SKIP() << "seccomp filters are not available here";
  EXPECT_EQ(r.result, 0);
  EXPECT_EQ(r.fields["entered"], "1");
  EXPECT_EQ(r.created, 1);
  EXPECT_EQ(r.newdir, "coredir.3/");
  EXPECT_EQ(r.curdir, "");
  EXPECT_EQ(r.err, "");
  EXPECT_TRUE(entries(base.path()).empty()) << "the deep tree was not removed";
}

TEST(Coredir, OverlongSettingIsRefusedAndMakesNothing) {
  // "<setting>.0" must fit the 4096-byte name area with its NUL: 4093 characters do, 4094 not.
  // Leading components show that nothing at all is made, not just the part that would fit.
  for (size_t length : {4094u, 4200u, 9000u}) {
    ScratchDir base;
    std::string setting = "first/second/";
    setting += std::string(length - setting.size(), 'a');
    const DirRun r = core(setting, 0, base);
    ASSERT_TRUE(r.ran) << length;
    EXPECT_EQ(r.result, -1) << length;
    EXPECT_EQ(r.created, 0);
    EXPECT_EQ(r.cwd, base.path());
    EXPECT_TRUE(entries(base.path()).empty()) << length;
    expect_diagnostic(r, "0031-144");
  }
}

}  // namespace
}  // namespace zul::test
