#include "child_process.h"

#include <gtest/gtest.h>

#include <errno.h>
#include <poll.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <filesystem>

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

bool ChildResult::killed_by(int sig) const {
  return !timed_out && WIFSIGNALED(status) && WTERMSIG(status) == sig;
}

std::string ChildResult::describe() const {
  std::string s = timed_out ? "timed out" : "status " + std::to_string(status);
  if (!timed_out && WIFEXITED(status)) s += " (exit " + std::to_string(WEXITSTATUS(status)) + ")";
  if (!timed_out && WIFSIGNALED(status)) s += " (signal " + std::to_string(WTERMSIG(status)) + ")";
  return s + "\n--- stdout:\n" + out + "\n--- stderr:\n" + err;
}

ChildResult run_child(const std::function<int()>& body, int timeout_ms) {
  ChildResult result;
  int out_pipe[2];
  int err_pipe[2];
  if (pipe(out_pipe) != 0 || pipe(err_pipe) != 0) {
    result.err = "pipe failed";
    return result;
  }
  fflush(nullptr);
  const pid_t pid = fork();
  if (pid == 0) {
    dup2(out_pipe[1], 1);
    dup2(err_pipe[1], 2);
    for (int fd : {out_pipe[0], out_pipe[1], err_pipe[0], err_pipe[1]}) close(fd);
    int code = body();
    if (code == 0 && ::testing::Test::HasFailure()) code = kChildExpectationFailed;
    fflush(nullptr);
    _exit(code);
  }
  close(out_pipe[1]);
  close(err_pipe[1]);
  const long long deadline = now_ms() + timeout_ms;

  pollfd fds[2] = {{out_pipe[0], POLLIN, 0}, {err_pipe[0], POLLIN, 0}};
  std::string* sinks[2] = {&result.out, &result.err};
  int open_count = 2;
  while (open_count > 0) {
    const long long left = deadline - now_ms();
    if (left <= 0) {
      result.timed_out = true;
      break;
    }
    const int ready = poll(fds, 2, static_cast<int>(left));
    if (ready < 0 && errno == EINTR) continue;
    if (ready <= 0) continue;
    for (int i = 0; i < 2; ++i) {
      if (fds[i].fd < 0 || fds[i].revents == 0) continue;
      char chunk[4096];
      const ssize_t n = read(fds[i].fd, chunk, sizeof chunk);
      if (n > 0) {
        sinks[i]->append(chunk, static_cast<size_t>(n));
      } else {
        close(fds[i].fd);
        fds[i].fd = -1;
        --open_count;
      }
    }
  }
  for (pollfd& p : fds) {
    if (p.fd >= 0) close(p.fd);
  }

  for (;;) {
    const pid_t done = waitpid(pid, &result.status, WNOHANG);
    if (done == pid) break;
    if (result.timed_out || now_ms() >= deadline) {
      result.timed_out = true;
      kill(pid, SIGKILL);
      waitpid(pid, &result.status, 0);
      break;
    }
    usleep(1000);
  }
  return result;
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

TempDir::TempDir() {
  const char* base = getenv("TMPDIR");
  std::string pattern = std::string(base != nullptr && *base != '\0' ? base : "/tmp") +
                        "/zul-test-XXXXXX";
  if (mkdtemp(pattern.data()) == nullptr) abort();
  path_ = pattern;
}

TempDir::~TempDir() {
  std::error_code ignored;
  std::filesystem::remove_all(path_, ignored);
}

std::string TempDir::make_parents(const std::string& relative) const {
  const std::filesystem::path full = std::filesystem::path(path_) / relative;
  std::filesystem::create_directories(full.parent_path());
  return full.string();
}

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
