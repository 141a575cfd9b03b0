// A flush round trip, mpc_flush against a daemon process that answers at once, next to the
// bare two-pipe round trip of the same bytes (write the 14-byte request, read the 14-byte
// reply). The difference is what the service adds: the stream flush, the library lock, the
// framing and the wait. The two take turns, many short samples each; prints the medians with
// their quartiles and their ratio.
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <string>

#include "zul/channel.h"
#include "zul/services.h"
#include "zul/task.h"
#include "timing.h"

namespace {

using zul_bench::now_ns;
using zul_bench::read_all;

constexpr int kRounds = 1000;  // round trips per sample
constexpr int kSamples = 41;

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
  const auto samples = zul_bench::interleave(kSamples, {[&] { return run(d, true); },
                                                       [&] { return run(d, false); }});
  stop_daemon(d);
  printf("bench_flush_roundtrip (%d samples of %d round trips, two processes, two pipes, %zu-bit)\n",
         kSamples, kRounds, sizeof(void*) * 8);
  zul_bench::report_ratio("mpc_flush(1)", samples[0], "write+read", samples[1]);
  return 0;
}
