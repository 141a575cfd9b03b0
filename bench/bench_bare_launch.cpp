// The bare launch the job launcher is measured against: fork and exec N copies of a plain
// program, then wait for all of them. No control pipes, no daemon, no output handling; what
// `zul -procs N` costs beyond this is the price of the job environment.
//
//   bench_bare_launch [-r RUNS] [-p PROGRAM] [N ...] [-- COMMAND [ARGS]]
//     RUNS     launches per N (default 50); the median and the best are printed
//     PROGRAM  the program started, without arguments (default /bin/true)
//     N        numbers of copies (default 1 4 16)
//     COMMAND  a command line started instead of PROGRAM; bench/peers.sh times other launchers
//              with it ("1 -- mpiexec.hydra -n 16 /bin/true"), so every figure comes from the
//              same clock
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <algorithm>
#include <vector>

#include "launch.h"
#include "timing.h"

namespace {

// A launch that hangs must not hang the benchmark.
constexpr unsigned kGuardSeconds = 120;

}  // namespace

int main(int argc, char** argv) {
  int runs = 50;
  char default_program[] = "/bin/true";
  char* program = default_program;
  int opt;
  while ((opt = getopt(argc, argv, "+r:p:")) != -1) {
    if (opt == 'r') runs = std::max(1, atoi(optarg));
    else if (opt == 'p') program = optarg;
    else {
      fprintf(stderr, "usage: bench_bare_launch [-r runs] [-p program] [N ...] [-- command]\n");
      return 2;
    }
  }
  std::vector<int> counts;
  int i = optind;
  for (; i < argc && strcmp(argv[i], "--") != 0; ++i) counts.push_back(std::max(1, atoi(argv[i])));
  if (counts.empty()) counts = {1, 4, 16};
  char* plain[] = {program, nullptr};
  char* const* command = i + 1 < argc ? argv + i + 1 : plain;

  alarm(kGuardSeconds);
  for (const int n : counts) {
    std::vector<double> ms;
    for (int r = 0; r < runs; ++r) {
      const double start = zul_bench::now_ns();
      if (!zul_bench::launch(command, n)) {
        fprintf(stderr, "bench_bare_launch: %s did not run cleanly %d times\n", command[0], n);
        return 1;
      }
      ms.push_back((zul_bench::now_ns() - start) / 1e6);
    }
    std::sort(ms.begin(), ms.end());
    printf("bare fork/exec/wait  N=%-3d %-24s median %8.3f ms  best %8.3f ms  (%d runs)\n", n,
           command[0], ms[ms.size() / 2], ms.front(), runs);
  }
  return 0;
}
