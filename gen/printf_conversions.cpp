/*
 * Scans a format text once, left to right, and lists what its conversions take from the argument
 * list. Flags and literal widths and precisions are skipped, since they take no argument; length
 * letters are kept and joined to the class of the closing character. The first conversion that
 * cannot be accepted ends the scan.
 */
#include "printf_conversions.h"

namespace zul::gen {
namespace {

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// The argument class of a conversion character; empty when it is none that a text may use.
std::string_view class_of(char c) {
  switch (c) {
    case 'd': case 'i': return "d";
    case 'o': case 'u': case 'x': case 'X': return "u";
    case 'c': return "c";
    case 's': return "s";
    case 'p': return "p";
    case 'e': case 'E': case 'f': case 'F': case 'g': case 'G': case 'a': case 'A': return "f";
    default: return {};
  }
}

}  // namespace

Conversions parse_conversions(std::string_view f) {
  Conversions out;
  // Clears the kinds gathered so far, so a failed result never carries a partial list.
  auto fail = [&](std::size_t at, std::string_view why) {
    out.ok = false;
    out.error = std::string(why) + " at offset " + std::to_string(at);
    out.kinds.clear();
    return out;
  };
  std::size_t i = 0;
  while (i < f.size()) {
    if (f[i] != '%') {
      ++i;
      continue;
    }
    const std::size_t start = i++;
    if (i < f.size() && f[i] == '%') {
      ++i;
      continue;
    }
    // A digit run followed by '$' is a positional argument.
    std::size_t j = i;
    while (j < f.size() && is_digit(f[j])) ++j;
    // Only j has moved past the digits, so in "%10d" they are still there to be read as a width.
    if (j > i && j < f.size() && f[j] == '$') return fail(start, "positional argument");
    while (i < f.size() && std::string_view("-+ #0'I").find(f[i]) != std::string_view::npos) ++i;
    // The star's int is listed first because printf takes it before the value: "%*.*f" gives "d",
    // "d", "f".
    if (i < f.size() && f[i] == '*') {
      out.kinds.emplace_back("d");
      ++i;
    } else {
      while (i < f.size() && is_digit(f[i])) ++i;
    }
    if (i < f.size() && f[i] == '.') {
      ++i;
      if (i < f.size() && f[i] == '*') {
        out.kinds.emplace_back("d");
        ++i;
      } else {
        while (i < f.size() && is_digit(f[i])) ++i;
      }
    }
    std::string length;
    while (i < f.size() && std::string_view("hlLqjzZt").find(f[i]) != std::string_view::npos) {
      length += f[i++];
    }
    // The steps above all stop at the end of the text, so this one test catches "%", "%-5" and
    // "%l" alike.
    if (i == f.size()) return fail(start, "unfinished conversion");
    const char c = f[i++];
    if (c == 'n') return fail(start, "%n conversion");
    if (c == 'm') return fail(start, "%m conversion");
    const std::string_view cls = class_of(c);
    if (cls.empty()) return fail(start, std::string("unknown conversion '") + c + "'");
    out.kinds.push_back(length + std::string(cls));
  }
  return out;
}

}  // namespace zul::gen
