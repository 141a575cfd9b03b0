// The decimal formatter and reader that the encoders, the signal path, the task directories
// and start-up share.
#include "common/decimal.h"

#include <gtest/gtest.h>
#include <limits.h>
#include <stdio.h>
#include <string.h>

#include <string>

namespace {

using zul::decimal::format_int;
using zul::decimal::kIntChars;
using zul::decimal::read_leading;

// Formats value into a buffer filled with guard bytes; the bytes past the returned count must
// be untouched, since callers put the NUL (or the next field) right after them.
std::string formatted(int value) {
  char buf[kIntChars + 4];
  memset(buf, '#', sizeof buf);
  const int n = format_int(value, buf);
  EXPECT_GT(n, 0);
  EXPECT_LE(n, kIntChars);
  for (size_t i = static_cast<size_t>(n); i < sizeof buf; ++i) {
    EXPECT_EQ(buf[i], '#') << "byte " << i << " written for " << value;
  }
  return std::string(buf, static_cast<size_t>(n));
}

TEST(FormatIntTest, WritesPercentD) {
  struct Case {
    int value;
    const char* text;
  };
  const Case cases[] = {
      {0, "0"},
      {7, "7"},
      {-7, "-7"},
      {10, "10"},
      {-10, "-10"},
      {4100, "4100"},
      {1000000000, "1000000000"},
      {-999999999, "-999999999"},
      {INT_MAX, "2147483647"},
      {INT_MIN, "-2147483648"},
      {INT_MIN + 1, "-2147483647"},
  };
  for (const Case& c : cases) EXPECT_EQ(formatted(c.value), c.text) << c.value;
}

TEST(FormatIntTest, AgreesWithPrintfAroundEveryPowerOfTen) {
  for (long long p = 1; p <= INT_MAX; p *= 10) {
    for (long long d = -2; d <= 2; ++d) {
      for (long long sign : {1LL, -1LL}) {
        const long long v = sign * (p + d);
        if (v < INT_MIN || v > INT_MAX) continue;
        char expected[32];
        snprintf(expected, sizeof expected, "%d", static_cast<int>(v));
        EXPECT_EQ(formatted(static_cast<int>(v)), expected);
      }
    }
  }
}

// The message encoders format at compile time.
constexpr bool formats_at_compile_time() {
  char buf[kIntChars] = {};
  const int n = format_int(INT_MIN, buf);
  return n == 11 && buf[0] == '-' && buf[1] == '2' && buf[10] == '8';
}
static_assert(formats_at_compile_time());

TEST(ReadLeadingTest, ReadsTheNumberAtTheStartClampedToInt) {
  struct Case {
    const char* text;
    int value;
  };
  const Case cases[] = {
      {nullptr, 0},
      {"", 0},
      {"abc", 0},
      {"- 5", 0},
      {"0x10", 0},
      {"42", 42},
      {" \t42x", 42},
      {"+7", 7},
      {"-7", -7},
      {"12,3", 12},
      {"2147483647", INT_MAX},
      {"2147483648", INT_MAX},
      {"99999999999999999999", INT_MAX},
      {"-2147483648", INT_MIN},
      {"-2147483649", INT_MIN},
      {"-99999999999999999999", INT_MIN},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(read_leading(c.text), c.value) << (c.text == nullptr ? "(null)" : c.text);
  }
}

}  // namespace
