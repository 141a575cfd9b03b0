// Runs a piece of a test in a forked child, so that library state, exits and hangs stay there.
// The child's descriptors 1 and 2 are captured; every wait has a time-out, after which the
// child is killed and the result says so.
#pragma once

#include <sys/types.h>

#include <functional>
#include <initializer_list>
#include <string>
#include <utility>

namespace zul::test {

struct ChildResult {
  int status = -1;         // as waitpid gives it
  bool timed_out = false;
  std::string out;         // what the child wrote to descriptor 1
  std::string err;         // ... and to descriptor 2

  bool exited_with(int code) const;
  bool killed_by(int sig) const;
  std::string describe() const;  // for failure messages
};

// Exit code of a child whose body returned 0 although a gtest expectation failed inside it.
inline constexpr int kChildExpectationFailed = 100;

// Forks, runs body in the child and ends it with _exit(body's result) after flushing the
// streams (kChildExpectationFailed when the body returned 0 after a failed expectation). A body
// may also end the process itself, which is what is under test. Waits at most timeout_ms for
// the child's output and its end.
ChildResult run_child(const std::function<int()>& body, int timeout_ms = 10000);

// In a child: sets (value) or unsets (nullptr) environment variables. The message variables
// (NLSPATH, LANG, LC_MESSAGES, LC_ALL, MESSAGE_LEVEL, DEBUG_LEVEL) are unset first, so the
// test's own environment plays no part.
void use_env(std::initializer_list<std::pair<const char*, const char*>> vars);

// A fresh directory under TMPDIR (or /tmp), removed with its contents at the end of the scope.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::string& path() const { return path_; }
  // path()/relative, after creating the directories on the way.
  std::string make_parents(const std::string& relative) const;

 private:
  std::string path_;
};

// Replaces every "@" in text by dir (test texts name the temporary directory as "@").
std::string at_dir(const std::string& text, const std::string& dir);

}  // namespace zul::test
