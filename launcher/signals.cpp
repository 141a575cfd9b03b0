// Signals to zul, taken from a signalfd in the event loop: SIGINT, SIGTERM and SIGHUP go on to
// every task as the same signal (a second SIGINT within 5 seconds, or a second SIGTERM or
// SIGHUP, kills them and ends zul's wait for its readers; tasks still running 5 seconds after a
// SIGTERM or SIGHUP are killed), SIGUSR1 prints the stuck-job table. Daemons are reaped once their links end, so SIGCHLD only wakes the loop.
// Once the job is over and only its output waits, the first three end the wait instead.
#include <signal.h>
#include <sys/signalfd.h>
#include <unistd.h>

#include "job.h"
#include "signal_fd.h"

namespace zul::launcher {
namespace {

constexpr double kSecondSigintWindow = 5;

void give_up(Job& j, int sig);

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
    // A second request to stop also ends zul's wait for its readers: zul may not even learn
    // of the tasks' ends while a reader that stalled holds their output up.
    const bool again = (sig == SIGINT && j.now() - j.last_sigint < kSecondSigintWindow) ||
                       ((sig == SIGTERM || sig == SIGHUP) && j.term_sent_at >= 0);
    if (again) {
      if (sig == SIGINT) say(j, "zul: second SIGINT: killing every task");
      j.killed = true;
      signal_all(j, SIGKILL);
      // The tasks' ends still decide the status, now that the links are read whatever waits
      // for the readers; the signal's only where none came.
      j.stop_waiting = true;
      j.stop_signal = sig;
      continue;
    }
    if (sig == SIGINT) j.last_sigint = j.now();
    // With every task ended, the signal has nothing to reach: it ends zul's last wait, for
    // its readers, as it would have once that wait had begun.
    bool any_running = false;
    for (const TaskInfo& t : j.tasks) any_running = any_running || !t.ended;
    if (!any_running) {
      give_up(j, sig);
      continue;
    }
    signal_all(j, sig);
    // Tasks that a forwarded SIGTERM or SIGHUP does not end are killed after the grace period,
    // as after a failing task.
    if ((sig == SIGTERM || sig == SIGHUP) && j.term_sent_at < 0) j.term_sent_at = j.now();
  }
}

namespace {

void give_up(Job& j, int sig) {
  j.stop_waiting = true;
  if (!j.have_status) {
    j.have_status = true;
    j.exit_status = 128 + sig;
  }
}

}  // namespace

bool gave_up(Job& j) {
  if (j.stop_waiting) {
    if (j.stop_signal != 0) give_up(j, j.stop_signal);
    return true;
  }
  signalfd_siginfo info;
  while (read(j.signal_fd, &info, sizeof info) == static_cast<ssize_t>(sizeof info)) {
    const int sig = static_cast<int>(info.ssi_signo);
    if (sig == SIGUSR1) print_table(j);
    if (sig != SIGINT && sig != SIGTERM && sig != SIGHUP) continue;
    give_up(j, sig);
    return true;
  }
  return false;
}

}  // namespace zul::launcher
