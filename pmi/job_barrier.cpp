/*
 * Collects a round's node entries into a running total and a merged set of puts, then encodes that
 * set and resets for the next round; the job-wide store carries over.
 */
#include "job_barrier.h"

namespace zul::pmi {

JobBarrier::Result JobBarrier::enter(int node, std::string_view payload, std::string* error) {
  auto refuse = [&](std::string why) {
    if (error) *error = "node " + std::to_string(node) + ": " + std::move(why);
    return Result::refused;
  };
  std::string why;
  auto entry = decode_entry(payload, &why);
  if (!entry) return refuse("malformed barrier entry: " + why);
  if (entry->round != round_) {
    return refuse("barrier entry for round " + std::to_string(entry->round) + " in round " +
                  std::to_string(round_));
  }
  if (nodes_.count(node)) return refuse("a second barrier entry in round " + std::to_string(round_));
  // With 8 tasks and 6 entered, an entry for 3 is refused, while one for 2 completes the round.
  if (entry->tasks > static_cast<std::uint32_t>(job_tasks_ - entered_)) {
    return refuse("barrier entry for " + std::to_string(entry->tasks) + " tasks, but only " +
                  std::to_string(job_tasks_ - entered_) + " of the job's tasks are still to enter");
  }
  nodes_.insert(node);
  entered_ += static_cast<int>(entry->tasks);
  // Nodes apply the release in one go, so where two nodes put the same key the later
  // entry's value is the one the whole job sees.
  for (auto& [key, value] : entry->puts) {
    // Copies first, because the next line moves key and value away.
    store_.insert_or_assign(key, value);
    delta_.insert_or_assign(std::move(key), std::move(value));
  }
  return entered_ == job_tasks_ ? Result::complete : Result::waiting;
}

std::string JobBarrier::release() {
  // Encoded before the resets: nodes reject a release whose round differs from their own.
  std::string payload = encode_release(round_, delta_);
  delta_.clear();
  nodes_.clear();
  entered_ = 0;
  ++round_;
  return payload;
}

}  // namespace zul::pmi
