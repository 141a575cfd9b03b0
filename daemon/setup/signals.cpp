#include <signal.h>
#include <stdint.h>
#include <sys/syscall.h>

#include "setup/child_sys.h"
#include "setup/steps.h"

namespace zul::zuld {

// The daemon ignores SIGPIPE and blocks the signals it reads from its signalfd; the task
// starts with neither. Last, so nothing is delivered to this child before its exec.
ZUL_CHILD_CODE long reset_signals(const TaskExec&, ChildState&) {
  KernelSigaction default_action{};  // SIG_DFL
  sys(SYS_rt_sigaction, SIGPIPE, arg(&default_action), 0, sizeof default_action.mask);
  const uint64_t no_signals = 0;
  sys(SYS_rt_sigprocmask, SIG_SETMASK, arg(&no_signals), 0, sizeof no_signals);
  return 0;
}

}  // namespace zul::zuld
