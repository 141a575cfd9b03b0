// A large job over the remote shell is started as a tree. Past ZUL_TREE_FROM nodes zul starts
// the daemons of only the first ceil(sqrt(N)) nodes, the relays; each is told in its hello
// which of the others it carries, starts their daemons itself (a bounded number at once, as
// zul does) and relays their links in kRouted frames (link_protocol.h). A thousand-node job so
// holds 32 links and remote shells on zul's machine, not a thousand, and the logins are made
// from 32 machines at once.
//
// Why 64 by default: zul itself pays little per direct link (one descriptor and about 13 kB,
// measured with 32 and 96 stand-in nodes), but each direct link is also a remote shell process
// on zul's machine, a few MB and a login's CPU apiece. A tree costs a second login in series
// (a carried node's start waits for its relay's) and a copy of every frame in the relay, which
// for a few dozen nodes is more than the processes it spares. Up to 64 nodes a flat start is
// at most two rounds of 32 logins (ZUL_START_PARALLEL), as long as the tree's two in series;
// past that it takes a third round and more while the tree stays at two (each relay carries
// at most 32 up to 1,089 nodes), so from there the tree is quicker as well as lighter.
// Under Slurm there is never a tree: its one step is fanned out by Slurm's own daemons.
//
// zul keeps one Node per node all the same: a carried node has no descriptor, its queue wraps
// each frame for its relay (node_queue.h), and its relay's kRouted frames are taken as its
// own. Output, input, PMI, exchanges, heartbeats, the hello limit, the stuck-job table and the
// statuses work on it as on any node. A carried node whose link ends is lost as itself; a
// relay whose link ends takes the nodes it carried with it, named in one line.
#include <math.h>
#include <stdlib.h>

#include "job.h"
#include "link_protocol.h"
#include "routed_frame.h"

namespace zul::launcher {
namespace {

constexpr long kDefaultTreeFrom = 64;
constexpr long kMostTreeFrom = 1048576;

Node* carried_by(Job& j, const Node& relay, int node) {
  if (node < 0 || static_cast<size_t>(node) >= j.nodes.size()) return nullptr;
  Node& n = j.nodes[static_cast<size_t>(node)];
  return n.relay == relay.index ? &n : nullptr;
}

}  // namespace

bool read_tree_from(Job& j, std::string& error) {
  return read_count_setting("ZUL_TREE_FROM", kDefaultTreeFrom, kMostTreeFrom,
                            "how many nodes a job may have before its daemons are started as a tree", j.tree_from,
                            error);
}

void plan_tree(Job& j, bool remote_shell) {
  const size_t count = j.nodes.size();
  j.direct_nodes = count;
  if (!remote_shell || count <= static_cast<size_t>(j.tree_from)) return;
  size_t relays = static_cast<size_t>(ceil(sqrt(static_cast<double>(count))));
  if (relays >= count) return;
  j.direct_nodes = relays;
  for (size_t k = relays; k < count; ++k) {
    Node& relay = j.nodes[(k - relays) % relays];
    Node& n = j.nodes[k];
    n.relay = relay.index;
    relay.carried.push_back(n.index);
    n.queue.route_through(&relay.queue, n.index);
  }
}

void add_relay_hello(const Job& j, const Node& relay, link::Hello& hello) {
  if (relay.carried.empty()) return;
  for (int c : relay.carried) hello.children.push_back({c, j.nodes[static_cast<size_t>(c)].name});
  const char* rsh = getenv("ZUL_RSH");
  hello.relay_rsh = rsh != nullptr ? rsh : "";
  hello.relay_zuld = j.zuld_path;
  hello.relay_parallel = j.start_parallel;
}

void on_relay_hello(Job& j, Node& relay) {
  for (int c : relay.carried) {
    Node& n = j.nodes[static_cast<size_t>(c)];
    if (n.closed || !n.waiting_slot) continue;
    n.waiting_slot = false;
    n.started_at = n.last_heard = j.now();
  }
}

bool on_relay_frame(Job& j, Node& relay, Frame& f) {
  if (f.type != link::kRouted && f.type != link::kRoutedEnd && f.type != link::kRoutedBefore) return false;
  Node* n = carried_by(j, relay, f.subtype);
  if (n == nullptr) {
    say(j, "zul: node " + node_label(relay) + " sent a message for node " + std::to_string(f.subtype) +
               ", which it does not carry; ignored");
    return true;
  }
  if (n->closed) return true;
  if (f.type == link::kRoutedBefore) {
    show_printed_before_start(j, *n, f.payload);
    return true;
  }
  if (f.type == link::kRoutedEnd) {
    if (!n->hello && !n->dropped) say(j, "zul: node " + node_label(*n) + ", carried by node " + node_label(relay) + ": " + f.payload);
    on_node_closed(j, *n);
    return true;
  }
  Frame inner;
  if (!link::decode_routed(f.payload, inner)) {
    say(j, "zul: node " + node_label(relay) + " relayed a malformed frame of node " + node_label(*n) + "; dropping that node");
    drop_carried(j, *n);
    on_node_closed(j, *n);
    return true;
  }
  n->last_heard = j.now();
  on_node_frame(j, *n, inner);
  return true;
}

void on_relay_closed(Job& j, Node& relay) {
  std::string names;
  std::vector<Node*> lost;
  for (int c : relay.carried) {
    Node& n = j.nodes[static_cast<size_t>(c)];
    if (n.closed) continue;
    names += (names.empty() ? "" : ", ") + node_label(n);
    lost.push_back(&n);
  }
  if (lost.empty()) return;
  const std::string line = "zul: the link to node " + node_label(relay) + " ended, and with it the links of the " +
                           (lost.size() == 1 ? "node" : "nodes") + " it carried: " + names;
  if (j.have_status) say(j, line);
  fail_job(j, 1, line);
  for (Node* n : lost) on_node_closed(j, *n);
}

void drop_carried(Job& j, Node& n) {
  if (n.relay < 0 || n.dropped) return;
  n.dropped = true;
  Node& relay = j.nodes[static_cast<size_t>(n.relay)];
  if (!relay.closed) relay.queue.push_frame(link::kRoutedDrop, n.index, 0, {});
}

}  // namespace zul::launcher
