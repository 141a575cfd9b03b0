/*
 * Alternates a non-blocking waitpid with a sleep cut to the time left, until the child is gone or
 * a monotonic deadline passes. The sleep only decides when to look again.
 */
#include "child_end.h"

#include <errno.h>
#include <poll.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

namespace zul::link {
namespace {

long long now_ms() {
  timespec t;
  clock_gettime(CLOCK_MONOTONIC, &t);
  return static_cast<long long>(t.tv_sec) * 1000 + t.tv_nsec / 1000000;
}

// The child's state: 1 reaped (or none to reap), 0 still running.
int try_reap(pid_t pid) {
  for (;;) {
    const pid_t r = waitpid(pid, nullptr, WNOHANG);
    if (r == pid) return 1;
    if (r == 0) return 0;
    // ECHILD (not our child, or already reaped) counts as gone, so nobody waits for it.
    if (errno != EINTR) return 1;
  }
}

}  // namespace

bool reap_within(pid_t pid, int ms) {
  // waitpid would take 0 or a negative pid as a whole group of children and reap a stranger.
  if (pid <= 0 || try_reap(pid) == 1) return true;
  const long long until = now_ms() + (ms > 0 ? ms : 0);
  const int pidfd = static_cast<int>(syscall(SYS_pidfd_open, pid, 0));
  for (;;) {
    const long long left = until - now_ms();
    if (left <= 0) break;
    if (pidfd >= 0) {
      pollfd p{pidfd, POLLIN, 0};
      (void)poll(&p, 1, static_cast<int>(left));
    } else {
      const timespec tick{0, static_cast<long>(left < 10 ? left : 10) * 1000 * 1000};
      nanosleep(&tick, nullptr);
    }
    if (try_reap(pid) == 1) {
      if (pidfd >= 0) close(pidfd);
      return true;
    }
  }
  if (pidfd >= 0) close(pidfd);
  // One last look catches a child that ended just at the deadline.
  return try_reap(pid) == 1;
}

}  // namespace zul::link
