#include <errno.h>
#include <fcntl.h>
#include <sys/syscall.h>

#include "setup/child_sys.h"
#include "setup/steps.h"
#include "setup/task_descriptors.h"

namespace zul::zuld {
namespace {

// Descriptors are parked at or above this before they are moved into place.
constexpr long kParkFd = 100;

}  // namespace

// The task's descriptors in place and nothing else open but the report pipe, which goes with
// the exec. Every source is parked before any is moved, so a source that sits at the number
// another one is moved to is not overwritten first.
ZUL_CHILD_CODE long place_descriptors(const TaskExec& p, ChildState& state) {
  if (p.nmoves > kMaxMoves) return EINVAL;
  // The report pipe moves out of the way of the numbers the task's descriptors take.
  const long report = sys(SYS_fcntl, p.report, F_DUPFD_CLOEXEC, kParkFd);
  if (report < 0) return -report;
  state.report = report;
  long parked[kMaxMoves];
  for (int i = 0; i < p.nmoves; ++i) {
    parked[i] = sys(SYS_fcntl, p.moves[i].first, F_DUPFD, kParkFd);
    if (parked[i] < 0) return -parked[i];
  }
  for (int i = 0; i < p.nmoves; ++i) {
    const long r = sys(SYS_dup2, parked[i], p.moves[i].second);
    if (r < 0) return -r;
  }
  for (long fd = 0; fd < 32; ++fd) {
    if ((p.blocking >> fd & 1u) == 0) continue;
    const long r = sys(SYS_fcntl, fd, F_SETFL, 0);
    if (r < 0) return -r;
  }
  // The task's own descriptors go up to 10 (its PMI socket); every other one is closed.
  long first_free = kStderrCopy + 1;
  for (int i = 0; i < p.nmoves; ++i)
    if (p.moves[i].second >= first_free) first_free = p.moves[i].second + 1;
  sys(SYS_close, 3);
  sys(SYS_close, 4);
  // The report pipe goes with the exec; everything else above the task's own descriptors
  // is closed now.
  // One call for each side of the report pipe (a kernel without close_range gets them one
  // by one below it).
  if (first_free < report && sys(SYS_close_range, first_free, report - 1, 0) == -ENOSYS)
    for (long fd = first_free; fd < report; ++fd) sys(SYS_close, fd);
  sys(SYS_close_range, report + 1, ~0u, 0);
  return 0;
}

}  // namespace zul::zuld
