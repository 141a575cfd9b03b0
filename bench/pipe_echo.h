// The bare two-pipe round trip the flush is measured against: a child process reads each
// 14-byte flush request and answers at once with the 14-byte flush reply, until its input
// ends. Shared by the flush benchmark against a stand-in daemon and the one through zul.
#pragma once

#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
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

// One bare round trip: the request written, the reply read whole.
inline bool echo_round_trip(const PipeEcho& e) {
  static const std::string request = flush_frame(SSM_CONTROL, "3");
  char in[kFlushFrame];
  return write(e.to_echo, request.data(), kFlushFrame) == static_cast<ssize_t>(kFlushFrame) &&
         read_all(e.from_echo, in, kFlushFrame);
}

}  // namespace zul_bench
