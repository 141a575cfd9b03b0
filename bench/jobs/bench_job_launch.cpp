// Launch: `zul -procs N` of a program linked with libzul.so that does nothing, so every task
// goes through the whole start-up handshake and the exit protocol, next to the bare
// fork/exec-and-wait of N copies of the same program built without the library. A third
// column, zul starting the plain program, splits zul's cost into what the launcher and daemon
// add and what the tasks' handshake adds. The three are interleaved run by run. Then, for each
// N, a breakdown of zul's time from tasks that note when their main began and ended: from the
// fork of zul to the first task's main, from there to the last task's main (how the starts
// spread), and from the last task's end to zul's reaping (exit protocol and teardown).
//
//   bench_job_launch [-r RUNS] [N ...]     (defaults: 30 runs, N = 1 4 16)
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <unistd.h>

#include <sstream>
#include <string>
#include <vector>

#include "launch.h"
#include "timing.h"
#include "zul_job.h"

namespace {

constexpr unsigned kGuardSeconds = 60;
constexpr double kGoalRatio = 2.0;  // zul with linked tasks against the bare launch, at N = 16
constexpr int kGoalTasks = 16;

// The breakdown of one run of stamping tasks, in milliseconds: to the first start, the spread
// of the starts, from the last end to zul's reaping. False when a task's stamp is missing.
bool breakdown(const zul_bench::JobRun& j, int n, double out[3]) {
  std::istringstream in(j.out);
  std::string word;
  int task, count = 0;
  double start, end, first = 1e300, last = 0, last_end = 0;
  while (in >> word >> task >> start >> end) {
    if (word != "stamp") return false;
    first = std::min(first, start);
    last = std::max(last, start);
    last_end = std::max(last_end, end);
    ++count;
  }
  if (count != n) return false;
  out[0] = (first - j.forked_ns) / 1e6;
  out[1] = (last - first) / 1e6;
  out[2] = (j.reaped_ns - last_end) / 1e6;
  return true;
}

void print(const char* name, zul_bench::Spread s) {
  printf("  %-34s median %8.3f ms  interquartile range %8.3f .. %8.3f ms\n", name, s.median, s.low, s.high);
}

}  // namespace

int main(int argc, char** argv) {
  int runs = 30;
  int opt;
  while ((opt = getopt(argc, argv, "r:")) != -1) {
    if (opt == 'r') runs = std::max(1, atoi(optarg));
    else {
      fprintf(stderr, "usage: bench_job_launch [-r runs] [N ...]\n");
      return 2;
    }
  }
  std::vector<int> counts;
  for (int i = optind; i < argc; ++i) counts.push_back(std::max(1, atoi(argv[i])));
  if (counts.empty()) counts = {1, 4, 16};

  zul_bench::say_which_zul();
  const int null = open("/dev/null", O_WRONLY | O_CLOEXEC);
  std::string plain = PLAIN_NOTHING;
  char* bare_command[] = {plain.data(), nullptr};
  printf("launch: bare fork/exec/wait of N plain programs, zul -procs N of the plain program and of\n"
         "the same program linked with libzul.so (%d interleaved runs each; shared, loaded machine)\n",
         runs);
  for (const int n : counts) {
    std::vector<double> bare, zul_plain, zul_linked;
    const std::vector<std::string> plain_job = {"-procs", std::to_string(n), PLAIN_NOTHING};
    const std::vector<std::string> linked_job = {"-procs", std::to_string(n), TASK_NOTHING};
    for (int r = 0; r < runs; ++r) {
      // The order turns each run, so none of the three always goes first after a pause.
      for (int k = 0; k < 3; ++k) {
        const int which = (k + r) % 3;
        if (which == 0) {
          const double start = zul_bench::now_ns();
          if (!zul_bench::launch(bare_command, n)) {
            fprintf(stderr, "bench_job_launch: the bare launch of %d failed\n", n);
            return 1;
          }
          bare.push_back((zul_bench::now_ns() - start) / 1e6);
          continue;
        }
        const zul_bench::JobRun j = zul_bench::run_zul(which == 1 ? plain_job : linked_job, null, kGuardSeconds);
        if (!j.ok) {
          fprintf(stderr, "bench_job_launch: zul -procs %d %s %s\n", n,
                  which == 1 ? "(plain)" : "(linked)", zul_bench::status_text(j.status).c_str());
          return 1;
        }
        (which == 1 ? zul_plain : zul_linked).push_back(j.ms);
      }
    }
    const zul_bench::Spread b = zul_bench::spread(bare), p = zul_bench::spread(zul_plain),
                            l = zul_bench::spread(zul_linked);
    printf("N=%d\n", n);
    print("bare fork/exec/wait", b);
    print("zul, plain program", p);
    print("zul, program linked with libzul.so", l);
    const double ratio = l.median / b.median;
    printf("  ratio of medians zul linked / bare: %.2f (zul plain / bare: %.2f)", ratio,
           p.median / b.median);
    if (n == kGoalTasks) {
      printf("  goal <= %.1f: %s", kGoalRatio, ratio <= kGoalRatio ? "met" : "MISSED");
    }
    printf("\n");
  }
  printf("where zul's time goes, tasks linked with libzul.so (medians of %d runs)\n", runs);
  for (const int n : counts) {
    std::vector<double> phase[3];
    for (int r = 0; r < runs; ++r) {
      const zul_bench::JobRun j =
          zul_bench::run_zul({"-procs", std::to_string(n), TASK_STAMP}, -1, kGuardSeconds);
      double b[3];
      if (!j.ok || !breakdown(j, n, b)) {
        fprintf(stderr, "bench_job_launch: zul -procs %d of the stamping task %s\n", n,
                j.ok ? "did not print every stamp" : zul_bench::status_text(j.status).c_str());
        return 1;
      }
      for (int k = 0; k < 3; ++k) phase[k].push_back(b[k]);
    }
    printf("  N=%-3d to the first task's main %7.3f ms, starts spread over %7.3f ms, "
           "last end to zul's end %7.3f ms\n",
           n, zul_bench::spread(phase[0]).median, zul_bench::spread(phase[1]).median,
           zul_bench::spread(phase[2]).median);
  }
  return 0;
}
