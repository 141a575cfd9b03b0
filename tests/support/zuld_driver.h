// zuld started by a test that speaks its link itself: the test plays zul, writes frames to
// the daemon's standard input and reads what it sends back. Every wait is bounded.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <optional>
#include <string>
#include <vector>

#include "frame_stream.h"
#include "process.h"
#include "link_protocol.h"

namespace zul::test {

using link::Frame;
using link::FrameReader;
using link::kMaxLinkFrame;

struct Daemon {
  std::optional<Process> process;
  int fd = -1;
  FrameReader reader{link::kLinkReadChunk, link::Framing::Pieced};
  ~Daemon() {
    process.reset();  // killed and reaped
    if (fd >= 0) close(fd);
  }
  // zuld with the link on its standard input and output; its standard error is the test's.
  bool start() {
    int sv[2];
    if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv) != 0) return false;
    ProcessOptions o;
    o.program = ZULD_BIN;
    o.out = o.err = Stdio::kInherit;
    o.fds = {{sv[1], 0}, {sv[1], 1}};
    // zuld makes a session of its own, which a group leader cannot.
    o.own_group = false;
    process.emplace(std::move(o));
    const bool started = process->start();
    close(sv[1]);
    fd = sv[0];
    reader.await_start();
    return started;
  }
  bool send(int type, int subtype, int third, const std::string& payload = {}) {
    const std::string frame = link::encode(type, subtype, third, payload);
    return write(fd, frame.data(), frame.size()) == static_cast<ssize_t>(frame.size());
  }
  // The next frame zuld sends; false when none came within timeout_ms or the link ended.
  bool next(Frame& frame, int timeout_ms) {
    for (int waited = 0;; waited += 50) {
      if (reader.next(frame, kMaxLinkFrame) == FrameReader::Next::Got) return true;
      if (waited >= timeout_ms) return false;
      pollfd p{fd, POLLIN, 0};
      if (poll(&p, 1, 50) <= 0) continue;
      const FrameReader::Fill f = reader.fill(fd);
      if (f == FrameReader::Fill::Eof || f == FrameReader::Fill::Error)
        return reader.next(frame, kMaxLinkFrame) == FrameReader::Next::Got;
    }
  }
  // Everything zuld sends until it closes the link (bounded by 5 s).
  std::vector<Frame> frames_until_end() {
    FrameReader& r = reader;
    std::vector<Frame> out;
    for (int i = 0; i < 100; ++i) {
      pollfd p{fd, POLLIN, 0};
      if (poll(&p, 1, 50) <= 0) continue;
      const FrameReader::Fill f = r.fill(fd);
      Frame frame;
      while (r.next(frame, kMaxLinkFrame) == FrameReader::Next::Got) out.push_back(frame);
      if (f == FrameReader::Fill::Eof || f == FrameReader::Fill::Error) break;
    }
    return out;
  }
  // zuld's exit status (128 + a signal), or -1 when it did not end within 5 s.
  int exit_status() {
    const ProcessResult r = process->wait(Millis(5000));
    return r.timed_out ? -1 : r.code();
  }
};

}  // namespace zul::test
