// Runs the real zul as a user would, with its standard streams on pipes, and collects what it
// writes. Every wait is bounded; a job still running at the end of its time is killed (with
// its whole process group) and the case fails. A sanitizer report on zul's standard error,
// from zul, zuld or any task, fails the case too.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "process.h"

namespace zul::test {

struct ZulOptions {
  std::vector<std::string> args;  // after "zul"
  std::vector<std::pair<std::string, std::string>> env;
  std::string input;              // written to zul's standard input, which then ends
  std::string cwd;
  std::string program;            // what to execute; zul itself when empty
  std::vector<std::string> front; // a command in front of it (valgrind, say)
  Millis timeout = Millis(20000);
};

struct ZulResult {
  bool exited = false;
  int code = -1;  // exit status, or 128 + the signal
  std::string out, err;
  double seconds = 0;
};

class ZulJob {
 public:
  explicit ZulJob(ZulOptions o);
  ::testing::AssertionResult start();
  pid_t pid() const { return process_.pid(); }
  // Waits until standard output (or error) holds `count` times `text`.
  ::testing::AssertionResult wait_stdout(const std::string& text, int count = 1,
                                         Millis timeout = Millis(10000));
  ::testing::AssertionResult wait_stderr(const std::string& text, int count = 1,
                                         Millis timeout = Millis(10000));
  void signal(int sig) { process_.signal(sig); }
  // While off, zul's standard output (or error) is left unread, as by a reader that stalled.
  void read_stdout(bool on) { process_.read_out(on); }
  void read_stderr(bool on) { process_.read_err(on); }
  // Waits for zul to end and for its streams to close.
  ::testing::AssertionResult finish(ZulResult& out);
  std::string out() { return process_.out(); }

 private:
  ZulOptions opts_;
  Process process_;
};

// start + finish.
ZulResult run_zul(ZulOptions o);

// Lines of text (without their newlines).
std::vector<std::string> split_lines(const std::string& text);
// How often needle occurs in text.
int count_of(const std::string& text, const std::string& needle);
// A fresh scratch directory, removed with its contents at the end of the test program.
std::string scratch_dir();

}  // namespace zul::test
