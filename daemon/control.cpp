// A task's control messages. Those the node can answer (adapter information, a message handed
// back) are answered here; every request that needs the whole job goes to zul behind the
// task's output, so zul sees the output a task wrote before a flush or an exit first.
#include <stdlib.h>

#include <string>

#include "control_text.h"
#include "daemon.h"
#include "link_protocol.h"
#include "zul/channel.h"

namespace zul::zuld {
namespace {

// A task that breaks the protocol once tends to break it in a loop: each of these would be a
// line on the user's terminal, so only the first few are, and the rest are counted.
constexpr uint64_t kProtocolErrorsSaid = 5;

void trace(Daemon& d, const Task& t, int direction, int type, int subtype, int third,
           std::string_view payload) {
  if (d.trace) d.send(link::kTrace, t.number, direction, link::encode_traced(type, subtype, third, payload));
}

void forward(Daemon& d, Task& t, const Frame& f) {
  drain_output(d, t);
  d.send(link::kRequest, t.number, f.type, f.payload);
}

// A flush and the exit request ask that everything the task wrote before them be written out
// by zul. When zul has already said so of every output frame the task has sent, and reading the
// task's pipes to their end has found nothing more, the answer is zul's own and it is given
// here, one hop shorter. In ordered mode a flush also writes what every task holds: only zul can
// answer it, and while a mode request is on its way to zul, zul's last word may no longer hold.
// Here the task gets zul's reply; false when the request must go to zul.
bool answered_here(Daemon& d, Task& t, std::string_view reply) {
  if (!d.flush_here || d.flush_here_as_of != d.mode_requests_sent ||
      t.output_frames_written != t.output_frames_sent)
    return false;
  deliver(d, t, SSM_CONTROL, reply);
  return true;
}

void on_flush(Daemon& d, Task& t, const Frame& f) {
  drain_output(d, t);
  // The partial line goes too: the program asked for everything it wrote.
  flush_partial_lines(d, t);
  static constexpr char kFlushed[] = {'0' + SSM_CTL_FLUSHED, '\0'};
  if (!answered_here(d, t, std::string_view(kFlushed, sizeof kFlushed)))
    d.send(link::kRequest, t.number, f.type, f.payload);
}

// The last request of every task: answered here as a flush is, and zul hears that the task is
// on its way out (for the stuck-job table), without a reply to wait for.
void on_exit_request(Daemon& d, Task& t, const Frame& f) {
  drain_output(d, t);
  static constexpr char kGoOn[] = {'0', '\0'};
  if (answered_here(d, t, std::string_view(kGoOn, sizeof kGoOn)))
    d.send(link::kExiting, t.number, 0);
  else
    d.send(link::kRequest, t.number, f.type, f.payload);
}

void on_control(Daemon& d, Task& t, const Frame& f) {
  const std::vector<int> n = link::control_numbers(f.payload);
  if (!n.empty() && n[0] == SSM_CTL_FLUSH) {
    on_flush(d, t, f);
    return;
  }
  // Until zul says where the mode now stands, flushes go to zul.
  if (!n.empty() && link::is_output_mode_request(n[0])) ++d.mode_requests_sent;
  forward(d, t, f);
}

// A message handed back (SSM_RESEND) was read by a thread of the task that does not wait for
// it. Offered again at once, it mostly goes to the same thread again, which is still at the
// pipe while the thread it is for has to be woken first, and round it goes in a busy loop
// through this daemon. So it is held: it goes to the end of the task's queue right behind the
// next message the task gets, or after kReturnedHold when nothing comes for the task, and goes
// round at most once per message delivered or per hold.
constexpr double kReturnedHold = 0.002;

void queue_for_task(Daemon& d, Task& t, int type, std::string_view payload) {
  trace(d, t, link::kToTask, type, t.number, SSM_THIRD_REQUEST, payload);
  t.ctl_queue.push_frame(type, t.number, SSM_THIRD_REQUEST, payload);
}

void queue_returned(Daemon& d, Task& t) {
  for (const Task::Returned& m : t.returned) queue_for_task(d, t, m.type, m.payload);
  t.returned.clear();
  t.returned_since = -1;
}

void hold_returned(Task& t, const Frame& f) {
  if (f.payload.empty()) return;
  t.returned.push_back({static_cast<unsigned char>(f.payload[0]), f.payload.substr(1)});
  if (t.returned_since < 0) t.returned_since = monotonic_seconds();
}

uint64_t count_of(std::string_view payload) {
  return strtoull(std::string(payload).c_str(), nullptr, 10);
}

}  // namespace

void deliver(Daemon& d, Task& t, int type, std::string_view payload) {
  // A task that has ended reads nothing more; what it sent last is still served (its end
  // reads its control pipe to the end, whatever its answers), but answers to it are dropped.
  if (t.ctl_to_task < 0 || t.reaped) return;
  queue_for_task(d, t, type, payload);
  queue_returned(d, t);
  t.ctl_queue.write_some(t.ctl_to_task);
}

void deliver_returned_in_time(Daemon& d) {
  const double now = monotonic_seconds();
  for (Task& t : d.tasks) {
    if (t.returned_since < 0 || now < t.returned_since + kReturnedHold) continue;
    if (t.finished || t.ctl_to_task < 0) {
      t.returned.clear();
      t.returned_since = -1;
      continue;
    }
    queue_returned(d, t);
    t.ctl_queue.write_some(t.ctl_to_task);
  }
}

int returned_wait_ms(const Daemon& d) {
  double next = -1;
  const double now = monotonic_seconds();
  for (const Task& t : d.tasks) {
    if (t.returned_since < 0) continue;
    const double left = t.returned_since + kReturnedHold - now;
    if (next < 0 || left < next) next = left > 0 ? left : 0;
  }
  // Rounded up: woken before the time, the loop would find nothing due and come straight back.
  return next < 0 ? -1 : static_cast<int>(next * 1000 + 0.999);
}

void on_control_frame(Daemon& d, Task& t, const Frame& f) {
  t.sent_anything = true;
  trace(d, t, link::kToDaemon, f.type, f.subtype, f.third, f.payload);
  if (f.type == SSM_RESEND) {
    hold_returned(t, f);
    return;
  }
  switch (f.type) {
    case SSM_PID:
      if (t.pid_message_at < 0) t.pid_message_at = monotonic_seconds();
      return;
    case SSM_STARTUP:
      t.reported = true;
      d.send(link::kReported, t.number, 0);
      return;
    case SSM_US_INFO_1:
    case SSM_US_INFO_2:
    case SSM_US_INFO_3:
    case SSM_US_INFO_4:
      deliver(d, t, f.type, adapter_info(d, f.type));
      return;
    case SSM_CONTROL:
      on_control(d, t, f);
      return;
    case SSM_EXIT_REQ:
      on_exit_request(d, t, f);
      return;
    case SSM_FINALIZE_REQ:
    case SSM_UDP_INIT:
    case SSM_UDP_INFO_REQ:
    case SSM_DEV_INIT:
    case SSM_DEV_INFO_REQ:
      forward(d, t, f);
      return;
    default:
      protocol_error(d, t, "sent control message type " + std::to_string(f.type) +
                               ", which has no meaning here; ignored");
  }
}

void protocol_error(Daemon& d, Task& t, const std::string& what) {
  if (++t.protocol_errors > kProtocolErrorsSaid) return;
  d.trouble(t.number, "task " + std::to_string(t.number) + " on node " + d.node_name + " " + what);
}

void report_unsaid_errors(Daemon& d, Task& t) {
  if (t.protocol_errors <= kProtocolErrorsSaid) return;
  d.trouble(t.number, "task " + std::to_string(t.number) + " on node " + d.node_name + ": ... and " +
                          std::to_string(t.protocol_errors - kProtocolErrorsSaid) +
                          " more protocol errors");
}

void on_written(Task& t, std::string_view payload) {
  const uint64_t n = count_of(payload);
  // Never more than were sent: a count from a confused peer must not let a flush overtake
  // output that zul has not written.
  if (n <= t.output_frames_sent && n > t.output_frames_written) t.output_frames_written = n;
}

void on_flush_here(Daemon& d, int allowed, std::string_view payload) {
  d.flush_here = allowed == 1;
  d.flush_here_as_of = count_of(payload);
}

}  // namespace zul::zuld
