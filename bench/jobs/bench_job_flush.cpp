// Flush: mpc_flush in a task under the real zul and zuld (answered only once zul has written
// what the task wrote before it), next to the bare two-pipe round trip of the same bytes with
// a child process of the task's own, and the same bytes over a bare relay chain with the hops
// of zuld and zul (what the path's shape costs before anything zul does). The task alternates
// runs of the three and prints the mean of each run; this prints their medians and ranges.
//
//   bench_job_flush [-r ROUNDS] [-n RUNS]   (defaults: 2000 rounds per run, 15 runs)
#include <stdio.h>
#include <stdlib.h>
#include <unistd.h>

#include <sstream>
#include <string>
#include <vector>

#include "timing.h"
#include "zul_job.h"

namespace {

constexpr unsigned kGuardSeconds = 300;
constexpr double kGoalRatio = 2.5;

void print(const char* name, zul_bench::Spread s) {
  printf("  %-40s median %8.1f us  interquartile range %8.1f .. %8.1f us\n", name, s.median / 1e3, s.low / 1e3,
         s.high / 1e3);
}

}  // namespace

int main(int argc, char** argv) {
  int rounds = 2000, runs = 15;
  int opt;
  while ((opt = getopt(argc, argv, "r:n:")) != -1) {
    if (opt == 'r') rounds = std::max(1, atoi(optarg));
    else if (opt == 'n') runs = std::max(1, atoi(optarg));
    else {
      fprintf(stderr, "usage: bench_job_flush [-r rounds] [-n runs]\n");
      return 2;
    }
  }
  zul_bench::say_which_zul();
  const zul_bench::JobRun j = zul_bench::run_zul(
      {"-procs", "1", TASK_FLUSH, std::to_string(rounds), std::to_string(runs)}, -1, kGuardSeconds);
  std::vector<double> flush, bare, relay;
  std::istringstream in(j.out);
  std::string w1, w2, w3;
  double f, b, r;
  while (in >> w1 >> f >> w2 >> b >> w3 >> r) {
    flush.push_back(f);
    bare.push_back(b);
    relay.push_back(r);
  }
  if (!j.ok || static_cast<int>(flush.size()) != runs) {
    fprintf(stderr, "bench_job_flush: the job %s with %zu of %d figures\n",
            zul_bench::status_text(j.status).c_str(), flush.size(), runs);
    return 1;
  }
  const zul_bench::Spread fs = zul_bench::spread(flush), bs = zul_bench::spread(bare),
                          rs = zul_bench::spread(relay);
  printf("flush round trip, one task under zul (%d runs of %d, interleaved; shared, loaded machine)\n",
         runs, rounds);
  print("mpc_flush(1) through zuld and zul", fs);
  print("bare two-pipe round trip", bs);
  print("bare relay chain, the hops of zuld and zul", rs);
  const double ratio = fs.median / bs.median;
  printf("  ratio of medians mpc_flush / bare: %.2f  goal <= %.1f: %s  (relay chain / bare: %.2f)\n",
         ratio, kGoalRatio, ratio <= kGoalRatio ? "met" : "MISSED", rs.median / bs.median);
  return 0;
}
