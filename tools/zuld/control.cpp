// A task's control messages. Those the node can answer (adapter information, a message handed
// back) are answered here; every request that needs the whole job goes to zul behind the
// task's output, so zul sees the output a task wrote before a flush or an exit first.
#include <string>

#include "channel/reply_text.h"
#include "daemon.h"
#include "link_protocol.h"
#include "zul/channel.h"

namespace zul::zuld {
namespace {

void trace(Daemon& d, const Task& t, int direction, int type, int subtype, int third,
           std::string_view payload) {
  if (d.trace) d.send(link::kTrace, t.number, direction, encode(type, subtype, third, payload));
}

bool is_flush(const Frame& f) {
  int code = -1;
  return f.type == SSM_CONTROL &&
         reply::leading_int(f.payload.data(), f.payload.data() + f.payload.size(), code) &&
         code == SSM_CTL_FLUSH;
}

void forward(Daemon& d, Task& t, const Frame& f) {
  drain_output(d, t);
  // A flush passes on the partial line too: the program asked for everything it wrote.
  if (is_flush(f)) flush_partial_lines(d, t);
  d.send(link::kRequest, t.number, f.type, f.payload);
}

}  // namespace

void deliver(Daemon& d, Task& t, int type, std::string_view payload) {
  if (t.ctl_to_task < 0) return;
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
    case SSM_EXIT_REQ:
    case SSM_FINALIZE_REQ:
    case SSM_UDP_INIT:
    case SSM_UDP_INFO_REQ:
    case SSM_DEV_INIT:
    case SSM_DEV_INFO_REQ:
      forward(d, t, f);
      return;
    default:
      d.trouble(t.number, "task " + std::to_string(t.number) + " on node " + d.node_name +
                              " sent control message type " + std::to_string(f.type) +
                              ", which has no meaning here; ignored");
  }
}

}  // namespace zul::zuld
