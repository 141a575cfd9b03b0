// The core-file directory: before a task that dies of a core signal re-raises it, it moves into
// "<mp_coredir>.<taskid>" so the core lands in a directory of its own.
#include <sys/syscall.h>
#include <unistd.h>

#include "common/export.h"
#include "common/rarely_touched.h"
#include "messages/msgid_ranges.h"
#include "task/task_dir.h"
#include "zul/messages.h"
#include "zul/settings.h"
#include "zul/task.h"

ZUL_EXPORT_VAR ZUL_RARELY_TOUCHED constinit char newdirname[4097] = {};
ZUL_EXPORT_VAR ZUL_RARELY_TOUCHED constinit char curdirname[4097] = {};

namespace {

// Unit-private: the directory name is needed for the diagnostic after newdirname is built.
ZUL_RARELY_TOUCHED constinit char dir_name[zul::kTaskDirNameSize] = {};

// The current directory's absolute path into curdirname, or an empty text. Asked of the kernel
// directly: for a directory it cannot name (too long a path, or one outside the root) the C
// library's getcwd walks up the tree opening directories, which allocates, and this runs from
// a fault signal's handler. The kernel names at most a page, which fits curdirname.
void record_way_back() noexcept {
  const long length = syscall(SYS_getcwd, curdirname, sizeof curdirname);
  if (length <= 0 || curdirname[0] != '/') curdirname[0] = '\0';
}

}  // namespace

ZUL_EXPORT int pm_make_coredir(void) {
  constexpr int kCannotEnter = zul::msgid::num("0031-145");
  // A task that dies before its settings were read has no setting yet: use the default.
  const char* setting = mp_coredir != nullptr ? mp_coredir : "coredir";
  if (zul::task_dir_is_none(setting)) return zul::enter_tmp(kCannotEnter);

  zul::TaskDirWay way;
  if (zul::make_task_dir(setting, taskid, dir_name, newdirname, sizeof newdirname, &way) != 0) {
    return -1;
  }
  // The way back for a task that is ended later by SIGHUP or SIGTERM; without a readable current
  // directory there is no way back to record. The signal thread reads both once the flag is
  // set, so the flag is set last.
  record_way_back();
  __atomic_store_n(&core_dir_created, 1, __ATOMIC_RELEASE);
  return zul::enter_task_dir(way, newdirname, dir_name, kCannotEnter);
}
