// Signals to zul, taken from a signalfd in the event loop: SIGINT, SIGTERM and SIGHUP go on to
// every task as the same signal (a second SIGINT within 5 seconds kills them; tasks still
// running 5 seconds after a SIGTERM or SIGHUP are killed), SIGUSR1 prints
// the stuck-job table. Daemons are reaped once their links end, so SIGCHLD only wakes the loop.
// Once the job is over and only its output waits, the first three end the wait instead.
#include <signal.h>
#include <sys/signalfd.h>
#include <unistd.h>

#include "job.h"
#include "signal_fd.h"

namespace zul::launcher {
namespace {

constexpr double kSecondSigintWindow = 5;

}  // namespace

int make_signal_fd() { return link::blocked_signal_fd({SIGINT, SIGTERM, SIGHUP, SIGUSR1, SIGCHLD}); }

void on_signals(Job& j) {
  signalfd_siginfo info;
  while (read(j.signal_fd, &info, sizeof info) == static_cast<ssize_t>(sizeof info)) {
    const int sig = static_cast<int>(info.ssi_signo);
    if (sig == SIGCHLD) continue;  // daemons are reaped once their links end
    if (sig == SIGUSR1) {
      print_table(j);
      continue;
    }
    if (sig == SIGINT && j.now() - j.last_sigint < kSecondSigintWindow) {
      say(j, "zul: second SIGINT: killing every task");
      j.killed = true;
      signal_all(j, SIGKILL);
      continue;
    }
    if (sig == SIGINT) j.last_sigint = j.now();
    signal_all(j, sig);
    // Tasks that a forwarded SIGTERM or SIGHUP does not end are killed after the grace period,
    // as after a failing task.
    if ((sig == SIGTERM || sig == SIGHUP) && j.term_sent_at < 0) j.term_sent_at = j.now();
  }
}

bool gave_up(Job& j) {
  signalfd_siginfo info;
  while (read(j.signal_fd, &info, sizeof info) == static_cast<ssize_t>(sizeof info)) {
    const int sig = static_cast<int>(info.ssi_signo);
    if (sig == SIGUSR1) print_table(j);
    if (sig != SIGINT && sig != SIGTERM && sig != SIGHUP) continue;
    if (!j.have_status) {
      j.have_status = true;
      j.exit_status = 128 + sig;
    }
    return true;
  }
  return false;
}

}  // namespace zul::launcher
