// The bare output path the launcher's output handling is measured against: N writers each
// send the same number of bytes of whole lines through a pipe of their own, and one reader
// polls all the pipes and copies what arrives into a file. No framing, no labels, no ordering;
// the launcher's throughput for the same bytes is read next to this one.
//
//   bench_bare_fanin [-m MIB] [-l LINE] [-o FILE] [-r RUNS] [N ...] [-- WRITER [ARGS]]
//     MIB     bytes per writer, in MiB (default 64)
//     LINE    length of a line, its newline included (default 80)
//     FILE    where the output goes (default a temporary file, removed afterwards)
//     RUNS    runs per N (default 3); the best throughput is printed
//     N       numbers of writers (default 4 16)
//     WRITER  a program each writer runs with its standard output on its pipe; the built-in
//             writer (a forked child writing lines in 64 KiB pieces) when not given
#include <fcntl.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <algorithm>
#include <string>
#include <vector>

#include "fanin.h"
#include "timing.h"

namespace {

constexpr unsigned kGuardSeconds = 600;

struct Options {
  zul_bench::FanIn fan;
  std::string out;
  int runs = 3;
  std::vector<int> counts;
};

}  // namespace

int main(int argc, char** argv) {
  Options o;
  int opt;
  while ((opt = getopt(argc, argv, "+m:l:o:r:")) != -1) {
    if (opt == 'm') o.fan.bytes = static_cast<size_t>(std::max(1, atoi(optarg))) << 20;
    else if (opt == 'l') o.fan.line = static_cast<size_t>(std::max(2, atoi(optarg)));
    else if (opt == 'o') o.out = optarg;
    else if (opt == 'r') o.runs = std::max(1, atoi(optarg));
    else {
      fprintf(stderr, "usage: bench_bare_fanin [-m MiB] [-l line] [-o file] [-r runs] [N ...] "
                      "[-- writer [args]]\n");
      return 2;
    }
  }
  int i = optind;
  for (; i < argc && strcmp(argv[i], "--") != 0; ++i) o.counts.push_back(std::max(1, atoi(argv[i])));
  if (i < argc && i + 1 < argc) o.fan.writer = argv + i + 1;
  if (o.counts.empty()) o.counts = {4, 16};

  std::string path = o.out;
  if (path.empty()) {
    char tmpl[] = "/tmp/zul-bench-fanin-XXXXXX";
    const int fd = mkstemp(tmpl);
    if (fd < 0) {
      perror("bench_bare_fanin: mkstemp");
      return 1;
    }
    close(fd);
    path = tmpl;
  }

  alarm(kGuardSeconds);
  int status = 0;
  for (const int n : o.counts) {
    double best = 0;
    long long bytes = 0;
    for (int r = 0; r < o.runs; ++r) {
      const int out_fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
      if (out_fd < 0) {
        perror("bench_bare_fanin: open");
        status = 1;
        break;
      }
      const double start = zul_bench::now_ns();
      bytes = zul_bench::fan_in(n, o.fan, out_fd);
      const double seconds = (zul_bench::now_ns() - start) / 1e9;
      close(out_fd);
      if (bytes < 0) {
        fprintf(stderr, "bench_bare_fanin: a run with %d writers failed\n", n);
        status = 1;
        break;
      }
      best = std::max(best, static_cast<double>(bytes) / seconds / (1 << 20));
    }
    if (status != 0) break;
    printf("bare pipe+poll fan-in N=%-3d %6.0f MiB into a file  best %8.1f MiB/s  (%d runs)\n", n,
           static_cast<double>(bytes) / (1 << 20), best, o.runs);
  }
  if (o.out.empty()) unlink(path.c_str());
  return status;
}
