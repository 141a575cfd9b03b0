// Standard input for the tasks, as zul sends it: bytes queued per task and written when the
// task's pipe takes them; an empty message is the end of input, which closes the pipe once the
// queue is out.
#include <unistd.h>

#include "daemon.h"
#include "link_protocol.h"

namespace zul::zuld {
namespace {

void queue_for(Task& t, std::string_view bytes) {
  if (t.stdin_fd < 0 || t.stdin_ending) return;
  if (bytes.empty()) {
    t.stdin_ending = true;
  } else {
    t.stdin_queue.push(std::string(bytes));
  }
  write_input(t);
}

}  // namespace

void queue_input(Daemon& d, int task, std::string_view bytes) {
  for (Task& t : d.tasks)
    if (task == link::kAllTasks || t.number == task) queue_for(t, bytes);
}

void write_input(Task& t) {
  if (t.stdin_fd < 0) return;
  if (!t.stdin_queue.write_some(t.stdin_fd)) {
    // The task closed its input or ended: what it did not take is dropped.
    t.stdin_queue.clear();
    close_fd(t.stdin_fd);
    return;
  }
  if (t.stdin_ending && t.stdin_queue.empty()) close_fd(t.stdin_fd);
}

}  // namespace zul::zuld
