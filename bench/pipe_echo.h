// The bare two-pipe round trip the flush is measured against: a child process reads each
// 14-byte flush request and answers at once with the 14-byte flush reply, until its input
// ends. Shared by the flush benchmark against a stand-in daemon and the one through zul, which
// also times the same bytes over a chain of hops shaped like zuld and zul.
#pragma once

#include <poll.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>

#include "timing.h"
#include "zul/channel.h"

namespace zul_bench {

// The frames on the wire: the flush request "3" and the daemon's reply "5", each with NUL.
constexpr size_t kFlushFrame = SSM_HEADER_SIZE + 2;

inline std::string flush_frame(int type, const char (&text)[2]) {
  unsigned char header[SSM_HEADER_SIZE] = {};
  const uint32_t length = kFlushFrame;
  const int16_t fields[3] = {static_cast<int16_t>(type), 0, -1};
  memcpy(header, &length, 4);
  memcpy(header + 4, fields, 6);
  std::string out(reinterpret_cast<char*>(header), SSM_HEADER_SIZE);
  out.append(text, 2);
  return out;
}

struct PipeEcho {
  pid_t pid;
  int to_echo;
  int from_echo;
};

inline PipeEcho start_echo() {
  int down[2], up[2];
  if (pipe(down) != 0 || pipe(up) != 0) exit(2);
  const std::string reply = flush_frame(SSM_CONTROL, "5");
  fflush(nullptr);
  const pid_t child = fork();
  if (child == 0) {
    close(down[1]);
    close(up[0]);
    char in[kFlushFrame];
    while (read_all(down[0], in, kFlushFrame)) {
      if (write(up[1], reply.data(), kFlushFrame) != static_cast<ssize_t>(kFlushFrame)) _exit(3);
    }
    _exit(0);
  }
  close(down[0]);
  close(up[1]);
  return {child, down[1], up[0]};
}

inline void stop_echo(const PipeEcho& e) {
  close(e.to_echo);
  close(e.from_echo);
  int status = 0;
  waitpid(e.pid, &status, 0);
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    fprintf(stderr, "the echo process failed (status %d)\n", status);
    exit(1);
  }
}

// The four hops a flush takes under zul (task to node daemon, daemon to launcher and back,
// daemon to task) with nothing done on the way: a relay process waits in poll on the task's
// pipe and on a socketpair to an answering process, which also waits in poll, as zuld and zul
// do. Its round trip is the floor of that path on this machine.
inline PipeEcho start_relay_chain() {
  int down[2], up[2], link[2];
  if (pipe(down) != 0 || pipe(up) != 0 || socketpair(AF_UNIX, SOCK_STREAM, 0, link) != 0) exit(2);
  const std::string reply = flush_frame(SSM_CONTROL, "5");
  fflush(nullptr);
  const pid_t relay = fork();
  if (relay == 0) {
    close(down[1]);
    close(up[0]);
    const pid_t answer = fork();
    if (answer == 0) {
      close(link[0]);
      close(down[0]);
      close(up[1]);
      char in[kFlushFrame];
      pollfd p{link[1], POLLIN, 0};
      while (poll(&p, 1, -1) == 1 && read_all(link[1], in, kFlushFrame)) {
        if (write(link[1], reply.data(), kFlushFrame) != static_cast<ssize_t>(kFlushFrame)) _exit(3);
      }
      _exit(0);
    }
    close(link[1]);
    char in[kFlushFrame];
    pollfd p[2] = {{down[0], POLLIN, 0}, {link[0], POLLIN, 0}};
    for (;;) {
      if (poll(p, 2, -1) < 1) _exit(3);
      if (p[0].revents != 0) {
        if (!read_all(down[0], in, kFlushFrame)) break;
        if (!write_all(link[0], in, kFlushFrame)) _exit(3);
      }
      if (p[1].revents != 0) {
        if (!read_all(link[0], in, kFlushFrame) || !write_all(up[1], in, kFlushFrame)) _exit(3);
      }
    }
    close(link[0]);
    int status = 0;
    waitpid(answer, &status, 0);
    _exit(WIFEXITED(status) ? WEXITSTATUS(status) : 3);
  }
  close(down[0]);
  close(up[1]);
  close(link[0]);
  close(link[1]);
  return {relay, down[1], up[0]};
}

// One bare round trip: the request written, the reply read whole.
inline bool echo_round_trip(const PipeEcho& e) {
  static const std::string request = flush_frame(SSM_CONTROL, "3");
  char in[kFlushFrame];
  return write(e.to_echo, request.data(), kFlushFrame) == static_cast<ssize_t>(kFlushFrame) &&
         read_all(e.from_echo, in, kFlushFrame);
}

}  // namespace zul_bench
