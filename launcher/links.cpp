// What each node's zuld reports: its hello, task starts and start-up reports, output, relayed
// texts, requests, ends, trouble and trace copies.
#include <signal.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <optional>

#include "hello.h"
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

// A link that is not to be trusted is closed at once: its tasks count as lost, and the process
// the engine started for it is told to end (a daemon whose link ends takes its tasks down).
void refuse_node(Job& j, Node& n, const std::string& why) {
  fail_job(j, 1, why);
  if (n.fd >= 0) close(n.fd);
  n.fd = -1;
  if (n.pid > 0) kill(-n.pid, SIGTERM);
  drop_carried(j, n);
  on_node_closed(j, n);
}

// A line as the user's terminal may show it: control characters (an escape sequence, a NUL)
// are written out as \xNN.
std::string shown(std::string_view line) {
  std::string out;
  for (char ch : line) {
    const auto c = static_cast<unsigned char>(ch);
    if ((c >= 0x20 && c != 0x7f) || c == '\t') {
      out += static_cast<char>(c);
    } else {
      static const char kHex[] = "0123456789abcdef";
      out += "\\x";
      out += kHex[c >> 4];
      out += kHex[c & 15];
    }
  }
  return out;
}

// How many lines of what came before a daemon's start are shown, and how much of each: a
// login's words are short, and what is not (a shell echoing zul's hello back) is no reading.
constexpr int kBeforeStartLines = 20;
constexpr size_t kBeforeStartWidth = 200;

}  // namespace

void show_before_start(Job& j, Node& n) { show_printed_before_start(j, n, n.reader.take_before_start()); }

void show_printed_before_start(Job& j, const Node& n, const std::string& before) {
  if (before.empty()) return;
  const std::string node = node_label(n);
  int lines = 0;
  for (size_t at = 0; at < before.size();) {
    size_t end = before.find('\n', at);
    if (end == std::string::npos) end = before.size();
    const size_t length = end - at;
    if (++lines <= kBeforeStartLines)
      say(j, "zul: node " + node + " printed before its daemon started: " +
                 shown(std::string_view(before).substr(at, std::min(length, kBeforeStartWidth))) +
                 (length > kBeforeStartWidth ? " (and " + std::to_string(length - kBeforeStartWidth) + " bytes more)"
                                             : std::string()));
    at = end + 1;
  }
  if (lines > kBeforeStartLines)
    say(j, "zul: node " + node + " printed " + std::to_string(lines - kBeforeStartLines) +
               " more lines before its daemon started; they are not shown");
}

void on_node_frame(Job& j, Node& n, Frame& f) {
  if (!n.hello) {
    // Said under the node's name as zul knows it, before the daemon names its host.
    show_before_start(j, n);
    if (f.type == link::kTrouble) {
      say(j, f.payload);
      return;
    }
    if (f.type != link::kHelloBack) {
      refuse_node(j, n, "zul: the daemon of node " + node_label(n) + " does not speak this zul's link (" +
                            link::kLinkName + " " + std::to_string(link::kLinkVersion) + ")");
      return;
    }
    // The version first: nothing else of a daemon of another version is used.
    link::HelloFault fault;
    const std::optional<link::HelloBack> back = link::decode_hello_back(f.payload, &fault);
    if (!back && fault.version != link::kLinkVersion) {
      refuse_node(j, n, "zul: zuld at " + node_label(n) + " speaks link version " +
                            (fault.version < 0 ? std::string("(none named)") : std::to_string(fault.version)) +
                            ", zul speaks " + std::to_string(link::kLinkVersion));
      return;
    }
    if (!back) {
      refuse_node(j, n, "zul: the daemon of node " + node_label(n) + " sent a hello back zul cannot use: " + fault.why);
      return;
    }
    if (!same_secret(back->secret, j.secret)) {
      refuse_node(j, n, "zul: the daemon of node " + node_label(n) +
                            " did not present this job's secret; its link is refused");
      return;
    }
    n.hello = true;
    if (!back->host.empty()) n.name = back->host;
    tell_flush_here(j, n);
    on_relay_hello(j, n);
    return;
  }
  if (!n.carried.empty() && on_relay_frame(j, n, f)) return;
  const int task = f.subtype;
  if (f.type == link::kHeartbeat) return;  // its bytes were the news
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
    say(j, "zul: node " + node_label(n) + " sent a message for task " + std::to_string(task) +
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
    case link::kPmiName:
      on_pmi_name(j, n, task, f.third, f.payload);
      return;
    case link::kPmiTrace:
      trace_pmi(j, task, f.third, f.payload);
      return;
    case link::kPmixClient:
      on_pmix_client(j, task, f.third);
      return;
    case link::kPmixName:
      on_pmix_name(j, n, task, f.third, f.payload);
      return;
    case link::kExiting:
      j.set_state(task, State::Exiting);
      return;
    case link::kTrace:
      trace_frame(j, task, f.third, f.payload);
      return;
    default:
      say(j, "zul: node " + node_label(n) + " sent unknown message type " + std::to_string(f.type) +
                 "; ignored");
  }
}

void on_node_closed(Job& j, Node& n) {
  show_before_start(j, n);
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
  on_relay_closed(j, n);
}

}  // namespace zul::launcher
