// Jobs over several nodes on one machine: a host file names the nodes, and a stand-in remote
// shell (fake_rsh.sh, through ZUL_RSH) runs each node's zuld here, so placement, the link's
// hello and secret, and everything job-wide across nodes are checked without any network.
#include <signal.h>
#include <sys/stat.h>
#include <stdio.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "job_procs.h"
#include "zul_run.h"

namespace zul::test {
namespace {

std::string n(int v) { return std::to_string(v); }

// A job of `procs` tasks over the hosts given, one per line of a fresh host file.
ZulOptions over(const std::vector<std::string>& hosts, int procs, std::vector<std::string> args) {
  const std::string dir = scratch_dir();
  const std::string hostfile = dir + "/host.list";
  std::ofstream f(hostfile);
  f << "# the job's nodes\n";
  for (const std::string& h : hosts) f << h << "\n";
  ZulOptions o;
  o.args = {"-procs", n(procs), "-hostfile", hostfile};
  o.args.insert(o.args.end(), args.begin(), args.end());
  o.env = {{"ZUL_RSH", FAKE_RSH}, {"FAKE_RSH_LOG", dir + "/rsh.log"}};
  o.cwd = dir;
  return o;
}

std::string slurp(const std::string& path) {
  std::ifstream f(path);
  std::stringstream s;
  s << f.rdbuf();
  return s.str();
}

TEST(Nodes, TasksRunInBlocksOnTheNodesOfTheHostFile) {
  ZulOptions o = over({"alpha", "beta"}, 5, {JOB_TASK, "info"});
  const std::string log = o.env[1].second;
  ZulResult r = run_zul(o);
  ASSERT_EQ(r.code, 0) << r.err;
  // The first node gets one task more: 0,1,2 on node 0, 3,4 on node 1.
  char host[256] = {};
  gethostname(host, sizeof host - 1);
  for (int t = 0; t < 3; ++t)
    EXPECT_EQ(count_of(r.out, "info " + n(t) + " 0;" + host + ";0,1,2\n"), 1) << r.out;
  for (int t = 3; t < 5; ++t)
    EXPECT_EQ(count_of(r.out, "info " + n(t) + " 1;" + host + ";3,4\n"), 1) << r.out;
  // The daemons start side by side, in no fixed order.
  std::vector<std::string> asked = split_lines(slurp(log));
  std::sort(asked.begin(), asked.end());
  EXPECT_EQ(asked, (std::vector<std::string>{"alpha", "beta"}));
}

// One reply built once for a few hundred waiting tasks on three nodes: every task gets it
// whole, records in task order.
TEST(Nodes, AnExchangeOfHundredsOfTasksGivesEveryTaskTheSameReply) {
  constexpr int kTasks = 300;
  ZulResult r = run_zul(over({"alpha", "beta", "gamma"}, kTasks, {JOB_TASK, "udp"}));
  ASSERT_EQ(r.code, 0) << r.err;
  std::string all = "0";
  for (int t = 0; t < kTasks; ++t) all += ";0:127.0.0.1:" + n(1000 + t);
  for (int t = 0; t < kTasks; ++t)
    EXPECT_EQ(count_of(r.out, "udp " + n(t) + " " + all + "\n"), 1) << "task " << t;
}

// A line whose parts come a moment apart from the program stays whole even when the way to zul
// holds each piece of the link back longer than zul waits for a line's end (a remote shell's or
// Slurm's forwarding under load): the daemon sends it whole, and another task's line that came
// meanwhile does not cut it.
TEST(Nodes, ALineWrittenInPartsStaysWholeOverASlowLink) {
  ZulOptions o = over({"alpha"}, 2,
                      {"-labelio", "yes", "sh", "-c",
                       "sleep 0.5; if [ \"$MP_CHILD\" = 1 ]; then printf abc; sleep 0.02; printf 'def\\n'; "
                       "else sleep 0.01; echo zzz; fi"});
  const std::string dir = o.cwd;
  // The stand-in remote shell with every piece of the daemon's output held back 0.15 s (the
  // tasks wait until the start's pieces have gone through).
  const std::string slow = dir + "/slow_rsh.sh";
  std::ofstream(slow) << "#!/bin/sh\n\"" << FAKE_RSH
                      << "\" \"$@\" | perl -e 'binmode STDIN; binmode STDOUT; $| = 1; "
                         "while (sysread(STDIN, $b, 65536)) { syswrite(STDOUT, $b); select(undef, undef, undef, 0.15) }'\n";
  ASSERT_EQ(chmod(slow.c_str(), 0755), 0);
  o.env[0].second = slow;
  for (int round = 0; round < 3; ++round) {
    const ZulResult r = run_zul(o);
    ASSERT_EQ(r.code, 0) << r.err;
    std::vector<std::string> lines = split_lines(r.out);
    std::sort(lines.begin(), lines.end());
    EXPECT_EQ(lines, (std::vector<std::string>{"0: zzz", "1: abcdef"})) << r.out;
  }
}

TEST(Nodes, JobWideMeetingsSpanEveryNode) {
  ZulResult r = run_zul(over({"alpha", "beta", "gamma"}, 4, {JOB_TASK, "udp"}));
  ASSERT_EQ(r.code, 0) << r.err;
  const std::string all = "0;0:127.0.0.1:1000;0:127.0.0.1:1001;0:127.0.0.1:1002;0:127.0.0.1:1003";
  for (int t = 0; t < 4; ++t) EXPECT_EQ(count_of(r.out, "udp " + n(t) + " " + all + "\n"), 1) << r.out;

  r = run_zul(over({"alpha", "beta"}, 4, {"-labelio", "yes", JOB_TASK, "finalize", "100"}));
  ASSERT_EQ(r.code, 0) << r.err;
  // Every "before" line comes ahead of every "after" line: nobody passed the barrier early.
  const size_t last_before = r.out.rfind("before ");
  const size_t first_after = r.out.find("after ");
  ASSERT_NE(first_after, std::string::npos) << r.out;
  EXPECT_LT(last_before, first_after) << r.out;
  EXPECT_EQ(count_of(r.out, "after "), 4) << r.out;
}

TEST(Nodes, ARemoteTasksStatusIsTheJobs) {
  ZulResult r = run_zul(over({"alpha", "beta"}, 4, {JOB_TASK, "fail", "3", "3"}));
  EXPECT_EQ(r.code, 3) << r.err;
  EXPECT_NE(r.err.find("task 3"), std::string::npos) << r.err;
}

TEST(Nodes, StopAllAndSignalsReachEveryNode) {
  ZulResult r = run_zul(over({"alpha", "beta"}, 4, {JOB_TASK, "stopall", "1", "4"}));
  EXPECT_EQ(r.code, 4) << r.err;
  EXPECT_EQ(count_of(r.err, "stopped the job with code 4"), 1) << r.err;

  ZulJob j(over({"alpha", "beta"}, 4, {JOB_TASK, "wait"}));
  ASSERT_TRUE(j.start());
  ASSERT_TRUE(j.wait_stdout("ready ", 4));
  j.signal(SIGTERM);
  ZulResult ended;
  ASSERT_TRUE(j.finish(ended));
  EXPECT_EQ(ended.code, 128 + SIGTERM) << ended.err;
  EXPECT_LT(ended.seconds, 5.0);
}

TEST(Nodes, AnUnreachableNodeEndsTheJobAtOnceAndIsNamed) {
  ZulOptions o = over({"alpha", "unreachable"}, 4, {JOB_TASK, "wait"});
  o.timeout = Millis(15000);
  ZulResult r = run_zul(o);
  EXPECT_NE(r.code, 0);
  EXPECT_LT(r.seconds, 10.0);
  EXPECT_NE(r.err.find("unreachable"), std::string::npos) << r.err;
}

// A daemon zul cannot trust or cannot speak with is refused before anything of the job runs,
// and zul names why.
TEST(Nodes, ADaemonWithoutTheJobsSecretOrOfAnotherVersionIsRefused) {
  struct Case {
    const char* version;  // what the stand-in daemon's hello back names, or nullptr: this one
    const char* said;
  } cases[] = {
      {nullptr, "did not present this job's secret"},
      {"2", "zul: zuld at alpha speaks link version 2, zul speaks 5\n"},
      {"99", "zul: zuld at alpha speaks link version 99, zul speaks 5\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.version ? c.version : "same");
    ZulOptions o = over({"alpha"}, 2, {JOB_TASK, "lines", "3"});
    o.env.emplace_back("FAKE_RSH_RUN", ROGUE_ZULD);
    if (c.version != nullptr) o.env.emplace_back("ROGUE_LINK_VERSION", c.version);
    ZulResult r = run_zul(o);
    EXPECT_EQ(r.code, 1);
    EXPECT_NE(r.err.find(c.said), std::string::npos) << r.err;
    EXPECT_EQ(r.out, "");
  }
}

// A remote shell leaves its command in the login's home (as the stand-in does); the tasks of
// every node still start in zul's directory, or in --chdir's, and find a program named
// relative to it. A directory no node has ends the job with each node naming it, and nothing
// of the job is left.
TEST(Nodes, TasksOfEveryNodeStartInTheJobsDirectory) {
  ZulOptions o = over({"alpha", "beta"}, 4, {"./prog"});
  std::ofstream(o.cwd + "/prog") << "#!/bin/sh\necho \"$MP_CHILD $(pwd)\"\n";
  chmod((o.cwd + "/prog").c_str(), 0755);
  o.args.insert(o.args.begin(), {"-stdoutmode", "ordered"});
  ZulResult r = run_zul(o);
  ASSERT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(r.out, "0 " + o.cwd + "\n1 " + o.cwd + "\n2 " + o.cwd + "\n3 " + o.cwd + "\n");

  ZulOptions there = over({"alpha", "beta"}, 2, {"--chdir", "/usr/share", "sh", "-c", "pwd"});
  r = run_zul(there);
  ASSERT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(r.out, "/usr/share\n/usr/share\n");

  ZulOptions missing = over({"alpha", "beta"}, 2, {"--chdir", "/nonexistent/d", JOB_TASK, "lines", "1"});
  const std::string mark = job_mark();
  mark_job(missing, mark);
  r = run_zul(missing);
  EXPECT_EQ(r.code, 1);
  EXPECT_EQ(r.out, "");
  // The first node to say so ends the job; one that has not answered by then is given up.
  const int said = count_of(r.err, "cannot enter the working directory /nonexistent/d: No such file or directory");
  EXPECT_GE(said, 1) << r.err;
  EXPECT_LE(said, 2) << r.err;
  EXPECT_TRUE(nothing_left(mark));
}

// Output files of remote tasks are named relative to the job's directory too, with each
// task's node index, and hold the task's bytes.
TEST(Nodes, OutputFilesOfRemoteTasksAreInTheJobsDirectory) {
  ZulOptions o = over({"alpha", "beta"}, 4, {"--output", "o.%n.%t", JOB_TASK, "lines", "2"});
  ZulResult r = run_zul(o);
  ASSERT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(r.out, "");
  for (const auto& [node, task] : std::vector<std::pair<int, int>>{{0, 0}, {0, 1}, {1, 2}, {1, 3}})
    EXPECT_EQ(slurp(o.cwd + "/o." + n(node) + "." + n(task)),
              "task " + n(task) + " line 0 of 2\ntask " + n(task) + " line 1 of 2\n");
}

// What --env adds reaches the tasks of every node, in the environment their daemon is given.
TEST(Nodes, EnvReachesTasksOnOtherNodes) {
  ZulOptions o = over({"alpha", "beta"}, 2, {"--env", "FOO=over", "sh", "-c", "echo \"$FOO\""});
  o.env.emplace_back("FOO", "here");
  ZulResult r = run_zul(o);
  ASSERT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(r.out, "over\nover\n");
}

TEST(Nodes, PlacementErrorsAreReportedBeforeAnythingStarts) {
  ZulOptions o = over({"alpha", "beta"}, 4, {"-nodes", "3", JOB_TASK, "lines", "1"});
  ZulResult r = run_zul(o);
  EXPECT_EQ(r.code, 1);
  EXPECT_NE(r.err.find("host list has 2"), std::string::npos) << r.err;
  EXPECT_EQ(slurp(o.env[1].second), "");
}

}  // namespace
}  // namespace zul::test
