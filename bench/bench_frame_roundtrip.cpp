// One control-message round trip between two processes over two pipes, framed (pm_SSM_write,
// pm_cntl_pipe_select, pm_SSM_read, and the same back) against the same bytes moved with bare
// write and read of the whole frame, the least any transport of these bytes costs. The two take
// turns, many short samples each; prints the medians with their quartiles and their ratio.
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include "zul/channel.h"
#include "timing.h"

namespace {

using zul_bench::now_ns;
using zul_bench::read_all;

constexpr int kRounds = 2000;   // round trips per sample
constexpr int kSamples = 41;
constexpr int kPayload = 16;  // about what a control request carries
constexpr size_t kFrame = SSM_HEADER_SIZE + kPayload;

// The framed steps: wait on mp_cntl_pipe_in and read one message, or send one.
bool framed_receive() {
  if (pm_cntl_pipe_select() != 1) return false;
  char* data = nullptr;
  int length = 0, type = 0, subtype = 0, third = 0;
  const int r = pm_SSM_read(mp_cntl_pipe_in, &data, &length, &type, &subtype, &third);
  free(data);
  return r == 0 && length == kPayload;
}

bool framed_send(int fd, const char* payload) {
  return pm_SSM_write(fd, payload, kPayload, SSM_CONTROL, 1, SSM_THIRD_REQUEST) == 0;
}

// Average nanoseconds per round trip: the parent sends and awaits the answer, the child
// answers every message in the same style.
double run(bool framed) {
  int down[2], up[2];
  if (pipe(down) != 0 || pipe(up) != 0) exit(2);
  char payload[kPayload];
  memset(payload, 'p', sizeof payload);
  unsigned char frame[kFrame] = {};
  fflush(nullptr);
  const pid_t child = fork();
  if (child == 0) {
    close(down[1]);
    close(up[0]);
    mp_cntl_pipe_in = down[0];
    for (int i = 0; i < kRounds; ++i) {
      const bool ok = framed ? framed_receive() && framed_send(up[1], payload)
                             : read_all(down[0], frame, kFrame) &&
                                   write(up[1], frame, kFrame) == static_cast<ssize_t>(kFrame);
      if (!ok) _exit(3);
    }
    _exit(0);
  }
  close(down[0]);
  close(up[1]);
  mp_cntl_pipe_in = up[0];
  const double start = now_ns();
  for (int i = 0; i < kRounds; ++i) {
    const bool ok = framed ? framed_send(down[1], payload) && framed_receive()
                           : write(down[1], frame, kFrame) == static_cast<ssize_t>(kFrame) &&
                                 read_all(up[0], frame, kFrame);
    if (!ok) {
      fprintf(stderr, "round %d failed\n", i);
      exit(1);
    }
  }
  const double elapsed = now_ns() - start;
  close(down[1]);
  close(up[0]);
  int status = 0;
  waitpid(child, &status, 0);
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    fprintf(stderr, "peer failed (status %d)\n", status);
    exit(1);
  }
  return elapsed / kRounds;
}

}  // namespace

int main() {
  const auto samples = zul_bench::interleave(kSamples, {[] { return run(true); }, [] { return run(false); }});
  printf("bench_frame_roundtrip (%d-byte payload, %d samples of %d round trips, %zu-bit)\n",
         kPayload, kSamples, kRounds, sizeof(void*) * 8);
  zul_bench::report_ratio("pm_SSM_write+pm_cntl_pipe_select+pm_SSM_read", samples[0],
                          "write+read", samples[1]);
  return 0;
}
