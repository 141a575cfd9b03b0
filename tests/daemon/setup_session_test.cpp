// The task child's session step: the task leads a session, and so a process group, of its own.
#include <unistd.h>

#include <gtest/gtest.h>

#include "setup_child.h"

namespace zul::test {
namespace {

TEST(SessionStep, TheTaskLeadsASessionAndAGroupOfItsOwn) {
  TaskExec plan;
  plan.parent = getpid();
  SetupChild child(plan, steps_through("session", stop_here));
  ASSERT_TRUE(child.wait_stopped());
  EXPECT_EQ(getsid(child.pid()), child.pid());
  EXPECT_EQ(getpgid(child.pid()), child.pid());
  EXPECT_NE(getsid(0), child.pid());
}

}  // namespace
}  // namespace zul::test
