// A flush round trip, mpc_flush against a daemon process that answers at once, next to the
// bare two-pipe round trip of the same bytes (write the 14-byte request, read the 14-byte
// reply). The difference is what the service adds: the stream flush, the library lock, the
// framing and the wait. Prints the time per round trip of each and their ratio.
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <string>

#include "zul/channel.h"
#include "zul/services.h"
#include "zul/task.h"
#include "timing.h"

namespace {

using zul_bench::now_ns;
using zul_bench::read_all;

constexpr int kRounds = 10000;
constexpr int kRuns = 10;

// The frames on the wire: the flush request "3" and the daemon's reply "5", each with NUL.
constexpr size_t kFrame = SSM_HEADER_SIZE + 2;

std::string frame(int type, const char (&text)[2]) {
  unsigned char header[SSM_HEADER_SIZE] = {};
  const uint32_t length = kFrame;
  const int16_t fields[3] = {static_cast<int16_t>(type), 0, -1};
  memcpy(header, &length, 4);
  memcpy(header + 4, fields, 6);
  std::string out(reinterpret_cast<char*>(header), SSM_HEADER_SIZE);
  out.append(text, 2);
  return out;
}

struct Daemon {
  pid_t pid;
  int to_daemon;
  int from_daemon;
};

// The daemon is a child process that reads each 14-byte request and answers it with the flush
// reply straight away, until its input ends.
Daemon start_daemon() {
  int down[2], up[2];
  if (pipe(down) != 0 || pipe(up) != 0) exit(2);
  const std::string reply = frame(SSM_CONTROL, "5");
  fflush(nullptr);
  const pid_t child = fork();
  if (child == 0) {
    close(down[1]);
    close(up[0]);
    char in[kFrame];
    while (read_all(down[0], in, kFrame)) {
      if (write(up[1], reply.data(), kFrame) != static_cast<ssize_t>(kFrame)) _exit(3);
    }
    _exit(0);
  }
  close(down[0]);
  close(up[1]);
  return {child, down[1], up[0]};
}

void stop_daemon(const Daemon& d) {
  close(d.to_daemon);
  close(d.from_daemon);
  int status = 0;
  waitpid(d.pid, &status, 0);
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    fprintf(stderr, "daemon failed (status %d)\n", status);
    exit(1);
  }
}

// Average nanoseconds per round trip over kRounds.
double run(const Daemon& d, bool service) {
  static const std::string request = frame(SSM_CONTROL, "3");
  const double start = now_ns();
  for (int i = 0; i < kRounds; ++i) {
    char in[kFrame];
    const bool ok = service ? mpc_flush(1) == 0
                            : write(d.to_daemon, request.data(), kFrame) ==
                                      static_cast<ssize_t>(kFrame) &&
                                  read_all(d.from_daemon, in, kFrame);
    if (!ok) {
      fprintf(stderr, "round %d failed\n", i);
      exit(1);
    }
  }
  return (now_ns() - start) / kRounds;
}

}  // namespace

int main() {
  setenv("MP_CHILD", "0", 1);
  const Daemon d = start_daemon();
  mp_cntl_pipe_out = d.to_daemon;
  mp_cntl_pipe_in = d.from_daemon;
  run(d, true);  // warm up
  // The two alternate, so that a busy moment of the machine does not fall on one of them only;
  // the best run of each counts (the least disturbed).
  double flush = 1e300, bare = 1e300;
  for (int r = 0; r < kRuns; ++r) {
    flush = std::min(flush, run(d, true));
    bare = std::min(bare, run(d, false));
  }
  stop_daemon(d);
  printf("flush round trip (%d rounds, best of %d, two processes, two pipes)\n", kRounds, kRuns);
  printf("  mpc_flush(1):             %8.0f ns\n", flush);
  printf("  bare write + read:        %8.0f ns\n", bare);
  printf("  ratio mpc_flush / bare:   %8.2f\n", flush / bare);
  return 0;
}
