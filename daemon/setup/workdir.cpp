#include <sys/syscall.h>

#include "setup/child_sys.h"
#include "setup/steps.h"

namespace zul::zuld {

// Every task starts in the job's working directory, on every node: zul's own, or the one it
// was given, never the directory the remote shell left the daemon in.
ZUL_CHILD_CODE long enter_workdir(const TaskExec& p, ChildState&) {
  if (p.workdir == nullptr) return 0;
  const long r = sys(SYS_chdir, arg(p.workdir));
  return r < 0 ? -r : 0;
}

}  // namespace zul::zuld
