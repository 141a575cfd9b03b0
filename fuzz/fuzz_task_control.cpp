// zuld's side of a task's control pipe: the frames a task sends (its process id, start-up
// report, flushes, mode requests, exit, adapter and exchange requests, messages handed back,
// malformed frames), read off the pipe the way the daemon's loop reads it and handled for a
// node of two tasks after zul's hello. Whatever a task sends, the daemon may refuse or end the
// task, but must not crash, misread memory or signal any process but the task's.
//
// Byte 0: bit 0 sends as task 1 instead of task 0; bit 1 turns the protocol trace on; bit 2
// lets flushes be answered on the node (as zul says for unordered output); bit 3 has zul and
// the task read nothing, so the daemon's bounds on what waits come into play. Byte 1 is how
// many of the bytes that follow the task wrote to its standard output before its first
// request; the rest is its control pipe's stream, after which its end closes.
#include <fcntl.h>
#include <stdint.h>
#include <unistd.h>

#define ZUL_FUZZ_DAEMON_WRAPS
#include "daemon_fixture.h"

namespace {

using namespace zul_fuzz;

// Rounds of the daemon's loop for one input: enough for every byte of the largest input to go
// through the pipe, and a bound for a task whose requests are held.
constexpr int kRounds = 64;

void write_all(int fd, const uint8_t* bytes, size_t n) {
  while (n > 0) {
    const ssize_t w = write(fd, bytes, n);
    if (w <= 0) return;
    bytes += w;
    n -= static_cast<size_t>(w);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 2 || size > 200000) return 0;
  const uint8_t flags = data[0];
  DaemonFixture fx;
  if (!fx.hello(2, 2, (flags & 2) != 0, false)) abort();
  zuld::Daemon& d = fx.d;
  if ((flags & 4) != 0) zuld::on_flush_here(d, 1, "0");
  const size_t k = (flags & 1) != 0 ? 1 : 0;
  zuld::Task& t = d.tasks[k];
  TaskEnds& e = fx.ends[k];

  size_t at = 2;
  const size_t out_bytes = data[1] < size - at ? data[1] : size - at;
  write_all(e.out_write, data + at, out_bytes);
  at += out_bytes;

  const bool readers = (flags & 8) == 0;
  for (int round = 0; round < kRounds && t.ctl_from_task >= 0; ++round) {
    if (at < size) {
      const ssize_t w = write(e.ctl_write, data + at, size - at);
      if (w > 0) at += static_cast<size_t>(w);
    }
    if (at == size && e.ctl_write >= 0) zuld::close_fd(e.ctl_write);
    zuld::read_requests_now(d, t);
    zuld::deliver_returned_in_time(d);
    if (readers) {
      // What the daemon sends zul must come apart into frames again.
      fx.zul_reads([](const link::Frame&) {});
      fx.tasks_read();
    }
  }
  return 0;
}
