// Standard input for the tasks, as zul sends it: bytes queued per task and written when the
// task's pipe takes them; an empty message is the end of input, which closes the pipe once the
// queue is out. zul sends no more than link::kInputWindow bytes beyond what this node says
// every task has taken (kInputTaken), so a task that does not read holds zul's reading of its
// input back instead of filling the daemon.
#include <unistd.h>

#include <string>

#include "daemon.h"
#include "link_protocol.h"

namespace zul::zuld {
namespace {

// Taken input is said once this much more is taken, or when all of it is.
constexpr uint64_t kInputReportStep = link::kInputWindow / 4;

void queue_for(Daemon& d, Task& t, std::string_view bytes) {
  if (t.stdin_fd < 0 || t.stdin_ending) return;
  if (bytes.empty()) {
    t.stdin_ending = true;
  } else {
    t.stdin_queue.push(std::string(bytes));
  }
  write_input(d, t);
}

}  // namespace

void queue_input(Daemon& d, int task, std::string_view bytes) {
  d.input_received += bytes.size();
  for (Task& t : d.tasks)
    if (task == link::kAllTasks || t.number == task) queue_for(d, t, bytes);
  report_input_taken(d);
}

void write_input(Daemon& d, Task& t) {
  if (t.stdin_fd < 0) return;
  if (!t.stdin_queue.write_some(t.stdin_fd)) {
    // The task closed its input or ended: what it did not take is dropped.
    t.stdin_queue.clear();
    close_fd(t.stdin_fd);
  } else if (t.stdin_ending && t.stdin_queue.empty()) {
    close_fd(t.stdin_fd);
  }
  report_input_taken(d);
}

void report_input_taken(Daemon& d) {
  // Every task was given the same bytes, or (one task reading) only one was: what the task
  // furthest behind still has waiting is what the node has not taken.
  uint64_t most = 0;
  int holder = link::kNoTask;
  for (const Task& t : d.tasks) {
    const uint64_t waiting = t.stdin_queue.queued() - t.stdin_queue.written();
    if (waiting > most) {
      most = waiting;
      holder = t.number;
    }
  }
  const uint64_t taken = d.input_received - most;
  // zul waits for this node once the window is used: it must hear who holds it up.
  const bool zul_waits = d.input_received - d.input_taken_said >= link::kInputWindow;
  const bool moved = taken - d.input_taken_said >= kInputReportStep || (most == 0 && taken != d.input_taken_said);
  if (!moved && !(zul_waits && holder != d.input_holder_said)) return;
  d.input_taken_said = taken;
  d.input_holder_said = holder;
  d.send(link::kInputTaken, holder, 0, std::to_string(taken) + " " + std::to_string(most));
}

}  // namespace zul::zuld
