// Signals to zul, taken from a signalfd in the event loop. What zul does with each is one row
// of kSignals: SIGINT, SIGTERM and SIGHUP go on to every task and bring the job down (a second
// SIGINT within 5 seconds, or a second SIGTERM or SIGHUP, kills the tasks and ends zul's wait
// for its readers; tasks still running 5 seconds after a SIGTERM or SIGHUP are killed), SIGQUIT
// and SIGUSR2 go on to every task as they are and SIGUSR1 prints the stuck-job table. Daemons
// are reaped once their links end, so SIGCHLD only wakes the loop.
// Once the job is over and only its output waits, the first three end the wait instead.
#include <signal.h>
#include <sys/signalfd.h>
#include <unistd.h>

#include <array>
#include <iterator>

#include "job.h"
#include "signal_fd.h"

namespace zul::launcher {
namespace {

enum class Action {
  Wake,       // nothing but a turn of the loop
  ShowTable,  // the stuck-job table on standard error
  Forward,    // to every task as it is
  Interrupt,  // to every task; a second within kSecondSigintWindow kills them
  Terminate,  // to every task, killed kGraceSeconds later if still running; a second kills them
};

struct SignalRow {
  int sig;
  Action action;
};

constexpr SignalRow kSignals[] = {
    {SIGINT, Action::Interrupt},
    {SIGTERM, Action::Terminate},
    {SIGHUP, Action::Terminate},
    {SIGQUIT, Action::Forward},
    {SIGUSR2, Action::Forward},
    {SIGUSR1, Action::ShowTable},
    {SIGCHLD, Action::Wake},
};

constexpr std::array<int, std::size(kSignals)> signal_numbers() {
  std::array<int, std::size(kSignals)> numbers{};
  for (size_t i = 0; i < std::size(kSignals); ++i) numbers[i] = kSignals[i].sig;
  return numbers;
}

constexpr auto kSignalNumbers = signal_numbers();

constexpr double kSecondSigintWindow = 5;

Action action_of(int sig) {
  for (const SignalRow& r : kSignals)
    if (r.sig == sig) return r.action;
  return Action::Wake;
}

bool any_running(const Job& j) {
  for (const TaskInfo& t : j.tasks)
    if (!t.ended) return true;
  return false;
}

void give_up(Job& j, int sig) {
  j.stop_waiting = true;
  if (!j.have_status) {
    j.have_status = true;
    j.exit_status = 128 + sig;
  }
}

void stop_request(Job& j, int sig, Action action) {
  // A second request to stop also ends zul's wait for its readers: zul may not even learn
  // of the tasks' ends while a reader that stalled holds their output up.
  const bool again = (action == Action::Interrupt && j.now() - j.last_sigint < kSecondSigintWindow) ||
                     (action == Action::Terminate && j.term_sent_at >= 0);
  if (again) {
    if (sig == SIGINT) say(j, "zul: second SIGINT: killing every task");
    j.killed = true;
    signal_all(j, SIGKILL);
    // The tasks' ends still decide the status, now that the links are read whatever waits
    // for the readers; the signal's only where none came.
    j.stop_waiting = true;
    j.stop_signal = sig;
    return;
  }
  if (sig == SIGINT) j.last_sigint = j.now();
  // With every task ended, the signal has nothing to reach: it ends zul's last wait, for
  // its readers, as it would have once that wait had begun.
  if (!any_running(j)) {
    give_up(j, sig);
    return;
  }
  if (action == Action::Interrupt)
    say(j, "zul: interrupt: ending the job (press Ctrl-C again within " +
               std::to_string(static_cast<int>(kSecondSigintWindow)) + " seconds to kill it)");
  signal_all(j, sig);
  // Tasks that a forwarded SIGTERM or SIGHUP does not end are killed after the grace period,
  // as after a failing task.
  if (action == Action::Terminate && j.term_sent_at < 0) j.term_sent_at = j.now();
}

}  // namespace

int make_signal_fd() { return link::blocked_signal_fd(kSignalNumbers); }

void on_signals(Job& j) {
  signalfd_siginfo info;
  while (read(j.signal_fd, &info, sizeof info) == static_cast<ssize_t>(sizeof info)) {
    const int sig = static_cast<int>(info.ssi_signo);
    switch (const Action action = action_of(sig)) {
      case Action::Wake:
        break;
      case Action::ShowTable:
        print_table(j);
        break;
      case Action::Forward:
        if (any_running(j)) signal_all(j, sig);
        break;
      case Action::Interrupt:
      case Action::Terminate:
        stop_request(j, sig, action);
        break;
    }
  }
}

bool gave_up(Job& j) {
  if (j.stop_waiting) {
    if (j.stop_signal != 0) give_up(j, j.stop_signal);
    return true;
  }
  signalfd_siginfo info;
  while (read(j.signal_fd, &info, sizeof info) == static_cast<ssize_t>(sizeof info)) {
    const int sig = static_cast<int>(info.ssi_signo);
    switch (action_of(sig)) {
      case Action::ShowTable:
        print_table(j);
        break;
      case Action::Interrupt:
      case Action::Terminate:
        give_up(j, sig);
        return true;
      case Action::Wake:
      case Action::Forward:
        break;
    }
  }
  return false;
}

}  // namespace zul::launcher
