// zul out of memory: a job of more tasks than zul keeps memory files for holds the rest of its
// ordered output on zul's heap; an address-space limit put on zul alone, once the job runs,
// makes that heap run out. zul must say so, end the job with status 1 and still write the
// output it held, in task order.
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "job_procs.h"
#include "zul_run.h"

namespace zul::test {
namespace {

constexpr int kTasks = 80;           // past the 64 memory files: 16 tasks hold on the heap
constexpr int kEarlyLines = 200;
constexpr long kBulkBytes = 2 << 20;  // per task, after the limit is set
constexpr long kMarginKib = 8 << 10;  // the heap zul may still take past the limit's start

long vm_size_kib(pid_t pid) {
  std::ifstream f("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(f, line);)
    if (line.rfind("VmSize:", 0) == 0) return atol(line.c_str() + 7);
  return -1;
}

pid_t child_named(pid_t parent, const std::string& name) {
  for (pid_t c : children_of(parent)) {
    std::ifstream f("/proc/" + std::to_string(c) + "/comm");
    std::string comm;
    std::getline(f, comm);
    if (comm == name) return c;
  }
  return -1;
}

TEST(OutOfMemory, SaysSoEndsTheJobAndWritesWhatIsHeld) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  GTEST_SKIP() << "a sanitizer's shadow memory needs the address space that the limit takes away";
#endif
  ZulOptions o;
  o.args = {"-procs", std::to_string(kTasks), "-stdoutmode", "ordered", HELD_TASK,
            std::to_string(kEarlyLines), "4000", std::to_string(kBulkBytes)};
  // Held output stays in memory (no spill to disk) so that the heap is what fills.
  o.env.push_back({"ZUL_HELD_MEMORY", "4096"});
  o.timeout = Millis(60000);
  const std::string mark = job_mark();
  mark_job(o, mark);
  ZulJob j(o);
  ASSERT_TRUE(j.start());
  const pid_t zul = j.pid();
  pid_t zuld = -1;
  for (int i = 0; i < 200 && zuld < 0; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    zuld = child_named(zul, "zuld");
  }
  ASSERT_GT(zuld, 0);
  // The early lines are in while the tasks pause: the limit is set on zul alone, not on the
  // daemon it has started.
  std::this_thread::sleep_for(std::chrono::milliseconds(2000));
  const long vm = vm_size_kib(zul);
  ASSERT_GT(vm, 0);
  const rlimit limit{static_cast<rlim_t>(vm + kMarginKib) << 10, static_cast<rlim_t>(vm + kMarginKib) << 10};
  ASSERT_EQ(prlimit(zul, RLIMIT_AS, &limit, nullptr), 0);

  ZulResult r;
  ASSERT_TRUE(j.finish(r));
  EXPECT_EQ(r.code, 1) << r.err.substr(0, 4000);
  EXPECT_EQ(count_of(r.err, "zul: out of memory (an allocation failed; its address space or the machine's "
                            "memory is used up): ending the job\n"), 1)
      << r.err.substr(0, 4000);
  // Every task's early lines once each, in task order: they were held when the heap ran out
  // and written out together. What came after is written as it came.
  std::vector<std::vector<int>> seen(kTasks, std::vector<int>(kEarlyLines, 0));
  int task_now = 0;
  bool in_order = true;
  for (const std::string& line : split_lines(r.out)) {
    int t = -1, i = -1;
    char kind[8] = {};
    if (sscanf(line.c_str(), "task %d %7s %d", &t, kind, &i) != 3 || t < 0 || t >= kTasks) continue;
    if (std::string(kind) != "early" || i < 0 || i >= kEarlyLines) continue;
    in_order = in_order && t >= task_now;
    task_now = t;
    ++seen[t][i];
  }
  EXPECT_TRUE(in_order);
  for (int t = 0; t < kTasks; ++t)
    for (int i = 0; i < kEarlyLines; ++i)
      ASSERT_EQ(seen[t][i], 1) << "task " << t << " early line " << i << "\n" << r.err.substr(0, 4000);
  EXPECT_TRUE(nothing_left(mark));
}

}  // namespace
}  // namespace zul::test
