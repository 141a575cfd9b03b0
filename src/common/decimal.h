// Decimal numbers in and out, for code that may run where little else can: in a signal
// handler, on the way out of a dying task, or at compile time in the message encoders.
//
//   char text[zul::decimal::kIntChars + 1];
//   text[zul::decimal::format_int(value, text)] = '\0';   // "%d" of value
//
//   const int task = zul::decimal::read_leading(getenv("MP_CHILD"));
#pragma once

#include <limits.h>
#include <stdlib.h>

namespace zul::decimal {

// The most characters "%d" of an int takes: a sign and ten digits ("-2147483648").
inline constexpr int kIntChars = 11;

// Writes "%d" of value to out, which has room for kIntChars bytes, without a NUL; returns how
// many bytes it wrote. Allocates nothing and calls nothing, so it is async-signal-safe.
constexpr int format_int(int value, char* out) noexcept {
  char digits[kIntChars] = {};
  int n = 0;
  // Works on the unsigned magnitude, so INT_MIN has one.
  unsigned magnitude =
      value < 0 ? 0u - static_cast<unsigned>(value) : static_cast<unsigned>(value);
  do {
    digits[kIntChars - 1 - n++] = static_cast<char>('0' + magnitude % 10);
    magnitude /= 10;
  } while (magnitude != 0);
  if (value < 0) digits[kIntChars - 1 - n++] = '-';
  for (int i = 0; i < n; ++i) out[i] = digits[kIntChars - n + i];
  return n;
}

// Reads text as strtol reads a decimal number from its start, held within the range of int:
// 0 for null or for text that does not begin with a number; no validation of what follows.
inline int read_leading(const char* text) noexcept {
  if (text == nullptr) return 0;
  const long v = strtol(text, nullptr, 10);
  if (v > INT_MAX) return INT_MAX;
  if (v < INT_MIN) return INT_MIN;
  return static_cast<int>(v);
}

}  // namespace zul::decimal
