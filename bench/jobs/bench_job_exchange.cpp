// Exchange: N tasks under zul each deposit one address with _udp_init and fetch everyone's
// with _udp_info, round after round, each round begun together at the finalize barrier. A
// round's figure is the time of the whole exchange as the slowest task sees it: the largest of
// the tasks' times from before the deposit to the return of the reply. Jobs of the different
// N alternate.
//
//   bench_job_exchange [-r ROUNDS] [-j JOBS] [N ...]   (defaults: 200 rounds, 3 jobs, N = 4 16;
//   at N = 2048 take fewer rounds, e.g. -r 10)
#include <stdio.h>
#include <stdlib.h>
#include <unistd.h>

#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "timing.h"
#include "zul_job.h"

namespace {

constexpr unsigned kGuardSeconds = 120;
constexpr double kGoalMs = 1.0;  // at N = 16
constexpr int kGoalTasks = 16;
// A large job: the exchange costs time linear in its size, zul's and zuld's loops included.
constexpr double kLargeGoalMs = 200.0;
constexpr int kLargeGoalTasks = 2048;

// The slowest task's time of each round of one job, in milliseconds; empty when the output
// misses a task's figure of a round.
std::vector<double> slowest_per_round(const std::string& out, int n, int rounds) {
  std::vector<double> slowest(static_cast<size_t>(rounds), 0);
  std::vector<int> count(static_cast<size_t>(rounds), 0);
  std::istringstream in(out);
  std::string word;
  int round, task;
  double ns;
  while (in >> word >> round >> task >> ns) {
    if (word != "exchange" || round < 0 || round >= rounds) return {};
    slowest[static_cast<size_t>(round)] = std::max(slowest[static_cast<size_t>(round)], ns / 1e6);
    ++count[static_cast<size_t>(round)];
  }
  for (int c : count)
    if (c != n) return {};
  return slowest;
}

}  // namespace

int main(int argc, char** argv) {
  int rounds = 200, jobs = 3;
  int opt;
  while ((opt = getopt(argc, argv, "r:j:")) != -1) {
    if (opt == 'r') rounds = std::max(1, atoi(optarg));
    else if (opt == 'j') jobs = std::max(1, atoi(optarg));
    else {
      fprintf(stderr, "usage: bench_job_exchange [-r rounds] [-j jobs] [N ...]\n");
      return 2;
    }
  }
  std::vector<int> counts;
  for (int i = optind; i < argc; ++i) counts.push_back(std::max(1, atoi(argv[i])));
  if (counts.empty()) counts = {4, 16};
  zul_bench::say_which_zul();
  // The diagnostic switch that delays one instance's request must not be on.
  unsetenv("UDP_SLEEP");

  std::map<int, std::vector<double>> ms;
  for (int job = 0; job < jobs; ++job) {
    for (const int n : counts) {
      const zul_bench::JobRun j = zul_bench::run_zul(
          {"-procs", std::to_string(n), TASK_EXCHANGE, std::to_string(rounds)}, -1, kGuardSeconds);
      const std::vector<double> slowest = slowest_per_round(j.out, n, rounds);
      if (!j.ok || slowest.empty()) {
        fprintf(stderr, "bench_job_exchange: a job of %d tasks %s%s\n", n,
                zul_bench::status_text(j.status).c_str(),
                j.ok ? " but did not print every task's figure of every round" : "");
        return 1;
      }
      ms[n].insert(ms[n].end(), slowest.begin(), slowest.end());
    }
  }
  printf("UDP address exchange through zul, the slowest task's time per round (%d rounds x %d "
         "jobs; shared, loaded machine)\n", rounds, jobs);
  for (const int n : counts) {
    const zul_bench::Spread s = zul_bench::spread(ms[n]);
    printf("  N=%-3d median %7.3f ms  interquartile range %7.3f .. %7.3f ms", n, s.median, s.low, s.high);
    if (n == kGoalTasks) printf("  goal < %.1f ms: %s", kGoalMs, s.median < kGoalMs ? "met" : "MISSED");
    if (n == kLargeGoalTasks)
      printf("  goal < %.0f ms: %s", kLargeGoalMs, s.median < kLargeGoalMs ? "met" : "MISSED");
    printf("\n");
  }
  return 0;
}
