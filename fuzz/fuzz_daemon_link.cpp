// zuld's side of the link: what zul sends a node (the hello, then input, signals, PMI
// releases, written counts, where flushes are answered, messages for a task), cut into frames
// by the link reader and handled as the daemon's loop handles them. Whatever zul sends, the
// daemon may refuse it or give up the link, but must not crash or misread memory.
//
// No task is started: start_tasks is wrapped (daemon_fixture.h) and the tasks a hello names
// get pipes in its place, with a process id no process has, so signals reach nobody.
//
// Byte 0: bit 0 puts a valid hello in front of the rest (bits 1-2 its number of tasks, bit 3
// gives them PMI, bit 4 the protocol trace, bit 5 standard input for task 0 alone), so the
// fuzzer reaches what follows a hello; without it the stream's first frame must be one. The
// rest is zul's byte stream, after which its end closes.
#include <fcntl.h>
#include <stdint.h>
#include <unistd.h>

#define ZUL_FUZZ_DAEMON_WRAPS
#include "daemon_fixture.h"

using namespace zul_fuzz;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1 || size > 200000) return 0;
  const uint8_t flags = data[0];
  DaemonFixture fx;
  zuld::Daemon& d = fx.d;
  if ((flags & 1) != 0 &&
      !fx.hello((flags >> 1) & 3, 4, (flags & 16) != 0, (flags & 8) != 0, (flags & 32) != 0 ? 0 : -1))
    abort();
  int p[2];
  if (pipe2(p, O_NONBLOCK | O_CLOEXEC) != 0) abort();
  size_t at = 1;
  while (!d.link_lost) {
    if (at < size) {
      const ssize_t w = write(p[1], data + at, size - at);
      if (w > 0) at += static_cast<size_t>(w);
    }
    if (at == size && p[1] >= 0) zuld::close_fd(p[1]);
    const link::Drained r = link::drain_frames(d.link_reader, p[0], link::kMaxLinkFrame,
                                               [&](link::Frame& f) {
                                                 zuld::on_link_frame(d, f);
                                                 return !d.link_lost;
                                               });
    if (r == link::Drained::Bad || r == link::Drained::Ended) d.link_lost = true;
    for (zuld::Task& t : d.tasks) zuld::write_input(d, t);
    zuld::report_input_taken(d);
    // What the daemon sends zul must come apart into frames again.
    fx.zul_reads([](const link::Frame&) {});
    fx.tasks_read();
  }
  zuld::close_fd(p[0]);
  zuld::close_fd(p[1]);
  return 0;
}
