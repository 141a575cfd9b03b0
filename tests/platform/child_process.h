// Runs a piece of a test in a forked child and collects what it did: exit status or signal and
// everything it wrote. The child runs under a deadline, so a deadlock or a missing exit fails the
// test instead of hanging it. Fork from a thread-free test body; the child may start threads.
#pragma once

#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <stdio.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <string>
#include <thread>

namespace zul_test {

struct ChildResult {
  int status = 0;          // as from waitpid
  bool timed_out = false;  // killed at the deadline
  std::string out;         // its standard output
  std::string err;         // its standard error

  bool exited_with(int code) const { return !timed_out && WIFEXITED(status) && WEXITSTATUS(status) == code; }
  bool killed_by(int sig) const { return !timed_out && WIFSIGNALED(status) && WTERMSIG(status) == sig; }
  std::string describe() const {
    std::string s = timed_out ? "timed out" :
                    WIFEXITED(status) ? "exit " + std::to_string(WEXITSTATUS(status)) :
                    WIFSIGNALED(status) ? "signal " + std::to_string(WTERMSIG(status)) : "?";
    return s + "\n--- stdout ---\n" + out + "--- stderr ---\n" + err;
  }
};

// Exit code of a child whose body passed but whose gtest expectations failed.
inline constexpr int kChildExpectationFailed = 100;

// Forks; the child runs body and ends with _exit of its result (kChildExpectationFailed when an
// EXPECT failed inside it). A body may also end the process itself, which is what is under test.
inline ChildResult run_child(const std::function<int()>& body, int timeout_s = 20) {
  ChildResult r;
  int out[2], err[2];
  if (pipe(out) != 0 || pipe(err) != 0) {
    ADD_FAILURE() << "pipe failed";
    return r;
  }
  fflush(stdout);
  fflush(stderr);
  const pid_t pid = fork();
  if (pid < 0) {
    ADD_FAILURE() << "fork failed";
    return r;
  }
  if (pid == 0) {
    dup2(out[1], 1);
    dup2(err[1], 2);
    close(out[0]); close(out[1]); close(err[0]); close(err[1]);
    int code = body();
    if (::testing::Test::HasFailure() && code == 0) code = kChildExpectationFailed;
    fflush(stdout);
    fflush(stderr);
    _exit(code);
  }
  close(out[1]);
  close(err[1]);
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(timeout_s);
  auto left_ms = [&] {
    auto d = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    return d.count() > 0 ? static_cast<int>(d.count()) : 0;
  };
  pollfd fds[2] = {{out[0], POLLIN, 0}, {err[0], POLLIN, 0}};
  std::string* sinks[2] = {&r.out, &r.err};
  int open_fds = 2;
  while (open_fds > 0) {
    const int ms = left_ms();
    if (ms == 0 || poll(fds, 2, ms) <= 0) break;
    for (int i = 0; i < 2; ++i) {
      if (fds[i].fd < 0 || fds[i].revents == 0) continue;
      char buf[4096];
      const ssize_t n = read(fds[i].fd, buf, sizeof buf);
      if (n > 0) {
        sinks[i]->append(buf, static_cast<size_t>(n));
      } else {
        close(fds[i].fd);
        fds[i].fd = -1;
        --open_fds;
      }
    }
  }
  for (pollfd& p : fds) if (p.fd >= 0) close(p.fd);
  for (;;) {
    const pid_t w = waitpid(pid, &r.status, WNOHANG);
    if (w == pid) break;
    if (left_ms() == 0) {
      kill(pid, SIGKILL);
      waitpid(pid, &r.status, 0);
      r.timed_out = true;
      break;
    }
    usleep(1000);
  }
  return r;
}

// Polls pred every millisecond until it holds or timeout_ms pass; the result is pred's last value.
inline bool wait_until(const std::function<bool()>& pred, int timeout_ms = 5000) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
  while (!pred()) {
    if (std::chrono::steady_clock::now() >= deadline) return pred();
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

// Long enough for a thread that is wrongly let through to show it.
inline void settle() { std::this_thread::sleep_for(std::chrono::milliseconds(100)); }

}  // namespace zul_test
