// A zuld that carries other nodes in a large job's tree: it starts their daemons through the
// remote shell its hello names, a bounded number at once as zul does, and relays their links.
// Each frame a carried node sends (its pieces joined) goes to zul whole inside a kRouted frame
// under the node's index; each kRouted frame from zul is written to that node's link. The
// carried nodes' hellos, heartbeats and ends are theirs: the relay looks only at a carried
// daemon's hello back, which frees its start slot. A node whose link ends is said to zul in a
// kRoutedEnd; a relay that loses zul kills every remote shell it started, and so every
// carried daemon loses its link and ends its tasks.
#include "relay.h"

#include <signal.h>

#include <poll.h>

#include "engine_remote.h"
#include "engine_spawn.h"
#include "link_protocol.h"
#include "routed_frame.h"
#include "stream_start.h"

namespace zul::zuld {

struct Carried {
  int node = 0;
  std::string host;
  int fd = -1;
  pid_t pid = -1;
  bool started = false;
  bool answered = false;  // its daemon's hello back went by
  bool ended = false;
  FrameReader reader{link::kLinkReadChunk, link::Framing::Pieced};
  link::WriteQueue queue{link::Framing::Pieced};
};

struct Relay {
  std::vector<Carried> nodes;
  std::string rsh;
  std::string zuld;
  int parallel = 1;
  size_t next = 0;
};

namespace {

Carried* find_carried(Daemon& d, int node) {
  if (d.relay == nullptr) return nullptr;
  for (Carried& c : d.relay->nodes)
    if (c.node == node) return &c;
  return nullptr;
}

// The node's link is over: zul hears how, once.
void end_carried(Daemon& d, Carried& c, const std::string& how) {
  if (c.ended) return;
  c.ended = true;
  close_fd(c.fd);  // out of the loop's set first: a new descriptor may get its number
  if (c.pid > 0) kill(-c.pid, SIGKILL);
  c.queue.clear();
  d.send(link::kRoutedEnd, c.node, 0, how);
}

}  // namespace

bool configure_relay(Daemon& d, const link::Hello& h, std::string& why) {
  if (h.children.empty()) return true;
  auto* r = new Relay;
  r->rsh = h.relay_rsh;
  r->zuld = h.relay_zuld;
  r->parallel = h.relay_parallel;
  r->nodes.resize(h.children.size());
  for (size_t k = 0; k < h.children.size(); ++k) {
    r->nodes[k].node = h.children[k].node;
    r->nodes[k].host = h.children[k].host;
  }
  d.relay = r;
  (void)why;
  return true;
}

void start_carried(Daemon& d) {
  Relay* r = d.relay;
  if (r == nullptr || r->next >= r->nodes.size()) return;
  int starting = 0;
  for (size_t k = 0; k < r->next; ++k)
    if (!r->nodes[k].ended && !r->nodes[k].answered) ++starting;
  while (starting < r->parallel && r->next < r->nodes.size()) {
    Carried& c = r->nodes[r->next++];
    if (c.ended) continue;
    launcher::EngineStart started;
    std::string why;
    if (!launcher::spawn_with_stream("the remote shell", launcher::ssh_command(r->rsh, r->zuld, c.host), started,
                                     why)) {
      end_carried(d, c, "its daemon could not be started from node " + d.node_name + ": " + why);
      continue;
    }
    c.fd = started.fd;
    c.pid = started.pid;
    c.started = true;
    c.reader.await_start();
    link::set_nonblocking(c.fd);
    ++starting;
  }
}

void on_routed(Daemon& d, const Frame& f) {
  Carried* c = find_carried(d, f.subtype);
  if (c == nullptr) {
    d.trouble(link::kNoTask, "zuld on node " + d.node_name + ": a frame for node " + std::to_string(f.subtype) +
                                 ", which it does not carry; ignored");
    return;
  }
  if (c->ended) return;
  Frame inner;
  if (!link::decode_routed(f.payload, inner)) {
    d.trouble(link::kNoTask, "zuld on node " + d.node_name + ": a malformed frame from zul for node " +
                                 std::to_string(f.subtype) + "; ignored");
    return;
  }
  // Queued until its daemon is started, behind its hello.
  c->queue.push_frame(inner.type, inner.subtype, inner.third, inner.payload);
}

void on_routed_drop(Daemon& d, int node) {
  if (Carried* c = find_carried(d, node)) end_carried(d, *c, "zul gave it up");
}

void watch_carried(Daemon& d, Watcher& watcher, int source) {
  if (d.relay == nullptr) return;
  const bool backlog = link_behind(d);
  for (Carried& c : d.relay->nodes) {
    if (c.ended || c.fd < 0) continue;
    const short events = static_cast<short>((backlog ? 0 : POLLIN) | (c.queue.empty() ? 0 : POLLOUT));
    if (events != 0) watcher.want(c.fd, events, source, &c);
  }
}

void on_carried_ready(Daemon& d, void* what, int fd, short events) {
  Carried& c = *static_cast<Carried*>(what);
  if (c.ended || c.fd != fd) return;
  if ((events & POLLOUT) != 0 && !c.queue.write_some(c.fd)) c.queue.clear();
  if ((events & (POLLIN | POLLHUP | POLLERR)) == 0) return;
  // What a login printed in front of the carried daemon, for zul to show as a direct node's,
  // ahead of the daemon's first frame as zul would read it there.
  auto send_before = [&] {
    const std::string printed = c.reader.take_before_start();
    if (!printed.empty()) d.send(link::kRoutedBefore, c.node, 0, printed);
  };
  const link::Drained r = link::drain_frames(c.reader, c.fd, link::kMaxLinkFrame, [&](Frame& f) {
    send_before();
    if (f.type == link::kHelloBack) c.answered = true;
    d.send(link::kRouted, c.node, 0, link::encode(f.type, f.subtype, f.third, f.payload));
    return true;
  });
  // Taken once the start is found, or the link ends without it: a line may be cut between
  // reads before that.
  if (!c.reader.awaiting_start() || r == link::Drained::Bad || r == link::Drained::Ended) send_before();
  if (r == link::Drained::Bad)
    end_carried(d, c, c.reader.awaiting_start() ? "it sent more than " + std::to_string(link::kMaxBeforeStart) +
                                                      " bytes before its daemon started"
                                                : "its link carries a malformed frame");
  else if (r == link::Drained::Ended)
    end_carried(d, c, "its link ended");
}

bool carried_done(const Daemon& d) {
  if (d.relay == nullptr) return true;
  for (const Carried& c : d.relay->nodes)
    if (!c.ended) return false;
  return true;
}

void end_carried_all(Daemon& d) {
  if (d.relay == nullptr) return;
  for (Carried& c : d.relay->nodes) {
    if (c.pid > 0) kill(-c.pid, SIGKILL);
    close_fd(c.fd);
  }
}

}  // namespace zul::zuld
