// The shared forked-child runner (support/child_process.h) for the platform and library-lock
// tests, plus small waiting helpers for threaded cases. Fork from a thread-free test body; the
// child may start threads.
#pragma once

#include <functional>
#include <thread>

#include "child_process.h"

namespace zul_test {

using zul::test::ChildResult;
using zul::test::kChildExpectationFailed;

using zul::test::run_child;

// Polls pred every millisecond until it holds or timeout_ms pass; the result is pred's last value.
inline bool wait_until(const std::function<bool()>& pred, int timeout_ms = 5000) {
  return zul::test::wait_until(pred, zul::test::Millis(timeout_ms));
}

// Long enough for a thread that is wrongly let through to show it.
inline void settle() { std::this_thread::sleep_for(std::chrono::milliseconds(100)); }

}  // namespace zul_test
