// Reads the printf conversions of a catalog text: the build lists them for every message
// number, so that each diagnostic call is held to the text of its id when it is compiled.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace zul::gen {

// What a format consumes from the argument list, one entry per argument, in order. A kind is
// the length modifier followed by the argument class: "d" (d, i), "u" (o, u, x, X), "c", "s",
// "p" or "f" (e, f, g, a in either case), so "%ld" is "ld" and "%-08.3zu" is "zu". A "*" width
// or precision takes an int of its own and shows as "d" before its conversion. "%%" takes
// nothing.
struct Conversions {
  bool ok = true;
  std::string error;  // when !ok: what is wrong and at which offset
  std::vector<std::string> kinds;
};

// Formats that cannot be checked against an argument list fail: %n (writes through an
// argument), %m (reads errno), positional arguments (%1$s), an unknown conversion character
// and a "%" that the text ends in.
Conversions parse_conversions(std::string_view format);

}  // namespace zul::gen
