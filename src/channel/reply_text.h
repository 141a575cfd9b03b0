// Reading numbers out of the payloads the daemon sends. A received payload is a run of bytes
// with a length and need not end in NUL, so every routine here stops at the payload's end as
// well as at a NUL, and never reads past either.
#pragma once

#include <limits.h>

namespace zul::reply {

constexpr bool is_blank(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

// Converts the decimal number at the start of [p, end) as atoi reads one: leading blanks, an
// optional sign, then digits up to the first byte that is not one. Returns false, leaving
// out alone, when there is no digit or the number does not fit an int: such a text holds no
// number, and 0 or a wrapped value would pass for one the daemon never sent.
constexpr bool leading_int(const char* p, const char* end, int& out) {
  while (p < end && is_blank(*p)) ++p;
  bool negative = false;
  if (p < end && (*p == '+' || *p == '-')) negative = *p++ == '-';
  long long value = 0;
  bool digits = false;
  for (; p < end && *p >= '0' && *p <= '9'; ++p) {
    digits = true;
    value = value * 10 + (*p - '0');
    if (value > static_cast<long long>(INT_MAX) + 1) return false;
  }
  if (!digits) return false;
  if (negative) value = -value;
  if (value > INT_MAX || value < INT_MIN) return false;
  out = static_cast<int>(value);
  return true;
}

// The end of the text in a payload: its first NUL, or its end.
constexpr const char* text_end(const char* payload, int length) {
  const char* p = payload;
  const char* end = payload + (length > 0 ? length : 0);
  while (p < end && *p != '\0') ++p;
  return p;
}

// The instance or handle that a keyed reply (SSM_UDP_INFO, SSM_VO_INFO) names in its first
// ";"-separated field: leading ";" are skipped, the field runs to the next ";" or the end of
// the text, and is converted by leading_int. False when there is no field or no number in it.
constexpr bool first_field_key(const char* payload, int length, int& out) {
  if (payload == nullptr) return false;
  const char* end = text_end(payload, length);
  const char* p = payload;
  while (p < end && *p == ';') ++p;
  const char* field_end = p;
  while (field_end < end && *field_end != ';') ++field_end;
  return leading_int(p, field_end, out);
}

}  // namespace zul::reply
