// Start-to-end time of an MPI job that only calls MPI_Init and MPI_Finalize, under zul (zul,
// zuld and the PMI server), under the PMI module's one-process test driver (zul_pmi_testd),
// under MPICH's own launcher (mpiexec.hydra) and as the same N programs started as singletons
// without any PMI (what MPI's start-up costs by itself), for N = 1, 4, 16; then a loop of
// MPI_Allreduce under the launchers, which must not differ once the job runs. Runs are
// interleaved so that the machine's load falls on all alike; medians.
//
//   bench_pmi_launch [runs]     (default 10; needs the x86_64 build with MPICH, and its tests)
#include <fcntl.h>
#include <limits.h>
#include <poll.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <string>
#include <vector>

#include "timing.h"

namespace {

constexpr int kTimeoutMs = 60000;

std::string own_dir() {
  char self[PATH_MAX];
  const ssize_t n = readlink("/proc/self/exe", self, sizeof self - 1);
  if (n <= 0) return ".";
  self[n] = '\0';
  std::string dir(self);
  dir.resize(dir.rfind('/'));
  return dir;
}

std::string on_path(const std::string& name) {
  const char* path = getenv("PATH");
  std::string dirs = path ? path : "/usr/bin:/bin";
  std::size_t start = 0;
  while (start <= dirs.size()) {
    std::size_t end = dirs.find(':', start);
    if (end == std::string::npos) end = dirs.size();
    const std::string candidate = dirs.substr(start, end - start) + "/" + name;
    if (access(candidate.c_str(), X_OK) == 0) return candidate;
    start = end + 1;
  }
  return "";
}

// Starts each command at once (standard output to a pipe, the rest to /dev/null), waits for
// all, and returns the milliseconds from the first fork to the last end; negative when one
// failed or the time-out passed. *out gets what they wrote.
double run_all(const std::vector<std::vector<std::string>>& commands, bool plain, std::string* out) {
  int pipe_fd[2];
  if (pipe2(pipe_fd, O_CLOEXEC) != 0) return -1;
  const double start = zul_bench::now_ns();
  std::vector<pid_t> pids;
  for (const auto& command : commands) {
    const pid_t pid = fork();
    if (pid == 0) {
      const int null_fd = open("/dev/null", O_RDWR);
      dup2(null_fd, 0);
      dup2(pipe_fd[1], 1);
      dup2(null_fd, 2);
      if (plain) {
        for (const char* v : {"PMI_FD", "PMI_PORT", "PMI_RANK", "PMI_SIZE", "PMI_ID"}) unsetenv(v);
      }
      std::vector<char*> argv;
      for (const std::string& a : command) argv.push_back(const_cast<char*>(a.c_str()));
      argv.push_back(nullptr);
      execv(argv[0], argv.data());
      _exit(127);
    }
    pids.push_back(pid);
  }
  close(pipe_fd[1]);
  bool ok = true;
  char buf[4096];
  for (;;) {
    pollfd p{pipe_fd[0], POLLIN, 0};
    if (poll(&p, 1, kTimeoutMs) != 1) {
      ok = false;
      break;
    }
    const ssize_t n = read(pipe_fd[0], buf, sizeof buf);
    if (n <= 0) break;
    if (out) out->append(buf, static_cast<std::size_t>(n));
  }
  close(pipe_fd[0]);
  for (pid_t pid : pids) {
    if (!ok) kill(pid, SIGKILL);
    int status = 0;
    waitpid(pid, &status, 0);
    ok = ok && WIFEXITED(status) && WEXITSTATUS(status) == 0;
  }
  const double ms = (zul_bench::now_ns() - start) / 1e6;
  return ok ? ms : -1;
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0 : v[v.size() / 2];
}

double loop_seconds(const std::string& out) {
  const std::size_t at = out.find("allreduce_loop_seconds ");
  return at == std::string::npos ? -1 : atof(out.c_str() + at + 23);
}

}  // namespace

int main(int argc, char** argv) {
  const int runs = argc > 1 ? std::max(1, atoi(argv[1])) : 10;
  const std::string dir = own_dir();
  const std::string testd = dir + "/../tests/pmi/zul_pmi_testd";
  const std::string zul = dir + "/../bin/zul";
  const std::string init_only = dir + "/mpi/init_only";
  const std::string loop = dir + "/mpi/allreduce_loop";
  const std::string hydra = on_path("mpiexec.hydra");
  const char* missing = access(init_only.c_str(), X_OK) != 0 ? "no MPI programs (x86_64 build with MPICH only)"
                        : access(testd.c_str(), X_OK) != 0   ? "no zul_pmi_testd (build the tests)"
                        : access(zul.c_str(), X_OK) != 0     ? "no zul (build it)"
                        : hydra.empty()                      ? "no mpiexec.hydra on PATH (install mpich)"
                                                             : nullptr;
  if (missing) {
    printf("bench_pmi_launch: skipped: %s\n", missing);
    return 0;
  }

  printf("MPI_Init + MPI_Finalize, start to end, median of %d runs (ms):\n", runs);
  printf("%4s %10s %14s %14s %12s %14s %14s\n", "N", "zul", "zul_pmi_testd", "mpiexec.hydra", "singletons",
         "zul vs hydra", "zul vs single");
  for (int n : {1, 4, 16}) {
    const std::string count = std::to_string(n);
    std::vector<double> zul_ms, served, hydra_ms, single;
    const std::vector<std::vector<std::string>> singletons(static_cast<std::size_t>(n), {init_only});
    for (int r = 0; r < runs; ++r) {
      zul_ms.push_back(run_all({{zul, "-procs", count, init_only}}, false, nullptr));
      served.push_back(run_all({{testd, "-n", count, init_only}}, false, nullptr));
      hydra_ms.push_back(run_all({{hydra, "-n", count, init_only}}, false, nullptr));
      single.push_back(run_all(singletons, true, nullptr));
    }
    for (const auto* v : {&zul_ms, &served, &hydra_ms, &single}) {
      if (*std::min_element(v->begin(), v->end()) < 0) {
        printf("%4d a run failed\n", n);
        return 1;
      }
    }
    const double z = median(zul_ms), s = median(served), h = median(hydra_ms), p = median(single);
    printf("%4d %10.1f %14.1f %14.1f %12.1f %14.2f %14.2f\n", n, z, s, h, p, z / h, z / p);
  }

  const int loop_tasks = 4;
  std::vector<double> zul_s, served, hydra_s;
  for (int r = 0; r < runs; ++r) {
    std::string out_zul, out_served, out_hydra;
    run_all({{zul, "-procs", std::to_string(loop_tasks), loop}}, false, &out_zul);
    run_all({{testd, "-n", std::to_string(loop_tasks), loop}}, false, &out_served);
    run_all({{hydra, "-n", std::to_string(loop_tasks), loop}}, false, &out_hydra);
    zul_s.push_back(loop_seconds(out_zul));
    served.push_back(loop_seconds(out_served));
    hydra_s.push_back(loop_seconds(out_hydra));
  }
  const double z = median(zul_s), s = median(served), h = median(hydra_s);
  printf("20000 x MPI_Allreduce on %d tasks, median (s): zul %.4f  zul_pmi_testd %.4f  mpiexec.hydra %.4f"
         "  zul vs hydra %.3f\n",
         loop_tasks, z, s, h, h > 0 ? z / h : 0);
  return 0;
}
