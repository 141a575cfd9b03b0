// Waiting for a child's end with a bound: woken by the end, not by the bound, and false with
// the child left running when the bound comes first.
#include "child_end.h"

#include <signal.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <gtest/gtest.h>

namespace {

double seconds() {
  timespec t;
  clock_gettime(CLOCK_MONOTONIC, &t);
  return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) / 1e9;
}

pid_t child_sleeping(unsigned ms) {
  const pid_t pid = fork();
  if (pid == 0) {
    usleep(ms * 1000);
    _exit(0);
  }
  return pid;
}

TEST(ChildEnd, AnEndWithinTheBoundIsTakenAsItComes) {
  const pid_t pid = child_sleeping(50);
  ASSERT_GT(pid, 0);
  const double start = seconds();
  EXPECT_TRUE(zul::link::reap_within(pid, 20000));
  // Far below the bound: the end woke the wait.
  EXPECT_LT(seconds() - start, 10.0);
  EXPECT_EQ(waitpid(pid, nullptr, WNOHANG), -1) << "the child was reaped";
}

TEST(ChildEnd, AChildStillRunningAtTheBoundIsLeftRunning) {
  const pid_t pid = child_sleeping(20000);
  ASSERT_GT(pid, 0);
  EXPECT_FALSE(zul::link::reap_within(pid, 50));
  EXPECT_EQ(kill(pid, 0), 0);
  kill(pid, SIGKILL);
  EXPECT_TRUE(zul::link::reap_within(pid, 20000));
}

TEST(ChildEnd, NoChildIsNothingToWaitFor) {
  EXPECT_TRUE(zul::link::reap_within(-1, 1000));
  EXPECT_TRUE(zul::link::reap_within(1, 1000));  // init: no child of this process
}

}  // namespace
