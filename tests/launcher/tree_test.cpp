// A job started as a tree (ZUL_TREE_FROM forced to 2): six nodes through the stand-in remote
// shell, nodes 0-2 started by zul, each of them starting and relaying one of nodes 3-5. A
// carried node's output, input, status and PMI barrier are as a direct node's; a carried
// daemon that dies or never answers is named as itself, a relay that dies takes the nodes it
// carried with it, and nothing of the job is left.
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "bed_files.h"
#include "job_procs.h"
#include "zul_run.h"

namespace zul::test {
namespace {

// The stand-in remote shell, which logs each host and the program that started it (zul, or a
// relay's zuld); a host named "dies" records the pid of what becomes its
// daemon (the process the test kills), one named "hang" records its pid and never runs the
// daemon, one named "rogue" runs a daemon that speaks link version 99, and one named "chatty"
// prints as a login's start-up files may before the daemon starts.
constexpr const char kShell[] = R"sh(#!/bin/sh
while [ $# -gt 0 ] && [ "$1" != "--" ]; do shift; done
shift
host=$1
shift
echo "$host $(cat /proc/$PPID/comm)" >>"$PIDS/started_by"
case $host in
  hang) echo $$ >"$PIDS/hang"; exec sleep 60 ;;
  dies) echo $$ >"$PIDS/dies"; exec sh -c "exec $*" ;;
  rogue) export FAKE_RSH_RUN=$ROGUE_ZULD ROGUE_LINK_VERSION=99 ;;
  chatty) printf 'Welcome to n5\n\n\033[1mbold' ;;
esac
exec "$FAKE_RSH" -- "$host" "$@"
)sh";

struct Tree {
  std::string dir = scratch_dir();
  std::string mark = job_mark();
  Tree() {
    std::ofstream(dir + "/rsh") << kShell;
    chmod((dir + "/rsh").c_str(), 0755);
  }
  // One task per node over n0..n5, `special` (if any) in place of node `at`.
  ZulOptions job(std::vector<std::string> args, const std::string& special = "", int at = -1) {
    std::ofstream f(dir + "/hosts");
    for (int k = 0; k < 6; ++k) f << (k == at ? special : "n" + std::to_string(k)) << "\n";
    ZulOptions o;
    o.args = {"-procs", "6", "-hostfile", dir + "/hosts"};
    o.args.insert(o.args.end(), args.begin(), args.end());
    o.env = {{"ZUL_RSH", dir + "/rsh"},
             {"FAKE_RSH", FAKE_RSH},
             {"ROGUE_ZULD", ROGUE_ZULD},
             {"PIDS", dir},
             {"ZUL_TREE_FROM", "2"}};
    o.cwd = dir;
    mark_job(o, mark);
    return o;
  }
  pid_t pid_of(const std::string& host) {
    for (int i = 0; i < 500 && slurp(dir + "/" + host).empty(); ++i) usleep(10000);
    return static_cast<pid_t>(atol(slurp(dir + "/" + host).c_str()));
  }
};

// Labelled output of every task, a carried node's exact bytes from its standard input (3 MB,
// past a piece's 1 MiB on the way down and up), and a carried task's exit status as zul's (in
// a job of its own: the first failure ends the others, whatever they were about to write).
TEST(Tree, CarriedNodesOutputInputAndStatusAreTheirOwn) {
  Tree t;
  std::string input;
  for (int k = 0; input.size() < 3000000; ++k) input += "line " + std::to_string(k) + " \x01\xff\n";
  ZulOptions o = t.job({"-labelio", "yes", "-stdinmode", "5", "/bin/sh", "-c",
                        "if [ $MP_CHILD = 5 ]; then exec cat; fi; echo out $MP_CHILD"});
  o.input = input;
  ZulResult r = run_zul(o);
  EXPECT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(r.err, "");
  std::string fives;
  std::vector<std::string> lines = split_lines(r.out), rest;
  for (const std::string& line : lines) {
    if (line.rfind("5: ", 0) == 0) fives += line.substr(3) + "\n";
    else rest.push_back(line);
  }
  std::sort(rest.begin(), rest.end());
  EXPECT_EQ(rest, (std::vector<std::string>{"0: out 0", "1: out 1", "2: out 2", "3: out 3", "4: out 4"}));
  EXPECT_TRUE(fives == input) << fives.size() << " bytes of " << input.size();
  // zul started the relays alone; each relay one carried node.
  std::vector<std::string> started = split_lines(slurp(t.dir + "/started_by"));
  std::sort(started.begin(), started.end());
  EXPECT_EQ(started, (std::vector<std::string>{"n0 zul", "n1 zul", "n2 zul", "n3 zuld", "n4 zuld", "n5 zuld"}));

  r = run_zul(t.job({"/bin/sh", "-c", "exit $((MP_CHILD == 5 ? 7 : 0))"}));
  EXPECT_EQ(r.code, 7) << r.err;
  EXPECT_EQ(r.err.rfind("zul: task 5 (pid ", 0), 0u) << r.err;
  EXPECT_EQ(count_of(r.err, "exited with status 7\n"), 1) << r.err;
  EXPECT_TRUE(nothing_left(t.mark));
}

// What a carried node's login printed before its daemon started is shown as a direct node's,
// line by line under the node's name, and the job runs.
TEST(Tree, WhatACarriedLoginPrintsFirstIsShown) {
  Tree t;
  ZulResult r = run_zul(t.job({"-labelio", "yes", "/bin/echo", "out"}, "chatty", 5));
  EXPECT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(r.err, "zul: node chatty printed before its daemon started: Welcome to n5\n"
                   "zul: node chatty printed before its daemon started: \n"
                   "zul: node chatty printed before its daemon started: \\x1b[1mbold\n");
  EXPECT_EQ(split_lines(r.out).size(), 6u) << r.out;
  EXPECT_TRUE(nothing_left(t.mark));
}

// At the threshold the job is flat, and a threshold that is no count is refused.
TEST(Tree, TheThresholdDecidesAndIsChecked) {
  Tree t;
  ZulOptions o = t.job({"/bin/true"});
  auto from = std::find_if(o.env.begin(), o.env.end(), [](const auto& e) { return e.first == "ZUL_TREE_FROM"; });
  from->second = "6";
  ZulResult r = run_zul(o);
  EXPECT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(count_of(slurp(t.dir + "/started_by"), " zul\n"), 6);
  from->second = "0";
  r = run_zul(o);
  EXPECT_EQ(r.code, 1);
  EXPECT_EQ(r.err, "zul: ZUL_TREE_FROM is '0'; it is how many nodes a job may have before its daemons are started "
                   "as a tree, a whole number from 1 to 1048576\n");
}

// A PMI barrier of every task, carried or not, with releases of several MiB that reach the
// carried nodes through their relays.
TEST(Tree, APmiBarrierSpansTheCarriedNodes) {
  for (const char* bytes : {"1000", "3000000"}) {
    SCOPED_TRACE(bytes);
    Tree t;
    ZulResult r = run_zul(t.job({PMI_RAW_CLIENT, "bulk", bytes}));
    EXPECT_EQ(r.code, 0) << r.err;
    std::vector<std::string> lines = split_lines(r.out);
    std::sort(lines.begin(), lines.end());
    std::vector<std::string> want;
    for (int k = 0; k < 6; ++k) want.push_back("bulk " + std::to_string(k) + " ok");
    EXPECT_EQ(lines, want) << r.err;
    EXPECT_TRUE(nothing_left(t.mark));
  }
}

// What ends a tree's job, each within seconds and with nothing left: a carried node's daemon
// killed (named as itself), a relay killed (named, with the node it carried), a carried node
// whose login hangs (the hello limit names it), a carried daemon of another link version (its
// refusal passes the relay), and SIGTERM to zul.
TEST(Tree, FaultsInTheTreeEndTheJobNamingTheNodes) {
  const std::string host = this_host();
  struct Case {
    const char* what;
    const char* special;
    int at;
    int signal;  // to the special node's process, or to zul when it has none
    int status;
    std::vector<std::string> said;
    int ready = 6;  // the tasks that start before the fault
  } cases[] = {
      {"a carried daemon killed", "dies", 5, SIGKILL, 1,
       {"zul: the link to node " + host + " ended while tasks 5 were still running\n"}},
      {"a relay killed", "dies", 2, SIGKILL, 1,
       {"zul: the link to node " + host + " ended while tasks 2 were still running\n",
        "zul: the link to node " + host + " ended, and with it the links of the node it carried: " + host + "\n"}},
      {"a carried login that hangs", "hang", 4, 0, 1,
       {"zul: the daemon of node hang did not answer within 2 seconds; the job is ended (ZUL_HELLO_LIMIT)\n"}, 5},
      {"a carried daemon of another version", "rogue", 3, 0, 1,
       {"zul: zuld at rogue speaks link version 99, zul speaks 5\n"}, 0},
      {"SIGTERM to zul", "", -1, SIGTERM, 143, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Tree t;
    ZulOptions o = t.job({JOB_TASK, "wait"}, c.special, c.at);
    o.env.push_back({"ZUL_HELLO_LIMIT", "2"});
    ZulJob job(o);
    ASSERT_TRUE(job.start());
    if (c.ready > 0) {
      ASSERT_TRUE(job.wait_stdout("ready", c.ready, Millis(10000)));
    }
    pid_t hung = -1;
    if (std::string(c.special) == "dies") kill(t.pid_of("dies"), c.signal);
    if (std::string(c.special) == "hang") hung = t.pid_of("hang");
    if (c.at < 0) job.signal(c.signal);
    ZulResult r;
    ASSERT_TRUE(job.finish(r));
    EXPECT_EQ(r.code, c.status) << r.err;
    EXPECT_LT(r.seconds, 10) << r.err;
    for (const std::string& line : c.said) EXPECT_EQ(count_of(r.err, line), 1) << line << r.err;
    if (hung > 0) {
      EXPECT_FALSE(running(hung));
    }
    EXPECT_TRUE(nothing_left(t.mark, Millis(8000)));
  }
}

// Heartbeats pass the relays both ways: a job whose carried nodes say nothing for longer than
// zul's silence limit goes on, and a carried daemon that stops answering (stopped, as a node
// cut off) is taken for unreachable within seconds, named as itself.
TEST(Tree, HeartbeatsReachCarriedNodesThroughTheirRelays) {
  Tree t;
  ZulOptions o = t.job({JOB_TASK, "wait"}, "dies", 4);
  o.timeout = Millis(45000);
  ZulJob job(o);
  ASSERT_TRUE(job.start());
  ASSERT_TRUE(job.wait_stdout("ready", 6));
  const pid_t daemon = t.pid_of("dies");
  sleep(12);
  EXPECT_TRUE(running(daemon));
  kill(daemon, SIGSTOP);
  ZulResult r;
  const bool finished = job.finish(r);
  kill(daemon, SIGCONT);  // it finds its link gone and ends its tasks
  ASSERT_TRUE(finished);
  EXPECT_EQ(r.code, 1) << r.err;
  EXPECT_GE(r.seconds, 19) << r.err;  // 12 s of silence lived through, then 10 s less a beat
  EXPECT_LT(r.seconds, 32) << r.err;
  EXPECT_EQ(count_of(r.err, "zul: node " + this_host() + " has not been heard from for 10 seconds; it is taken for unreachable\n"),
            1)
      << r.err;
  EXPECT_TRUE(nothing_left(t.mark, Millis(8000)));
}

}  // namespace
}  // namespace zul::test
