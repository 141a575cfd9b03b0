// zul's standard input for the tasks: all of them, one, or none (MP_STDINMODE). The end of
// input reaches them as end of file. A node is sent no more than link::kInputWindow bytes
// beyond what it has said its tasks took, and zul reads its input only while every node that
// gets it has room: a task that does not read holds the input back, not the daemon's memory.
#include <errno.h>
#include <stdlib.h>
#include <unistd.h>

#include "job.h"
#include "link_protocol.h"

namespace zul::launcher {
namespace {

constexpr size_t kChunk = 64 * 1024;

bool gets_input(const Job& j, const Node& n) {
  if (n.closed || n.deaf) return false;
  if (j.stdin_mode == -1) return true;
  return j.stdin_mode >= 0 && j.stdin_mode < j.size &&
         j.tasks[static_cast<size_t>(j.stdin_mode)].node == n.index;
}

bool full(const Node& n) { return n.input_sent - n.input_taken >= link::kInputWindow; }

void send_input(Job& j, std::string_view bytes) {
  for (Node& n : j.nodes) {
    if (!gets_input(j, n)) continue;
    n.input_sent += bytes.size();
    n.queue.push_frame(link::kInput, j.stdin_mode == -1 ? link::kAllTasks : j.stdin_mode, 0, bytes);
  }
}

}  // namespace

bool input_room(const Job& j) {
  for (const Node& n : j.nodes)
    if (gets_input(j, n) && full(n)) return false;
  return true;
}

void on_stdin(Job& j) {
  char buf[kChunk];
  ssize_t n;
  do {
    n = read(0, buf, sizeof buf);
  } while (n < 0 && errno == EINTR);
  if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return;
  if (n > 0) {
    send_input(j, std::string_view(buf, static_cast<size_t>(n)));
    return;
  }
  send_input(j, {});
  j.stdin_open = false;
}

void on_input_taken(Job& j, Node& n, int task, const std::string& payload) {
  char* end = nullptr;
  const unsigned long long taken = strtoull(payload.c_str(), &end, 10);
  const unsigned long long waiting = strtoull(end, nullptr, 10);
  // Never more than was sent: a confused count must not open the window wider.
  if (taken > n.input_taken && taken <= n.input_sent) n.input_taken = taken;
  const bool known = task >= 0 && task < j.size && j.tasks[static_cast<size_t>(task)].node == n.index;
  n.input_holder = known ? task : -1;
  n.input_holder_waiting = waiting;
}

std::string input_state_text(const Job& j, const TaskInfo& t) {
  const Node& n = j.nodes[static_cast<size_t>(t.node)];
  if (!j.stdin_open || !gets_input(j, n) || !full(n) || n.input_holder != t.number) return {};
  return "not reading its input (" + std::to_string(n.input_holder_waiting) + " bytes wait for it)";
}

}  // namespace zul::launcher
