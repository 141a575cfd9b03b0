// The task child's working-directory step: the task starts in the job's directory, whatever
// directory its daemon is in; one it cannot enter stops the child with the reason.
#include <errno.h>
#include <limits.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>

#include <gtest/gtest.h>

#include "setup_child.h"
#include "temp_dir.h"

namespace zul::test {
namespace {

std::string cwd_of(pid_t pid) {
  char target[PATH_MAX] = {};
  const ssize_t n = readlink(("/proc/" + std::to_string(pid) + "/cwd").c_str(), target, sizeof target - 1);
  return n > 0 ? std::string(target, static_cast<size_t>(n)) : "";
}

TEST(WorkdirStep, TheTaskStartsInTheJobsDirectoryOrStopsSayingWhy) {
  TempDir dir;
  const std::string work = dir.path();
  TaskExec plan;
  plan.parent = getpid();
  plan.workdir = work.c_str();
  {
    SetupChild child(plan, steps_through("workdir", stop_here));
    ASSERT_TRUE(child.wait_stopped());
    char real[PATH_MAX];
    ASSERT_NE(realpath(work.c_str(), real), nullptr);
    EXPECT_EQ(cwd_of(child.pid()), real);
  }
  const std::string missing = work + "/missing";
  plan.workdir = missing.c_str();
  SetupChild child(plan, steps_through("workdir", stop_here));
  EXPECT_EQ(child.report(), ENOENT);
  const int status = child.wait_end();
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 127);
}

}  // namespace
}  // namespace zul::test
