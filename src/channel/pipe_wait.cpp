// Waiting until the control pipe has something to read.
#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/select.h>

#include "channel/out_of_step.h"
#include "common/export.h"
#include "messages/msgid_ranges.h"
#include "zul/channel.h"
#include "zul/messages.h"

namespace {

// select's result for fd readable: 1, 0, or -1 with errno. Descriptors beyond FD_SETSIZE do
// not fit a descriptor set and go through poll, mapped to the same results (a closed
// descriptor is EBADF; end of file and errors count as readable, as select reports them).
int wait_readable_once(int fd) {
  if (fd < 0) {
    errno = EBADF;
    return -1;
  }
  if (fd < FD_SETSIZE) {
    // select skips a descriptor beyond the process's descriptor table and would wait for
    // ever on nothing: a descriptor that is not open is EBADF, as poll reports it.
    if (fcntl(fd, F_GETFD) < 0) return -1;
    fd_set readers;
    FD_ZERO(&readers);
    FD_SET(fd, &readers);
    return select(FD_SETSIZE, &readers, nullptr, nullptr, nullptr);
  }
  pollfd p{fd, POLLIN, 0};
  const int r = poll(&p, 1, -1);
  if (r > 0 && (p.revents & POLLNVAL) != 0) {
    errno = EBADF;
    return -1;
  }
  return r;
}

}  // namespace

ZUL_EXPORT int pm_cntl_pipe_select(void) {
  // Out of step, the pipe holds nothing a reader could take as a message, and the read that
  // follows fails at once: waiting for more would only keep the caller from hearing so.
  if (zul::frame::is_out_of_step(mp_cntl_pipe_in)) return 1;
  for (;;) {
    const int r = wait_readable_once(mp_cntl_pipe_in);
    if (r > 0) return 1;
    const int error = r < 0 ? errno : 0;
    if (error == EINTR) continue;
    _sayMessage_noX(ZUL_SEV_ERROR, zul_cat, zul::msgid::num("0031-681"), r, error);
    return -1;
  }
}
