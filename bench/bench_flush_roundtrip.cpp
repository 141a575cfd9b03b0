// A flush round trip, mpc_flush against a daemon process that answers at once, next to the
// bare two-pipe round trip of the same bytes (write the 14-byte request, read the 14-byte
// reply). The difference is what the service adds: the stream flush, the library lock, the
// framing and the wait. The two take turns, many short samples each; prints the medians with
// their quartiles and their ratio.
#include <stdio.h>
#include <stdlib.h>
#include <unistd.h>


#include "zul/channel.h"
#include "zul/services.h"
#include "zul/task.h"
#include "pipe_echo.h"
#include "timing.h"

namespace {

using zul_bench::now_ns;
using zul_bench::PipeEcho;

constexpr int kRounds = 1000;  // round trips per sample
constexpr int kSamples = 41;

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
  const auto samples = zul_bench::interleave(kSamples, {[&] { return run(d, true); },
                                                       [&] { return run(d, false); }});
  zul_bench::stop_echo(d);
  printf("bench_flush_roundtrip (%d samples of %d round trips, two processes, two pipes, %zu-bit)\n",
         kSamples, kRounds, sizeof(void*) * 8);
  zul_bench::report_ratio("mpc_flush(1)", samples[0], "write+read", samples[1]);
  return 0;
}
