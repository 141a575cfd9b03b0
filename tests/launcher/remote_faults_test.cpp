// Faults of the remote shell under a job of several nodes, on this machine: a remote shell
// script of the test's own (ZUL_RSH) runs each node's zuld here, or misbehaves for the hosts
// named for it. A login that prints before the daemon speaks, a remote shell that never
// starts the daemon, one that swallows the link, a daemon that dies or stops answering: each
// ends the job (or not) within seconds, the node named, nothing of the job left.
#include <signal.h>
#include <string.h>
#include <sys/resource.h>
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

const std::string kZuld = std::string(ZUL_BIN_DIR) + "/zuld";

std::string slurp(const std::string& path) {
  std::ifstream f(path);
  std::stringstream s;
  s << f.rdbuf();
  return s.str();
}

// The remote shell: takes the options up to "--", then the host, and runs the command here,
// after printing the file LOGIN_TEXT as a login's start-up files would. A host named
//   hang    records its pid and sleeps, as a shell whose login never ends;
//   swallow records its pid and runs cat, as a zuld path that is no daemon at all;
//   dies    records its pid and becomes the daemon, so the test can kill it;
//   lingers runs the daemon, then stays with the link open.
// FDS_SEEN, when set, gets the remote shell's soft descriptor limit and whether it has
// descriptor 7 open.
constexpr const char kRemoteShell[] = R"(#!/bin/sh
while [ $# -gt 0 ] && [ "$1" != "--" ]; do shift; done
shift
host=$1
shift
[ -n "$FDS_SEEN" ] && { ulimit -Sn; [ -e /proc/$$/fd/7 ] && echo "7 open"; } >>"$FDS_SEEN"
[ -n "$LOGIN_TEXT" ] && cat "$LOGIN_TEXT"
case $host in
  hang) echo $$ >"$PIDS/$host"; exec sleep 60 ;;
  swallow) echo $$ >"$PIDS/$host"; exec cat ;;
  dies) echo $$ >"$PIDS/$host"; exec sh -c "exec $*" ;;
  lingers) sh -c "$*"; exec sleep 60 ;;
esac
exec sh -c "$*"
)";

struct Bed {
  std::string dir = scratch_dir();
  std::string mark = job_mark();
  Bed() {
    const std::string rsh = dir + "/rsh";
    std::ofstream(rsh) << kRemoteShell;
    chmod(rsh.c_str(), 0755);
  }
  // A job of `procs` tasks over the hosts, one per line of a host file.
  ZulOptions job(const std::vector<std::string>& hosts, int procs, std::vector<std::string> args) {
    std::ofstream f(dir + "/hosts");
    for (const std::string& h : hosts) f << h << "\n";
    ZulOptions o;
    o.args = {"-procs", std::to_string(procs), "-hostfile", dir + "/hosts"};
    o.args.insert(o.args.end(), args.begin(), args.end());
    o.env = {{"ZUL_RSH", dir + "/rsh"}, {"PIDS", dir}};
    o.cwd = dir;
    mark_job(o, mark);
    return o;
  }
  pid_t pid_of(const std::string& host) { return static_cast<pid_t>(atol(slurp(dir + "/" + host).c_str())); }
  // Waits for the host's remote shell to have started.
  bool started(const std::string& host) {
    for (int i = 0; i < 500 && pid_of(host) <= 0; ++i) usleep(10000);
    return pid_of(host) > 0;
  }
};

std::string this_host() {
  char host[256] = {};
  gethostname(host, sizeof host - 1);
  return host;
}

std::string before_start(const std::string& node, const std::string& line) {
  return "zul: node " + node + " printed before its daemon started: " + line + "\n";
}

// What a login prints on standard output in front of the daemon's first bytes: the job runs
// all the same, every byte of the tasks' output intact, and what came first is on zul's
// standard error under the node's name, shown safely, a line each. Past 64 KiB the stream
// is no daemon's.
TEST(RemoteFaults, WhatALoginPrintsFirstIsShownAndSkipped) {
  const std::string kBig(64 * 1024, 'y');
  std::string nuls;
  for (int k = 0; k < 12; ++k) nuls += "\\x00";
  struct Case {
    const char* what;
    std::string text;
    std::vector<std::string> said;  // for each node, after "printed before its daemon started: "
    bool runs = true;
  } cases[] = {
      {"a .bashrc echo", "Welcome to the cluster\n", {"Welcome to the cluster"}},
      {"one blank line", "\n", {""}},
      {"an escape sequence and no newline", "\033[1mhi\tthere", {"\\x1b[1mhi\tthere"}},
      {"a frame's worth of NULs", std::string(12, '\0') + "\n", {nuls}},
      {"exactly the bound", kBig, {kBig.substr(0, 200) + " (and 65336 bytes more)"}},
      {"one byte past the bound", kBig + "y", {}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Bed b;
    std::ofstream(b.dir + "/login", std::ios::binary) << c.text;
    ZulOptions o = b.job({"alpha", "beta"}, 4, {"-labelio", "yes", "/bin/echo", "out"});
    o.env.push_back({"LOGIN_TEXT", b.dir + "/login"});
    ZulResult r = run_zul(o);
    if (!c.runs) {
      EXPECT_EQ(r.code, 1) << r.err;
      EXPECT_LT(r.seconds, 5) << r.err;
      EXPECT_EQ(count_of(r.err, "sent more than 65536 bytes before its daemon started; dropping its link"), 1)
          << r.err;
      EXPECT_EQ(count_of(r.out, "out"), 0) << r.out;
    } else {
      EXPECT_EQ(r.code, 0) << r.err;
      std::vector<std::string> lines = split_lines(r.out);
      std::sort(lines.begin(), lines.end());
      EXPECT_EQ(lines, (std::vector<std::string>{"0: out", "1: out", "2: out", "3: out"}));
      std::string want;
      for (const char* node : {"alpha", "beta"})
        for (const std::string& line : c.said) want += before_start(node, line);
      // The nodes in either order.
      std::vector<std::string> g = split_lines(r.err), w = split_lines(want);
      std::sort(g.begin(), g.end());
      std::sort(w.begin(), w.end());
      EXPECT_EQ(g, w) << r.err;
    }
    EXPECT_TRUE(nothing_left(b.mark));
  }
}

// A remote shell that never starts the daemon (a login that hangs) or swallows the link (cat
// where zuld should be): the hello's time limit, one SIGINT, one SIGTERM and zul's own time
// limit each end the job at once, with the node named, the tasks of the node that did start
// ended, and the remote shell gone.
TEST(RemoteFaults, ARemoteShellThatNeverAnswersEndsTheJobInEveryWay) {
  struct Stop {
    const char* what;
    int signal;                    // sent once the shell has started, or 0
    std::vector<std::string> args;  // zul's own in front
    int status;
    const char* said;
  } stops[] = {
      {"the hello's limit", 0, {}, 1, "zul: the daemon of node HOST did not "},
      {"SIGINT", SIGINT, {}, 130, "zul: the daemon of node HOST had not answered when the job was stopped"},
      {"SIGTERM", SIGTERM, {}, 143, "zul: the daemon of node HOST had not answered when the job was stopped"},
      {"--timeout", 0, {"--timeout", "2"}, 124, "zul: the daemon of node HOST had not answered when the job was stopped"},
  };
  for (const char* host : {"hang", "swallow"}) {
    for (const Stop& s : stops) {
      SCOPED_TRACE(std::string(host) + ", " + s.what);
      Bed b;
      std::vector<std::string> args = s.args;
      for (const char* a : {JOB_TASK, "wait"}) args.emplace_back(a);
      ZulOptions o = b.job({"alpha", host}, 4, args);
      // Long enough that the signals and --timeout come first.
      o.env.push_back({"ZUL_HELLO_LIMIT", s.signal == 0 && s.args.empty() ? "2" : "30"});
      ZulJob job(o);
      ASSERT_TRUE(job.start());
      ASSERT_TRUE(b.started(host));
      const pid_t shell = b.pid_of(host);
      ASSERT_TRUE(job.wait_stdout("ready", 2));  // the good node's tasks run
      if (s.signal != 0) job.signal(s.signal);
      ZulResult r;
      ASSERT_TRUE(job.finish(r));
      EXPECT_EQ(r.code, s.status) << r.err;
      EXPECT_LT(r.seconds, 8) << r.err;
      std::string said = s.said;
      said.replace(said.find("HOST"), 4, host);
      EXPECT_EQ(count_of(r.err, said), 1) << r.err;
      EXPECT_FALSE(running(shell));
      EXPECT_TRUE(nothing_left(b.mark));
    }
  }
}

// A daemon that is killed mid-job, or stops answering with its link open (its node hung, or
// cut off from the network): the job ends, within seconds for the silent one too, with the
// node named and the other node's tasks ended.
TEST(RemoteFaults, ADaemonThatDiesOrFallsSilentEndsTheJob) {
  struct Case {
    int signal;
    double at_least, below;
    std::string said;
  } cases[] = {
      {SIGKILL, 0, 10, "zul: the link to node " + this_host() + " ended while tasks 2,3 were still running"},
      {SIGSTOP, 10, 18, "zul: node " + this_host() + " has not been heard from for 10 seconds; it is taken for unreachable"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(strsignal(c.signal));
    Bed b;
    ZulJob job(b.job({"alpha", "dies"}, 4, {JOB_TASK, "wait"}));
    ASSERT_TRUE(job.start());
    ASSERT_TRUE(job.wait_stdout("ready", 4));
    ASSERT_TRUE(b.started("dies"));
    const pid_t daemon = b.pid_of("dies");
    kill(daemon, c.signal);
    ZulResult r;
    const bool finished = job.finish(r);
    kill(daemon, SIGCONT);  // a stopped daemon finds its link gone and ends its tasks
    ASSERT_TRUE(finished);
    EXPECT_EQ(r.code, 1) << r.err;
    EXPECT_GE(r.seconds, c.at_least) << r.err;
    EXPECT_LT(r.seconds, c.below) << r.err;
    EXPECT_EQ(count_of(r.err, c.said), 1) << r.err;
    EXPECT_TRUE(nothing_left(b.mark, Millis(8000)));
  }
}

// A remote shell that stays after its daemon has ended, the link still open: the job's
// output and status are whole, and zul drops the link once it has been silent for long.
TEST(RemoteFaults, ARemoteShellThatStaysAfterItsDaemonIsLeft) {
  Bed b;
  ZulResult r = run_zul(b.job({"alpha", "lingers"}, 2, {"-labelio", "yes", "/bin/echo", "out"}));
  EXPECT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(count_of(r.out, "0: out\n") + count_of(r.out, "1: out\n"), 2) << r.out;
  EXPECT_LT(r.seconds, 15) << r.err;
  EXPECT_EQ(count_of(r.err, "zul: node " + this_host() +
                                " has not closed its link 10 seconds after its tasks ended; it is dropped\n"),
            1)
      << r.err;
  EXPECT_TRUE(nothing_left(b.mark));
}

// zul takes the descriptor limit the system allows, and the remote shell gets neither that
// nor what zul was handed open: it sees the limit and the descriptors zul was started with;
// so do the tasks.
TEST(RemoteFaults, TheRemoteShellGetsNoInheritedDescriptor) {
  rlimit limit;
  ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &limit), 0);
  if (limit.rlim_max != RLIM_INFINITY && limit.rlim_max <= 256) GTEST_SKIP() << "the hard limit is 256 or less";
  Bed b;
  ZulOptions o = b.job({"alpha", "beta"}, 2, {JOB_TASK, "wait"});
  o.env.push_back({"FDS_SEEN", b.dir + "/fds"});
  // As an allocation's shell leaves one: descriptor 7 open without close-on-exec.
  o.front = {"/bin/sh", "-c", "ulimit -Sn 256; exec 7</dev/null; exec \"$@\"", "sh"};
  ZulJob job(o);
  ASSERT_TRUE(job.start());
  ASSERT_TRUE(job.wait_stdout("ready", 2));
  const std::string limits = slurp("/proc/" + std::to_string(job.pid()) + "/limits");
  job.signal(SIGTERM);
  ZulResult r;
  ASSERT_TRUE(job.finish(r));
  std::istringstream in(limits);
  std::string soft, hard;
  for (std::string line; std::getline(in, line);) {
    if (line.rfind("Max open files", 0) != 0) continue;
    std::istringstream words(line.substr(14));
    words >> soft >> hard;
  }
  EXPECT_EQ(soft, hard) << limits;
  EXPECT_EQ(slurp(b.dir + "/fds"), "256\n256\n");
  EXPECT_TRUE(nothing_left(b.mark));

  // The tasks too get the limit zul was given, from the daemon zul forks here as from one a
  // remote shell runs.
  for (bool remote : {false, true}) {
    SCOPED_TRACE(remote ? "remote" : "here");
    ZulOptions t = b.job({"alpha"}, 2, {"/bin/sh", "-c", "ulimit -Sn"});
    if (!remote) t.args = {"-procs", "2", "/bin/sh", "-c", "ulimit -Sn"};
    t.front = {"/bin/sh", "-c", "ulimit -Sn 256; exec \"$@\"", "sh"};
    ZulResult tr = run_zul(t);
    EXPECT_EQ(tr.code, 0) << tr.err;
    EXPECT_EQ(tr.out, "256\n256\n") << tr.err;
  }
}

}  // namespace
}  // namespace zul::test
