// The scripted daemon peer: starts a task program the way the node daemon does and lets a test
// play the daemon's side of the control pipe.
//
// The task gets two control pipes (it reads MP_PIPE_IN and writes MP_PIPE_OUT), its standard
// input, output and error on pipes of their own, and copies of those three at the descriptors
// named by MP_STDIN_DESC, MP_STDOUT_DESC and MP_STDERR_DESC. MP_CHILD carries the task number,
// NLSPATH points at the catalog in the build tree.
//
// Every read and wait is bounded (PeerOptions::timeout, 5 s unless ZUL_PEER_TIMEOUT_MS says
// otherwise); a test that expects something that never comes fails instead of hanging. The
// destructor kills and reaps whatever is still running.
//
// Frames are read and written with the tests' own codec (frame_codec.h), an independent check
// of the bytes on the wire.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <climits>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "frame_codec.h"
#include "process.h"

namespace zul::test {

// Wildcard for a header field in expect_frame.
inline constexpr int kAny = INT_MIN;

// How the task exited.
struct ExitStatus {
  bool exited = false;   // ended through exit; code holds the status
  int code = -1;
  int signal = 0;        // the signal that ended it, 0 if it exited
  bool core = false;     // the kernel reports a core dump
  std::string describe() const;
};

// The build tree's catalog path pattern the peer puts in NLSPATH.
std::string catalog_nlspath();
// The default time-out: ZUL_PEER_TIMEOUT_MS if set, else 5000 ms.
Millis default_timeout();

struct PeerOptions {
  std::string program;                // path of the task program
  std::vector<std::string> args;      // arguments after argv[0]
  std::string argv0;                  // argv[0]; the program path when empty
  std::vector<std::string> front;     // a command in front of the program (valgrind, say)
  int task = 0;                       // MP_CHILD
  std::string cwd;                    // working directory of the task; inherited when empty
  std::vector<std::pair<std::string, std::string>> env;  // added or replacing, in order
  std::vector<std::string> unset;     // removed last, so MP_CHILD etc. can be left out
  // Descriptor numbers in the task. The defaults are above 2 and out of the way of anything
  // a task opens early.
  int pipe_in_fd = 5;                 // MP_PIPE_IN: the task reads frames here
  int pipe_out_fd = 6;                // MP_PIPE_OUT: the task writes frames here
  int stdin_copy_fd = 7;              // MP_STDIN_DESC
  int stdout_copy_fd = 8;             // MP_STDOUT_DESC
  int stderr_copy_fd = 9;             // MP_STDERR_DESC
  long core_limit = -1;               // RLIMIT_CORE for the task; -1 leaves it as it is
  mode_t umask_value = 022;           // the task's umask
  Millis timeout = default_timeout(); // bound of every read and wait
  // Most bytes taken off the control pipe per read: 1 plays a daemon that reads a byte at a
  // time.
  size_t control_read_max = 65536;
};

class Peer {
 public:
  explicit Peer(PeerOptions options);
  ~Peer();
  Peer(const Peer&) = delete;
  Peer& operator=(const Peer&) = delete;

  // Starts the task. Fails (with the reason) if the program cannot be run. The task is killed
  // if the thread that started it ends, so call it from the test's own thread.
  ::testing::AssertionResult start();
  pid_t pid() const { return pid_; }
  const PeerOptions& options() const { return opts_; }

  // ---- control pipe, task to daemon ----
  // Reads the next frame. Fails on time-out, on end of file or on an impossible length field;
  // bytes of a frame cut by a time-out are kept for the next call.
  ::testing::AssertionResult read_frame(Frame& out, std::optional<Millis> timeout = {});
  // Reads the next frame and checks it; kAny matches any value of a header field and a missing
  // payload matches any payload. The frame read is stored in *out when given.
  ::testing::AssertionResult expect_frame(int type, int subtype, int third,
                                          std::optional<std::string_view> payload = {},
                                          Frame* out = nullptr,
                                          std::optional<Millis> timeout = {});
  // Succeeds when no byte arrives within the time given.
  ::testing::AssertionResult expect_no_frame(Millis quiet);
  // Succeeds when the task's end of the control pipe is closed (end of file), with no bytes
  // before it.
  ::testing::AssertionResult expect_control_eof(std::optional<Millis> timeout = {});

  // ---- control pipe, daemon to task ----
  ::testing::AssertionResult send_frame(int type, int subtype, int third,
                                        std::string_view payload = {});
  ::testing::AssertionResult send_raw(std::string_view bytes);
  // One byte per write, with a pause between them: for a reader that must collect pieces.
  ::testing::AssertionResult send_dribbled(std::string_view bytes, Millis gap = Millis(2));
  // Close the peer's ends: "in" is the pipe the task reads, "out" the one it writes.
  void close_control_in();
  void close_control_out();

  // ---- standard streams ----
  ::testing::AssertionResult write_stdin(std::string_view text);
  void close_stdin();
  // Everything the task has written so far.
  std::string stdout_text();
  std::string stderr_text();
  // Waits until the text appears in the stream; fails with what arrived instead.
  ::testing::AssertionResult wait_stdout(std::string_view text, std::optional<Millis> timeout = {});
  ::testing::AssertionResult wait_stderr(std::string_view text, std::optional<Millis> timeout = {});

  // ---- the process ----
  ::testing::AssertionResult send_signal(int sig);
  // Waits for the task to end, then for its output streams to reach end of file (bounded by
  // the same time-out). On time-out the task is killed and the result is a failure.
  ::testing::AssertionResult wait_exit(ExitStatus& out, std::optional<Millis> timeout = {});
  // wait_exit and a check of the status: exited with code.
  ::testing::AssertionResult expect_exit(int code, std::optional<Millis> timeout = {});
  // wait_exit and a check of the status: ended by sig (and, when given, with or without core).
  ::testing::AssertionResult expect_signal(int sig, std::optional<bool> core = {},
                                           std::optional<Millis> timeout = {});
  bool running() const { return task_ && task_->pid() > 0 && !task_->reaped(); }

 private:
  Millis bound(std::optional<Millis> t) const { return t ? *t : opts_.timeout; }
  ::testing::AssertionResult fill_control(size_t want, Millis timeout, bool* eof);
  ::testing::AssertionResult write_all(std::string_view bytes, Millis timeout);
  void kill_and_reap();

  PeerOptions opts_;
  std::optional<Process> task_;  // the task, started by the process runner (process.h)
  pid_t pid_ = -1;
  ExitStatus status_;
  int ctl_to_task_ = -1;    // write end of the pipe the task reads
  int ctl_from_task_ = -1;  // read end of the pipe the task writes
  std::string ctl_buf_;     // control bytes read but not yet handed out
};

}  // namespace zul::test
