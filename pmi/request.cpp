/*
 * Splits a line on blanks in one pass, checks the leading command word and keeps the rest as
 * views. The first bad word ends the parse with request partly filled, so callers must test error
 * before using it.
 */
#include "request.h"

namespace zul::pmi {

std::optional<std::string_view> Request::find(std::string_view key) const {
  for (const Word& w : words) {
    if (w.key == key) return w.value;
  }
  return std::nullopt;
}

ParsedLine parse_request(std::string_view line) {
  ParsedLine parsed;
  bool first = true;
  std::size_t pos = 0;
  for (;;) {
    pos = line.find_first_not_of(' ', pos);
    if (pos == std::string_view::npos) break;
    std::size_t end = line.find(' ', pos);
    if (end == std::string_view::npos) end = line.size();
    const std::string_view word = line.substr(pos, end - pos);
    pos = end;
    const std::size_t eq = word.find('=');
    // Refuses "=x" and "x", but "x=" passes with an empty value.
    if (eq == 0 || eq == std::string_view::npos) {
      parsed.error = "malformed_word";
      return parsed;
    }
    const Word w{word.substr(0, eq), word.substr(eq + 1)};
    if (first) {
      first = false;
      if ((w.key != "cmd" && w.key != "mcmd") || w.value.empty()) {
        parsed.error = "no_command";
        return parsed;
      }
      parsed.request.cmd = w.value;
      parsed.request.multi_line = w.key == "mcmd";
      continue;
    }
    parsed.request.words.push_back(w);
  }
  // Still set only when the line held nothing but blanks.
  if (first) parsed.error = "empty_line";
  return parsed;
}

}  // namespace zul::pmi
