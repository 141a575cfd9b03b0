// One request line split into its command and its key=value words.
#pragma once

#include <optional>
#include <string_view>
#include <vector>

namespace zul::pmi {

struct Word {
  std::string_view key;
  std::string_view value;  // everything after the first '=': values may hold '=' themselves
};

struct Request {
  std::string_view cmd;     // the value of the leading cmd= (or mcmd=) word
  bool multi_line = false;  // the line began with mcmd=: a spawn request of several lines
  std::vector<Word> words;  // the words after the first, in order

  // The value of the first word with this key.
  std::optional<std::string_view> find(std::string_view key) const;
};

struct ParsedLine {
  Request request;
  const char* error = nullptr;  // why the line is not a request (a single word, for the reply)
};

// Words are separated by runs of blanks; each must be key=value with a non-empty key, and
// the first must be cmd=NAME (or mcmd=NAME) with a non-empty name. The views point into line.
ParsedLine parse_request(std::string_view line);

}  // namespace zul::pmi
