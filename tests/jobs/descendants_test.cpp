// What a job's tasks start ends with the job, also what left the task's group (setsid, a
// double fork), whether the job ends on its own or zul is killed; and the job's time limit
// at any size.
#include <signal.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>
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

// The daemon of the job's node as zul's own child, or two daemons started through a stand-in
// remote shell, as on other nodes.
class Descendants : public ::testing::TestWithParam<bool> {
 protected:
  ZulOptions marked_job(const std::string& script, const std::string& dir, std::string& mark) {
    ZulOptions o = marked({"-procs", "2"}, mark);
    if (GetParam()) {
      const std::string nodes = scratch_dir();
      std::ofstream(nodes + "/host.list") << "alpha\nbeta\n";
      o.args.insert(o.args.end(), {"-hostfile", nodes + "/host.list"});
      o.env.push_back({"ZUL_RSH", FAKE_RSH});
      o.env.push_back({"FAKE_RSH_LOG", rsh_log_ = nodes + "/rsh.log"});
    }
    o.args.insert(o.args.end(), {"sh", "-c", script, dir});
    return o;
  }
  // Both nodes were reached through the remote shell, when the job had them.
  void expect_nodes_reached() {
    if (!GetParam()) return;
    std::ifstream f(rsh_log_);
    std::stringstream log;
    log << f.rdbuf();
    for (const char* node : {"alpha\n", "beta\n"}) EXPECT_EQ(count_of(log.str(), node), 1) << log.str();
  }

 private:
  std::string rsh_log_;
};

INSTANTIATE_TEST_SUITE_P(Daemons, Descendants, ::testing::Bool(),
                         [](const auto& p) { return p.param ? "Remote" : "Local"; });

TEST_P(Descendants, EndWithTheJobWhenTheTasksExited) {
  // Task 0 exits at once, its descendants running on while task 1 still runs; at the job's
  // end nothing of either is left.
  const std::string dir = scratch_dir();
  std::string mark;
  ZulResult r = run_zul(
      marked_job(leave_descendants("[ \"$MP_CHILD\" = 1 ] && sleep 1; exit 0"), dir, mark));
  EXPECT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(r.out, "ready\nready\n");
  expect_descendants_ran(dir, 2);
  expect_nodes_reached();
  EXPECT_TRUE(nothing_left(mark));
}

TEST_P(Descendants, EndWhenZulIsKilled) {
  const std::string dir = scratch_dir();
  std::string mark;
  ZulJob j(marked_job(leave_descendants("exec sleep 60"), dir, mark));
  ASSERT_TRUE(j.start());
  ASSERT_TRUE(j.wait_stdout("ready\n", 2));
  j.signal(SIGKILL);
  ZulResult r;
  ASSERT_TRUE(j.finish(r));
  EXPECT_EQ(r.code, 128 + SIGKILL);
  expect_descendants_ran(dir, 2);
  expect_nodes_reached();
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
