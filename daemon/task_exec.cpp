// The new task's side between its clone and its exec: the steps of setup/steps.h, run in
// order on the daemon's memory while the daemon runs on. An error goes back as its errno on
// the report pipe.
#include "task_exec.h"

#include <errno.h>
#include <sched.h>
#include <signal.h>
#include <stdlib.h>
#include <string.h>
#include <sys/syscall.h>

#include <iterator>

#include "setup/child_sys.h"
#include "setup/steps.h"

#if __has_include(<valgrind/valgrind.h>)
#include <valgrind/valgrind.h>
#define ZUL_ON_VALGRIND() RUNNING_ON_VALGRIND
#else
#define ZUL_ON_VALGRIND() 0
#endif

namespace zul::zuld {
namespace {

ZUL_CHILD_CODE int exec_child(void* plan) {
  run_task_child(*static_cast<const TaskExec*>(plan), kTaskSteps, std::size(kTaskSteps));
}

// valgrind runs only the clones of threads and of fork: under it, the child gets a copy.
bool copy_instead() {
  if (ZUL_ON_VALGRIND()) return true;
  const char* preload = getenv("LD_PRELOAD");
  return preload != nullptr && strstr(preload, "vgpreload") != nullptr;
}

}  // namespace

[[noreturn]] ZUL_CHILD_CODE void run_task_child(const TaskExec& plan, const TaskStepRow* steps,
                                                size_t n) {
  ChildState state;
  for (size_t i = 0; i < n; ++i) {
    const StepReport report{static_cast<int>(steps[i].run(plan, state)), static_cast<int>(i)};
    if (report.error == 0) continue;
    if (state.report >= 0) sys(SYS_write, state.report, arg(&report), sizeof report);
    break;
  }
  child_exit(127);
}

pid_t clone_task_child(int (*entry)(void*), void* arg, void* stack) {
  // The sanitizers' run-times take every process made with clone for a fork; their builds get
  // the copy too.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  constexpr bool kSanitized = true;
#else
  constexpr bool kSanitized = false;
#endif
  static const bool copy = kSanitized || copy_instead();
  const int flags = copy ? SIGCHLD : CLONE_VM | SIGCHLD;
  // The child starts with every signal blocked, so nothing runs in it before its exec but
  // its steps; it sets the task's mask last.
  sigset_t all, old;
  sigfillset(&all);
  pthread_sigmask(SIG_SETMASK, &all, &old);
  const pid_t pid = clone(entry, static_cast<char*>(stack) + kTaskExecStack, flags, arg);
  const int saved = errno;
  pthread_sigmask(SIG_SETMASK, &old, nullptr);
  errno = saved;
  return pid;
}

pid_t spawn_task(TaskExec& plan, void* stack) {
  if (plan.nmoves > kMaxMoves || plan.file_limit == nullptr) {
    errno = EINVAL;
    return -1;
  }
  return clone_task_child(exec_child, &plan, stack);
}

}  // namespace zul::zuld
