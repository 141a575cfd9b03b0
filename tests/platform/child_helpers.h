// The shared forked-child runner (support/child_process.h) for the platform and library-lock
// tests, plus small waiting helpers for threaded cases. Fork from a thread-free test body; the
// child may start threads.
#pragma once

#include <chrono>
#include <functional>
#include <thread>

#include "child_process.h"

namespace zul_test {

using zul::test::ChildResult;
using zul::test::kChildExpectationFailed;

using zul::test::run_child;

// Polls pred every millisecond until it holds or timeout_ms pass; the result is pred's last value.
inline bool wait_until(const std::function<bool()>& pred, int timeout_ms = 5000) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
  while (!pred()) {
    if (std::chrono::steady_clock::now() >= deadline) return pred();
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

// Long enough for a thread that is wrongly let through to show it.
inline void settle() { std::this_thread::sleep_for(std::chrono::milliseconds(100)); }

}  // namespace zul_test
