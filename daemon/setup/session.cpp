#include <sys/syscall.h>

#include "setup/child_sys.h"
#include "setup/steps.h"

namespace zul::zuld {

// A session, and so a group, of its own: a signal for the task reaches whatever it started
// as well, and the scheduler shares the CPUs out to each task as to each of the machine's
// other sessions, not to the whole job as to one (MPI ranks spin on each other: a job held
// to one share of a busy machine starts and runs many times slower).
ZUL_CHILD_CODE long start_session(const TaskExec&, ChildState&) {
  sys(SYS_setsid);
  return 0;
}

}  // namespace zul::zuld
