// What zul sends one node: a write queue of its own on the node's link, or, for a node that a
// relay carries in a tree, the relay's queue, each frame wrapped in a kRouted frame under the
// node's index (link_protocol.h). Everything that sends to a node uses this one interface, so
// nothing above the link knows whether the node is reached directly.
#pragma once

#include <stdint.h>

#include <memory>
#include <string>
#include <string_view>

#include "frame_stream.h"
#include "link_protocol.h"

namespace zul::launcher {

class NodeQueue {
 public:
  // From here on every frame goes to `relay` for `node`.
  void route_through(NodeQueue* relay, int node) {
    relay_ = relay;
    node_ = node;
  }
  bool routed() const { return relay_ != nullptr; }
  bool push_frame(int type, int subtype, int third, std::string_view payload);
  // A payload several nodes are sent (a PMI release): directly, a span of it per piece; through
  // a relay, the routed frame is built once for every node it goes to, not once per node.
  bool push_shared_frame(int type, int subtype, int third, const std::shared_ptr<const std::string>& payload);
  // A routed node's frames are in its relay's queue at once: its own is always empty.
  bool empty() const { return own_.empty(); }
  void clear() { own_.clear(); }
  bool write_some(int fd) { return own_.write_some(fd); }

 private:
  link::WriteQueue own_{link::Framing::Pieced};
  NodeQueue* relay_ = nullptr;
  int node_ = 0;
};

}  // namespace zul::launcher
