// zuld, the node daemon: started by zul (locally, or through a remote shell), it talks to zul
// over its standard input and output, starts this node's tasks, answers their control
// messages, carries their standard streams and reports how each ended. When the link to zul
// ends, the tasks are killed, and at the end every process they started: nothing of a job
// outlives it.
#include <errno.h>
#include <poll.h>
#include <signal.h>
#include <stdio.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <vector>

#include "daemon.h"
#include "daemon_connect.h"
#include "daemon_main.h"
#include "link_protocol.h"
#include "relay.h"
#include "std_fds.h"
#include "watcher.h"
#include "stream_start.h"

namespace zul::zuld {

Task* Daemon::find(int number) {
  for (Task& t : tasks)
    if (t.number == number) return &t;
  return nullptr;
}

void Daemon::trouble(int task, const std::string& text) { send(link::kTrouble, task, 0, text); }

namespace {

// While this much waits to go to zul, nothing more of the tasks is read: their writes wait
// instead of the daemon's memory growing.
constexpr uint64_t kLinkBacklog = 8u << 20;

enum class Source { LinkIn, LinkOut, Signals, CtlIn, CtlOut, Out, Err, Stdin, Pmi, Pmix, Carried };

void on_link_readable(Daemon& d) {
  const link::Drained r = link::drain_frames(d.link_reader, d.link_in, link::kMaxLinkFrame,
                                             [&](Frame& f) {
                                               on_link_frame(d, f);
                                               return true;
                                             });
  if (r != link::Drained::Idle) d.zul_heard_at = monotonic_seconds();
  if (r == link::Drained::Bad || r == link::Drained::Ended) d.link_lost = true;
}

// Milliseconds until a zul that sends heartbeats has been silent too long (-1: it sends none);
// 0 once it has, which loses the link.
int zul_silence_ms(Daemon& d) {
  if (!d.heartbeats || d.paused) return -1;
  const double left = d.zul_heard_at + link::kZulSilence - monotonic_seconds();
  if (left > 0) return static_cast<int>(left * 1000) + 1;
  d.link_lost = true;
  return 0;
}

// Once a task's answers are behind, the frames it sent that are already read stay in its
// reader; they are taken first when the answers have gone out, before anything more is read.
enum class Taken { All, Held, Bad };

// The user hears once of a task whose answers pile up: it blocks on its own writes from here.
void note_not_reading(Daemon& d, Task& t) {
  if (t.told_answers || !answers_behind(t)) return;
  t.told_answers = true;
  d.trouble(t.number, "task " + std::to_string(t.number) + " on node " + d.node_name +
                          " does not read the answers to its requests; zuld reads no more of "
                          "them until it does");
}

void note_held(Daemon& d, Task& t) {
  t.requests_held = true;
  note_not_reading(d, t);
}

Taken take_held(Daemon& d, Task& t) {
  Frame f;
  for (;;) {
    if (link_behind(d) || answers_behind(t)) {
      note_held(d, t);
      return Taken::Held;
    }
    switch (t.ctl_reader.next(f, link::kMaxLinkFrame)) {
      case FrameReader::Next::Bad: return Taken::Bad;
      case FrameReader::Next::Partial:
        t.requests_held = false;
        return Taken::All;
      case FrameReader::Next::Got: on_control_frame(d, t, f); break;
    }
  }
}

void malformed(Daemon& d, Task& t) {
  const uint64_t length = t.ctl_reader.refused_length();
  d.trouble(t.number, "task " + std::to_string(t.number) + " on node " + d.node_name + " sent a " +
                          (length > 0 ? "control message of " + std::to_string(length) + " bytes, more than the " +
                                            std::to_string(link::kMaxLinkFrame) + " zuld takes"
                                      : std::string("malformed control message")) +
                          "; it is ended");
  signal_task(t, SIGKILL);
  close_fd(t.ctl_from_task);
}

void on_control_readable(Daemon& d, Task& t) {
  if (t.requests_held) {
    const Taken held = take_held(d, t);
    if (held == Taken::Bad) malformed(d, t);
    if (held != Taken::All) return;
  }
  const link::Drained r = link::drain_frames(t.ctl_reader, t.ctl_from_task, link::kMaxLinkFrame,
                                             [&](Frame& f) {
                                               on_control_frame(d, t, f);
                                               return !link_behind(d) && !answers_behind(t);
                                             });
  if (r == link::Drained::Stopped) note_held(d, t);
  if (r == link::Drained::Bad) malformed(d, t);
  if (r == link::Drained::Ended) close_fd(t.ctl_from_task);
}

// The task's control pipe is read in this round.
bool takes_requests(const Daemon& d, const Task& t) {
  return !t.finished && t.ctl_from_task >= 0 && !link_behind(d) && !answers_behind(t);
}

}  // namespace

bool link_behind(const Daemon& d) {
  return d.link_queue.queued() - d.link_queue.written() > kLinkBacklog;
}

bool answers_behind(const Task& t) {
  return t.ctl_queue.queued() - t.ctl_queue.written() > kAnswerBacklog;
}

void read_requests_now(Daemon& d, Task& t) {
  if (takes_requests(d, t)) on_control_readable(d, t);
}

void answer_waiting_requests(Daemon& d) {
  pollfd fds[64];
  Task* of[64];
  size_t n = 0;
  auto check = [&] {
    if (n == 0 || poll(fds, n, 0) <= 0) return;
    for (size_t i = 0; i < n; ++i)
      if (fds[i].revents != 0 && of[i]->ctl_from_task == fds[i].fd && takes_requests(d, *of[i]))
        on_control_readable(d, *of[i]);
  };
  for (Task& t : d.tasks) {
    if (!takes_requests(d, t)) continue;
    fds[n] = {t.ctl_from_task, POLLIN, 0};
    of[n++] = &t;
    if (n == 64) {
      check();
      n = 0;
    }
  }
  check();
}

namespace {

// Taking the ends of ended tasks' streams costs some microseconds each, and tasks that end
// together leave a round dozens of them: every few, the requests that came in meanwhile are
// answered first.
constexpr int kWorkBetweenRequestChecks = 4;

// The link is gone: nobody is left to answer the tasks or to take their output.
[[noreturn]] void end_without_zul(Daemon& d) {
  end_carried_all(d);
  signal_tasks(d, SIGKILL);
  for (Task& t : d.tasks) {
    if (t.pid <= 0 || t.reaped) continue;
    while (waitpid(t.pid, nullptr, 0) < 0 && errno == EINTR) {
    }
  }
  end_pmix(d);
  kill_leftovers(d);
  // The job's exported topology goes with it, once no task is left to read it.
  remove_topology_file(d);
  _exit(1);
}

bool all_finished(const Daemon& d) {
  for (const Task& t : d.tasks)
    if (!t.finished) return false;
  return true;
}

void run(Daemon& d) {
  Watcher& watcher = loop_watcher();
  std::vector<Watcher::Ready> ready;
  for (;;) {
    if (d.link_lost) end_without_zul(d);
    if (d.hello_done && all_finished(d) && carried_done(d) && d.link_queue.empty()) return;
    start_carried(d);
    // Requests held back while their task's answers were behind are taken once they have gone.
    for (Task& t : d.tasks)
      if (t.requests_held && takes_requests(d, t)) on_control_readable(d, t);
    watcher.begin_round();
    auto watch = [&](int fd, short events, Source s, Task* t) {
      watcher.want(fd, events, static_cast<int>(s), t);
    };
    watch(d.link_in, POLLIN, Source::LinkIn, nullptr);
    if (!d.link_queue.empty()) watch(d.link_out, POLLOUT, Source::LinkOut, nullptr);
    const bool backlog = link_behind(d);
    // Every task's requests come first in a round, the winding up of tasks that ended after
    // them: a request reads its own task's output before it is answered, and a task that waits
    // for an answer should not wait for what other tasks left behind.
    for (Task& t : d.tasks) {
      if (t.finished) continue;
      if (takes_requests(d, t)) watch(t.ctl_from_task, POLLIN, Source::CtlIn, &t);
      else if (t.ctl_from_task >= 0) note_not_reading(d, t);
      if (!t.ctl_queue.empty()) watch(t.ctl_to_task, POLLOUT, Source::CtlOut, &t);
    }
    for (Task& t : d.tasks) {
      if (t.finished) continue;
      if (!backlog) {
        watch(t.out.fd, POLLIN, Source::Out, &t);
        watch(t.err.fd, POLLIN, Source::Err, &t);
      }
      if (!t.stdin_queue.empty()) watch(t.stdin_fd, POLLOUT, Source::Stdin, &t);
      const short pmi = static_cast<short>((pmi_takes_requests(d, t) ? POLLIN : 0) |
                                           (pmi_output_waiting(d, t) ? POLLOUT : 0));
      if (pmi != 0) watch(t.pmi_fd, pmi, Source::Pmi, &t);
    }
    if (!backlog || pmix_output_waiting(d))
      watch(pmix_fd(d), static_cast<short>((backlog ? 0 : POLLIN) | (pmix_output_waiting(d) ? POLLOUT : 0)),
            Source::Pmix, nullptr);
    // Ended children are reaped after the round's requests are answered: tasks that end together
    // cost some tens of microseconds each to wind up, and a task waiting for the answer to its
    // exit request (the last one of a job, typically) should not wait for all of them.
    watch(d.signal_fd, POLLIN, Source::Signals, nullptr);
    watch_carried(d, watcher, static_cast<int>(Source::Carried));
    // Until the nearest start-up limit or end of a returned message's wait (-1: none).
    const int startup_ms = startup_wait_ms(d), returned_ms = returned_wait_ms(d);
    int wait_ms = startup_ms < 0 || (returned_ms >= 0 && returned_ms < startup_ms)
                      ? returned_ms
                      : startup_ms;
    if (const int silence_ms = zul_silence_ms(d); silence_ms >= 0 && (wait_ms < 0 || silence_ms < wait_ms))
      wait_ms = silence_ms;
    if (const int partial_ms = partial_wait_ms(d); partial_ms >= 0 && (wait_ms < 0 || partial_ms < wait_ms))
      wait_ms = partial_ms;
    if (d.link_lost) continue;
    if (!watcher.wait(wait_ms, ready)) {
      if (errno == EINTR) continue;
      perror("zuld: epoll_wait");
      end_without_zul(d);
    }
    check_startup_limits(d);
    deliver_returned_in_time(d);
    pass_due_partials(d);
    int work = 0;
    for (const Watcher::Ready& one : ready) {
      Task* t = static_cast<Task*>(one.what);
      const Source source = static_cast<Source>(one.source);
      const bool stream_end = (source == Source::Out || source == Source::Err) && (one.events & POLLHUP) != 0;
      if (stream_end && ++work % kWorkBetweenRequestChecks == 0) answer_waiting_requests(d);
      // A descriptor closed while an earlier event in this round was handled is skipped.
      switch (source) {
        case Source::LinkIn:
          on_link_readable(d);
          break;
        case Source::LinkOut:
          if (!d.link_queue.write_some(d.link_out)) d.link_lost = true;
          break;
        case Source::Signals:
          on_signals(d);
          break;
        case Source::CtlIn:
          if (t->ctl_from_task == one.fd && takes_requests(d, *t)) on_control_readable(d, *t);
          break;
        case Source::CtlOut:
          if (!t->finished && t->ctl_to_task == one.fd && !t->ctl_queue.write_some(t->ctl_to_task)) {
            t->ctl_queue.clear();
            close_fd(t->ctl_to_task);
          }
          break;
        case Source::Out:
          if (!t->finished && t->out.fd == one.fd) read_output(d, *t, t->out, false);
          break;
        case Source::Err:
          if (!t->finished && t->err.fd == one.fd) read_output(d, *t, t->err, false);
          break;
        case Source::Stdin:
          if (!t->finished && t->stdin_fd == one.fd) write_input(d, *t);
          break;
        case Source::Pmi:
          if (!t->finished && t->pmi_fd == one.fd)
            on_pmi_ready(d, *t, (one.events & (POLLIN | POLLHUP | POLLERR)) != 0,
                         (one.events & POLLOUT) != 0);
          break;
        case Source::Pmix:
          if (pmix_fd(d) == one.fd)
            on_pmix_ready(d, (one.events & (POLLIN | POLLHUP | POLLERR)) != 0, (one.events & POLLOUT) != 0);
          break;
        case Source::Carried:
          on_carried_ready(d, one.what, one.fd, one.events);
          break;
      }
    }
    // Whatever was queued for zul in this round goes out now if the link takes it.
    if (!d.link_queue.empty() && !d.link_queue.write_some(d.link_out)) d.link_lost = true;
  }
}

}  // namespace
}  // namespace zul::zuld

namespace zul::zuld {

int daemon_main() {
  zul::link::hold_standard_descriptors();
  // Started by a job-wide Slurm step, the link is a connection back to zul.
  if (!connect_back_if_asked()) return 1;
  // Signals from the user's terminal go to zul alone, which passes them on. (zul's engines
  // start the daemon as a session leader already; started otherwise it makes one itself.)
  setsid();
  // What the tasks start and leave behind becomes the daemon's when its parent ends, whatever
  // session it made for itself: the daemon can end it with the job.
  prctl(PR_SET_CHILD_SUBREAPER, 1UL, 0UL, 0UL, 0UL);
  // Each task costs the daemon five descriptors: take what the system allows.
  if (getrlimit(RLIMIT_NOFILE, &task_file_limit) == 0 &&
      task_file_limit.rlim_cur < task_file_limit.rlim_max) {
    rlimit raised = task_file_limit;
    raised.rlim_cur = raised.rlim_max;
    setrlimit(RLIMIT_NOFILE, &raised);
  }
  signal(SIGPIPE, SIG_IGN);
  static Daemon d;
  char host[256] = {};
  gethostname(host, sizeof host - 1);
  d.node_name = host;
  d.signal_fd = make_signal_fd();
  zul::link::set_nonblocking(d.link_in);
  zul::link::set_nonblocking(d.link_out);
  // Before any frame: zul finds the link's start behind whatever a login printed first.
  d.link_queue.push(std::string(zul::link::kStreamStart));
  run(d);
  // zul has everything: it hears the end of the link now and winds up while this process ends,
  // which (the daemon's memory has been on every processor that a task started on) takes a
  // while. zul still waits for the daemon's end, and so for what follows.
  close(d.link_in);
  if (d.link_out != d.link_in) close(d.link_out);
  end_pmix(d);
  wait_for_link_relay();
  kill_leftovers(d);
  remove_topology_file(d);
  return 0;
}

}  // namespace zul::zuld
