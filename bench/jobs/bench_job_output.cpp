// Output: N tasks under zul each write the same whole lines to standard output, unordered with
// labels and ordered, into a file, next to two bare ways of the same bytes: a fan-in through
// pipes and poll (no framing), and writers that share the file itself and write into it
// directly, with no reader at all (what `dd` of each into the same file does; the fastest way,
// and the one zul's share is taken of). After every run the file is checked: every line of
// every writer present and whole, labelled with its task, and for ordered output in task
// order. Throughput counts the bytes the writers wrote (labels not included), over the whole
// run from the first fork to the last reaping. The four alternate run by run.
//
//   bench_job_output [-m MIB] [-r RUNS] [N ...]   (defaults: 64 MiB per task, 3 runs, N = 4 16)
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <string>
#include <vector>

#include "fanin.h"
#include "lines.h"
#include "timing.h"
#include "zul_job.h"

namespace {

constexpr unsigned kGuardSeconds = 600;
constexpr size_t kLine = 80;
constexpr double kGoalShare = 0.5;  // of the fastest bare way's throughput

enum Kind { kBare, kDirect, kUnordered, kOrdered, kKinds };
constexpr const char* kNames[] = {"bare pipe+poll fan-in", "bare writers into the file",
                                  "zul unordered, labelled", "zul ordered"};

// Empty when the file holds exactly the lines the check expects.
std::string check_file(const std::string& path, const zul_bench::LineCheck& c) {
  const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  struct stat st {};
  if (fd < 0 || fstat(fd, &st) != 0) return "cannot read the output file";
  const size_t size = static_cast<size_t>(st.st_size);
  if (size == 0) {
    close(fd);
    return zul_bench::check_lines("", 0, c);
  }
  void* map = mmap(nullptr, size, PROT_READ, MAP_PRIVATE, fd, 0);
  close(fd);
  if (map == MAP_FAILED) return "cannot map the output file";
  std::string why = zul_bench::check_lines(static_cast<const char*>(map), size, c);
  munmap(map, size);
  return why;
}

// One run of the kind; seconds, or a negative number after saying what failed.
double run(Kind kind, int n, size_t bytes, const std::string& path) {
  const int out = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (out < 0) {
    perror("bench_job_output: open");
    return -1;
  }
  double seconds = 0;
  if (kind == kDirect) {
    const double start = zul_bench::now_ns();
    const bool ok = zul_bench::write_directly(n, bytes, kLine, out);
    seconds = (zul_bench::now_ns() - start) / 1e9;
    if (!ok) {
      fprintf(stderr, "bench_job_output: the %d bare writers into the file failed\n", n);
      close(out);
      return -1;
    }
  } else if (kind == kBare) {
    zul_bench::FanIn f;
    f.bytes = bytes;
    f.line = kLine;
    const double start = zul_bench::now_ns();
    const long long copied = zul_bench::fan_in(n, f, out);
    seconds = (zul_bench::now_ns() - start) / 1e9;
    if (copied < 0) {
      fprintf(stderr, "bench_job_output: the bare fan-in of %d writers failed\n", n);
      close(out);
      return -1;
    }
  } else {
    std::vector<std::string> args = {"-procs", std::to_string(n)};
    if (kind == kUnordered) args.insert(args.end(), {"-stdoutmode", "unordered", "-labelio", "yes"});
    else args.insert(args.end(), {"-stdoutmode", "ordered", "-labelio", "no"});
    args.insert(args.end(), {TASK_OUTPUT, std::to_string(bytes >> 20), std::to_string(kLine)});
    const zul_bench::JobRun j = zul_bench::run_zul(args, out, kGuardSeconds);
    seconds = j.ms / 1e3;
    if (!j.ok) {
      fprintf(stderr, "bench_job_output: zul (%s, N=%d) %s\n", kNames[kind], n,
              zul_bench::status_text(j.status).c_str());
      close(out);
      return -1;
    }
  }
  close(out);
  const std::string why = check_file(path, {n, bytes, kLine, kind == kUnordered, kind == kOrdered});
  if (!why.empty()) {
    fprintf(stderr, "bench_job_output: %s, N=%d: %s\n", kNames[kind], n, why.c_str());
    return -1;
  }
  return seconds;
}

}  // namespace

int main(int argc, char** argv) {
  size_t mib = 64;
  int runs = 3;
  int opt;
  while ((opt = getopt(argc, argv, "m:r:")) != -1) {
    if (opt == 'm') mib = static_cast<size_t>(std::max(1, atoi(optarg)));
    else if (opt == 'r') runs = std::max(1, atoi(optarg));
    else {
      fprintf(stderr, "usage: bench_job_output [-m MiB] [-r runs] [N ...]\n");
      return 2;
    }
  }
  std::vector<int> counts;
  for (int i = optind; i < argc; ++i) counts.push_back(std::max(1, atoi(argv[i])));
  if (counts.empty()) counts = {4, 16};

  zul_bench::say_which_zul();
  char tmpl[] = "/tmp/zul-bench-output-XXXXXX";
  const int fd = mkstemp(tmpl);
  if (fd < 0) {
    perror("bench_job_output: mkstemp");
    return 1;
  }
  close(fd);
  const std::string path = tmpl;
  const size_t bytes = mib << 20;
  printf("output: N writers of %zu MiB of %zu-byte lines each into a file (%d interleaved runs, "
         "every line checked; shared, loaded machine)\n", mib, kLine, runs);
  int status = 0;
  for (const int n : counts) {
    std::vector<double> mibs[kKinds];
    const double total = static_cast<double>(zul_bench::lines_in(bytes, kLine) * kLine) * n / (1 << 20);
    for (int r = 0; r < runs && status == 0; ++r) {
      for (int k = 0; k < kKinds; ++k) {
        const Kind kind = static_cast<Kind>((k + r) % kKinds);
        const double seconds = run(kind, n, bytes, path);
        if (seconds < 0) {
          status = 1;
          break;
        }
        mibs[kind].push_back(total / seconds);
      }
    }
    if (status != 0) break;
    printf("N=%d (%.0f MiB in all)\n", n, total);
    const double bare = std::max(zul_bench::spread(mibs[kBare]).median,
                                 zul_bench::spread(mibs[kDirect]).median);
    for (int kind = kBare; kind < kKinds; ++kind) {
      const zul_bench::Spread s = zul_bench::spread(mibs[kind]);
      printf("  %-27s median %7.0f MiB/s  interquartile range %7.0f .. %7.0f", kNames[kind], s.median,
             s.low, s.high);
      if (kind >= kUnordered)
        printf("  share of the fastest bare %.2f, goal >= %.1f: %s", s.median / bare, kGoalShare,
               s.median / bare >= kGoalShare ? "met" : "MISSED");
      printf("\n");
    }
  }
  unlink(path.c_str());
  return status;
}
