// The one way the tests start a process: a program (exec) or a function (fork only) in a child
// with its own argument vector, environment, working directory and descriptors; its standard
// output and error collected without deadlock (both pipes are read whenever either is waited
// on, or all the time on a reader thread); every wait bounded, and a child still running at the
// end of its time killed together with its process group, the result saying so.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

namespace zul::test {

using Millis = std::chrono::milliseconds;

// What becomes of one of the child's standard descriptors.
enum class Stdio {
  kInherit,   // the test's own (or whatever ProcessOptions::fds places there)
  kCapture,   // a pipe: for input the test writes it, for output the runner collects it
  kNull,      // /dev/null
  kToOutput,  // standard error only: the same pipe as standard output, collected as output
};

// How far a wait follows the output once the child has ended: a process it started may keep
// the pipes open.
enum class Drain {
  kReady,     // take what is already in the pipes
  kDeadline,  // wait for end of file until the time-out (at least 200 ms), then stop
  kClosed,    // end of file is part of the end: pipes still open at the time-out fail the wait
};

struct ProcessOptions {
  // A program to execute, or a body run in the forked child (whose result is the exit status;
  // the streams are flushed before it exits).
  std::string program;
  std::function<int()> body;
  std::vector<std::string> args;  // argv after argv[0]
  std::string argv0;              // argv[0]: the program when empty
  // A command in front of the program (valgrind and its options, say): front[0] is executed
  // with the rest of front, then the program and its arguments, as its arguments (argv0 is
  // not used then).
  std::vector<std::string> front;
  // The complete environment; the test's own when unset.
  std::optional<std::vector<std::string>> env;
  std::string cwd;                // inherited when empty
  Stdio in = Stdio::kInherit, out = Stdio::kCapture, err = Stdio::kCapture;
  // {descriptor of the test, number in the child}: placed after the standard streams, so a
  // target of 0, 1 or 2 replaces one inherited. The test's descriptor should be close-on-exec.
  std::vector<std::pair<int, int>> fds;
  // {number in the child, another number}: once everything is placed, the first is also
  // available at the second.
  std::vector<std::pair<int, int>> copies;
  bool own_group = true;          // the child leads a process group of its own
  bool die_with_parent = false;   // killed when the thread that started it ends
  bool default_signals = false;   // every signal at its default action, none blocked
  std::optional<mode_t> umask;
  std::optional<long> core_limit;  // RLIMIT_CORE
  // Collect the output on a thread of its own, for callers that block on something else while
  // the child writes (start a body child from a test with no threads: then leave it off).
  bool reader_thread = false;
  Drain drain = Drain::kReady;
  Millis exec_timeout = Millis(10000);  // bound on reaching exec
};

struct ProcessResult {
  int status = -1;         // as waitpid gives it
  bool timed_out = false;  // killed at the end of its time
  std::string out, err;
  double seconds = 0;      // from the start to the end of the wait

  bool exited_with(int code) const;
  bool killed_by(int sig) const;
  // The exit status, or 128 + the signal.
  int code() const;
  std::string describe() const;  // for failure messages
};

class Process {
 public:
  explicit Process(ProcessOptions options);
  // Kills (the group too) and reaps a child still running.
  ~Process();
  Process(const Process&) = delete;
  Process& operator=(const Process&) = delete;

  // Fails with the reason when the child cannot be made or its program cannot be executed.
  ::testing::AssertionResult start();
  pid_t pid() const { return pid_; }
  const ProcessOptions& options() const { return opts_; }
  // Time since the start.
  Millis elapsed() const {
    return std::chrono::duration_cast<Millis>(std::chrono::steady_clock::now() - started_);
  }

  // False once the child has ended (it is reaped then).
  bool running();
  bool reaped() const { return reaped_; }
  // The wait status once reaped.
  int status() const { return status_; }
  // Signals the child alone.
  bool signal(int sig);
  // SIGKILL to the child and its group, then the child reaped.
  void kill_now();

  // Standard input (Stdio::kCapture), written within the time-out, and closed.
  ::testing::AssertionResult write_input(std::string_view bytes, Millis timeout);
  void close_input();
  bool input_open() const { return in_fd_ >= 0; }

  // While off, that stream is left unread, as by a reader that stalled (no reader thread).
  void read_out(bool on) { read_out_ = on; }
  void read_err(bool on) { read_err_ = on; }
  // Reads what is ready, waiting at most `wait` for something; false when no stream is open.
  bool pump(Millis wait);
  // Everything collected so far.
  std::string out();
  std::string err();
  // Waits until the stream holds text `count` times; fails with what it holds after the
  // time-out or once it has ended without.
  ::testing::AssertionResult wait_out(std::string_view text, int count, Millis timeout);
  ::testing::AssertionResult wait_err(std::string_view text, int count, Millis timeout);

  // Waits for the end (reading resumes) and, as options().drain says, for the output. A child
  // still running after timeout is killed with its group.
  ProcessResult wait(Millis timeout);

 private:
  struct Sink {
    int fd = -1;
    std::string text;
  };
  ::testing::AssertionResult wait_text(Sink& s, const char* name, std::string_view text,
                                       int count, Millis timeout);
  bool read_ready(int wait_ms);
  size_t collected();
  void reader();
  void stop_reader();
  bool try_reap();
  void close_all();

  ProcessOptions opts_;
  pid_t pid_ = -1;
  bool reaped_ = false;
  int status_ = -1;
  int in_fd_ = -1;
  bool read_out_ = true, read_err_ = true;
  std::chrono::steady_clock::time_point started_;
  std::mutex mu_;
  std::condition_variable cv_;
  Sink out_, err_;
  int wake_[2] = {-1, -1};
  std::thread reader_;
};

// Starts a process and waits for it; a failed start is a failed expectation and an empty
// result with status -1.
ProcessResult run_process(ProcessOptions options, Millis timeout);

// Milliseconds left until deadline, 0 once it has passed.
int ms_until(std::chrono::steady_clock::time_point deadline);
// Closes fd unless it is -1, and makes it -1.
void close_fd(int& fd);
void set_nonblocking(int fd);
// Whether a thread of the process sleeps in the kernel function (its name or a part of it), as
// /proc shows: "pipe_write" when a pipe nobody reads is full, "pipe_read" on an empty one.
bool sleeps_in(pid_t pid, const char* kernel_function);
// Polls pred every few milliseconds until it holds or timeout passes; pred's last value.
bool wait_until(const std::function<bool()>& pred, Millis timeout);
// Writes all of bytes to a non-blocking fd within timeout; `what` names it in a failure.
::testing::AssertionResult write_within(int fd, std::string_view bytes, Millis timeout,
                                        const char* what);

// The test's environment as "NAME=value" entries, without those for which drop is true.
std::vector<std::string> environment_without(const std::function<bool(std::string_view)>& drop);
// Sets (replacing) or removes one variable of such a list.
void set_variable(std::vector<std::string>& env, std::string_view name, std::string_view value);
void unset_variable(std::vector<std::string>& env, std::string_view name);

}  // namespace zul::test
