// The task child's parent-death step: a task dies with its daemon, even one killed outright,
// and a child whose daemon is gone before the step goes no further.
#include <signal.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "child_process.h"
#include "setup/child_sys.h"
#include "setup_child.h"

namespace zul::test {
namespace {

// Says it has passed the step on the report pipe (not yet moved), then waits to be killed.
ZUL_CHILD_CODE long ready_then_wait(const TaskExec& plan, ChildState&) {
  const char ready = 'r';
  zuld::sys(SYS_write, plan.report, zuld::arg(&ready), 1);
  for (;;) zuld::sys(SYS_pause);
}

TEST(ParentDeathStep, TheTaskIsKilledWhenItsDaemonIsKilled) {
  const ChildResult r = run_child([] {
    // The task, orphaned, comes to this process, which can then see how it ended.
    if (prctl(PR_SET_CHILD_SUBREAPER, 1) != 0) return 2;
    int task_pid[2];
    if (pipe(task_pid) != 0) return 3;
    const pid_t daemon = fork();
    if (daemon == 0) {
      TaskExec plan;
      plan.parent = getpid();
      SetupChild task(plan, steps_through("parent_death", ready_then_wait));
      char ready;
      if (read(task.report_fd(), &ready, 1) != 1) _exit(4);
      const pid_t pid = task.pid();
      if (write(task_pid[1], &pid, sizeof pid) != sizeof pid) _exit(5);
      // The daemon dies as SIGKILL would end it: nothing of its own kills the task.
      _exit(0);
    }
    close(task_pid[1]);
    pid_t task = -1;
    if (read(task_pid[0], &task, sizeof task) != sizeof task) return 6;
    int status = 0;
    waitpid(daemon, &status, 0);
    // Bounded: a task that survives its daemon would wait forever.
    for (int ms = 0; ms < 10000; ++ms) {
      if (waitpid(task, &status, WNOHANG) == task) {
        EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << "status " << status;
        return 0;
      }
      usleep(1000);
    }
    kill(task, SIGKILL);
    waitpid(task, &status, 0);
    ADD_FAILURE() << "the task outlived its daemon";
    return 0;
  });
  EXPECT_TRUE(r.exited_with(0)) << r.describe();
}

TEST(ParentDeathStep, AChildWhoseDaemonIsGoneGoesNoFurther) {
  TaskExec plan;
  plan.parent = 1;  // not the child's parent: as if the daemon had died and it was reparented
  SetupChild child(plan, steps_through("parent_death", stop_here));
  const int status = child.wait_end();
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 127) << "status " << status;
  EXPECT_EQ(child.report(), 0);
}

}  // namespace
}  // namespace zul::test
