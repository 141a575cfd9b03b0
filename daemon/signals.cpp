// Signals to zuld, taken from a signalfd in the event loop: SIGCHLD reaps tasks; SIGINT,
// SIGTERM and SIGHUP, which only come from outside the job (zul sends its signals over the
// link), go on to the tasks.
#include <signal.h>
#include <sys/signalfd.h>
#include <unistd.h>

#include "daemon.h"
#include "signal_fd.h"

namespace zul::zuld {

int make_signal_fd() { return link::blocked_signal_fd({SIGCHLD, SIGINT, SIGTERM, SIGHUP}); }

void on_signals(Daemon& d) {
  signalfd_siginfo info;
  while (read(d.signal_fd, &info, sizeof info) == static_cast<ssize_t>(sizeof info)) {
    if (info.ssi_signo == SIGCHLD) {
      reap_children(d);
    } else {
      // Nobody but zul should signal the daemon; one that is told to stop takes its tasks.
      signal_tasks(d, static_cast<int>(info.ssi_signo));
    }
  }
}

}  // namespace zul::zuld
