// A flush round trip, mpc_flush against a daemon process that answers at once, next to the
// bare two-pipe round trip of the same bytes (write the 14-byte request, read the 14-byte
// reply). The difference is what the service adds: the stream flush, the library lock, the
// framing and the wait. Prints the time per round trip of each and their ratio.
#include <stdio.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>

#include "zul/channel.h"
#include "zul/services.h"
#include "zul/task.h"
#include "pipe_echo.h"
#include "timing.h"

namespace {

using zul_bench::now_ns;
using zul_bench::PipeEcho;

constexpr int kRounds = 10000;
constexpr int kRuns = 10;

// Average nanoseconds per round trip over kRounds.
double run(const PipeEcho& d, bool service) {
  const double start = now_ns();
  for (int i = 0; i < kRounds; ++i) {
    const bool ok = service ? mpc_flush(1) == 0 : zul_bench::echo_round_trip(d);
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
  const PipeEcho d = zul_bench::start_echo();
  mp_cntl_pipe_out = d.to_echo;
  mp_cntl_pipe_in = d.from_echo;
  run(d, true);  // warm up
  // The two alternate, so that a busy moment of the machine does not fall on one of them only;
  // the best run of each counts (the least disturbed).
  double flush = 1e300, bare = 1e300;
  for (int r = 0; r < kRuns; ++r) {
    flush = std::min(flush, run(d, true));
    bare = std::min(bare, run(d, false));
  }
  zul_bench::stop_echo(d);
  printf("flush round trip (%d rounds, best of %d, two processes, two pipes)\n", kRounds, kRuns);
  printf("  mpc_flush(1):             %8.0f ns\n", flush);
  printf("  bare write + read:        %8.0f ns\n", bare);
  printf("  ratio mpc_flush / bare:   %8.2f\n", flush / bare);
  return 0;
}
