#include <sys/resource.h>
#include <sys/syscall.h>

#include "setup/child_sys.h"
#include "setup/steps.h"

namespace zul::zuld {

// The daemon raised its descriptor limit to serve many tasks; each task gets the limit the
// daemon was started with back.
ZUL_CHILD_CODE long restore_limits(const TaskExec& p, ChildState&) {
  if (p.file_limit->rlim_cur != 0) {
    const KernelRlimit limit{p.file_limit->rlim_cur, p.file_limit->rlim_max};
    sys(SYS_prlimit64, 0, RLIMIT_NOFILE, arg(&limit), 0);
  }
  return 0;
}

}  // namespace zul::zuld
