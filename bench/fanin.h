// The bare output paths: n writers each send their lines through a pipe of their own, and one
// reader polls all the pipes and copies what arrives to a descriptor; or n writers write into
// the same file themselves. No framing, no labels, no ordering. Shared by the bare fan-in
// driver and the output benchmark that times zul beside them.
#pragma once

#include <poll.h>
#include <sys/wait.h>
#include <unistd.h>

#include <vector>

#include "lines.h"
#include "timing.h"

namespace zul_bench {

struct FanIn {
  size_t bytes = size_t{64} << 20;  // per writer
  size_t line = 80;                 // length of a line, its newline included
  char** writer = nullptr;          // a program to run as each writer; null: write_lines
};

// One run with n writers copied to out_fd; the bytes copied, or -1 on a failure.
inline long long fan_in(int n, const FanIn& o, int out_fd) {
  constexpr size_t kReadSize = 256 * 1024;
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
      if (o.writer == nullptr) _exit(write_lines(fds[1], w, o.bytes, o.line) ? 0 : 1);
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
        ok = write_all(out_fd, buffer.data(), static_cast<size_t>(r));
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

// The way with no reader: n forked writers share out_fd (a file) and write their lines into it
// themselves, as n copies of dd into one file would. Whether every writer succeeded.
inline bool write_directly(int n, size_t bytes, size_t line, int out_fd) {
  std::vector<pid_t> pids;
  bool ok = true;
  for (int w = 0; w < n && ok; ++w) {
    const pid_t pid = fork();
    if (pid < 0) ok = false;
    else if (pid == 0) _exit(write_lines(out_fd, w, bytes, line) ? 0 : 1);
    else pids.push_back(pid);
  }
  for (const pid_t pid : pids) {
    int status = 0;
    if (waitpid(pid, &status, 0) != pid || !WIFEXITED(status) || WEXITSTATUS(status) != 0) ok = false;
  }
  return ok;
}

}  // namespace zul_bench
