// The task table's small helpers: the clock, states, replies to a task and how zul names it.
#include <time.h>

#include "job.h"
#include "link_protocol.h"

namespace zul::launcher {

double Job::now() const {
  timespec t;
  clock_gettime(CLOCK_MONOTONIC, &t);
  return static_cast<double>(t.tv_sec - started.tv_sec) +
         static_cast<double>(t.tv_nsec - started.tv_nsec) / 1e9;
}

// A reply to an ended task or over a closed link is dropped silently; the caller is not told.
void Job::deliver(int task, int type, std::string_view payload) {
  Node& n = node_of(task);
  if (!n.closed && !tasks[static_cast<size_t>(task)].ended)
    n.queue.push_frame(link::kDeliver, task, type, payload);
}

void Job::deliver_shared(int task, int type, const std::shared_ptr<const std::string>& payload) {
  Node& n = node_of(task);
  if (!n.closed && !tasks[static_cast<size_t>(task)].ended)
    n.queue.push_shared_frame(link::kDeliver, task, type, payload);
}

// Ended is final: later changes are ignored, so ended_tasks counts a task once. Setting the same
// state again keeps since but replaces what the task waits for, and the default arguments clear
// it.
void Job::set_state(int task, State s, std::string waiting, const Exchange* in) {
  TaskInfo& t = tasks[static_cast<size_t>(task)];
  if (t.state == State::Ended) return;
  if (s == State::Ended) ++ended_tasks;
  if (t.state != s) t.since = now();
  t.state = s;
  t.waiting_for = std::move(waiting);
  t.exchange = in;
}

std::string Job::where(int task) const {
  const TaskInfo& t = tasks[static_cast<size_t>(task)];
  std::string s = "task " + std::to_string(task);
  // The pid is -1 until it is known, and is then left out.
  if (t.pid > 0) s += " (pid " + std::to_string(t.pid) + ")";
  return s + " on node " + node_label(nodes[static_cast<size_t>(t.node)]);
}

}  // namespace zul::launcher
