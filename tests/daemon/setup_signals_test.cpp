// The task child's signal step: until it runs, the child has every signal blocked and the
// daemon's dispositions (SIGPIPE ignored, and what the daemon itself inherited ignored, as
// SIGINT and SIGQUIT from a script's & job); after it, the task has an empty mask and every
// signal at its default.
#include <signal.h>
#include <stdint.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "child_process.h"
#include "setup_child.h"

namespace zul::test {
namespace {

uint64_t bit(int sig) { return uint64_t{1} << (sig - 1); }

struct SignalCase {
  const char* name;
  const char* through;  // the last step run
  bool reset;           // the signal step has run
};

class SignalsStep : public ::testing::TestWithParam<SignalCase> {};

void do_nothing(int) {}

TEST_P(SignalsStep, TheTaskStartsWithNoMaskAndEverySignalAtItsDefault) {
  const SignalCase c = GetParam();
  const ChildResult r = run_child([c] {
    // The daemon's dispositions and mask.
    for (int sig : {SIGPIPE, SIGINT, SIGQUIT, SIGUSR2, SIGRTMAX}) signal(sig, SIG_IGN);
    signal(SIGUSR1, do_nothing);
    sigset_t read_by_signalfd;
    sigemptyset(&read_by_signalfd);
    for (int sig : {SIGCHLD, SIGINT, SIGTERM, SIGHUP}) sigaddset(&read_by_signalfd, sig);
    sigprocmask(SIG_BLOCK, &read_by_signalfd, nullptr);
    rlimit none{0, 0};
    TaskExec plan;
    plan.file_limit = &none;
    plan.parent = getpid();
    SetupChild child(plan, steps_through(c.through, stop_here));
    if (!child.wait_stopped()) return 2;
    const uint64_t blocked = status_mask(child.pid(), "SigBlk");
    const uint64_t ignored = status_mask(child.pid(), "SigIgn");
    const uint64_t caught = status_mask(child.pid(), "SigCgt");
    if (c.reset) {
      EXPECT_EQ(blocked, 0u);
      EXPECT_EQ(ignored, 0u);
      EXPECT_EQ(caught, 0u);
    } else {
      // Every signal there is, short of the two that cannot be blocked and the C library's
      // own, which it keeps out of every mask it sets.
      for (int sig = 1; sig <= SIGRTMAX; ++sig)
        if (sig != SIGKILL && sig != SIGSTOP && (sig < 32 || sig >= SIGRTMIN)) {
          EXPECT_NE(blocked & bit(sig), 0u) << "signal " << sig;
        }
      for (int sig : {SIGPIPE, SIGINT, SIGQUIT, SIGUSR2, SIGRTMAX}) {
        EXPECT_NE(ignored & bit(sig), 0u) << "signal " << sig;
      }
      EXPECT_NE(caught & bit(SIGUSR1), 0u);
    }
    return 0;
  });
  EXPECT_TRUE(r.exited_with(0)) << r.describe();
}

INSTANTIATE_TEST_SUITE_P(Cases, SignalsStep,
                         ::testing::Values(SignalCase{"before_it", "limits", false},
                                           SignalCase{"after_it", "signals", true}),
                         [](const auto& p) { return std::string(p.param.name); });

}  // namespace
}  // namespace zul::test
