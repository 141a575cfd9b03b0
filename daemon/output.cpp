// A task's standard output and error on their way to zul: relayed texts taken out of standard
// output, the rest passed on as it is read, one frame per read.
#include <errno.h>
#include <unistd.h>

#include "daemon.h"
#include "link_protocol.h"

namespace zul::zuld {
namespace {

constexpr size_t kReadChunk = 64 * 1024;

int stream_id(const Task& t, const OutStream& s) { return &s == &t.out ? link::kStdout : link::kStderr; }

// Output goes on as it was read, whole lines and an unfinished one alike: zul cuts the lines
// where tasks share a stream, and writes an unfinished line once it has waited a moment, so a
// line written in parts (progress dots, a prompt) shows while it is written.
void pass_lines(Daemon& d, Task& t, OutStream& s, std::string_view bytes) {
  if (!bytes.empty()) d.send_output(t, link::kOutput, stream_id(t, s), bytes);
}

void take(Daemon& d, Task& t, OutStream& s, std::string_view bytes, bool more_follows,
          bool at_end) {
  if (&s == &t.err) {
    pass_lines(d, t, s, bytes);
    return;
  }
  t.relayed.feed(
      bytes, more_follows, at_end, [&](std::string_view plain) { pass_lines(d, t, s, plain); },
      [&](int subtype, std::string_view text) { d.send_output(t, link::kText, subtype, text); });
}

}  // namespace

void read_output(Daemon& d, Task& t, OutStream& s, bool at_end) {
  char buf[kReadChunk];
  while (s.fd >= 0) {
    const ssize_t n = read(s.fd, buf, sizeof buf);
    if (n > 0) {
      take(d, t, s, std::string_view(buf, static_cast<size_t>(n)),
           static_cast<size_t>(n) == sizeof buf, false);
      if (!at_end && static_cast<size_t>(n) < sizeof buf) return;
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK) && !at_end) return;
    // End of file, or (at the task's end) nothing more that the task wrote: once it is
    // reaped, every byte it wrote is already in the pipe.
    if (n == 0 || at_end) {
      if (n == 0 || t.reaped) {
        take(d, t, s, {}, false, true);
        close_fd(s.fd);
      }
      return;
    }
    close_fd(s.fd);
    return;
  }
}

void drain_output(Daemon& d, Task& t) {
  // A flush or exit request follows output the task has already written to its pipes; read
  // those to their current end so that none of it is overtaken by the request.
  read_output(d, t, t.out, true);
  read_output(d, t, t.err, true);
}

void flush_partial_lines(Daemon& d, Task& t) {
  // Only the relayed-text scan holds bytes back (the start of what may be a frame): they go
  // on now, as output or as the text they complete.
  take(d, t, t.out, {}, false, true);
}

}  // namespace zul::zuld
