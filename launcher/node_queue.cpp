// A node's queue, direct or through its relay (see node_queue.h).
#include "node_queue.h"

namespace zul::launcher {
namespace {

// The last shared payload routed and its routed form: every carried node in the round gets
// the same frame (a release goes to every node at once), so it is built once. The payload is
// held with it, so its address cannot be another payload's while it is kept.
struct SharedRouted {
  std::shared_ptr<const std::string> payload;
  int type = 0, subtype = 0, third = 0;
  std::shared_ptr<const std::string> frame;
};
SharedRouted last_shared;

}  // namespace

bool NodeQueue::push_frame(int type, int subtype, int third, std::string_view payload) {
  if (relay_ == nullptr) return own_.push_frame(type, subtype, third, payload);
  if (payload.size() > link::kMaxWholeFrame - 24) return false;
  return relay_->own_.push_frame(link::kRouted, node_, 0, link::encode(type, subtype, third, payload));
}

bool NodeQueue::push_shared_frame(int type, int subtype, int third, const std::shared_ptr<const std::string>& payload) {
  if (relay_ == nullptr) return own_.push_shared_frame(type, subtype, third, payload);
  if (payload->size() > link::kMaxWholeFrame - 24) return false;
  SharedRouted& s = last_shared;
  if (s.payload != payload || s.type != type || s.subtype != subtype || s.third != third)
    s = {payload, type, subtype, third, std::make_shared<const std::string>(link::encode(type, subtype, third, *payload))};
  return relay_->own_.push_shared_frame(link::kRouted, node_, 0, s.frame);
}

}  // namespace zul::launcher
