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
#include <poll.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <string>
#include <vector>

#include "timing.h"

namespace {

constexpr unsigned kGuardSeconds = 600;
constexpr size_t kReadSize = 256 * 1024;

struct Options {
  size_t bytes = size_t{64} << 20;
  size_t line = 80;
  std::string out;
  int runs = 3;
  std::vector<int> counts;
  char** writer = nullptr;  // null: the built-in writer
};

// The built-in writer: whole lines of `line` bytes (at most `bytes` in all), 64 KiB at a time.
[[noreturn]] void write_lines(int fd, int writer, const Options& o) {
  const size_t per_chunk = std::max<size_t>(1, (64 * 1024) / o.line);
  std::string chunk;
  for (size_t i = 0; i < per_chunk; ++i) {
    std::string text = "writer " + std::to_string(writer) + " line ";
    text.resize(o.line - 1, 'x');
    chunk += text + '\n';
  }
  size_t left = o.bytes / o.line * o.line;
  while (left > 0) {
    const size_t n = std::min(left, chunk.size());
    if (!zul_bench::write_all(fd, chunk.data(), n)) _exit(1);
    left -= n;
  }
  _exit(0);
}

// One run with n writers; the bytes copied, or -1 on a failure.
long long fan_in(int n, const Options& o, int out_fd) {
  std::vector<pollfd> pipes;
  std::vector<pid_t> pids;
  for (int w = 0; w < n; ++w) {
    int fds[2];
    if (pipe(fds) != 0) return -1;
    const pid_t pid = fork();
    if (pid < 0) return -1;
    if (pid == 0) {
      close(fds[0]);
      for (const pollfd& p : pipes) close(p.fd);
      if (o.writer == nullptr) write_lines(fds[1], w, o);
      dup2(fds[1], 1);
      close(fds[1]);
      execvp(o.writer[0], o.writer);
      _exit(127);
    }
    close(fds[1]);
    pipes.push_back({fds[0], POLLIN, 0});
    pids.push_back(pid);
  }

  std::vector<char> buffer(kReadSize);
  long long copied = 0;
  size_t open_pipes = pipes.size();
  bool ok = true;
  while (open_pipes > 0 && ok) {
    if (poll(pipes.data(), pipes.size(), -1) < 0) {
      ok = false;
      break;
    }
    for (pollfd& p : pipes) {
      if (p.fd < 0 || p.revents == 0) continue;
      const ssize_t r = read(p.fd, buffer.data(), buffer.size());
      if (r > 0) {
        ok = zul_bench::write_all(out_fd, buffer.data(), static_cast<size_t>(r));
        copied += r;
      } else {
        close(p.fd);
        p.fd = -1;
        --open_pipes;
      }
    }
  }
  for (const pollfd& p : pipes)
    if (p.fd >= 0) close(p.fd);
  for (const pid_t pid : pids) {
    int status = 0;
    if (waitpid(pid, &status, 0) != pid || !WIFEXITED(status) || WEXITSTATUS(status) != 0) ok = false;
  }
  return ok ? copied : -1;
}

}  // namespace

int main(int argc, char** argv) {
  Options o;
  int opt;
  while ((opt = getopt(argc, argv, "+m:l:o:r:")) != -1) {
    if (opt == 'm') o.bytes = static_cast<size_t>(std::max(1, atoi(optarg))) << 20;
    else if (opt == 'l') o.line = static_cast<size_t>(std::max(2, atoi(optarg)));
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
  if (i < argc && i + 1 < argc) o.writer = argv + i + 1;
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
      bytes = fan_in(n, o, out_fd);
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
