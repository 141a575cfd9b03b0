// Starting programs and waiting for them, shared by the bare launch driver and the job
// benchmarks that time `zul` next to it.
#pragma once

#include <stdio.h>
#include <sys/wait.h>
#include <unistd.h>

#include <vector>

namespace zul_bench {

// Starts n copies of command and waits for every one; false when one could not be started or
// did not exit with 0.
inline bool launch(char* const* command, int n) {
  std::vector<pid_t> pids;
  bool ok = true;
  for (int i = 0; i < n; ++i) {
    const pid_t pid = fork();
    if (pid < 0) {
      perror("fork");
      ok = false;
      break;
    }
    if (pid == 0) {
      execvp(command[0], command);
      _exit(127);
    }
    pids.push_back(pid);
  }
  for (const pid_t pid : pids) {
    int status = 0;
    if (waitpid(pid, &status, 0) != pid || !WIFEXITED(status) || WEXITSTATUS(status) != 0) ok = false;
  }
  return ok;
}

}  // namespace zul_bench
