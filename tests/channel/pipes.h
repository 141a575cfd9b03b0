// Test helpers: pipes and socket pairs that close themselves, reads that give up after a
// time-out, children through the shared runner, and a watchdog per test.
#pragma once

#include <errno.h>
#include <stdio.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "child_process.h"
#include "frame_codec.h"

namespace zul_test {

inline void close_fd(int& fd) {
  if (fd >= 0) close(fd);
  fd = -1;
}

// fds[0] reads, fds[1] writes.
struct Pipe {
  int fds[2] = {-1, -1};
  Pipe() { EXPECT_EQ(pipe(fds), 0); }
  ~Pipe() {
    close_fd(fds[0]);
    close_fd(fds[1]);
  }
  int in() const { return fds[0]; }
  int out() const { return fds[1]; }
  void close_out() { close_fd(fds[1]); }
  void close_in() { close_fd(fds[0]); }
};

struct SocketPair {
  int fds[2] = {-1, -1};
  explicit SocketPair(int type = SOCK_STREAM) { EXPECT_EQ(socketpair(AF_UNIX, type, 0, fds), 0); }
  ~SocketPair() {
    close_fd(fds[0]);
    close_fd(fds[1]);
  }
};

inline bool readable_within(int fd, int timeout_ms) {
  pollfd p{fd, POLLIN, 0};
  int r;
  do r = poll(&p, 1, timeout_ms);
  while (r < 0 && errno == EINTR);
  return r > 0;
}

// Reads exactly n bytes, giving up (short result) when none arrive for timeout_ms.
inline std::vector<unsigned char> read_exactly(int fd, size_t n, int timeout_ms = 5000) {
  std::vector<unsigned char> out(n);
  size_t have = 0;
  while (have < n && readable_within(fd, timeout_ms)) {
    const ssize_t r = read(fd, out.data() + have, n - have);
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) break;
    have += static_cast<size_t>(r);
  }
  out.resize(have);
  return out;
}

// Everything that is waiting now (one read), after at most timeout_ms for the first byte.
inline std::vector<unsigned char> read_waiting(int fd, int timeout_ms = 5000) {
  std::vector<unsigned char> out(1 << 16);
  ssize_t r = -1;
  if (readable_within(fd, timeout_ms)) r = read(fd, out.data(), out.size());
  out.resize(r > 0 ? static_cast<size_t>(r) : 0);
  return out;
}

inline void write_bytes(int fd, const std::vector<unsigned char>& bytes) {
  ASSERT_EQ(write(fd, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
}

// A header as the wire carries it (the tests' own codec, support/frame_codec.h), with any
// length field.
inline std::vector<unsigned char> header_bytes(uint32_t length, uint16_t type, uint16_t subtype,
                                               uint16_t third) {
  const std::string h = zul::test::encode_header(length, type, subtype, third);
  return {h.begin(), h.end()};
}

inline void sleep_us(long us) {
  timespec t{us / 1000000, (us % 1000000) * 1000};
  while (nanosleep(&t, &t) != 0 && errno == EINTR) {
  }
}

// Runs body in a forked child (support/child_process.h) and gives its wait status; a child
// still running after timeout_ms is killed (the status then shows SIGKILL), so a hanging build
// fails instead of blocking the test run. What the child wrote is passed on to the test's own
// standard error.
inline int child_status(const std::function<int()>& body, int timeout_ms = 20000) {
  const zul::test::ChildResult r = zul::test::run_child(body, timeout_ms);
  if (!r.out.empty() || !r.err.empty()) fprintf(stderr, "%s%s", r.out.c_str(), r.err.c_str());
  return r.status;
}

inline bool exited_with(int status, int code) { return WIFEXITED(status) && WEXITSTATUS(status) == code; }

// Ends the test process if a test blocks for too long, so a broken build fails instead of
// hanging. Tests that use SIGALRM themselves run in children.
class Watchdog : public ::testing::Test {
 protected:
  void SetUp() override { alarm(30); }
  void TearDown() override { alarm(0); }
};

// Installs a handler without SA_RESTART, so blocking calls see EINTR.
inline void interrupting_handler(int sig, void (*fn)(int)) {
  struct sigaction sa {};
  sa.sa_handler = fn;
  sigemptyset(&sa.sa_mask);
  sa.sa_flags = 0;
  sigaction(sig, &sa, nullptr);
}

// Fires sig every interval_us until the process ends (per process; not inherited by fork).
inline bool start_signal_storm(int sig, long interval_us) {
  sigevent ev{};
  ev.sigev_notify = SIGEV_SIGNAL;
  ev.sigev_signo = sig;
  timer_t timer;
  if (timer_create(CLOCK_MONOTONIC, &ev, &timer) != 0) return false;
  itimerspec period{{0, interval_us * 1000}, {0, interval_us * 1000}};
  return timer_settime(timer, 0, &period, nullptr) == 0;
}

}  // namespace zul_test
