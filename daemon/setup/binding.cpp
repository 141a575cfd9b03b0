#include <sys/syscall.h>

#include "setup/child_sys.h"
#include "setup/steps.h"

namespace zul::zuld {

// The task's CPUs as zuld planned them. The plan was made inside the job's cpuset a moment
// ago; should that have shrunk since, the kernel refuses the mask and the task runs where the
// cpuset lets it, as an unbound task does: a binding is never a reason not to run.
ZUL_CHILD_CODE long bind_cpus(const TaskExec& p, ChildState&) {
  if (p.cpu_mask_words != 0)
    sys(SYS_sched_setaffinity, 0, static_cast<long>(p.cpu_mask_words * sizeof(unsigned long)),
        arg(p.cpu_mask));
  return 0;
}

}  // namespace zul::zuld
