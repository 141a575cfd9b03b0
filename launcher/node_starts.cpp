// Starting the nodes' daemons a bounded number at once. Each remote start is a login: the
// remote shell's key exchange and authentication cost CPU on zul's machine, and a server's
// sshd drops connections past its MaxStartups unauthenticated ones (10 by default). So at
// most ZUL_START_PARALLEL daemons are starting at once — started, and not yet answered the
// hello — and the other nodes wait, in the host file's order, for one of them to answer or
// be given up. The default of 32 keeps a thousand-node start to a few dozen rounds of one
// login each while bounding the logins in flight on zul's machine; each node is its own
// server, so MaxStartups binds only where every login passes one machine (a gateway in front
// of the nodes), and there ZUL_START_PARALLEL=10 keeps under it.
//
// A waiting node is bounded all the same: every slot frees within the hello limit (the
// daemon answers or its node is given up), and a stop (a signal, the time limit, a failure)
// drops every node still waiting at once. The hello limit of a node runs from its own start.
#include <stdlib.h>

#include "engine.h"
#include "job.h"
#include "link_protocol.h"

namespace zul::launcher {
namespace {

constexpr long kDefaultStartParallel = 32;
// As many as a node list may name: a cap above the nodes is no cap.
constexpr long kMostStartParallel = 1048576;

// Daemons started and not yet answered, of the nodes started so far.
int starting_count(const Job& j) {
  int starting = 0;
  for (size_t k = 0; k < j.next_start; ++k) {
    const Node& n = j.nodes[k];
    if (!n.closed && !n.hello) ++starting;
  }
  return starting;
}

}  // namespace

bool read_count_setting(const char* name, long fallback, long most, const char* meaning, int& out,
                        std::string& error) {
  const char* text = getenv(name);
  if (text == nullptr || *text == '\0') {
    out = static_cast<int>(fallback);
    return true;
  }
  char* end = nullptr;
  const long v = strtol(text, &end, 10);
  if (*text < '0' || *text > '9' || *end != '\0' || v < 1 || v > most) {
    error = std::string("zul: ") + name + " is '" + text + "'; it is " + meaning + ", a whole number from 1 to " +
            std::to_string(most);
    return false;
  }
  out = static_cast<int>(v);
  return true;
}

bool read_start_parallel(Job& j, std::string& error) {
  return read_count_setting("ZUL_START_PARALLEL", kDefaultStartParallel, kMostStartParallel,
                            "how many nodes' daemons may be starting at once", j.start_parallel, error);
}

void start_waiting_nodes(Job& j) {
  // Only the direct nodes: in a tree the others are their relays' to start.
  if (j.next_start >= j.direct_nodes) return;
  int starting = starting_count(j);
  while (starting < j.start_parallel && j.next_start < j.direct_nodes) {
    Node& n = j.nodes[j.next_start++];
    if (n.closed || !n.waiting_slot) continue;
    n.waiting_slot = false;
    EngineStart started;
    std::string why;
    if (!j.engine->start(j.zuld_path, n.name, started, why)) {
      // A node that cannot be started is lost as one whose daemon died; the nodes still
      // waiting are dropped with the job's end.
      const std::string line = "zul: cannot start the daemon of node " + node_label(n) + ": " + why;
      if (j.have_status) say(j, line);
      fail_job(j, 1, line);
      on_node_closed(j, n);
      return;
    }
    n.fd = started.fd;
    n.pid = started.pid;
    n.here = started.here;
    n.started_at = n.last_heard = j.now();
    n.reader.await_start();
    link::set_nonblocking(n.fd);
    ++starting;
  }
}

void drop_waiting_nodes(Job& j, int status) {
  std::vector<Node*> dropped;
  for (size_t k = j.next_start; k < j.nodes.size(); ++k) {
    Node& n = j.nodes[k];
    if (n.closed || !n.waiting_slot) continue;
    n.waiting_slot = false;
    dropped.push_back(&n);
  }
  j.next_start = j.nodes.size();
  if (dropped.empty()) return;
  // One line for them all: a stop early in a large job's start would name hundreds.
  const std::string line = "zul: " + std::to_string(dropped.size()) + (dropped.size() == 1 ? " node" : " nodes") +
                           " waiting for a start slot (ZUL_START_PARALLEL) " +
                           (dropped.size() == 1 ? "was" : "were") + " not started: the job is ending";
  if (j.have_status) say(j, line);
  fail_job(j, status, line);
  for (Node* n : dropped) on_node_closed(j, *n);
}

}  // namespace zul::launcher
