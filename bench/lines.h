// The output the fan-in benchmarks move: each writer sends whole lines of one length that
// name the writer, 64 KiB at a time, and the reader's copy is checked line by line afterwards,
// so a line split, cut short or interleaved with another writer's shows.
#pragma once

#include <stddef.h>
#include <stdlib.h>
#include <string.h>

#include <algorithm>
#include <string>
#include <vector>

#include "timing.h"

namespace zul_bench {

// One line of writer w: "writer W line " padded with 'x' to length-1 bytes, then a newline.
inline std::string line_of(int w, size_t length) {
  std::string text = "writer " + std::to_string(w) + " line ";
  text.resize(length - 1, 'x');
  return text + '\n';
}

// The lines a writer sends when it is given `bytes`: as many whole lines as fit.
inline size_t lines_in(size_t bytes, size_t length) { return bytes / length; }

// Writes the whole lines of writer w to fd in pieces of about 64 KiB; false on an error.
inline bool write_lines(int fd, int w, size_t bytes, size_t length) {
  const size_t per_chunk = std::max<size_t>(1, (64 * 1024) / length);
  std::string chunk;
  for (size_t i = 0; i < per_chunk; ++i) chunk += line_of(w, length);
  size_t left = lines_in(bytes, length) * length;
  while (left > 0) {
    const size_t n = std::min(left, chunk.size());
    if (!write_all(fd, chunk.data(), n)) return false;
    left -= n;
  }
  return true;
}

// How the copy of n writers' lines must look.
struct LineCheck {
  int writers = 0;
  size_t bytes = 0;      // per writer, as given to write_lines
  size_t length = 0;
  bool labels = false;   // every line starts with "W: "
  bool ordered = false;  // all of writer 0's lines, then writer 1's, ...
};

// Empty when data is exactly every line of every writer, each whole; else what is wrong first.
inline std::string check_lines(const char* data, size_t size, const LineCheck& c) {
  std::vector<std::string> expect;
  std::vector<size_t> seen(static_cast<size_t>(c.writers), 0);
  for (int w = 0; w < c.writers; ++w)
    expect.push_back((c.labels ? std::to_string(w) + ": " : std::string()) + line_of(w, c.length));
  const size_t per_writer = lines_in(c.bytes, c.length);
  size_t at = 0, line = 0;
  int current = 0;  // the writer an ordered copy is in
  while (at < size) {
    const char* nl = static_cast<const char*>(memchr(data + at, '\n', size - at));
    if (nl == nullptr) return "line " + std::to_string(line) + " has no newline";
    const size_t len = static_cast<size_t>(nl - (data + at)) + 1;
    if (len < 10) return "line " + std::to_string(line) + " is cut short";
    // "writer W" names the writer; with labels it is the number before ": ".
    const char* name = data + at + (c.labels ? 0 : 7);
    const int w = static_cast<int>(strtol(name, nullptr, 10));
    if (w < 0 || w >= c.writers || len != expect[static_cast<size_t>(w)].size() ||
        memcmp(data + at, expect[static_cast<size_t>(w)].data(), len) != 0)
      return "line " + std::to_string(line) + " is not a whole line of one writer: \"" +
             std::string(data + at, std::min<size_t>(len, 100)) + "\"";
    if (c.ordered) {
      while (current < w && seen[static_cast<size_t>(current)] == per_writer) ++current;
      if (w != current)
        return "line " + std::to_string(line) + " of writer " + std::to_string(w) +
               " comes while writer " + std::to_string(current) + " is unfinished";
    }
    ++seen[static_cast<size_t>(w)];
    at += len;
    ++line;
  }
  for (int w = 0; w < c.writers; ++w)
    if (seen[static_cast<size_t>(w)] != per_writer)
      return "writer " + std::to_string(w) + " has " + std::to_string(seen[static_cast<size_t>(w)]) +
             " lines, not " + std::to_string(per_writer);
  return {};
}

}  // namespace zul_bench
