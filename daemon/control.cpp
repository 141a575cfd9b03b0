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
  if (d.trace) d.send(link::kTrace, t.number, direction, encode(type, subtype, third, payload));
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

uint64_t count_of(std::string_view payload) {
  return strtoull(std::string(payload).c_str(), nullptr, 10);
}

}  // namespace

void deliver(Daemon& d, Task& t, int type, std::string_view payload) {
  // A task that has ended reads nothing more; what it sent last is still served (its end
  // reads its control pipe to the end, whatever its answers), but answers to it are dropped.
  if (t.ctl_to_task < 0 || t.reaped) return;
  trace(d, t, link::kToTask, type, t.number, SSM_THIRD_REQUEST, payload);
  t.ctl_queue.push_frame(type, t.number, SSM_THIRD_REQUEST, payload);
  t.ctl_queue.write_some(t.ctl_to_task);
}

void on_control_frame(Daemon& d, Task& t, const Frame& f) {
  t.sent_anything = true;
  trace(d, t, link::kToDaemon, f.type, f.subtype, f.third, f.payload);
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
    case SSM_RESEND:
      // Back into the task's queue, behind what is already waiting for it.
      if (!f.payload.empty())
        deliver(d, t, static_cast<unsigned char>(f.payload[0]),
                std::string_view(f.payload).substr(1));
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
