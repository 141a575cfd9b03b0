// MPI programs built with the distribution's MPICH, run through the real zul: the job's
// status, its output, what zul says on standard error, and that no task outlives the job.
// Each case runs at 1, 4 and 16 tasks on one node and at 4 and 16 over two nodes (a stand-in
// remote shell runs the second daemon on this machine). x86_64 with MPICH only.
#include <signal.h>
#include <stdlib.h>
#include <unistd.h>

#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "job_procs.h"
#include "zul_run.h"

namespace zul::test {
namespace {

struct MpiCase {
  std::string name;     // the gtest name
  std::string program;  // file in the MPI directory, then its arguments
  int status = 0;
  // The lines standard output must hold at n tasks.
  std::function<std::vector<std::string>(int n)> lines;
  // A line zul's standard error must hold at n tasks ("" for none).
  std::function<std::string(int n)> diagnostic;
};

struct JobSize {
  const MpiCase* c;
  int tasks;
  int nodes;
};

std::vector<std::string> per_rank(const std::string& before, int n, const std::string& after) {
  std::vector<std::string> lines;
  for (int r = 0; r < n; ++r) lines.push_back(before + std::to_string(r) + after);
  return lines;
}

std::string last(int n) { return std::to_string(n - 1); }

const MpiCase kCases[] = {
    {"hello", "hello", 0, [](int n) { return per_rank("hello from ", n, " of " + std::to_string(n)); },
     [](int) { return ""; }},
    {"ring", "ring", 0, [](int n) { return std::vector<std::string>{"ring total " + std::to_string(n * (n - 1) / 2) + " ok"}; },
     [](int) { return ""; }},
    {"allreduce", "allreduce", 0, [](int n) { return per_rank("allreduce ", n, " ok"); }, [](int) { return ""; }},
    {"late_barrier", "late_barrier", 0, [](int n) { return per_rank("barrier ", n, " ok"); }, [](int) { return ""; }},
    // A job of one has no launcher to ask: MPICH ends the process itself with the code.
    {"abort", "fail abort", 7, [](int n) { return std::vector<std::string>{"rank " + last(n) + " calls MPI_Abort"}; },
     [](int n) {
       return n == 1 ? std::string(" exited with status 7") : " aborted the job with exit code 7";
     }},
    {"crash", "fail crash", 128 + 11, [](int) { return std::vector<std::string>{}; },
     [](int) { return std::string(" ended by signal 11 (Segmentation fault)"); }},
    {"no_init", "no_init", 0,
     [](int n) { return std::vector<std::string>(static_cast<size_t>(n), "plain program, MPI initialised: 0"); },
     [](int) { return ""; }},
    // A rank that returns from main without MPI_Finalize ends the job at once, named, with
    // status 1: its peers would wait for it in MPI for ever.
    {"no_finalize", "no_finalize", 1,
     [](int n) { return std::vector<std::string>{"rank " + last(n) + " leaves without MPI_Finalize"}; },
     [](int) { return std::string(" exited with status 0 without finalizing PMI; ending the job"); }},
    // A failure after MPI_Finalize stops nobody: every other rank's line is kept, and the
    // failure is the job's status.
    {"late_fail", "late_fail", 3, [](int n) { return per_rank("rank ", n - 1, " after finalize"); },
     [](int) { return std::string(" exited with status 3 after finalizing PMI; the other tasks go on"); }},
    {"namepub", "namepub", 0, [](int) { return std::vector<std::string>{"namepub ok"}; }, [](int) { return ""; }},
    // This MPICH refuses a spawn itself before it asks PMI; the program goes on talking MPI.
    {"spawn", "spawn", 0, [](int n) { return per_rank("spawn refused ", n, ""); }, [](int) { return ""; }},
    // Linked with libzul.so as well: the control pipe and the PMI socket side by side.
    {"hello_with_libzul", "hello_zul", 0, [](int n) { return per_rank("hello from ", n, " of " + std::to_string(n)); },
     [](int) { return ""; }},
    {"allreduce_with_libzul", "allreduce_zul", 0, [](int n) { return per_rank("allreduce ", n, " ok"); },
     [](int) { return ""; }},
};

std::vector<JobSize> all_runs() {
  std::vector<JobSize> runs;
  for (const MpiCase& c : kCases) {
    for (int n : {1, 4, 16}) runs.push_back({&c, n, 1});
    for (int n : {4, 16}) runs.push_back({&c, n, 2});
  }
  return runs;
}

bool has_line(const std::string& text, const std::string& line) {
  for (const std::string& l : split_lines(text))
    if (l == line) return true;
  return false;
}

class MpiUnderZul : public ::testing::TestWithParam<JobSize> {
 protected:
  void SetUp() override {
    if (std::string(PMI_MPI_DIR).empty()) GTEST_SKIP() << PMI_MPI_MISSING;
  }
};

TEST_P(MpiUnderZul, RunsAsUnderMpiexec) {
  const JobSize& run = GetParam();
  const MpiCase& c = *run.c;
#if defined(__SANITIZE_THREAD__)
  if (c.program.ends_with("_zul"))
    GTEST_SKIP() << "MPICH and UCX crash under the thread sanitizer's run-time, which the sanitized "
                    "libzul.so brings into the program";
#endif
  ZulOptions o;
  o.args = {"-procs", std::to_string(run.tasks)};
  if (run.nodes > 1) {
    const std::string dir = scratch_dir();
    std::ofstream(dir + "/host.list") << "alpha\nbeta\n";
    o.args.insert(o.args.end(), {"-hostfile", dir + "/host.list"});
    o.env = {{"ZUL_RSH", FAKE_RSH}};
    o.cwd = dir;
  }
  std::istringstream words(c.program);
  std::string program;
  words >> program;
  o.args.push_back(std::string(PMI_MPI_DIR) + "/" + program);
  for (std::string w; words >> w;) o.args.push_back(w);
  // The job's mark, in every process's environment, finds any task left behind.
  const std::string mark = job_mark();
  mark_job(o, mark);
#if defined(__SANITIZE_ADDRESS__)
  // A program linked with the sanitized libzul.so runs under the leak checker, which then
  // counts what MPICH and UCX never free at their exit; their leaks are not this system's.
  if (program.ends_with("_zul")) {
    const char* given = getenv("ASAN_OPTIONS");
    o.env.push_back({"ASAN_OPTIONS", std::string(given ? given : "") + ":detect_leaks=0"});
  }
#endif
  o.timeout = Millis(40000);
  const ZulResult r = run_zul(o);
  EXPECT_EQ(r.code, c.status) << r.err;
  for (const std::string& line : c.lines(run.tasks)) EXPECT_TRUE(has_line(r.out, line)) << line << "\n" << r.out;
  const std::string diag = c.diagnostic(run.tasks);
  if (!diag.empty()) {
    // The failing task is named once, with what happened to it.
    EXPECT_EQ(count_of(r.err, "zul: task " + last(run.tasks) + " (pid "), 1) << r.err;
    EXPECT_NE(r.err.find(diag), std::string::npos) << r.err;
  }
  if (c.status == 0) {
    EXPECT_EQ(r.err.find("zul:"), std::string::npos) << r.err;
  }
  EXPECT_TRUE(nothing_left(mark));
}

INSTANTIATE_TEST_SUITE_P(Jobs, MpiUnderZul, ::testing::ValuesIn(all_runs()),
                         [](const ::testing::TestParamInfo<JobSize>& p) {
                           return p.param.c->name + "_" + std::to_string(p.param.tasks) + "_tasks_on_" +
                                  std::to_string(p.param.nodes) + "_nodes";
                         });

// An MPMD job of raw PMI clients (no MPI needed): one command line per task.
ZulOptions mpmd(const std::vector<std::string>& lines, std::vector<std::string> args) {
  const std::string dir = scratch_dir();
  std::ofstream cmdfile(dir + "/cmds");
  for (const std::string& l : lines) cmdfile << l << "\n";
  ZulOptions o;
  o.args = {"-procs", std::to_string(lines.size()), "-pgmmodel", "mpmd", "-cmdfile", dir + "/cmds"};
  o.args.insert(o.args.end(), args.begin(), args.end());
  o.cwd = dir;
  return o;
}

TEST(PmiUnderZul, TheStuckJobTableShowsWhoAPmiBarrierWaitsFor) {
  // Task 1 never starts its PMI exchange, so task 0 waits in the barrier until the time limit.
  ZulOptions o = mpmd({std::string(PMI_RAW_CLIENT) + " exchange", "sleep 30"}, {"--timeout", "2"});
  const ZulResult r = run_zul(o);
  EXPECT_EQ(r.code, 124) << r.err;
  bool found = false;
  for (const std::string& line : split_lines(r.err))
    found = found || (line.starts_with("  0 ") && line.find("waiting in a PMI barrier since ") != std::string::npos &&
                      line.ends_with(" ago, for tasks 1"));
  EXPECT_TRUE(found) << r.err;
}

TEST(PmiUnderZul, ATaskThatEndsBetweenInitAndFinalizeEndsTheJob) {
  // Task 1 initialises and ends with status 0 while task 0 is busy outside PMI, or waits in
  // a barrier; either way task 0 would wait for it for ever. A task that never initialised
  // (task 2) may end as it likes.
  for (const char* waiting : {"sleep 30", "exchange"}) {
    const std::string first = std::string(waiting) == "sleep 30" ? waiting : std::string(PMI_RAW_CLIENT) + " " + waiting;
    ZulOptions o = mpmd({first, std::string(PMI_RAW_CLIENT) + " echo", "true"}, {"-stdinmode", "1"});
    o.input = "cmd=init pmi_version=1 pmi_subversion=1\n";
    const ZulResult r = run_zul(o);
    EXPECT_EQ(r.code, 1) << r.err;
    EXPECT_EQ(count_of(r.err, "zul: task 1 (pid "), 1) << r.err;
    EXPECT_EQ(count_of(r.err, " exited with status 0 without finalizing PMI; ending the job\n"), 1) << r.err;
    EXPECT_EQ(count_of(r.err, "zul: task 2"), 0) << r.err;
    EXPECT_LT(r.seconds, 10.0) << waiting;
  }
}

// The name-publishing requests as a client sends them, through zul's job-wide store: two
// tasks on two nodes make the same requests between barriers.
TEST(PmiUnderZul, NamesArePublishedForTheWholeJob) {
  const std::string dir = scratch_dir();
  std::ofstream(dir + "/host.list") << "alpha\nbeta\n";
  ZulOptions o;
  o.args = {"-procs", "2", "-hostfile", dir + "/host.list", "-stdinmode", "all", "-labelio", "yes", PMI_RAW_CLIENT, "echo"};
  o.env = {{"ZUL_RSH", FAKE_RSH}};
  o.cwd = dir;
  o.input =
      "cmd=init pmi_version=1 pmi_subversion=1\n"
      "cmd=publish_name service=svc port=tcp://a:1\n"
      "cmd=barrier_in\n"
      "cmd=lookup_name service=svc\n"
      "cmd=lookup_name service=none\n"
      "cmd=barrier_in\n"
      "cmd=unpublish_name service=svc\n"
      "cmd=barrier_in\n"
      "cmd=lookup_name service=svc\n"
      "cmd=finalize\n";
  const ZulResult r = run_zul(o);
  EXPECT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(r.err, "");
  // Exactly one of the two publishes and one of the two unpublishes wins.
  const struct {
    const char* reply;
    int times;
  } expected[] = {
      {"reply: cmd=publish_result rc=0", 1},
      {"reply: cmd=publish_result rc=-1 msg=name_taken", 1},
      {"reply: cmd=lookup_result rc=0 port=tcp://a:1", 2},
      {"reply: cmd=lookup_result rc=-1 msg=name_not_found", 4},
      {"reply: cmd=unpublish_result rc=0", 1},
      {"reply: cmd=unpublish_result rc=-1 msg=name_not_found", 1},
      {"reply: cmd=finalize_ack rc=0", 2},
  };
  for (const auto& e : expected) EXPECT_EQ(count_of(r.out, e.reply + std::string("\n")), e.times) << e.reply << "\n" << r.out;
  // Each task's replies come in the order of its requests.
  for (const char* task : {"0", "1"}) {
    std::vector<std::string> own;
    for (const std::string& l : split_lines(r.out))
      if (l.starts_with(std::string(task) + ": ")) own.push_back(l.substr(l.find(": ") + 2));
    ASSERT_EQ(own.size(), 10u) << r.out;
    EXPECT_TRUE(own[3].starts_with("reply: cmd=lookup_result rc=0")) << own[3];
    EXPECT_EQ(own[4], "reply: cmd=lookup_result rc=-1 msg=name_not_found");
    EXPECT_TRUE(own[6].starts_with("reply: cmd=unpublish_result")) << own[6];
  }
}

// A spawn of two commands is two blocks of lines with one reply after both: the request
// behind it gets its own reply, not the spawn's. The user hears of the refusal once, and
// not as a breach of the protocol.
TEST(PmiUnderZul, ASpawnOfTwoCommandsGetsOneRefusal) {
  ZulOptions o;
  o.args = {"-procs", "1", PMI_RAW_CLIENT, "echo"};
  const std::string block = "mcmd=spawn\\nnprocs=1\\nexecname=/bin/true\\ntotspawns=2\\nspawnssofar=";
  o.input = "cmd=init pmi_version=1 pmi_subversion=1\n" + block + "1\\nendcmd\\n" + block +
            "2\\nargcnt=1\\narg1=x\\nendcmd\ncmd=get_appnum\ncmd=finalize\n";
  const ZulResult r = run_zul(o);
  EXPECT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(r.out,
            "reply: cmd=response_to_init pmi_version=1 pmi_subversion=1 rc=0\n"
            "reply: cmd=spawn_result rc=-1 msg=spawn_not_supported\n"
            "reply: cmd=appnum appnum=0 rc=0\n"
            "reply: cmd=finalize_ack rc=0\n");
  EXPECT_EQ(count_of(r.err, "zul: task 0 on node "), 1) << r.err;
  EXPECT_EQ(count_of(r.err, " had a PMI request refused: asked to start processes (MPI_Comm_spawn_multiple); "
                            "zul starts no processes on request"), 1) << r.err;
  EXPECT_EQ(count_of(r.err, "broke the PMI protocol"), 0) << r.err;
}

TEST(PmiUnderZul, TheJobKeepsABoundedNumberOfNames) {
  ZulOptions o;
  o.args = {"-procs", "1", PMI_RAW_CLIENT, "echo"};
  o.input = "cmd=init pmi_version=1 pmi_subversion=1\n";
  for (int k = 0; k <= 1024; ++k) o.input += "cmd=publish_name service=s" + std::to_string(k) + " port=p\n";
  o.input += "cmd=lookup_name service=s1023\ncmd=unpublish_name service=s0\n"
             "cmd=publish_name service=again port=p\ncmd=finalize\n";
  const ZulResult r = run_zul(o);
  EXPECT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(count_of(r.out, "reply: cmd=publish_result rc=0\n"), 1025);
  EXPECT_EQ(count_of(r.out, "reply: cmd=publish_result rc=-1 msg=name_store_full\n"), 1);
  EXPECT_EQ(count_of(r.out, "reply: cmd=lookup_result rc=0 port=p\n"), 1);
  EXPECT_EQ(count_of(r.err, " published a name past the 1024 names a job keeps; it is refused\n"), 1) << r.err;
}

TEST(PmiUnderZul, TheTraceShowsEveryPmiLine) {
  const std::string dir = scratch_dir();
  ZulOptions o;
  o.args = {"--trace", dir + "/trace", "-procs", "2", PMI_RAW_CLIENT, "exchange"};
  const ZulResult r = run_zul(o);
  ASSERT_EQ(r.code, 0) << r.err;
  std::ifstream f(dir + "/trace");
  std::stringstream text;
  text << f.rdbuf();
  for (const std::string t : {"0", "1"}) {
    EXPECT_EQ(count_of(text.str(), " task " + t + " task->daemon PMI init \"cmd=init pmi_version=1 pmi_subversion=1\"\n"), 1)
        << text.str();
    EXPECT_EQ(count_of(text.str(), " task " + t + " daemon->task PMI response_to_init \"cmd=response_to_init "), 1);
    EXPECT_EQ(count_of(text.str(), " task " + t + " task->daemon PMI barrier_in \"cmd=barrier_in\"\n"), 2);
    EXPECT_EQ(count_of(text.str(), " task " + t + " daemon->task PMI barrier_out \"cmd=barrier_out rc=0\"\n"), 2);
    EXPECT_EQ(count_of(text.str(), " task " + t + " daemon->task PMI finalize_ack \"cmd=finalize_ack rc=0\"\n"), 1);
  }
  // Every PMI line is "TIME task N DIRECTION PMI COMMAND \"LINE\"".
  int pmi_lines = 0;
  for (const std::string& line : split_lines(text.str())) {
    if (line.find(" PMI ") == std::string::npos) continue;
    ++pmi_lines;
    std::istringstream words(line);
    double time = -1;
    std::string task, n, direction, pmi, cmd;
    words >> time >> task >> n >> direction >> pmi >> cmd;
    EXPECT_GE(time, 0) << line;
    EXPECT_EQ(task, "task") << line;
    EXPECT_TRUE(direction == "task->daemon" || direction == "daemon->task") << line;
    EXPECT_NE(line.find("\"cmd=" + cmd), std::string::npos) << line;
  }
  EXPECT_GT(pmi_lines, 20);
}

// MPI users' scripts give the time limit in MPIEXEC_TIMEOUT; --timeout wins over it.
TEST(MpiexecTimeout, LimitsTheJobAsTimeoutDoes) {
  const struct {
    const char* value;
    std::vector<std::string> args;
    int status;
    const char* said;
  } cases[] = {
      {"1", {"sleep", "30"}, 124, "did not end within its time limit of 1 seconds"},
      {"0.5", {"sleep", "30"}, 124, "did not end within its time limit of 0.5 seconds"},
      {"30", {"--timeout", "1", "sleep", "30"}, 124, "did not end within its time limit of 1 seconds"},
      {"soon", {"--timeout", "1", "sleep", "30"}, 124, "did not end within its time limit of 1 seconds"},
      {"", {"sleep", "0.2"}, 0, ""},
      {"soon", {"true"}, 1, "zul: MPIEXEC_TIMEOUT needs a number of seconds above 0, not 'soon'"},
      {"0", {"true"}, 1, "zul: MPIEXEC_TIMEOUT needs a number of seconds above 0, not '0'"},
      {"inf", {"true"}, 1, "zul: MPIEXEC_TIMEOUT needs a number of seconds above 0, not 'inf'"},
  };
  for (const auto& c : cases) {
    ZulOptions o;
    o.args = c.args;
    o.env = {{"MPIEXEC_TIMEOUT", c.value}};
    const ZulResult r = run_zul(o);
    EXPECT_EQ(r.code, c.status) << c.value << "\n" << r.err;
    if (*c.said != '\0') {
      EXPECT_EQ(count_of(r.err, c.said), 1) << r.err;
    }
    EXPECT_LT(r.seconds, 8.0) << c.value;
  }
}

TEST(PmiUnderZul, EveryTaskLeadsASessionOfItsOwnAndItsSignalsStillReachWhatItStarted) {
  // MPI ranks spin on each other: on a busy machine a job whose tasks shared one session
  // would get one session's share of the CPUs for all of them. Each task leads its own, and
  // a signal to the job still ends what a task started (a shell that sleeps, with the job's mark
  // on its command line).
  const std::string mark = job_mark();
  ZulOptions o;
  o.args = {"-procs", "3", "/bin/sh", "-c",
            "set -- $(cat /proc/$$/stat); [ \"$6\" = \"$$\" ] && echo leads its session; "
            "/bin/sh -c 'sleep 30; :' & echo started; wait"};
  mark_job(o, mark);
  ZulJob job(o);
  ASSERT_TRUE(job.start());
  ASSERT_TRUE(job.wait_stdout("started", 3));
  job.signal(SIGTERM);
  ZulResult r;
  ASSERT_TRUE(job.finish(r));
  EXPECT_EQ(count_of(r.out, "leads its session"), 3) << r.out;
  EXPECT_EQ(r.code, 128 + SIGTERM) << r.err;
  EXPECT_TRUE(nothing_left(mark));
}

TEST(PmiUnderZul, AnOuterLaunchersPmiVariablesDoNotReachTheTasks) {
  // zul started under another launcher: its tasks must still talk to their own daemon.
  ZulOptions o;
  o.args = {"-procs", "2", PMI_RAW_CLIENT, "exchange"};
  o.env = {{"PMI_FD", "99"}, {"PMI_PORT", "localhost:1"}, {"PMI_ID", "5"}, {"PMI_RANK", "7"}, {"PMI_SIZE", "9"}};
  const ZulResult r = run_zul(o);
  EXPECT_EQ(r.code, 0) << r.err;
}

}  // namespace
}  // namespace zul::test
