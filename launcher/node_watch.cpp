// Nodes that do not answer. A node's link is only as good as the remote shell under it: a
// shell that never starts the daemon, a daemon that never answers, a node that drops off the
// network, all leave a link that neither ends nor speaks, and a job that waited for it would
// never end. So zul bounds each of those waits and gives the node up when one runs out:
//   - the hello: a node's daemon has ZUL_HELLO_LIMIT seconds (30 by default) from its
//     engine's start to answer. Enough for ssh's own connect time-out (10 s), a slow login
//     and a daemon's start on a busy node, short enough that a user waits for a hung remote
//     shell no longer than they would wait for a login;
//   - the running link: zul sends a heartbeat to every daemon it reached through a remote
//     engine every kHeartbeatEvery seconds, which the daemon answers; one that has sent
//     nothing at all for kSilenceLimit seconds while zul read its link is taken for
//     unreachable. (The daemon, once it has had a heartbeat, likewise ends its tasks when it
//     hears nothing from zul; see link_protocol.h.) A daemon on this machine needs none: its
//     end is always seen;
//   - the job's end: a link still open kDropAfterKill seconds after the tasks were sent
//     SIGKILL, and silent for as long, is dropped, and so is a remote node's link that is
//     still open and silent kSilenceLimit seconds after its tasks all ended (a remote shell
//     that goes on after its daemon);
//   - a stop (a signal, the time limit, a failure) while a node's daemon has not answered yet
//     gives that node up at once: there is nothing on it zul could signal. Nodes still waiting
//     for a start slot (node_starts.cpp) are dropped with it, unstarted.
#include <errno.h>
#include <signal.h>
#include <stdlib.h>
#include <string.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cmath>

#include "child_end.h"
#include "job.h"
#include "link_protocol.h"

namespace zul::launcher {
namespace {

constexpr double kDefaultHelloLimit = 30;
constexpr double kHeartbeatEvery = 2;
constexpr double kSilenceLimit = 10;
constexpr double kDropAfterKill = 5;
// A daemon here needs up to 5 s to end what its tasks left; a remote shell's end follows its
// link's at once.
constexpr double kReapWait = 8;

// Closes the node's link. A daemon here ends its tasks and everything they started once its
// link ends. A remote shell may not even be reading its end: it is killed with whatever it
// started in its group, and a daemon still behind it loses its link with it.
void drop_link(Node& n) {
  close(n.fd);
  n.fd = -1;
  if (!n.here && n.pid > 0) kill(-n.pid, SIGKILL);
}

bool tasks_ended(const Job& j, const Node& n) {
  for (int t : n.tasks)
    if (!j.tasks[static_cast<size_t>(t)].ended) return false;
  return true;
}

// Once a node's tasks have all ended its daemon stops reading and closes the link: nothing
// more is written to it then (some remote shells drop what the daemon sent last when written
// to after its end), and its silence is no news.
bool heartbeats(const Job& j, const Node& n) { return !n.here && n.hello && !n.closed && !tasks_ended(j, n); }

}  // namespace

std::string node_label(const Node& n) {
  if (!n.name.empty()) return n.name;
  char host[256] = {};
  gethostname(host, sizeof host - 1);
  return host;
}

bool read_hello_limit(Job& j, std::string& error) {
  const char* text = getenv("ZUL_HELLO_LIMIT");
  if (text == nullptr || *text == '\0') {
    j.hello_limit = kDefaultHelloLimit;
    return true;
  }
  char* end = nullptr;
  const double v = strtod(text, &end);
  if (end == text || *end != '\0' || !std::isfinite(v) || v <= 0) {
    error = std::string("zul: ZUL_HELLO_LIMIT is '") + text +
            "'; it is the seconds a node's daemon has to answer, a number above 0";
    return false;
  }
  j.hello_limit = v;
  return true;
}

void give_up_node(Job& j, Node& n, int status, const std::string& why) {
  if (n.closed) return;
  // Not started yet: it goes with every other node that waits for a start.
  if (n.waiting_slot) {
    drop_waiting_nodes(j, status);
    return;
  }
  if (n.relay >= 0) {
    // Carried by a relay: told to drop it, once.
    if (n.dropped) return;
    drop_carried(j, n);
  } else {
    // A closed descriptor on a node still open: it is being given up already (the job's end
    // that follows from it comes back here).
    if (n.fd < 0) return;
    drop_link(n);
  }
  show_before_start(j, n);
  // fail_job says only the job's first failure; a node given up later is named all the same.
  if (j.have_status) say(j, why);
  fail_job(j, status, why);
  on_node_closed(j, n);
}

void watch_nodes(Job& j) {
  const double now = j.now();
  for (Node& n : j.nodes) {
    if (n.closed || n.waiting_slot) continue;
    const std::string node = node_label(n);
    if (!n.hello && now - n.started_at >= j.hello_limit) {
      const std::string how = n.reader.awaiting_start()
                                  ? " did not start within " + seconds_text(j.hello_limit) +
                                        " seconds (its remote shell has not run it)"
                                  : " did not answer within " + seconds_text(j.hello_limit) + " seconds";
      give_up_node(j, n, 1, "zul: the daemon of node " + node + how + "; the job is ended (ZUL_HELLO_LIMIT)");
      continue;
    }
    // Its tasks have all ended, but its link stays open and silent: the end of the link was
    // lost on the way. Nothing of the job is lost with it.
    if (!n.here && n.hello && tasks_ended(j, n) && now - n.last_heard >= kSilenceLimit) {
      say(j, "zul: node " + node + " has not closed its link " + seconds_text(kSilenceLimit) +
                 " seconds after its tasks ended; it is dropped");
      if (n.relay >= 0) drop_carried(j, n);
      else drop_link(n);
      on_node_closed(j, n);
      continue;
    }
    if (heartbeats(j, n) && now - n.last_heard >= kSilenceLimit) {
      give_up_node(j, n, 1, "zul: node " + node + " has not been heard from for " +
                                seconds_text(kSilenceLimit) + " seconds; it is taken for unreachable");
      continue;
    }
    if (j.kill_sent_at >= 0 && now - j.kill_sent_at >= kDropAfterKill &&
        now - n.last_heard >= kDropAfterKill) {
      give_up_node(j, n, 1, "zul: node " + node + " has not ended its tasks " +
                                seconds_text(kDropAfterKill) + " seconds after SIGKILL; its link is dropped");
      continue;
    }
    if (heartbeats(j, n) && !n.deaf && now >= n.next_heartbeat) {
      n.queue.push_frame(link::kHeartbeat, 0, 0, {});
      n.next_heartbeat = now + kHeartbeatEvery;
    }
  }
}

double next_node_timer(const Job& j) {
  const double now = j.now();
  double next = -1;
  auto consider = [&](double at) {
    const double in = at > now ? at - now : 0;
    if (next < 0 || in < next) next = in;
  };
  for (const Node& n : j.nodes) {
    if (n.closed || n.waiting_slot) continue;
    if (!n.hello) consider(n.started_at + j.hello_limit);
    if (!n.here && n.hello) consider(n.last_heard + kSilenceLimit);
    if (heartbeats(j, n) && !n.deaf) consider(n.next_heartbeat);
    if (j.kill_sent_at >= 0)
      consider(std::max(j.kill_sent_at, n.last_heard) + kDropAfterKill);
  }
  return next;
}

void reap_engines(Job& j) {
  const double until = j.now() + kReapWait;
  for (Node& n : j.nodes) {
    if (n.pid <= 0) continue;
    // Its end usually follows the link's by a moment: taken as it comes, the job's end waits
    // no tick for it.
    const double left = until - j.now();
    if (!link::reap_within(n.pid, left > 0 ? static_cast<int>(left * 1000) : 0)) {
      // zul's own streams are drained by now: written directly.
      const std::string line = "zul: the process that started the daemon of node " + node_label(n) +
                               " (pid " + std::to_string(n.pid) + ") has not ended with its link; it is killed\n";
      if (!j.err.broken) (void)!write(2, line.data(), line.size());
      kill(-n.pid, SIGKILL);
      while (waitpid(n.pid, nullptr, 0) < 0 && errno == EINTR) {
      }
    }
    n.pid = -1;
  }
}

}  // namespace zul::launcher
