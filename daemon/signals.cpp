// Signals to zuld, taken from a signalfd in the event loop: SIGCHLD reaps tasks; SIGINT,
// SIGTERM and SIGHUP, which only come from outside the job (zul sends its signals over the
// link), go on to the tasks.
#include <signal.h>
#include <sys/signalfd.h>
#include <unistd.h>

#include "daemon.h"
#include "signal_fd.h"

namespace zul::zuld {

namespace {

// What the daemon inherited ignored goes back to its default, SIGPIPE aside (the daemon
// ignores it itself): zul run with & from a script passes SIGINT and SIGQUIT on ignored, and
// a SIGCHLD left ignored would have the kernel reap the tasks before the daemon learns how
// they ended. Handlers are left alone: a sanitizer's are its own.
void default_dispositions() {
  for (int sig = 1; sig < NSIG; ++sig) {
    if (sig == SIGPIPE || sig == SIGKILL || sig == SIGSTOP) continue;
    struct sigaction current {};
    if (sigaction(sig, nullptr, &current) == 0 && (current.sa_flags & SA_SIGINFO) == 0 &&
        current.sa_handler == SIG_IGN)
      signal(sig, SIG_DFL);
  }
}

}  // namespace

int make_signal_fd() {
  const int fd = link::blocked_signal_fd({SIGCHLD, SIGINT, SIGTERM, SIGHUP});
  default_dispositions();
  return fd;
}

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
