// Runs the real zul as a user would and times it: the job's standard output to a given
// descriptor or collected, its standard error on the benchmark's own. zul runs in a process
// group of its own, and the guard kills that group when a job outlives its time, so a hung
// job neither hangs the benchmark nor outlives it (each zuld kills its tasks once zul is gone).
#pragma once

#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "timing.h"

namespace zul_bench {

struct JobRun {
  bool ok = false;  // zul exited with 0
  int status = 0;   // its wait status
  double ms = 0;    // from the fork of zul to its reaping
  double forked_ns = 0, reaped_ns = 0;  // both on now_ns()
  std::string out;  // its standard output, when collected
};

inline volatile pid_t guarded_group = 0;

inline void on_guard(int) {
  const pid_t group = guarded_group;
  if (group > 0) kill(-group, SIGKILL);
  static const char text[] = "a zul job outlived its time; it was killed\n";
  if (write(2, text, sizeof text - 1) < 0) {
  }
  _exit(1);
}

// The zul of this build tree, or the one ZUL_BENCH_ZUL names (an installed one, or one built
// another way, to be timed against the same bare figures).
inline std::string zul_path() {
  const char* other = getenv("ZUL_BENCH_ZUL");
  return other != nullptr && *other != '\0' ? other : ZUL_BIN;
}

// A line naming the zul timed, when it is not the build tree's own.
inline void say_which_zul() {
  if (zul_path() != ZUL_BIN) printf("(timing the zul at %s)\n", zul_path().c_str());
}

// zul with args; its standard output goes to out_fd, or is collected when out_fd is -1.
inline JobRun run_zul(const std::vector<std::string>& args, int out_fd, unsigned timeout_s) {
  std::vector<char*> argv;
  static std::string zul = zul_path();
  argv.push_back(zul.data());
  std::vector<std::string> copy = args;
  for (std::string& a : copy) argv.push_back(a.data());
  argv.push_back(nullptr);

  int collect[2] = {-1, -1};
  if (out_fd < 0 && pipe2(collect, O_CLOEXEC) != 0) return {};
  signal(SIGALRM, on_guard);
  fflush(nullptr);
  JobRun run;
  const double start = now_ns();
  const pid_t pid = fork();
  if (pid < 0) return {};
  if (pid == 0) {
    setpgid(0, 0);
    dup2(out_fd >= 0 ? out_fd : collect[1], 1);
    // zul turns O_NONBLOCK on for its standard error and leaves it on; on a pipe shared with
    // this benchmark's own output, the figures printed later could then be lost to EAGAIN. A
    // pipe opened afresh is the same pipe with flags of its own.
    struct stat st {};
    if (fstat(2, &st) == 0 && S_ISFIFO(st.st_mode)) {
      const int own = open("/proc/self/fd/2", O_WRONLY);
      if (own >= 0) {
        dup2(own, 2);
        close(own);
      }
    }
    execv(argv[0], argv.data());
    _exit(127);
  }
  setpgid(pid, pid);
  guarded_group = pid;
  alarm(timeout_s);
  if (out_fd < 0) {
    close(collect[1]);
    char buffer[65536];
    for (;;) {
      const ssize_t n = read(collect[0], buffer, sizeof buffer);
      if (n > 0) run.out.append(buffer, static_cast<size_t>(n));
      else if (n == 0 || errno != EINTR) break;
    }
    close(collect[0]);
  }
  while (waitpid(pid, &run.status, 0) < 0 && errno == EINTR) {
  }
  run.forked_ns = start;
  run.reaped_ns = now_ns();
  run.ms = (run.reaped_ns - start) / 1e6;
  alarm(0);
  guarded_group = 0;
  run.ok = WIFEXITED(run.status) && WEXITSTATUS(run.status) == 0;
  return run;
}

// "exited with 3", "ended by signal 9"
inline std::string status_text(int status) {
  if (WIFEXITED(status)) return "exited with " + std::to_string(WEXITSTATUS(status));
  if (WIFSIGNALED(status)) return "ended by signal " + std::to_string(WTERMSIG(status));
  return "status " + std::to_string(status);
}

}  // namespace zul_bench
