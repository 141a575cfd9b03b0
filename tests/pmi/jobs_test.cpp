// Whole jobs under zul_pmi_testd: real processes on real sockets, each run checked for its
// status, its output lines, its diagnostics, and that no process of it is left.
#include <gtest/gtest.h>

#include <dirent.h>
#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include "child_process.h"

namespace {

using zul::test::ChildResult;

std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

bool has_line(const std::string& text, const std::string& line) {
  const auto lines = lines_of(text);
  return std::find(lines.begin(), lines.end(), line) != lines.end();
}

// Processes whose environment holds the marker, i.e. tasks of that run still alive.
int processes_with(const std::string& marker) {
  int found = 0;
  DIR* proc = opendir("/proc");
  if (!proc) return 0;
  while (dirent* e = readdir(proc)) {
    if (e->d_name[0] < '0' || e->d_name[0] > '9') continue;
    std::ifstream env(std::string("/proc/") + e->d_name + "/environ", std::ios::binary);
    std::string all((std::istreambuf_iterator<char>(env)), std::istreambuf_iterator<char>());
    if (all.find(marker) != std::string::npos) ++found;
  }
  closedir(proc);
  return found;
}

// Runs the driver with the given arguments; fails the test on a sanitizer report or a
// process left behind.
ChildResult run_job(const std::vector<std::string>& args, int timeout_ms = 60000) {
  static int runs = 0;
  const std::string marker = "ZUL_PMI_TEST_RUN=" + std::to_string(getpid()) + "-" + std::to_string(++runs);
  zul::test::ProcessOptions o;
  o.program = PMI_TESTD;
  o.args = args;
  o.env = zul::test::environment_without([](std::string_view) { return false; });
  o.env->push_back(marker);
  ChildResult result = zul::test::run_process(std::move(o), zul::test::Millis(timeout_ms));
  EXPECT_FALSE(result.timed_out) << result.describe();
  EXPECT_EQ(result.err.find("Sanitizer"), std::string::npos) << result.err;
  EXPECT_EQ(result.err.find("runtime error:"), std::string::npos) << result.err;
  // The driver reaps every task before it exits; give the kernel a moment for zombies of
  // grandchildren reparented elsewhere.
  int left = processes_with(marker);
  for (int i = 0; i < 20 && left > 0; ++i) {
    usleep(50000);
    left = processes_with(marker);
  }
  EXPECT_EQ(left, 0) << "processes of the job are left";
  return result;
}

std::string status_of(const ChildResult& r) { return r.describe(); }

// --- jobs of raw PMI clients: every build -----------------------------------------------

TEST(PmiJobs, RawClientsExchangeAcrossNodesDespiteNoise) {
  struct Case {
    int tasks, nodes;
  };
  for (const Case c : {Case{1, 1}, Case{4, 2}, Case{16, 1}, Case{16, 4}}) {
    SCOPED_TRACE(std::to_string(c.tasks) + " tasks on " + std::to_string(c.nodes) + " nodes");
    const ChildResult r = run_job({"-n", std::to_string(c.tasks), "-N", std::to_string(c.nodes), "-t", "30",
                                   PMI_RAW_CLIENT, "exchange", "noise"});
    EXPECT_TRUE(r.exited_with(0)) << status_of(r);
    // Every task's refused requests are reported, and every task still finished.
    for (int t = 0; t < c.tasks; ++t) {
      const std::string who = "zul_pmi_testd: task " + std::to_string(t) + ": ";
      EXPECT_TRUE(has_line(r.err, who + "unknown command 'nosuch'")) << r.err;
      EXPECT_TRUE(has_line(r.err, who + "a request line longer than 1024 bytes")) << r.err;
      EXPECT_TRUE(has_line(r.err, who + "put of the unknown key/value space 'other'")) << r.err;
      // A get of a key that is not there is answered, and breaks nothing.
      EXPECT_EQ(r.err.find("nobody-put-this"), std::string::npos) << r.err;
    }
  }
}

TEST(PmiJobs, RawAbortEndsTheJobWithItsCode) {
  const ChildResult r = run_job({"-n", "4", "-N", "2", "-t", "30", PMI_RAW_CLIENT, "abort", "9"});
  EXPECT_TRUE(r.exited_with(9)) << status_of(r);
  EXPECT_TRUE(has_line(r.out, "task 3 aborting")) << r.out;
  EXPECT_TRUE(has_line(r.err, "zul_pmi_testd: task 3 aborted the job with exit code 9")) << r.err;
}

// --- jobs of MPI programs: x86_64 with MPICH --------------------------------------------

struct MpiCase {
  std::string program;  // and its arguments, blank-separated
  int tasks;
  int nodes;
  int status;  // the job's exit status
  // The lines the job must print, given its task count.
  std::function<std::vector<std::string>(int)> lines;
  std::string diagnostic;  // a line the driver must print on standard error ("" for none)
};

std::vector<std::string> per_rank(const std::string& before, int n, const std::string& after) {
  std::vector<std::string> lines;
  for (int r = 0; r < n; ++r) lines.push_back(before + std::to_string(r) + after);
  return lines;
}

class PmiMpi : public ::testing::Test {
 protected:
  void SetUp() override {
    if (std::string(PMI_MPI_DIR).empty()) GTEST_SKIP() << PMI_MPI_MISSING;
  }
  void run(const MpiCase& c) {
    SCOPED_TRACE(c.program + ", " + std::to_string(c.tasks) + " tasks on " +
                 std::to_string(c.nodes) + " nodes");
    std::vector<std::string> args{"-n", std::to_string(c.tasks), "-N", std::to_string(c.nodes), "-t", "40"};
    std::istringstream words(c.program);
    for (std::string w; words >> w;) args.push_back(args.size() == 6 ? std::string(PMI_MPI_DIR) + "/" + w : w);
    const ChildResult r = run_job(args);
    EXPECT_TRUE(r.exited_with(c.status)) << status_of(r);
    for (const std::string& line : c.lines(c.tasks)) EXPECT_TRUE(has_line(r.out, line)) << line << "\n" << r.out;
    if (!c.diagnostic.empty()) {
      EXPECT_TRUE(has_line(r.err, c.diagnostic)) << r.err;
    }
  }
  void run_sizes(MpiCase c, std::initializer_list<std::pair<int, int>> sizes) {
    for (const auto& [tasks, nodes] : sizes) {
      c.tasks = tasks;
      c.nodes = nodes;
      run(c);
    }
  }
};

TEST_F(PmiMpi, HelloPrintsRankAndSize) {
  run_sizes({"hello", 0, 0, 0, [](int n) { return per_rank("hello from ", n, " of " + std::to_string(n)); }, ""},
            {{1, 1}, {4, 1}, {16, 1}, {16, 4}});
}

TEST_F(PmiMpi, RingOfSendAndReceive) {
  run_sizes({"ring", 0, 0, 0,
             [](int n) { return std::vector<std::string>{"ring total " + std::to_string(n * (n - 1) / 2) + " ok"}; }, ""},
            {{1, 1}, {4, 1}, {16, 1}, {16, 2}});
}

TEST_F(PmiMpi, AllreduceOfTheRanks) {
  run_sizes({"allreduce", 0, 0, 0, [](int n) { return per_rank("allreduce ", n, " ok"); }, ""},
            {{1, 1}, {4, 2}, {16, 1}});
}

TEST_F(PmiMpi, BarrierHoldsEveryoneUntilTheLastArrives) {
  run_sizes({"late_barrier", 0, 0, 0, [](int n) { return per_rank("barrier ", n, " ok"); }, ""}, {{4, 2}, {16, 1}});
}

TEST_F(PmiMpi, AbortEndsTheJobWithCodeSeven) {
  // A job of one has no launcher to ask: MPICH ends the process itself with the code.
  run({"fail abort", 1, 1, 7, [](int) { return std::vector<std::string>{"rank 0 calls MPI_Abort"}; }, ""});
  for (int n : {4, 16}) {
    const std::string last = std::to_string(n - 1);
    const std::string diag = "zul_pmi_testd: task " + last + " aborted the job with exit code 7";
    run({"fail abort", n, 1, 7, [last](int) { return std::vector<std::string>{"rank " + last + " calls MPI_Abort"}; },
         diag});
  }
}

TEST_F(PmiMpi, ACrashAfterInitStopsTheRest) {
  for (int n : {1, 4, 16}) {
    const std::string diag = "zul_pmi_testd: task " + std::to_string(n - 1) + " was killed by signal 11";
    run({"fail crash", n, 1, 128 + 11, [](int) { return std::vector<std::string>{}; }, diag});
  }
}

TEST_F(PmiMpi, AProgramThatNeverInitialisesRunsPlain) {
  run_sizes({"no_init", 0, 0, 0, [](int n) { return std::vector<std::string>(static_cast<std::size_t>(n),
                                                                             "plain program, MPI initialised: 0"); }, ""},
            {{1, 1}, {4, 1}, {16, 1}});
}

}  // namespace
