// Signals to zul, taken from a signalfd in the event loop. What zul does with each is one row
// of kSignals: SIGINT, SIGTERM and SIGHUP go on to every task and bring the job down (a second
// SIGINT within 5 seconds, or a second SIGTERM or SIGHUP, kills the tasks and ends zul's wait
// for its readers; tasks still running 5 seconds after a SIGTERM or SIGHUP are killed), SIGQUIT
// and SIGUSR2 go on to every task as they are, SIGUSR1 prints the stuck-job table, SIGTSTP
// (Ctrl-Z) stops every task and then zul, and SIGCONT goes on to every task. Daemons are
// reaped once their links end, so SIGCHLD only wakes the loop.
// Once the job is over and only its output waits, the first three end the wait instead.
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/signalfd.h>
#include <unistd.h>

#include <array>
#include <iterator>
#include <vector>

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
  Suspend,    // every task stopped, then zul; every task continued once zul is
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
    // Resumes tasks that someone else stopped too, as when zul was suspended with them.
    {SIGCONT, Action::Forward},
    {SIGTSTP, Action::Suspend},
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
// How long zul waits for its links to take the frames that stop the tasks before it stops.
constexpr double kStopSendSeconds = 1;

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

// Writes what waits for the links, for at most kStopSendSeconds: once zul has stopped, nothing
// it queued leaves, and the tasks would run on.
void send_queued(Job& j) {
  const double until = j.now() + kStopSendSeconds;
  std::vector<pollfd> waiting;
  for (;;) {
    waiting.clear();
    for (Node& n : j.nodes) {
      if (n.closed || n.deaf || n.fd < 0 || n.queue.empty()) continue;
      if (!n.queue.write_some(n.fd)) {
        n.deaf = true;
        n.queue.clear();
      } else if (!n.queue.empty()) {
        waiting.push_back({n.fd, POLLOUT, 0});
      }
    }
    const double left = until - j.now();
    if (waiting.empty() || left <= 0) return;
    poll(waiting.data(), waiting.size(), static_cast<int>(left * 1000) + 1);
  }
}

// Stops zul with SIGTSTP, as the shell's job control expects of a job it stopped, and returns
// once zul is continued. In a process group the kernel counts as orphaned, SIGTSTP stops
// nothing and this returns at once.
void stop_self() {
  sigset_t tstp;
  sigemptyset(&tstp);
  sigaddset(&tstp, SIGTSTP);
  signal(SIGTSTP, SIG_DFL);
  raise(SIGTSTP);  // pending: zul has it blocked for its signalfd
  pthread_sigmask(SIG_UNBLOCK, &tstp, nullptr);
  pthread_sigmask(SIG_BLOCK, &tstp, nullptr);
}

// Every task is stopped with SIGSTOP, not SIGTSTP: each leads a session and a process group of
// its own, which the kernel counts as orphaned and in which it drops SIGTSTP's default action,
// and a program may catch or ignore SIGTSTP. The time the job stays stopped does not count
// toward its time limit.
void suspend_job(Job& j) {
  const bool tasks = any_running(j);
  if (tasks) {
    signal_all(j, SIGSTOP);
    send_queued(j);
  }
  const double stopped_at = j.now();
  stop_self();
  add_stopped_time(j, j.now() - stopped_at);
  if (tasks) signal_all(j, SIGCONT);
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
      case Action::Suspend:
        suspend_job(j);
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
      case Action::Suspend:
        stop_self();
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
