// What a job's tasks start ends with the job, also what left the task's group (setsid, a
// double fork), whether the job ends on its own or zul is killed; and the job's time limit
// at any size.
#include <signal.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "job_procs.h"
#include "zul_run.h"

namespace zul::test {
namespace {

// Each task starts, in sessions of their own: a setsid child, a setsid grandchild whose parent
// ends at once (a daemon's double fork), and a setsid shell with a child of its own. Each
// leaves a file in the task's directory under $0 when it runs; the task says "ready" once all
// three do, then runs `then`.
std::string leave_descendants(const std::string& then) {
  return "d=$0/$$; mkdir \"$d\" || exit 9\n"
         "setsid sh -c 'touch \"$0/a\"; exec sleep 60' \"$d\" &\n"
         "(setsid sh -c 'touch \"$0/b\"; exec sleep 60' \"$d\" &)\n"
         "setsid sh -c 'sleep 60 & touch \"$0/c\"; wait' \"$d\" &\n"
         "until [ -e \"$d/a\" ] && [ -e \"$d/b\" ] && [ -e \"$d/c\" ]; do sleep 0.01; done\n"
         "echo ready\n" +
         then;
}

ZulOptions job(std::vector<std::string> args) {
  ZulOptions o;
  o.args = std::move(args);
  return o;
}

ZulOptions marked(std::vector<std::string> args, std::string& mark) {
  ZulOptions o = job(std::move(args));
  mark = job_mark();
  mark_job(o, mark);
  return o;
}

// Every task's three descendants ran (each left its file).
void expect_descendants_ran(const std::string& dir, int tasks) {
  int dirs = 0;
  for (const auto& task : std::filesystem::directory_iterator(dir)) {
    ++dirs;
    for (const char* f : {"a", "b", "c"})
      EXPECT_TRUE(std::filesystem::exists(task.path() / f)) << task.path() << "/" << f;
  }
  EXPECT_EQ(dirs, tasks);
}

TEST(Descendants, EndWithTheJobWhenTheTasksExited) {
  // Task 0 exits at once, its descendants running on while task 1 still runs; at the job's
  // end nothing of either is left.
  const std::string dir = scratch_dir();
  std::string mark;
  ZulResult r = run_zul(marked({"-procs", "2", "sh", "-c",
                                leave_descendants("[ \"$MP_CHILD\" = 1 ] && sleep 1; exit 0"),
                                dir},
                               mark));
  EXPECT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(r.out, "ready\nready\n");
  expect_descendants_ran(dir, 2);
  EXPECT_TRUE(nothing_left(mark));
}

TEST(Descendants, EndWhenZulIsKilled) {
  const std::string dir = scratch_dir();
  std::string mark;
  ZulJob j(marked({"-procs", "2", "sh", "-c", leave_descendants("exec sleep 60"), dir}, mark));
  ASSERT_TRUE(j.start());
  ASSERT_TRUE(j.wait_stdout("ready\n", 2));
  j.signal(SIGKILL);
  ZulResult r;
  ASSERT_TRUE(j.finish(r));
  EXPECT_EQ(r.code, 128 + SIGKILL);
  expect_descendants_ran(dir, 2);
  EXPECT_TRUE(nothing_left(mark));
}

TEST(Timeout, AnySizeIsKeptAndASmallOneFiresOnTime) {
  // Limits past what poll's milliseconds hold in an int: the job ends on its own.
  for (const char* limit : {"2147484", "99999999999", "1e300"}) {
    ZulResult r = run_zul(job({"--timeout", limit, "-procs", "2", "sh", "-c", "sleep 0.3; echo done"}));
    EXPECT_EQ(r.code, 0) << limit << ": " << r.err;
    EXPECT_EQ(r.out, "done\ndone\n") << limit;
    EXPECT_EQ(r.err, "") << limit;
  }
  // A fraction of a second is a limit of its own, named as given.
  ZulResult r = run_zul(job({"--timeout", "0.5", "-procs", "2", "sleep", "30"}));
  EXPECT_EQ(r.code, 124) << r.err;
  EXPECT_EQ(count_of(r.err, "did not end within its time limit of 0.5 seconds; ending it"), 1)
      << r.err;
  EXPECT_GE(r.seconds, 0.5);
  EXPECT_LT(r.seconds, 3.0);
}

TEST(Timeout, WhatIsNoPositiveNumberIsRefused) {
  for (const char* value : {"0", "-5", "inf", "nan", "1e400", "", "5s", "0x"}) {
    ZulResult r = run_zul(job({std::string("--timeout=") + value, "true"}));
    EXPECT_EQ(r.code, 1) << value;
    EXPECT_EQ(count_of(r.err, std::string("zul: --timeout needs a number of seconds above 0, not '") +
                                  value + "'"),
              1)
        << value << ": " << r.err;
  }
}

}  // namespace
}  // namespace zul::test
