// Undefined behaviour seen in a child's standard error. With GCC, the undefined-behaviour
// sanitizer of an ASan build writes its "runtime error:" lines to standard error whatever its
// log_path says (sanitizer_guard.sh), so the helpers that collect a child's standard error look
// for them and fail the test, also when the test never checks the child's status or output.
#pragma once

#include <string>
#include <string_view>

#include <gtest/gtest.h>

namespace zul::test {

inline void expect_no_sanitizer_report(std::string_view who, const std::string& err) {
  const size_t at = err.find("runtime error:");
  if (at == std::string::npos) return;
  const size_t line = err.rfind('\n', at);
  const size_t from = line == std::string::npos ? 0 : line + 1;
  ADD_FAILURE() << who << " reported undefined behaviour:\n" << err.substr(from, 2000);
}

}  // namespace zul::test
