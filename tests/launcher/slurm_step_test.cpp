// Inside a Slurm allocation the real zul starts every node's zuld with one srun, and each zuld
// connects back over TCP and proves itself. A stand-in srun on PATH (fake_srun_step.sh) runs
// the daemons on this machine under the nodes' names, logs how often it was started, and plays
// the strangers, wrong daemons and missing nodes that zul must refuse or end the job for.
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "job_procs.h"
#include "zul_run.h"

namespace zul::test {
namespace {

struct Step {
  ZulOptions o;
  std::string log;
  std::string mark;
};

// A job of `procs` tasks in an allocation of `nodes`, srun being the stand-in.
Step in_allocation(const std::string& nodes, int procs, std::vector<std::string> args,
                   std::vector<std::pair<std::string, std::string>> env = {}) {
  Step s;
  const std::string dir = scratch_dir();
  EXPECT_EQ(symlink(FAKE_SRUN, (dir + "/srun").c_str()), 0);
  s.log = dir + "/srun.log";
  s.o.args = {"-procs", std::to_string(procs)};
  s.o.args.insert(s.o.args.end(), args.begin(), args.end());
  s.o.env = {{"PATH", dir + ":" + getenv("PATH")},
             {"SLURM_JOB_NODELIST", nodes},
             {"FAKE_SRUN_LOG", s.log},
             {"ZUL_LISTEN", "127.0.0.1"}};
  s.o.env.insert(s.o.env.end(), env.begin(), env.end());
  s.o.cwd = dir;
  s.mark = job_mark();
  mark_job(s.o, s.mark);
  return s;
}

std::vector<std::string> srun_lines(const Step& s) {
  std::ifstream f(s.log);
  std::stringstream text;
  text << f.rdbuf();
  return split_lines(text.str());
}

std::string hostname() {
  char host[256] = {};
  gethostname(host, sizeof host - 1);
  return host;
}

TEST(SlurmStep, OneSrunStartsEveryNodesDaemonAndTheJobRunsOverTheConnections) {
  Step s = in_allocation("n[1-3]", 5, {JOB_TASK, "info"});
  ZulResult r = run_zul(s.o);
  ASSERT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(r.err, "");
  // Tasks in blocks over the three nodes, each node known by the name it proved.
  const std::string host = hostname();
  for (const auto& [task, line] : std::vector<std::pair<int, std::string>>{
           {0, "0;" + host + ";0,1"}, {1, "0;" + host + ";0,1"}, {2, "1;" + host + ";2,3"},
           {3, "1;" + host + ";2,3"}, {4, "2;" + host + ";4"}})
    EXPECT_EQ(count_of(r.out, "info " + std::to_string(task) + " " + line + "\n"), 1) << r.out;
  const std::vector<std::string> started = srun_lines(s);
  ASSERT_EQ(started.size(), 1u);
  for (const char* word : {"--nodes=3 ", "--ntasks=3 ", "--ntasks-per-node=1 ", "--nodelist=n1,n2,n3 ",
                           "--input=none ", "--mpi=none "})
    EXPECT_NE(started[0].find(word), std::string::npos) << word << " in " << started[0];
  EXPECT_EQ(started[0].find("--label"), std::string::npos);
  EXPECT_TRUE(nothing_left(s.mark));
}

// The secret reaches the daemons in srun's environment alone: never on its command line, and
// neither it nor where to connect reaches a task.
TEST(SlurmStep, TheSecretIsInNoCommandLineAndNoTaskEnvironment) {
  Step s = in_allocation("n[1-2]", 2, {"/bin/sh", "-c", "env | grep -c '^ZUL_JOB_SECRET=\\|^ZUL_CONNECT=' ; true"});
  ZulResult r = run_zul(s.o);
  ASSERT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(r.out, "0\n0\n");
  const std::vector<std::string> started = srun_lines(s);
  ASSERT_EQ(started.size(), 1u);
  EXPECT_EQ(started[0].find("SECRET"), std::string::npos) << started[0];
}

// Whatever else connects is refused and named, and the job goes on with its own daemons.
TEST(SlurmStep, ConnectionsThatAreNotTheJobsDaemonsAreRefusedAndTheJobGoesOn) {
  struct Case {
    const char* what;
    const char* then;   // bash, run by the stand-in srun beside the daemons
    const char* skip;   // the node whose daemon the case starts itself, late
    const char* said;   // on zul's standard error
  };
  const char* other_secret = "ZUL_JOB_SECRET=00112233445566778899aabbccddeeff00112233445566778899aabbccddeeff";
  const std::string wrong = std::string(other_secret) + " SLURMD_NODENAME=n2 \"$zuld\"; ";
  const Case cases[] = {
      {"garbage", "exec 3<>/dev/tcp/$addr/$port; printf 'GET / HTTP/1.0\\r\\n\\r\\n' >&3; sleep 1; "
                  "SLURMD_NODENAME=n2 \"$zuld\"",
       "n2", "it does not speak zul's connect-back"},
      {"wrong secret", nullptr, "n2", "its proof for node n2 is not made with this job's secret"},
      {"a node not in the job", "SLURMD_NODENAME=intruder \"$zuld\"; SLURMD_NODENAME=n2 \"$zuld\"", "n2",
       "it names node intruder, which is not one of this job's"},
      {"closes at once", "exec 3<>/dev/tcp/$addr/$port; exec 3>&-; sleep 1; SLURMD_NODENAME=n2 \"$zuld\"",
       "n2", "it closed before proving itself"},
      {"a second daemon for a node in", "sleep 1; SLURMD_NODENAME=n1 \"$zuld\"; SLURMD_NODENAME=n2 \"$zuld\"",
       "n2", "node n1 is in already"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string then = c.then != nullptr ? c.then : wrong + "SLURMD_NODENAME=n2 \"$zuld\"";
    Step s = in_allocation("n[1-2]", 2, {JOB_TASK, "info"}, {{"FAKE_SRUN_SKIP", c.skip}, {"FAKE_SRUN_THEN", then}});
    ZulResult r = run_zul(s.o);
    EXPECT_EQ(r.code, 0) << r.err;
    EXPECT_EQ(count_of(r.err, "zul: refused a connection from 127.0.0.1:"), 1) << r.err;
    EXPECT_EQ(count_of(r.err, c.said), 1) << r.err;
    EXPECT_EQ(count_of(r.out, "info "), 2) << r.out;
    EXPECT_TRUE(nothing_left(s.mark));
  }
}

// A daemon that meets something other than its zul stops at once: a listener that does not
// challenge it, or one that cannot prove it holds the secret.
TEST(SlurmStep, ADaemonRefusesWhatIsNotItsZul) {
  const int listener = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in at{};
  at.sin_family = AF_INET;
  at.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof at;
  ASSERT_EQ(bind(listener, reinterpret_cast<sockaddr*>(&at), sizeof at), 0);
  ASSERT_EQ(listen(listener, 4), 0);
  ASSERT_EQ(getsockname(listener, reinterpret_cast<sockaddr*>(&at), &len), 0);
  ZulOptions o;
  o.program = std::string(ZUL_BIN_DIR) + "/zuld";
  o.env = {{"ZUL_CONNECT", "127.0.0.1:" + std::to_string(ntohs(at.sin_port))},
           {"ZUL_JOB_SECRET", std::string(64, 'a')},
           {"SLURMD_NODENAME", "n1"}};
  ZulJob daemon(o);
  ASSERT_TRUE(daemon.start());
  const int peer = accept(listener, nullptr, nullptr);
  ASSERT_GE(peer, 0);
  // The challenge's form, with a stranger's proof after the daemon's answer.
  const std::string challenge = "ZULC" + std::string(32, 'x');
  ASSERT_EQ(write(peer, challenge.data(), challenge.size()), static_cast<ssize_t>(challenge.size()));
  char answer[4 + 32 + 1 + 2 + 32];
  size_t got = 0;
  while (got < sizeof answer) {
    const ssize_t n = read(peer, answer + got, sizeof answer - got);
    ASSERT_GT(n, 0);
    got += static_cast<size_t>(n);
  }
  EXPECT_EQ(std::string(answer, 4), "ZULD");
  EXPECT_EQ(std::string(answer + 37, 2), "n1");
  const std::string forged(32, 'y');
  ASSERT_EQ(write(peer, forged.data(), forged.size()), 32);
  ZulResult r;
  ASSERT_TRUE(daemon.finish(r));
  EXPECT_EQ(r.code, 1);
  EXPECT_EQ(count_of(r.err, "zuld on node n1: what answered at 127.0.0.1:"), 1) << r.err;
  EXPECT_EQ(count_of(r.err, "did not prove it is this job's zul"), 1) << r.err;
  close(peer);
  close(listener);
}

// A stranger that connects and says nothing holds zul for a few seconds at most, and the
// daemons that come meanwhile are taken.
TEST(SlurmStep, AStrangerThatSaysNothingIsDroppedInBoundedTime) {
  Step s = in_allocation("n[1-2]", 2, {JOB_TASK, "info"},
                         {{"FAKE_SRUN_SKIP", "n2"},
                          {"FAKE_SRUN_THEN", "(exec 3<>/dev/tcp/$addr/$port; sleep 8) >/dev/null 2>&1 & sleep 6; SLURMD_NODENAME=n2 \"$zuld\""}});
  ZulResult r = run_zul(s.o);
  EXPECT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(count_of(r.err, "it did not prove itself within 5 s"), 1) << r.err;
  EXPECT_EQ(count_of(r.out, "info "), 2) << r.out;
}

TEST(SlurmStep, ANodeThatNeverConnectsEndsTheJobNamedAndLeavesNothing) {
  Step s = in_allocation("n[1-3]", 3, {JOB_TASK, "info"},
                         {{"FAKE_SRUN_SKIP", "n2,n3"}, {"ZUL_CONNECT_TIMEOUT", "2"}});
  ZulResult r = run_zul(s.o);
  EXPECT_EQ(r.code, 1);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(count_of(r.err, "zul: node(s) n2, n3 did not connect back within 2 s; the job is ended\n"), 1)
      << r.err;
  EXPECT_LT(r.seconds, 8.0);
  EXPECT_TRUE(nothing_left(s.mark));
}

TEST(SlurmStep, SrunThatEndsBeforeTheNodesAreInEndsTheJob) {
  Step s = in_allocation("n[1-2]", 2, {JOB_TASK, "info"},
                         {{"FAKE_SRUN_SKIP", "n1,n2"}, {"FAKE_SRUN_THEN", "exit 3"}});
  ZulResult r = run_zul(s.o);
  EXPECT_EQ(r.code, 1);
  EXPECT_EQ(count_of(r.err, "zul: srun ended (exit status 3) before node(s) n1, n2 connected back"), 1)
      << r.err;
}

TEST(SlurmStep, PerNodeStepsRemainAsTheFallback) {
  Step s = in_allocation("n[1-3]", 3, {JOB_TASK, "info"}, {{"ZUL_SLURM_STEPS", "per-node"}});
  ZulResult r = run_zul(s.o);
  ASSERT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(count_of(r.out, "info "), 3) << r.out;
  EXPECT_EQ(srun_lines(s).size(), 3u);
}

TEST(SlurmStep, BadSettingsAreRefusedBeforeAnythingStarts) {
  const std::pair<std::string, std::string> cases[][2] = {
      {{"ZUL_SLURM_STEPS", "two"}, {"", "zul: ZUL_SLURM_STEPS is one or per-node, not two\n"}},
      {{"ZUL_LISTEN", "1.2.3.4:http"}, {"", "zul: ZUL_LISTEN=1.2.3.4:http is not ADDR[:PORT]: the port is not a number from 0 to 65535\n"}},
      {{"ZUL_LISTEN", "::1"}, {"", "zul: ZUL_LISTEN=::1 is not ADDR[:PORT]: an IPv6 address goes in brackets: [ADDR]:PORT\n"}},
      {{"ZUL_CONNECT_TIMEOUT", "0"}, {"", "zul: ZUL_CONNECT_TIMEOUT is a number of seconds from 1 to 3600, not 0\n"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c[0].first + "=" + c[0].second);
    Step s = in_allocation("n[1-2]", 2, {JOB_TASK, "info"}, {c[0]});
    ZulResult r = run_zul(s.o);
    EXPECT_EQ(r.code, 1);
    EXPECT_EQ(r.err, c[1].second);
    EXPECT_EQ(srun_lines(s).size(), 0u);
  }
}

}  // namespace
}  // namespace zul::test
