// A task's requests that the job answers: output mode, flush, mode query, stop-all, exit,
// finalize and the exchanges. They arrive behind the task's output, so "after the output the
// task wrote" is "after what is queued now".
#include <string>

#include "control_text.h"
#include "job.h"
#include "zul/channel.h"

namespace zul::launcher {
namespace {

std::string text(const std::string& s) { return s + std::string(1, '\0'); }

void set_mode(Job& j, int mode) {
  // Output held for ordering is written before the mode that follows it applies.
  if (j.stdout_mode == -2 && mode != -2) write_held(j);
  j.stdout_mode = mode;
}

void on_mode_request(Job& j, const std::vector<int>& n) {
  switch (n[0]) {
    case SSM_CTL_STDOUT_TASK:
      if (n.size() >= 3 && n[2] >= 0) set_mode(j, n[2]);
      return;
    case SSM_CTL_STDOUT_ORDERED:
      set_mode(j, -2);
      return;
    default:
      set_mode(j, -3);
  }
}

void on_control(Job& j, int task, std::string_view payload) {
  const std::vector<int> n = link::control_numbers(payload);
  if (n.empty()) {
    complain(j, task, "zul: " + j.where(task) + " sent a control request without a code; ignored");
    return;
  }
  if (link::is_output_mode_request(n[0])) {
    // Its node stopped answering flushes when it passed this on; it hears where the mode now
    // stands, and so does every other node.
    ++j.node_of(task).mode_requests;
    on_mode_request(j, n);
    tell_flush_here(j);
    return;
  }
  switch (n[0]) {
    case SSM_CTL_FLUSH:
      j.tasks[static_cast<size_t>(task)].flushes = true;
      j.set_state(task, State::InFlush);
      if (j.stdout_mode == -2) write_held(j);
      reply_after_output(j, task, SSM_CONTROL, text(std::to_string(SSM_CTL_FLUSHED)), true);
      return;
    case SSM_CTL_MODE_QUERY:
      j.deliver(task, SSM_CONTROL,
                text(std::to_string(SSM_CTL_MODE) + "\n" + std::to_string(j.stdout_mode)));
      return;
    case SSM_CTL_STOPALL: {
      const int code = n.size() >= 2 ? n[1] : 1;
      // The status is what exit would make of the code, except that a stop-all never
      // reads as success: a code whose low byte is 0 (0, 256) ends the job with 1.
      fail_job(j, (code & 0xff) != 0 ? code & 0xff : 1,
               "zul: " + j.where(task) + " stopped the job with code " + std::to_string(code));
      return;
    }
    default:
      complain(j, task, "zul: " + j.where(task) + " sent control request code " + std::to_string(n[0]) +
                 ", which zul does not know; ignored");
  }
}

}  // namespace

void on_request(Job& j, int task, int type, std::string_view payload) {
  switch (type) {
    case SSM_CONTROL:
      on_control(j, task, payload);
      return;
    case SSM_EXIT_REQ:
      j.set_state(task, State::Exiting);
      reply_after_output(j, task, SSM_CONTROL, text("0"));
      return;
    case SSM_FINALIZE_REQ:
      on_finalize(j, task);
      return;
    case SSM_UDP_INIT:
      on_udp_init(j, task, payload);
      return;
    case SSM_UDP_INFO_REQ:
      on_udp_request(j, task, payload);
      return;
    case SSM_DEV_INIT:
      on_dev_init(j, task, payload);
      return;
    case SSM_DEV_INFO_REQ:
      on_dev_request(j, task, payload);
      return;
    default:
      complain(j, task, "zul: " + j.where(task) + " sent control message type " + std::to_string(type) +
                 ", which zul does not know; ignored");
  }
}

}  // namespace zul::launcher
