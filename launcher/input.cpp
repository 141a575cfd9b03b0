// zul's standard input for the tasks: all of them, one, or none (MP_STDINMODE). The end of
// input reaches them as end of file.
#include <errno.h>
#include <unistd.h>

#include "job.h"
#include "link_protocol.h"

namespace zul::launcher {
namespace {

constexpr size_t kChunk = 64 * 1024;

void send_input(Job& j, std::string_view bytes) {
  if (j.stdin_mode == -1) {
    for (Node& n : j.nodes)
      if (!n.closed) n.queue.push_frame(link::kInput, link::kAllTasks, 0, bytes);
  } else if (j.stdin_mode >= 0 && j.stdin_mode < j.size) {
    Node& n = j.node_of(j.stdin_mode);
    if (!n.closed) n.queue.push_frame(link::kInput, j.stdin_mode, 0, bytes);
  }
}

}  // namespace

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

}  // namespace zul::launcher
