// The task child's binding step: the task runs on the CPUs of its mask from before its exec;
// without a mask it keeps the daemon's; a mask the kernel refuses (no CPU of it may be used)
// leaves the daemon's CPUs and the set-up goes on.
#include <sched.h>
#include <unistd.h>

#include <vector>

#include <gtest/gtest.h>

#include "child_process.h"
#include "setup_child.h"

namespace zul::test {
namespace {

constexpr unsigned kBits = sizeof(unsigned long) * 8;

std::vector<int> cpus_of(pid_t pid) {
  cpu_set_t set;
  CPU_ZERO(&set);
  std::vector<int> cpus;
  if (sched_getaffinity(pid, sizeof set, &set) == 0)
    for (int c = 0; c < CPU_SETSIZE; ++c)
      if (CPU_ISSET(c, &set)) cpus.push_back(c);
  return cpus;
}

struct BindCase {
  const char* name;
  enum { None, LastOwnCpu, OnlyAbsentCpu } mask;
};

class BindingStep : public ::testing::TestWithParam<BindCase> {};

TEST_P(BindingStep, TheTaskRunsOnItsMaskOrWhereTheDaemonDoes) {
  const BindCase c = GetParam();
  const ChildResult r = run_child([c] {
    const std::vector<int> own = cpus_of(0);
    if (own.empty()) return 2;
    std::vector<unsigned long> mask;
    std::vector<int> expected = own;
    if (c.mask == BindCase::LastOwnCpu) {
      const unsigned cpu = static_cast<unsigned>(own.back());
      mask.assign(cpu / kBits + 1, 0);
      mask[cpu / kBits] |= 1UL << (cpu % kBits);
      expected = {own.back()};
    } else if (c.mask == BindCase::OnlyAbsentCpu) {
      // The kernel's largest CPU number, which no machine this runs on has online.
      mask.assign(8192 / kBits, 0);
      mask.back() = 1UL << (kBits - 1);
    }
    rlimit none{0, 0};
    TaskExec plan;
    plan.file_limit = &none;
    plan.parent = getpid();
    plan.cpu_mask = mask.data();
    plan.cpu_mask_words = mask.size();
    SetupChild child(plan, steps_through("binding", stop_here));
    if (!child.wait_stopped()) return 3;
    EXPECT_EQ(cpus_of(child.pid()), expected);
    return 0;
  });
  EXPECT_TRUE(r.exited_with(0)) << r.describe();
}

INSTANTIATE_TEST_SUITE_P(Cases, BindingStep,
                         ::testing::Values(BindCase{"no_mask", BindCase::None},
                                           BindCase{"one_cpu", BindCase::LastOwnCpu},
                                           BindCase{"refused_mask", BindCase::OnlyAbsentCpu}),
                         [](const auto& p) { return std::string(p.param.name); });

}  // namespace
}  // namespace zul::test
