// What each node's zuld reports: its hello, task starts and start-up reports, output, relayed
// texts, requests, ends, trouble and trace copies.
#include <signal.h>
#include <stdlib.h>
#include <unistd.h>

#include "job.h"
#include "link_protocol.h"
#include "zul/channel.h"

namespace zul::launcher {
namespace {

bool own_task(const Job& j, const Node& n, int task) {
  return task >= 0 && task < j.size && j.tasks[static_cast<size_t>(task)].node == n.index;
}

// Compares without an early return, so the time taken says nothing about the secret.
bool same_secret(const std::string& a, const std::string& b) {
  if (a.size() != b.size() || b.empty()) return false;
  unsigned char diff = 0;
  for (size_t i = 0; i < a.size(); ++i) diff |= static_cast<unsigned char>(a[i] ^ b[i]);
  return diff == 0;
}

std::string node_label(const Node& n) {
  return n.name.empty() ? std::to_string(n.index) : n.name;
}

// A link that is not to be trusted is closed at once: its tasks count as lost, and the process
// the engine started for it is told to end (a daemon whose link ends takes its tasks down).
void refuse_node(Job& j, Node& n, const std::string& why) {
  fail_job(j, 1, why);
  if (n.fd >= 0) close(n.fd);
  n.fd = -1;
  if (n.pid > 0) kill(-n.pid, SIGTERM);
  on_node_closed(j, n);
}

}  // namespace

void on_node_frame(Job& j, Node& n, Frame& f) {
  if (!n.hello) {
    const std::vector<std::string> s = link::decode_strings(f.payload);
    const std::string want = std::string(link::kLinkName) + " " + std::to_string(link::kLinkVersion);
    if (f.type == link::kTrouble) {
      say(j, f.payload);
      return;
    }
    if (f.type != link::kHelloBack || s.empty() || s[0] != want) {
      fail_job(j, 1, "zul: the daemon of node " + std::to_string(n.index) +
                         " does not speak this zul's link (" + want + ")");
      return;
    }
    if (s.size() < 3 || !same_secret(s[2], j.secret)) {
      refuse_node(j, n, "zul: the daemon of node " + node_label(n) +
                            " did not present this job's secret; its link is refused");
      return;
    }
    n.hello = true;
    if (!s[1].empty()) n.name = s[1];
    tell_flush_here(j, n);
    return;
  }
  const int task = f.subtype;
  if (f.type == link::kTrouble) {
    say(j, "zul: " + f.payload);
    return;
  }
  if (f.type == link::kPmiEntry) {
    on_pmi_entry(j, n, f.payload);
    return;
  }
  if (f.type == link::kPmixFence) {
    on_pmix_fence(j, n, f.payload);
    return;
  }
  if (f.type == link::kPmixModexAsk || f.type == link::kPmixModexData) {
    on_pmix_modex(j, n, f);
    return;
  }
  if (f.type == link::kInputTaken) {
    on_input_taken(j, n, task, f.payload);
    return;
  }
  if (!own_task(j, n, task)) {
    say(j, "zul: node " + n.name + " sent a message for task " + std::to_string(task) +
               ", which it does not run; ignored");
    return;
  }
  switch (f.type) {
    case link::kStarted:
      j.tasks[static_cast<size_t>(task)].pid = static_cast<pid_t>(atol(f.payload.c_str()));
      return;
    case link::kReported:
      j.set_state(task, State::Running);
      return;
    case link::kOutput:
      on_output(j, task, f.third, std::move(f.payload));
      return;
    case link::kText:
      // Relayed texts travel on the task's standard output, but they are control messages
      // too, and the trace shows them as such.
      if (j.trace != nullptr)
        trace_frame(j, task, link::kToDaemon,
                    link::encode(SSM_TEXT, f.third, SSM_THIRD_REQUEST, f.payload + std::string(1, '\0')));
      on_text(j, task, f.payload);
      return;
    case link::kRequest:
      on_request(j, task, f.third, f.payload);
      return;
    case link::kEnded:
      on_task_ended(j, task, link::decode_strings(f.payload));
      return;
    case link::kPmiAbort:
      on_pmi_abort(j, task, f.third, f.payload);
      return;
    case link::kPmiPhase:
      on_pmi_phase(j, task, f.third);
      return;
    case link::kPmixClient:
      on_pmix_client(j, task, f.third);
      return;
    case link::kExiting:
      j.set_state(task, State::Exiting);
      return;
    case link::kTrace:
      trace_frame(j, task, f.third, f.payload);
      return;
    default:
      say(j, "zul: node " + n.name + " sent unknown message type " + std::to_string(f.type) +
                 "; ignored");
  }
}

void on_node_closed(Job& j, Node& n) {
  n.closed = true;
  n.queue.clear();
  std::string lost;
  for (int t : n.tasks) {
    TaskInfo& info = j.tasks[static_cast<size_t>(t)];
    if (info.ended) continue;
    lost += (lost.empty() ? "" : ",") + std::to_string(t);
    info.ended = true;
    info.status = 1;
    info.how = "was lost with its node";
    j.set_state(t, State::Ended);
  }
  // A daemon that died (killed, say) took its tasks down with it, but not what they started in
  // their process groups; on this machine zul knows the groups and ends them itself.
  if (!lost.empty() && n.here) {
    for (int t : n.tasks) {
      const pid_t pid = j.tasks[static_cast<size_t>(t)].pid;
      if (pid > 0) kill(-pid, SIGKILL);
    }
  }
  if (!lost.empty() && !n.hello) {
    fail_job(j, 1, "zul: the daemon of node " + node_label(n) +
                       " ended before it started tasks " + lost);
  } else if (!lost.empty()) {
    fail_job(j, 1, "zul: the link to node " + node_label(n) +
                       " ended while tasks " + lost + " were still running");
  }
  check_broken_waits(j);
}

}  // namespace zul::launcher
