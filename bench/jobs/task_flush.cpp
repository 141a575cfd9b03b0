// A task of the flush benchmark: runs of mpc_flush through the real zuld and zul, each
// followed by a run of bare two-pipe round trips with a child process of its own and a run
// over a bare relay chain with zuld's and zul's hops, so all are timed side by side in the
// same moments of the machine. Prints one line per round of runs: "flush NS bare NS relay NS",
// the mean nanoseconds per round trip of each.
//
//   task_flush ROUNDS RUNS
#include <stdio.h>
#include <stdlib.h>

#include <string>

#include "pipe_echo.h"
#include "timing.h"
#include "zul/zul.h"

namespace {

// The mean of `rounds` flushes (echo null) or bare round trips over echo.
double mean_ns(int rounds, const zul_bench::PipeEcho* echo) {
  const double start = zul_bench::now_ns();
  for (int i = 0; i < rounds; ++i) {
    const bool ok = echo == nullptr ? mpc_flush(1) == 0 : zul_bench::echo_round_trip(*echo);
    if (!ok) {
      fprintf(stderr, "task_flush: round %d of %s failed\n", i, echo == nullptr ? "mpc_flush" : "a bare echo");
      exit(3);
    }
  }
  return (zul_bench::now_ns() - start) / rounds;
}

}  // namespace

int main(int argc, char** argv) {
  const int rounds = argc > 1 ? atoi(argv[1]) : 2000;
  const int runs = argc > 2 ? atoi(argv[2]) : 15;
  const zul_bench::PipeEcho echo = zul_bench::start_echo();
  const zul_bench::PipeEcho relay = zul_bench::start_relay_chain();
  for (const zul_bench::PipeEcho* each : {static_cast<const zul_bench::PipeEcho*>(nullptr), &echo, &relay})
    mean_ns(rounds / 4 + 1, each);  // warm up
  // Held until the end: a flush writes out what stdio holds, and none should be in the way.
  std::string lines;
  for (int r = 0; r < runs; ++r) {
    const double flush = mean_ns(rounds, nullptr);
    const double bare = mean_ns(rounds, &echo);
    const double chain = mean_ns(rounds, &relay);
    lines += "flush " + std::to_string(flush) + " bare " + std::to_string(bare) + " relay " +
             std::to_string(chain) + "\n";
  }
  // The relay's processes hold copies of the echo's pipe ends; it goes first.
  zul_bench::stop_echo(relay);
  zul_bench::stop_echo(echo);
  fputs(lines.c_str(), stdout);
  return 0;
}
