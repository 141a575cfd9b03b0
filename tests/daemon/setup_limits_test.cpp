// The task child's limits step: the task gets back the descriptor limit its daemon was started
// with, not the one the daemon raised for itself; a limit not known (0) leaves the daemon's.
#include <sys/resource.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "child_process.h"
#include "setup_child.h"

namespace zul::test {
namespace {

struct LimitCase {
  const char* name;
  bool known;        // the daemon's start limit is known
  bool lower_hard;   // ... and its hard limit was lower than the daemon's is now
};

class LimitsStep : public ::testing::TestWithParam<LimitCase> {};

TEST_P(LimitsStep, TheTaskGetsTheDaemonsStartLimitBack) {
  const LimitCase c = GetParam();
  const ChildResult r = run_child([c] {
    rlimit daemon;
    getrlimit(RLIMIT_NOFILE, &daemon);
    if (daemon.rlim_max < 512) return 2;
    daemon.rlim_cur = daemon.rlim_max;  // what the daemon raised its own to
    if (setrlimit(RLIMIT_NOFILE, &daemon) != 0) return 3;
    rlimit start{0, 0};
    if (c.known) start = {256, c.lower_hard ? 512 : daemon.rlim_max};
    TaskExec plan;
    plan.file_limit = &start;
    plan.parent = getpid();
    SetupChild child(plan, steps_through("limits", stop_here));
    if (!child.wait_stopped()) return 4;
    rlimit task{};
    EXPECT_EQ(prlimit(child.pid(), RLIMIT_NOFILE, nullptr, &task), 0);
    const rlimit& expected = c.known ? start : daemon;
    EXPECT_EQ(task.rlim_cur, expected.rlim_cur);
    EXPECT_EQ(task.rlim_max, expected.rlim_max);
    return 0;
  });
  EXPECT_TRUE(r.exited_with(0)) << r.describe();
}

INSTANTIATE_TEST_SUITE_P(Cases, LimitsStep,
                         ::testing::Values(LimitCase{"start_limit", true, false},
                                           LimitCase{"start_limit_with_lower_hard", true, true},
                                           LimitCase{"not_known", false, false}),
                         [](const auto& p) { return std::string(p.param.name); });

}  // namespace
}  // namespace zul::test
