// The launcher's side of the PMI barrier: it gathers one barrier entry from each node (with
// the puts of that node's tasks), keeps the job's key/value store, and once every task of
// the job has entered, gives the release that every node gets. No key travels on its own:
// each barrier costs one entry per node and one release back.
#pragma once

#include <cstdint>
#include <set>
#include <string>
#include <string_view>

#include "records.h"

namespace zul::pmi {

class JobBarrier {
 public:
  explicit JobBarrier(int job_tasks) : job_tasks_(job_tasks) {}

  enum class Result { waiting, complete, refused };
  // A node's encoded BarrierEntry. complete: every task of the job has entered, and
  // release() gives what to send to every node. refused: the entry does not decode, is for
  // another round, is the node's second of the round, or counts more tasks than the job
  // has; nothing changed and *error says which.
  Result enter(int node, std::string_view payload, std::string* error);

  // After complete: the encoded BarrierRelease (the round's puts, one value per key) for
  // every node; the next round starts.
  std::string release();

  std::uint32_t round() const { return round_; }
  int tasks_entered() const { return entered_; }
  // The nodes whose entry for the current round has arrived.
  const std::set<int>& nodes_entered() const { return nodes_; }
  // Every put of the job so far.
  const Store& store() const { return store_; }

 private:
  int job_tasks_;
  std::uint32_t round_ = 0;
  int entered_ = 0;
  std::set<int> nodes_;
  Store store_;
  Store delta_;  // the current round's puts
};

}  // namespace zul::pmi
