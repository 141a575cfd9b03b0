// The daemon's end of the control pipe for in-process service tests, the diagnostics the
// library printed, and children for the paths that end the process.
//
// The services are plain functions: a test points mp_cntl_pipe_in and mp_cntl_pipe_out at two
// pipes, calls a service (in a thread of its own when it waits for a reply) and plays the
// daemon on the other ends. Every read and wait here is bounded, so a broken build fails.
//
// Frames are read and written with the tests' own codec (support/frame_codec.h), independent of
// the library's, so that the bytes on the wire are checked against the format and not against
// the code under test.
#pragma once

#include <sys/types.h>
#include <sys/wait.h>

#include <chrono>
#include <functional>
#include <future>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include "child_process.h"
#include "frame_codec.h"

namespace zul::test {

inline constexpr int kTimeoutMs = 5000;

// Both control pipes, installed in mp_cntl_pipe_in/out for the fixture's life.
class DaemonSide {
 public:
  DaemonSide();
  ~DaemonSide();
  DaemonSide(const DaemonSide&) = delete;
  DaemonSide& operator=(const DaemonSide&) = delete;

  // The next frame the task wrote.
  ::testing::AssertionResult read_frame(Frame& out, int timeout_ms = kTimeoutMs);
  // Reads a frame and checks its type, third field and payload (subtype must be the task's).
  ::testing::AssertionResult expect(int type, int third, std::string_view payload,
                                    int timeout_ms = kTimeoutMs);
  // Nothing arrives from the task within quiet_ms.
  ::testing::AssertionResult quiet(int quiet_ms);
  ::testing::AssertionResult send(int type, std::string_view payload = {}, int subtype = 0,
                                  int third = -1);
  ::testing::AssertionResult send_raw(std::string_view bytes);
  // Bytes sent to the task and not read yet.
  int unread_by_task() const;
  // End of file for the task's reads.
  void close_to_task();
  // The task's writes fail (EPIPE; SIGPIPE is ignored by the test main).
  void close_from_task();
  int task_in() const { return to_task_[0]; }
  int task_out() const { return from_task_[1]; }

 private:
  int to_task_[2] = {-1, -1};
  int from_task_[2] = {-1, -1};
  int saved_in_ = 0, saved_out_ = 0;
  std::string buffered_;
};

// --- diagnostics -----------------------------------------------------------------------------

struct Said {
  bool debug = false;  // a debug line (level, text) rather than a numbered diagnostic
  int severity = 0;    // numbered: severity; debug: level
  int number = 0;      // numbered: message number
  std::vector<int> args;
  std::string text;    // debug: the formatted line
};

// Everything printed since the last clear, in order (all threads).
std::vector<Said> said();
void clear_said();
// The numbered diagnostics only, as "number:arg,arg" strings, for compact comparisons.
std::vector<std::string> numbered();
std::vector<std::string> numbered(const std::vector<Said>& all);
std::string numbered_entry(const char* id, std::vector<int> args);
// The debug lines only.
std::vector<std::string> debug_lines();

// --- children --------------------------------------------------------------------------------

struct ChildEnd {
  bool finished = false;  // false: killed after the time-out
  int status = 0;         // waitpid status
  std::vector<Said> said; // what the child printed, reported at its exit
  bool exited_with(int code) const {
    return finished && WIFEXITED(status) && WEXITSTATUS(status) == code;
  }
};

// Runs body in a forked child, which then exits 0. What the child prints through the message
// routines is collected and reported at its exit (also exit(1) from inside the library).
class Child {
 public:
  explicit Child(const std::function<void()>& body);
  ~Child();
  pid_t pid() const;
  bool running();
  // Waits for the end; after timeout_ms the child is killed and finished is false.
  ChildEnd wait(int timeout_ms = kTimeoutMs);
  void kill_now();

 private:
  std::unique_ptr<ForkedChild> child_;  // the shared runner (support/child_process.h)
  int report_fd_ = -1;
};

// Ends the test binary loudly: a service thread never returned.
[[noreturn]] void stuck();

// Runs f on a new thread; finished() waits at most timeout_ms.
template <class R>
class Async {
 public:
  template <class F>
  explicit Async(F f) : future_(std::async(std::launch::async, std::move(f))) {}
  bool finished(int timeout_ms = kTimeoutMs) {
    return future_.wait_for(std::chrono::milliseconds(timeout_ms)) == std::future_status::ready;
  }
  R result() { return future_.get(); }
  // A thread still blocked here would block the destructor of the future for ever.
  ~Async() {
    if (future_.valid() && !finished()) stuck();
  }

 private:
  std::future<R> future_;
};

// True when the library lock can be taken (and is released again) within timeout_ms.
bool lock_is_free(int timeout_ms = 2000);

}  // namespace zul::test
