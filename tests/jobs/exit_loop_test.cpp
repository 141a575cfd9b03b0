// The ways a whole job ends, run over and over, several jobs at a time: every run must end
// in its time, with its status and zul's one line about it, and leave no process behind. A race
// in how zul and zuld bring a job down shows as a run that hangs, a wrong status or a
// leftover, once in many runs; one pass of the table would rarely see it.
//
// ZUL_EXIT_LOOPS rounds of the table (kRounds by default; bench/exit_loop.sh runs 1000) with
// ZUL_EXIT_LOOP_JOBS jobs at once (6 by default).
#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "job_procs.h"
#include "zul_run.h"

namespace zul::test {
namespace {

struct ExitPath {
  std::vector<std::string> action;  // the tasks' job_task action
  int status;
  const char* said;  // in zul's one line about the end; empty: zul says nothing
};

const ExitPath kPaths[] = {
    {{"lines", "3"}, 0, ""},
    {{"fail", "1", "3"}, 3, "task 1 (pid "},
    {{"segv", "1"}, 128 + SIGSEGV, "its core-file directory is "},
    {{"stopall", "2", "4"}, 4, "stopped the job with code 4"},
    {{"early", "3"}, 1, "ended without reaching the finalize barrier"},
};

// Under TSan a task that raises SIGSEGV itself never ends (jobs_test's
// Ending.FaultNamesTheCoreFileDirectory shows it once); looping it would only repeat that.
// Every process of a TSan build takes about a second to start, so its default is 40 rounds
// (some 45 seconds); the plain and ASan builds run 200.
#if defined(__SANITIZE_THREAD__)
constexpr bool kFaultRuns = false;
constexpr int kRounds = 40;
#else
constexpr bool kFaultRuns = true;
constexpr int kRounds = 200;
#endif

int setting(const char* name, int fallback) {
  const char* v = getenv(name);
  return v != nullptr && atoi(v) > 0 ? atoi(v) : fallback;
}

// One run of one path; empty when it ended as it must.
std::string run_once(const ExitPath& p, double& seconds) {
  char dir[] = "/tmp/zul_loop_XXXXXX";
  if (mkdtemp(dir) == nullptr) return "mkdtemp failed";
  ZulOptions o;
  o.args = {"-procs", "4", JOB_TASK};
  o.args.insert(o.args.end(), p.action.begin(), p.action.end());
  o.cwd = dir;
  const std::string mark = job_mark();
  mark_job(o, mark);
  ZulJob j(o);
  ZulResult r;
  std::string failure;
  if (::testing::AssertionResult started = j.start(); !started) {
    failure = started.message();
  } else if (::testing::AssertionResult ended = j.finish(r); !ended) {
    failure = ended.message();
  } else if (r.code != p.status) {
    failure = "status " + std::to_string(r.code) + ", not " + std::to_string(p.status);
  } else if (*p.said == '\0' ? r.err.find("zul:") != std::string::npos
                             : count_of(r.err, p.said) != 1 || count_of(r.err, "zul: ") != 1) {
    failure = "zul said the wrong thing";
  }
  if (!failure.empty()) failure += "\nstandard error:\n" + r.err;
  if (::testing::AssertionResult gone = nothing_left(mark); !gone) failure += gone.message();
  seconds = r.seconds;
  std::filesystem::remove_all(dir);
  return failure;
}

TEST(ExitLoop, EveryEndingOverAndOver) {
  const int rounds = setting("ZUL_EXIT_LOOPS", kRounds);
  const int workers = setting("ZUL_EXIT_LOOP_JOBS", 6);
  const int total = rounds * static_cast<int>(std::size(kPaths));
  std::atomic<int> next{0};
  std::mutex m;
  std::vector<std::string> failures;
  double slowest = 0;
  const auto started = std::chrono::steady_clock::now();
  std::vector<std::thread> threads;
  for (int w = 0; w < workers; ++w) {
    threads.emplace_back([&] {
      for (int k; (k = next++) < total;) {
        const ExitPath& p = kPaths[static_cast<size_t>(k) % std::size(kPaths)];
        if (!kFaultRuns && p.action[0] == "segv") continue;
        double seconds = 0;
        const std::string failure = run_once(p, seconds);
        std::lock_guard<std::mutex> hold(m);
        slowest = std::max(slowest, seconds);
        if (!failure.empty()) failures.push_back("run " + std::to_string(k) + " (" + p.action[0] + "): " + failure);
      }
    });
  }
  for (std::thread& t : threads) t.join();
  const double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
  printf("exit loop: %d rounds, %d jobs, %d at once: %.1f s, slowest job %.2f s, %zu failed\n",
         rounds, total, workers, wall, slowest, failures.size());
  for (const std::string& f : failures) ADD_FAILURE() << f;
}

}  // namespace
}  // namespace zul::test
