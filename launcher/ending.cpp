// How a job ends: every task's end is recorded; the first task that fails is named on standard
// error and brings the others down (SIGTERM, then SIGKILL after a grace period). Every other
// task that fails on its own is named too, and zul's exit status is the highest of theirs. A
// time limit ends the job the same way after the stuck-job table; time the job spent stopped
// (Ctrl-Z) does not count toward it. MPI tasks are held to their PMI step: one that ends after
// PMI init and before PMI finalize ends the job even with status 0 (its peers would wait for
// it), and one that fails after finalizing is named but stops nobody.
#include <signal.h>
#include <stdio.h>
#include <string.h>

#include "job.h"
#include "link_protocol.h"

namespace zul::launcher {
namespace {

constexpr double kGraceSeconds = 5;
// zul's exit status when its time limit ended the job (as timeout(1) reports it).
constexpr int kTimedOutStatus = 124;

std::string describe(const std::vector<std::string>& how, int& status) {
  const bool signalled = !how.empty() && how[0] == "signal";
  const int value = how.size() > 1 ? atoi(how[1].c_str()) : 1;
  status = signalled ? 128 + value : value;
  if (!signalled) return "exited with status " + std::to_string(value);
  std::string s = "ended by signal " + std::to_string(value);
  if (const char* name = strsignal(value)) s += std::string(" (") + name + ")";
  if (how.size() > 2 && how[2] == "core") s += ", core dumped";
  return s;
}

// Whether a task's status is what a signal zul sent the tasks makes of it: that task was
// brought down with the job rather than failing on its own.
bool brought_down(const Job& j, int status) {
  const int sig = status - 128;
  return sig > 0 && sig < 64 && (j.signals_sent >> sig & 1) != 0;
}

}  // namespace

std::string seconds_text(double seconds) {
  char text[32];
  snprintf(text, sizeof text, "%.15g", seconds);
  return text;
}

void signal_all(Job& j, int sig) {
  // Stopping and continuing the tasks ends none of them.
  const bool pause = sig == SIGSTOP || sig == SIGCONT;
  if (sig > 0 && sig < 64 && !pause) j.signals_sent |= uint64_t{1} << sig;
  if (sig == SIGKILL && j.kill_sent_at < 0) j.kill_sent_at = j.now();
  for (Node& n : j.nodes) {
    if (n.closed) continue;
    // A daemon that has not answered has nothing zul could signal, and may never read the
    // signal: the job's stop ends its node at once (a pause waits for it like the rest). Not
    // this machine's own, which zul forked itself: its answer may only be unread yet, and it
    // reads the signal as its first frame after the hello.
    if (!n.hello && !pause && !n.here) {
      give_up_node(j, n, 128 + sig,
                   "zul: the daemon of node " + node_label(n) + " had not answered when the job was stopped; its start is ended");
      continue;
    }
    n.queue.push_frame(link::kSignal, sig, 0, {});
  }
}

void fail_job(Job& j, int status, const std::string& why) {
  if (!j.have_status) {
    j.have_status = true;
    j.exit_status = status;
    say(j, why);
  }
  if (!j.ending) {
    j.ending = true;
    signal_all(j, SIGTERM);
    j.term_sent_at = j.now();
  }
}

void on_task_ended(Job& j, int task, const std::vector<std::string>& how) {
  TaskInfo& t = j.tasks[static_cast<size_t>(task)];
  if (t.ended) return;
  t.ended = true;
  end_lines(j, task);
  t.how = describe(how, t.status);
  if (how.size() > 3) t.coredir = how[3];
  j.set_state(task, State::Ended);
  if (t.status != 0) {
    std::string why = "zul: " + j.where(task) + " " + t.how;
    if (!t.coredir.empty()) why += "; its core-file directory is " + t.coredir;
    // Its part in MPI is over, so the others need not stop: they finish, their output kept,
    // and the job's status still shows the failure.
    if (t.pmi_finalized && !j.ending) {
      say(j, why + " after finalizing PMI; the other tasks go on");
      if (t.status > j.finalized_failure) j.finalized_failure = t.status;
      return;
    }
    if (!j.have_status) {
      j.status_from_tasks = true;
      fail_job(j, t.status, why);
      return;
    }
    // Tasks that failed together reach zul in no fixed order: each is named, and the job's
    // status is the highest of theirs, the same in every run.
    if (brought_down(j, t.status)) return;
    say(j, why);
    if (j.status_from_tasks && t.status > j.exit_status) j.exit_status = t.status;
    return;
  }
  // Its peers wait for it in MPI (a barrier, a receive) and would wait for ever: the job ends
  // at once. The status is 1, zul's own for a job it had to end, as its exit status of 0
  // says nothing of the failure.
  if (left_pmi_unfinalized(t) && !j.ending) {
    j.status_from_tasks = true;
    fail_job(j, 1, "zul: " + j.where(task) + " " + t.how + " without finalizing PMI; ending the job");
    return;
  }
  check_broken_waits(j);
}

void add_stopped_time(Job& j, double seconds) {
  if (seconds <= 0) return;
  j.stopped_for += seconds;
  // The tasks could not end while they were stopped: their grace runs from when they go on.
  if (j.term_sent_at >= 0) j.term_sent_at += seconds;
  if (j.kill_sent_at >= 0) j.kill_sent_at += seconds;
  // Nor could zul hear its nodes, nor they it: their silence starts afresh.
  for (Node& n : j.nodes) n.last_heard += seconds;
}

void on_timers(Job& j) {
  write_due_partials(j);
  watch_nodes(j);
  const double now = j.now();
  if (j.timeout > 0 && !j.ending && now - j.stopped_for >= j.timeout) {
    print_table(j);
    fail_job(j, kTimedOutStatus,
             "zul: the job did not end within its time limit of " + seconds_text(j.timeout) +
                 " seconds; ending it");
  }
  if (j.term_sent_at >= 0 && !j.killed && now >= j.term_sent_at + kGraceSeconds) {
    j.killed = true;
    bool any = false;
    for (const TaskInfo& t : j.tasks) any = any || !t.ended;
    if (any) {
      say(j, "zul: tasks still running " + std::to_string(static_cast<int>(kGraceSeconds)) +
                 " seconds after SIGTERM are killed");
      signal_all(j, SIGKILL);
    }
  }
}

double next_timer(const Job& j) {
  double next_node = next_node_timer(j);
  double next = -1;
  const double now = j.now();
  auto consider = [&](double at) {
    const double in = at > now ? at - now : 0;
    if (next < 0 || in < next) next = in;
  };
  if (j.timeout > 0 && !j.ending) consider(j.timeout + j.stopped_for);
  if (j.term_sent_at >= 0 && !j.killed) consider(j.term_sent_at + kGraceSeconds);
  if (const double due = partial_due(j); due >= 0) consider(due);
  if (next_node >= 0 && (next < 0 || next_node < next)) next = next_node;
  return next;
}

int job_status(const Job& j) {
  if (j.have_status) {
    // A failure after finalize counts among the tasks' failures: the highest wins.
    if (j.status_from_tasks && j.finalized_failure > j.exit_status) return j.finalized_failure;
    return j.exit_status;
  }
  if (j.finalized_failure != 0) return j.finalized_failure;
  return j.output_lost ? 1 : 0;
}

bool job_done(const Job& j) {
  for (const TaskInfo& t : j.tasks)
    if (!t.ended) return false;
  for (const Node& n : j.nodes)
    if (!n.closed) return false;
  return true;
}

}  // namespace zul::launcher
