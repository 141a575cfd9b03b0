// Writes that report a closed reader as EPIPE and leave no SIGPIPE behind.
#include "channel/no_sigpipe.h"

#include <errno.h>
#include <pthread.h>
#include <signal.h>
#include <time.h>
#include <unistd.h>

namespace zul::frame {
namespace {

bool sigpipe_pending() noexcept {
  sigset_t pending;
  return sigpending(&pending) == 0 && sigismember(&pending, SIGPIPE) == 1;
}

}  // namespace

ssize_t write_without_sigpipe(int fd, const void* bytes, size_t n) noexcept {
  sigset_t pipe_only;
  sigemptyset(&pipe_only);
  sigaddset(&pipe_only, SIGPIPE);
  sigset_t saved;
  pthread_sigmask(SIG_BLOCK, &pipe_only, &saved);
  // Only a SIGPIPE that the thread blocked already can be waiting when the write begins.
  const bool was_pending = sigismember(&saved, SIGPIPE) == 1 && sigpipe_pending();

  const ssize_t written = write(fd, bytes, n);
  const int error = errno;

  if (written < 0 && error == EPIPE && !was_pending && sigpipe_pending()) {
    // Raised by this write, for this thread: take it back without waiting.
    const timespec now{0, 0};
    while (sigtimedwait(&pipe_only, nullptr, &now) == -1 && errno == EINTR) {
    }
  }
  pthread_sigmask(SIG_SETMASK, &saved, nullptr);
  errno = error;
  return written;
}

}  // namespace zul::frame
