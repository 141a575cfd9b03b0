// zuld started by a test that speaks its link itself: the test plays zul, writes frames to
// the daemon's standard input and reads what it sends back. Every wait is bounded.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "frame_stream.h"
#include "link_protocol.h"

namespace zul::test {

using link::Frame;
using link::FrameReader;
using link::kMaxLinkFrame;

struct Daemon {
  pid_t pid = -1;
  int fd = -1;
  FrameReader reader;
  ~Daemon() {
    if (fd >= 0) close(fd);
    if (pid > 0) {
      kill(pid, SIGKILL);
      waitpid(pid, nullptr, 0);
    }
  }
  bool start() {
    int sv[2];
    if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv) != 0) return false;
    pid = fork();
    if (pid == 0) {
      dup2(sv[1], 0);
      dup2(sv[1], 1);
      execl(ZULD_BIN, ZULD_BIN, static_cast<char*>(nullptr));
      _exit(127);
    }
    close(sv[1]);
    fd = sv[0];
    return pid > 0;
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
  int exit_status() {
    int st = 0;
    for (int i = 0; i < 100; ++i) {
      if (waitpid(pid, &st, WNOHANG) == pid) {
        pid = -1;
        return WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
      }
      usleep(50000);
    }
    return -1;
  }
};

}  // namespace zul::test
