#include <errno.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/syscall.h>

#include "setup/child_sys.h"
#include "setup/steps.h"

namespace zul::zuld {

// A task must not outlive its daemon, even one that is killed outright. A daemon that died
// before the signal was asked for has already left the child to another parent, and nothing
// would kill it: such a child goes no further.
ZUL_CHILD_CODE long die_with_daemon(const TaskExec& p, ChildState&) {
  sys(SYS_prctl, PR_SET_PDEATHSIG, SIGKILL);
  if (sys(SYS_getppid) != p.parent) return ESRCH;
  return 0;
}

}  // namespace zul::zuld
