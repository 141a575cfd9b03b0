// Whole jobs in which a task's threads, its signals and its exit meet: a SIGTERM while the
// task's output is stuck, threads cancelled inside the library, exits that meet a signal or
// an exchange of another thread. The races show once in many runs, so the racing cases run
// many jobs, several at a time; every job has a bounded time.
#include <signal.h>
#include <stdlib.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "job_procs.h"
#include "zul_run.h"

namespace zul::test {
namespace {

using Clock = std::chrono::steady_clock;

constexpr size_t kFileBytes = 256 * 1024;

// Every process of a TSan build starts slowly; fewer rounds there keep the binary's time.
#if defined(__SANITIZE_THREAD__)
constexpr int kRaceRounds = 15;
#else
constexpr int kRaceRounds = 100;
#endif
constexpr int kJobsAtOnce = 4;

std::string read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

// What races_task writes into "file.t".
std::string expected_file(int task) {
  std::string all;
  while (all.size() < kFileBytes) {
    all += "task " + std::to_string(task) + " byte " + std::to_string(all.size()) + "\n";
  }
  all.resize(kFileBytes);
  return all;
}

// Empty when every task's file is there, whole and written once.
std::string check_files(const std::string& dir, int procs) {
  std::string bad;
  for (int t = 0; t < procs; ++t) {
    const std::string got = read_file(dir + "/file." + std::to_string(t));
    if (got != expected_file(t)) {
      bad += "file." + std::to_string(t) + " holds " + std::to_string(got.size()) + " bytes, not " +
             std::to_string(kFileBytes) + " as written; ";
    }
  }
  return bad;
}

bool exists(const std::string& path) { return access(path.c_str(), F_OK) == 0; }

bool is_task(pid_t pid) {
  std::string comm = read_file("/proc/" + std::to_string(pid) + "/comm");
  return comm.rfind("races_task", 0) == 0;
}

int tasks_alive(const std::string& mark) {
  int n = 0;
  for (pid_t p : marked_processes(mark)) n += is_task(p) ? 1 : 0;
  return n;
}

ZulOptions job(int procs, std::vector<std::string> action, const std::string& dir,
               const std::string& mark) {
  ZulOptions o;
  o.args = {"-procs", std::to_string(procs), RACES_TASK};
  o.args.insert(o.args.end(), action.begin(), action.end());
  o.cwd = dir;
  o.timeout = Millis(30000);
  mark_job(o, mark);
  return o;
}

// --- SIGTERM while the task's output is stuck ----------------------------------------------------

// The launcher's reader stalls until the tasks' pipes are full; then SIGTERM goes to zul. The
// tasks end by the signal (143) within a few seconds, before zul would kill them, with their
// files written out.
TEST(StuckOutput, SigtermEndsTheTasksWithTheirFilesWritten) {
#if defined(__SANITIZE_THREAD__)
  GTEST_SKIP() << "the thread sanitizer's own _exit flushes standard error under its lock";
#endif
  struct Case {
    const char* action;
    bool stall_stdout;    // else standard error stalls
    const char* infolevel;  // 6: every debug line, the signal handler's own included
  };
  for (const Case c : {Case{"stuck-stdout", true, "1"}, Case{"stuck-stderr", false, "1"},
                       Case{"stuck-stderr", false, "6"}}) {
    SCOPED_TRACE(std::string(c.action) + " infolevel " + c.infolevel);
    const std::string dir = scratch_dir();
    const std::string mark = job_mark();
    ZulOptions o = job(2, {c.action}, dir, mark);
    o.env.push_back({"MP_INFOLEVEL", c.infolevel});
    ZulJob j(o);
    ASSERT_TRUE(j.start());
    (c.stall_stdout ? j.read_stdout(false) : j.read_stderr(false));
    const auto limit = Clock::now() + std::chrono::seconds(20);
    while (!(exists(dir + "/blocked.0") && exists(dir + "/blocked.1")) && Clock::now() < limit) {
      (void)j.wait_stdout("\x01", 1, Millis(100));  // keeps the other stream read
    }
    ASSERT_TRUE(exists(dir + "/blocked.0") && exists(dir + "/blocked.1"));

    const auto termed = Clock::now();
    j.signal(SIGTERM);
    while (tasks_alive(mark) > 0 && Clock::now() < termed + std::chrono::seconds(8)) {
      std::this_thread::sleep_for(Millis(50));
    }
    const double took = std::chrono::duration<double>(Clock::now() - termed).count();
    ZulResult r;
    ASSERT_TRUE(j.finish(r));
    EXPECT_LT(took, 4.5) << "the tasks did not end by themselves";
    EXPECT_EQ(r.code, 143) << r.err.substr(r.err.size() > 2000 ? r.err.size() - 2000 : 0);
    EXPECT_EQ(count_of(r.err, "seconds after SIGTERM are killed"), 0);
    EXPECT_EQ(check_files(dir, 2), "");
    EXPECT_TRUE(nothing_left(mark));
  }
}

// A task that ignores SIGTERM is killed once the grace period after zul's SIGTERM is over.
TEST(StuckOutput, ZulKillsTasksThatOutliveItsSigterm) {
  const std::string dir = scratch_dir();
  const std::string mark = job_mark();
  ZulOptions o = job(2, {"ignore-term"}, dir, mark);
  o.env.push_back({"MP_S_NOCATCH", "15"});
  ZulJob j(o);
  ASSERT_TRUE(j.start());
  ASSERT_TRUE(j.wait_stdout("ready ", 2));
  j.signal(SIGTERM);
  ZulResult r;
  ASSERT_TRUE(j.finish(r));
  EXPECT_NE(r.code, 0);
  EXPECT_EQ(count_of(r.err, "zul: tasks still running 5 seconds after SIGTERM are killed"), 1)
      << r.err;
  EXPECT_LT(r.seconds, 15);
  EXPECT_TRUE(nothing_left(mark));
}

// --- cancellations ---------------------------------------------------------------------------------

// Threads cancelled inside a diagnostic or a strict exchange leave no lock held and no reply
// behind for the next exchange: every later call of every thread works and gets its own answer.
TEST(Cancellation, LeavesNoLockAndNoReplyBehind) {
  for (const char* action : {"cancel-diag", "cancel-exchange"}) {
    SCOPED_TRACE(action);
    const std::string dir = scratch_dir();
    const std::string mark = job_mark();
    const ZulResult r = run_zul(job(2, {action}, dir, mark));
    EXPECT_EQ(r.code, 0) << r.err.substr(r.err.size() > 2000 ? r.err.size() - 2000 : 0);
    EXPECT_EQ(count_of(r.out, "done "), 2) << r.out;
    EXPECT_EQ(count_of(r.out, "bad "), 0) << r.out;
    EXPECT_EQ(count_of(r.err, "0031-688"), 0);
    EXPECT_TRUE(nothing_left(mark));
  }
}

// --- exits that meet a signal or another thread's exchange -----------------------------------------

struct ExitRace {
  const char* name;
  std::vector<std::string> action;
  int procs;
  int status;
  bool files;  // every task wrote "file.t" and "partial t", each exactly once
};

const ExitRace kExitRaces[] = {
    // zul sends SIGTERM to the others as the first one's exit is seen.
    {"together-1", {"exit-together", "1"}, 8, 1, true},
    {"together-200", {"exit-together", "200"}, 8, 200, true},
    {"one-fails-others-0", {"exit-together", "one-fails"}, 8, 3, true},
    // The exit request and another thread's strict exchange each get their own answer.
    {"during-flush", {"exit-during", "flush"}, 2, 0, false},
    {"during-query", {"exit-during", "query"}, 2, 0, false},
    {"during-finalize", {"exit-during", "finalize"}, 2, 0, false},
};

// One job; empty when it ended as it must.
std::string run_race(const ExitRace& race) {
  // scratch_dir keeps a list for the end of the program that is no place for several threads.
  char made[] = "/tmp/zul_races_XXXXXX";
  if (mkdtemp(made) == nullptr) return "mkdtemp failed";
  const std::string dir = made;
  const std::string mark = job_mark();
  const ZulResult r = run_zul(job(race.procs, race.action, dir, mark));
  std::string bad;
  if (r.code != race.status) bad += "status " + std::to_string(r.code) + "; ";
  if (race.files) {
    for (int t = 0; t < race.procs; ++t) {
      const std::string line = "partial " + std::to_string(t);
      if (count_of(r.out, line) != 1) bad += "\"" + line + "\" not once; ";
    }
    bad += check_files(dir, race.procs);
  } else if (r.err.find("ERROR") != std::string::npos ||
             r.out.find("Subtype") != std::string::npos) {
    bad += "an exchange took another's answer; ";
  }
  if (::testing::AssertionResult gone = nothing_left(mark); !gone) bad += gone.message();
  if (!bad.empty()) bad += "\nstandard output:\n" + r.out + "standard error:\n" + r.err;
  std::filesystem::remove_all(dir);
  return bad;
}

TEST(ExitRaces, OneThreadEndsTheTaskAndEveryAnswerReachesItsAsker) {
  const int total = kRaceRounds * static_cast<int>(std::size(kExitRaces));
  std::atomic<int> next{0};
  std::mutex m;
  std::vector<std::string> failures;
  std::vector<std::thread> workers;
  for (int w = 0; w < kJobsAtOnce; ++w) {
    workers.emplace_back([&] {
      for (int k; (k = next++) < total;) {
        const ExitRace& race = kExitRaces[static_cast<size_t>(k) % std::size(kExitRaces)];
        const std::string bad = run_race(race);
        if (bad.empty()) continue;
        std::lock_guard<std::mutex> hold(m);
        failures.push_back(std::string(race.name) + " (run " + std::to_string(k) + "): " + bad);
      }
    });
  }
  for (std::thread& t : workers) t.join();
  for (size_t i = 0; i < failures.size() && i < 5; ++i) ADD_FAILURE() << failures[i];
  EXPECT_EQ(failures.size(), 0u);
}

}  // namespace
}  // namespace zul::test
