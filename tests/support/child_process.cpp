/*
 * Adapts the process runner to gtest: a test's function becomes the body of a child process, and
 * its end comes back as a ChildResult. ForkedChild starts the child in its constructor, and
 * run_child() pairs that with a single wait(). use_env() and at_dir() are helpers for the
 * environment and for texts that name a directory.
 */
#include "child_process.h"
#include "sanitizer_check.h"

#include <gtest/gtest.h>

#include <stdlib.h>


namespace zul::test {
namespace {

ProcessOptions body_options(const std::function<int()>& body, ChildOutput output) {
  ProcessOptions o;
  o.body = [body] {
    int code = body();
    // Only a 0 is replaced: a body that returns 3 still ends with 3, whether or not an expectation
    // failed.
    if (code == 0 && ::testing::Test::HasFailure()) code = kChildExpectationFailed;
    return code;
  };
  const Stdio how = output == ChildOutput::kCapture ? Stdio::kCapture : Stdio::kInherit;
  o.out = o.err = how;
  return o;
}

}  // namespace

ForkedChild::ForkedChild(const std::function<int()>& body, ChildOutput output)
    : process_(body_options(body, output)) {
  if (!process_.start()) abort();
}

ChildResult ForkedChild::wait(int timeout_ms) {
  ChildResult result = process_.wait(Millis(timeout_ms));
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

std::string at_dir(const std::string& text, const std::string& dir) {
  std::string result;
  // A single pass over text, so an '@' inside dir is not expanded again: "@/x" with dir "/t@1"
  // gives "/t@1/x".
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
