// Line latency: how long one line takes from a task's write to the launcher's standard output,
// read here from a pipe the moment it arrives. The same plain task (task_lines) runs as one task
// of zul, of mpiexec.hydra (MPICH, when installed) and bare (its standard output straight on the
// pipe: the floor), in turn, job after job; every line carries the monotonic clock of its write.
//
//   bench_job_latency [-r JOBS] [-l LINES]   (defaults: 9 jobs of each, 200 lines per job)
#include <errno.h>
#include <poll.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "timing.h"
#include "zul_job.h"

namespace {

constexpr int kGuardSeconds = 60;

struct Launcher {
  const char* name;
  std::vector<std::string> prefix;  // before the task's command line; empty: bare
};

// The latencies (µs) of every line of one job of the command; empty after saying what failed.
std::vector<double> one_job(const Launcher& l, int lines) {
  std::vector<std::string> words = l.prefix;
  for (const char* w : {TASK_LINES}) words.emplace_back(w);
  words.push_back(std::to_string(lines));
  std::vector<char*> argv;
  for (std::string& w : words) argv.push_back(w.data());
  argv.push_back(nullptr);
  int fds[2];
  if (pipe2(fds, O_CLOEXEC) != 0) return {};
  const pid_t pid = fork();
  if (pid == 0) {
    setpgid(0, 0);
    dup2(fds[1], 1);
    execvp(argv[0], argv.data());
    _exit(127);
  }
  close(fds[1]);
  std::vector<double> us;
  std::string pending;
  const double deadline = zul_bench::now_ns() + kGuardSeconds * 1e9;
  char buffer[4096];
  for (;;) {
    pollfd p{fds[0], POLLIN, 0};
    const int left_ms = static_cast<int>((deadline - zul_bench::now_ns()) / 1e6);
    if (left_ms <= 0 || poll(&p, 1, left_ms) <= 0) {
      if (errno == EINTR) continue;
      fprintf(stderr, "bench_job_latency: %s: no end within %d s\n", l.name, kGuardSeconds);
      kill(-pid, SIGKILL);
      break;
    }
    const ssize_t n = read(fds[0], buffer, sizeof buffer);
    const double arrived = zul_bench::now_ns();
    if (n <= 0) break;
    pending.append(buffer, static_cast<size_t>(n));
    for (size_t nl; (nl = pending.find('\n')) != std::string::npos; pending.erase(0, nl + 1)) {
      double written = 0;
      if (sscanf(pending.c_str(), "line %lf", &written) == 1) us.push_back((arrived - written) / 1e3);
    }
  }
  close(fds[0]);
  int status = 0;
  waitpid(pid, &status, 0);
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0 || static_cast<int>(us.size()) != lines) {
    fprintf(stderr, "bench_job_latency: %s: %s, %zu of %d lines\n", l.name,
            zul_bench::status_text(status).c_str(), us.size(), lines);
    return {};
  }
  return us;
}

bool on_path(const char* program) {
  const std::string command = std::string("command -v ") + program + " >/dev/null 2>&1";
  return system(command.c_str()) == 0;
}

}  // namespace

int main(int argc, char** argv) {
  int jobs = 9, lines = 200;
  int opt;
  while ((opt = getopt(argc, argv, "r:l:")) != -1) {
    if (opt == 'r') jobs = std::max(1, atoi(optarg));
    else if (opt == 'l') lines = std::max(1, atoi(optarg));
    else {
      fprintf(stderr, "usage: bench_job_latency [-r jobs] [-l lines]\n");
      return 2;
    }
  }
  zul_bench::say_which_zul();
  std::vector<Launcher> launchers = {{"bare pipe", {}}, {"zul -procs 1", {zul_bench::zul_path(), "-procs", "1"}}};
  if (on_path("mpiexec.hydra")) launchers.push_back({"mpiexec.hydra -n 1", {"mpiexec.hydra", "-n", "1"}});
  else printf("(mpiexec.hydra is not installed: its row is missing)\n");
  std::vector<std::vector<double>> us(launchers.size());
  for (int r = 0; r < jobs; ++r) {
    for (size_t k = 0; k < launchers.size(); ++k) {
      const size_t which = (k + static_cast<size_t>(r)) % launchers.size();
      std::vector<double> got = one_job(launchers[which], lines);
      if (got.empty()) return 1;
      // The first line of a job also waits for the launch's own work; it is not the path's.
      us[which].insert(us[which].end(), got.begin() + 1, got.end());
    }
  }
  printf("line latency, a task's write to the launcher's standard output (%d jobs x %d lines, "
         "interleaved; shared, loaded machine)\n", jobs, lines);
  for (size_t k = 0; k < launchers.size(); ++k) {
    const zul_bench::Spread s = zul_bench::spread(us[k]);
    printf("  %-20s median %6.1f us  interquartile range %6.1f .. %6.1f us\n", launchers[k].name,
           s.median, s.low, s.high);
  }
  if (launchers.size() == 3) {
    const double zul = zul_bench::spread(us[1]).median, hydra = zul_bench::spread(us[2]).median;
    printf("  zul / hydra %.2f, goal <= 1.00: %s\n", zul / hydra, zul <= hydra ? "met" : "MISSED");
  }
  return 0;
}
