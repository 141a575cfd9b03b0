// Runs a piece of a test in a forked child, so that library state, exits and hangs stay there.
// The child's descriptors 1 and 2 are captured; every wait has a time-out, after which the
// child is killed and the result says so. The child is started by the process runner
// (process.h).
#pragma once

#include <sys/types.h>

#include <functional>
#include <initializer_list>
#include <string>
#include <utility>

#include "process.h"
#include "temp_dir.h"

namespace zul::test {

// How a forked child ended and what it wrote.
using ChildResult = ProcessResult;

// Exit code of a child whose body returned 0 although a gtest expectation failed inside it.
inline constexpr int kChildExpectationFailed = 100;

// What becomes of the child's descriptors 1 and 2.
enum class ChildOutput {
  kCapture,  // pipes, collected into ChildResult::out and err while waiting
  kInherit,  // the test's own
};

// A forked child (a body child of the process runner): runs body and ends with _exit(body's
// result) after flushing the streams (kChildExpectationFailed when the body returned 0 after a
// failed expectation). A body may also end the process itself, which is what is under test.
// The destructor kills and reaps a child still running. Fork from a thread-free test body; the
// child may start threads.
class ForkedChild {
 public:
  explicit ForkedChild(const std::function<int()>& body,
                       ChildOutput output = ChildOutput::kCapture);
  ForkedChild(const ForkedChild&) = delete;
  ForkedChild& operator=(const ForkedChild&) = delete;

  pid_t pid() const { return process_.pid(); }
  // False once the child has ended (it is reaped then).
  bool running() { return process_.running(); }
  // Waits at most timeout_ms for the child's end (and captured output); a child still running
  // then is killed, and the result says it timed out. A sanitizer report on its standard
  // error fails the test.
  ChildResult wait(int timeout_ms = kDefaultTimeoutMs);
  void kill_now() { process_.kill_now(); }

  static constexpr int kDefaultTimeoutMs = 20000;

 private:
  Process process_;
};

// Runs body in a ForkedChild with captured output and waits for it.
ChildResult run_child(const std::function<int()>& body,
                      int timeout_ms = ForkedChild::kDefaultTimeoutMs);

// In a child: sets (value) or unsets (nullptr) environment variables. The message variables
// (NLSPATH, LANG, LC_MESSAGES, LC_ALL, MESSAGE_LEVEL, DEBUG_LEVEL) are unset first, so the
// test's own environment plays no part.
void use_env(std::initializer_list<std::pair<const char*, const char*>> vars);

// Replaces every "@" in text by dir (test texts name the temporary directory as "@").
std::string at_dir(const std::string& text, const std::string& dir);

}  // namespace zul::test
