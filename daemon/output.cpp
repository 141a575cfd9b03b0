// A task's standard output and error on their way to zul: relayed texts taken out of standard
// output, the rest passed on as it is read, one frame per read; or, for a stream with a file of
// its own, written there as it is (relayed texts still go to zul: they are messages for the
// user, not the task's output).
#include <errno.h>
#include <fcntl.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include "daemon.h"
#include "link_protocol.h"

namespace zul::zuld {
namespace {

constexpr size_t kReadChunk = 64 * 1024;
// An unfinished line of a stream that shares its file waits for its end up to this size.
constexpr size_t kHeldLine = 64 * 1024;
// How long, and up to what size, an unfinished line to zul waits here for its end.
constexpr double kPartialHold = 0.05;
constexpr size_t kMaxHeldPartial = 64 * 1024;

void write_file(Daemon& d, Task& t, OutputFile& f, std::string_view bytes) {
  while (!bytes.empty() && !f.failed) {
    const ssize_t n = write(f.fd, bytes.data(), bytes.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      f.failed = true;
      d.trouble(t.number, "task " + std::to_string(t.number) + " on node " + d.node_name +
                              ": cannot write its output file " + f.name + ": " +
                              strerror(n < 0 ? errno : ENOSPC) + "; the rest of what goes there is lost");
      return;
    }
    bytes.remove_prefix(static_cast<size_t>(n));
  }
}

// Tasks that share a file put whole lines into it, as they would on zul's own stream.
void to_file(Daemon& d, Task& t, OutStream& s, std::string_view bytes) {
  if (s.file->users < 2) {
    write_file(d, t, *s.file, bytes);
    return;
  }
  s.held.append(bytes);
  const size_t end = s.held.size() > kHeldLine ? s.held.size() - 1 : s.held.rfind('\n');
  if (end == std::string::npos) return;
  write_file(d, t, *s.file, std::string_view(s.held).substr(0, end + 1));
  s.held.erase(0, end + 1);
}

void end_held_line(Daemon& d, Task& t, OutStream& s) {
  if (s.file == nullptr || s.held.empty()) return;
  write_file(d, t, *s.file, s.held);
  s.held.clear();
}

int stream_id(const Task& t, const OutStream& s) { return &s == &t.out ? link::kStdout : link::kStderr; }

// Output goes on as it was read, but for the unfinished line at its end: that waits here a
// moment (kPartialHold) for the rest of it, which a program writing whole lines through a
// buffer sends a moment later. Only a line that stays unfinished (progress dots, a prompt)
// goes on unfinished, and zul writes it once it has waited in turn: a line the way to zul delays
// in the middle (a remote shell's or Slurm's forwarding, a loaded machine) still arrives whole.
void send_partial(Daemon& d, Task& t, OutStream& s) {
  if (s.partial.empty()) return;
  d.send_output(t, link::kOutput, stream_id(t, s), s.partial);
  s.partial.clear();
  --d.partials_held;
}

void pass_lines(Daemon& d, Task& t, OutStream& s, std::string_view bytes) {
  if (bytes.empty()) return;
  if (s.file != nullptr) {
    to_file(d, t, s, bytes);
    return;
  }
  const void* nl = memrchr(bytes.data(), '\n', bytes.size());
  const size_t whole = nl == nullptr ? 0 : static_cast<size_t>(static_cast<const char*>(nl) - bytes.data()) + 1;
  if (whole > 0) {
    if (s.partial.empty()) {
      d.send_output(t, link::kOutput, stream_id(t, s), bytes.substr(0, whole));
    } else {
      // One frame for the line the held part begins, so nothing can come between its parts.
      s.partial.append(bytes.substr(0, whole));
      d.send_output(t, link::kOutput, stream_id(t, s), s.partial);
      s.partial.clear();
      --d.partials_held;
    }
  }
  const std::string_view rest = bytes.substr(whole);
  if (rest.empty()) return;
  if (s.partial.empty()) {
    s.partial_since = monotonic_seconds();
    ++d.partials_held;
  }
  s.partial.append(rest);
  if (s.partial.size() >= kMaxHeldPartial) send_partial(d, t, s);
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
      // A task that writes as fast as zuld reads keeps its pipe full: what is read goes on the
      // link's queue, and the link's bound holds only if it is looked at between reads, not
      // only between rounds (100 fast writers took zuld to 400 MiB so).
      if (!at_end && link_behind(d)) return;
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK) && !at_end) return;
    // End of file, or (at the task's end) nothing more that the task wrote: once it is
    // reaped, every byte it wrote is already in the pipe.
    if (n == 0 || at_end) {
      if (n == 0 || t.reaped) {
        take(d, t, s, {}, false, true);
        send_partial(d, t, s);
        end_held_line(d, t, s);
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
  // What the task wrote before the request goes before it, finished or not.
  send_partial(d, t, t.out);
  send_partial(d, t, t.err);
}

void flush_partial_lines(Daemon& d, Task& t) {
  // Only the relayed-text scan holds bytes back (the start of what may be a frame): they go
  // on now, as output or as the text they complete.
  take(d, t, t.out, {}, false, true);
  send_partial(d, t, t.out);
  send_partial(d, t, t.err);
  end_held_line(d, t, t.out);
  end_held_line(d, t, t.err);
}

int partial_wait_ms(const Daemon& d) {
  if (d.partials_held == 0) return -1;
  double first = -1;
  for (const Task& t : d.tasks)
    for (const OutStream* s : {&t.out, &t.err})
      if (!s->partial.empty() && (first < 0 || s->partial_since < first)) first = s->partial_since;
  if (first < 0) return -1;
  const double left = first + kPartialHold - monotonic_seconds();
  return left <= 0 ? 0 : static_cast<int>(left * 1000) + 1;
}

void pass_due_partials(Daemon& d) {
  if (d.partials_held == 0) return;
  const double now = monotonic_seconds();
  for (Task& t : d.tasks)
    for (OutStream* s : {&t.out, &t.err})
      if (!s->partial.empty() && s->partial_since + kPartialHold <= now) send_partial(d, t, *s);
}

bool open_output_file(Daemon& d, OutStream& s, std::string& why) {
  if (s.file_name.empty()) return true;
  auto found = d.output_files.find(s.file_name);
  if (found == d.output_files.end()) {
    // Created as the task's own shell redirection would make it: 0666 less the umask, emptied.
    // Opened without waiting, so a FIFO without a reader cannot hold the daemon up.
    const int fd = open(s.file_name.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_APPEND | O_CLOEXEC | O_NOCTTY | O_NONBLOCK,
                        0666);
    if (fd < 0) {
      why = "cannot open its output file " + s.file_name + ": " + strerror(errno);
      return false;
    }
    // The daemon writes the file from its loop: a pipe or socket (a FIFO, or /dev/stdout, which
    // here is the link to zul) could stop it or corrupt the link, so only files and devices.
    struct stat st;
    if (fstat(fd, &st) != 0 || S_ISFIFO(st.st_mode) || S_ISSOCK(st.st_mode)) {
      close(fd);
      why = "cannot use " + s.file_name + " as its output file: it is a pipe or a socket";
      return false;
    }
    fcntl(fd, F_SETFL, O_APPEND);
    found = d.output_files.emplace(s.file_name, OutputFile{s.file_name, fd, 0, false}).first;
  }
  ++found->second.users;
  s.file = &found->second;
  return true;
}

}  // namespace zul::zuld
