/*
 * Runs a test body in a forked child, gathers what it writes through two pipes, and tells how it
 * ended. The constructor forks, wait alternates between reading output and checking for the end,
 * and the destructor kills and reaps what is left. reaped_ and status_ tie these together: a
 * process can be reaped once, so running and kill_now both test the flag first and keep the status
 * for wait.
 */
#include "child_process.h"
#include "sanitizer_check.h"

#include <gtest/gtest.h>

#include <errno.h>
#include <poll.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>


namespace zul::test {
namespace {

long long now_ms() {
  timespec t{};
  clock_gettime(CLOCK_MONOTONIC, &t);
  return static_cast<long long>(t.tv_sec) * 1000 + t.tv_nsec / 1000000;
}

}  // namespace

bool ChildResult::exited_with(int code) const {
  return !timed_out && WIFEXITED(status) && WEXITSTATUS(status) == code;
}

// After a time-out the status shows the SIGKILL sent by wait itself, which must not pass for the
// child's own death.
bool ChildResult::killed_by(int sig) const {
  return !timed_out && WIFSIGNALED(status) && WTERMSIG(status) == sig;
}

std::string ChildResult::describe() const {
  std::string s = timed_out ? "timed out" : "status " + std::to_string(status);
  if (!timed_out && WIFEXITED(status)) s += " (exit " + std::to_string(WEXITSTATUS(status)) + ")";
  if (!timed_out && WIFSIGNALED(status)) s += " (signal " + std::to_string(WTERMSIG(status)) + ")";
  return s + "\n--- stdout:\n" + out + "\n--- stderr:\n" + err;
}

ForkedChild::ForkedChild(const std::function<int()>& body, ChildOutput output) {
  int out_pipe[2] = {-1, -1};
  int err_pipe[2] = {-1, -1};
  const bool capture = output == ChildOutput::kCapture;
  if (capture && (pipe(out_pipe) != 0 || pipe(err_pipe) != 0)) abort();
  // Text still buffered at the fork would be in both processes and be printed twice.
  fflush(nullptr);
  pid_ = fork();
  if (pid_ < 0) abort();
  if (pid_ == 0) {
    if (capture) {
      dup2(out_pipe[1], 1);
      dup2(err_pipe[1], 2);
      for (int fd : {out_pipe[0], out_pipe[1], err_pipe[0], err_pipe[1]}) close(fd);
    }
    int code = body();
    // Only a 0 is replaced; a failure code chosen by the body stands.
    if (code == 0 && ::testing::Test::HasFailure()) code = kChildExpectationFailed;
    fflush(nullptr);
    // _exit skips the exit handlers and static destructors inherited from the test process. It
    // skips stream flushing too, hence the fflush before it.
    _exit(code);
  }
  if (capture) {
    // The parent must give up its write ends, or reading would not reach end of file.
    close(out_pipe[1]);
    close(err_pipe[1]);
    out_ = out_pipe[0];
    err_ = err_pipe[0];
  }
}

ForkedChild::~ForkedChild() {
  kill_now();
  for (int fd : {out_, err_}) {
    if (fd >= 0) close(fd);
  }
}

bool ForkedChild::running() {
  if (reaped_) return false;
  if (waitpid(pid_, &status_, WNOHANG) == pid_) reaped_ = true;
  return !reaped_;
}

void ForkedChild::kill_now() {
  // kill with pid 0 or -1 would signal a whole group of processes, and a reaped pid may belong to
  // another process by now.
  if (reaped_ || pid_ <= 0) return;
  kill(pid_, SIGKILL);
  while (waitpid(pid_, &status_, 0) < 0 && errno == EINTR) {
  }
  reaped_ = true;
}

ChildResult ForkedChild::wait(int timeout_ms) {
  ChildResult result;
  const long long deadline = now_ms() + timeout_ms;
  pollfd fds[2] = {{out_, POLLIN, 0}, {err_, POLLIN, 0}};
  std::string* sinks[2] = {&result.out, &result.err};
  // Output is read until both pipes reach end of file, or until the child has ended and what
  // it left is read (a process it started may hold the pipes open for longer).
  for (;;) {
    // Taken before the poll: if the child had ended by then, all its own output is already in the
    // pipes, and a poll without waiting finds it.
    const bool ended = !running();
    int open_count = 0;
    for (const pollfd& p : fds) open_count += p.fd >= 0 ? 1 : 0;
    if (open_count == 0 && ended) break;
    const long long left = deadline - now_ms();
    if (left <= 0) {
      // Asked again, so a child that ended just before the deadline does not count as timed out.
      result.timed_out = running();
      break;
    }
    // Waits at most 10 ms, so an exit is noticed even when another process holds the pipes open.
    // With both pipes closed this is a plain pause.
    const int ready = poll(fds, 2, ended ? 0 : static_cast<int>(left < 10 ? left : 10));
    if (ready < 0 && errno != EINTR) break;
    if (ready <= 0) {
      if (ended) break;
      continue;
    }
    for (int i = 0; i < 2; ++i) {
      if (fds[i].fd < 0 || fds[i].revents == 0) continue;
      char chunk[4096];
      const ssize_t n = read(fds[i].fd, chunk, sizeof chunk);
      if (n > 0) {
        sinks[i]->append(chunk, static_cast<size_t>(n));
      } else if (n == 0 || errno != EINTR) {
        fds[i].fd = -1;
      }
    }
  }
  // Comes before the status is copied, since kill_now fills status_.
  if (result.timed_out) kill_now();
  result.status = status_;
  expect_no_sanitizer_report("a forked child", result.err);
  return result;
}

ChildResult run_child(const std::function<int()>& body, int timeout_ms) {
  ForkedChild child(body);
  return child.wait(timeout_ms);
}

void use_env(std::initializer_list<std::pair<const char*, const char*>> vars) {
  for (const char* name :
       {"NLSPATH", "LANG", "LC_MESSAGES", "LC_ALL", "MESSAGE_LEVEL", "DEBUG_LEVEL"}) {
    unsetenv(name);
  }
  for (const auto& [name, value] : vars) {
    if (value != nullptr) {
      setenv(name, value, 1);
    } else {
      unsetenv(name);
    }
  }
}

// "@/a:@/b" with dir "/tmp/x" gives "/tmp/x/a:/tmp/x/b". An '@' inside dir is not replaced again.
std::string at_dir(const std::string& text, const std::string& dir) {
  std::string result;
  for (char c : text) {
    if (c == '@') {
      result += dir;
    } else {
      result += c;
    }
  }
  return result;
}

}  // namespace zul::test
