#include <signal.h>
#include <stdint.h>
#include <sys/syscall.h>

#include "setup/child_sys.h"
#include "setup/steps.h"

namespace zul::zuld {

namespace {

// The kernel's signals are 1 to 64, whatever the C library reserves of them for itself.
constexpr int kKernelSignals = 64;

}  // namespace

// An exec keeps what is ignored and the mask: the daemon ignores SIGPIPE and blocks the
// signals it reads from its signalfd, and it may have inherited more ignored signals (a job
// started with & from a script has SIGINT and SIGQUIT ignored, and a task that kept them would
// outlive the job's SIGINT). So every signal is put back to its default and none is blocked.
// Last, so nothing is delivered to this child before its exec; handlers of the daemon's are
// not run here either, since the mask is emptied only after every disposition is the default.
ZUL_CHILD_CODE long reset_signals(const TaskExec&, ChildState&) {
  KernelSigaction default_action{};  // SIG_DFL
  for (int sig = 1; sig <= kKernelSignals; ++sig) {
    if (sig == SIGKILL || sig == SIGSTOP) continue;
    sys(SYS_rt_sigaction, sig, arg(&default_action), 0, sizeof default_action.mask);
  }
  const uint64_t no_signals = 0;
  sys(SYS_rt_sigprocmask, SIG_SETMASK, arg(&no_signals), 0, sizeof no_signals);
  return 0;
}

}  // namespace zul::zuld
