// Cuts the byte stream of one task's PMI socket into request lines.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace zul::pmi {

class LineReader {
 public:
  // limit: the longest line taken, its newline included.
  explicit LineReader(std::size_t limit) : limit_(limit) {}

  // Adds bytes as they were read from the socket.
  void append(std::string_view bytes);

  enum class Kind { none, line, too_long };
  struct Next {
    Kind kind = Kind::none;
    std::string_view line;  // for Kind::line: the line without its newline
  };
  // The next whole line, or too_long once for a line over the limit (whose bytes up to and
  // including its newline are then dropped, however many arrive), or none until more bytes
  // come. The view stays valid until the next call of append or next.
  Next next();

  // Bytes of an unfinished line are waiting (the peer closed in the middle of a request).
  bool has_partial() const { return skipping_ || pos_ < buf_.size(); }

 private:
  std::size_t limit_;
  std::string buf_;
  std::size_t pos_ = 0;    // start of the first unread byte in buf_
  bool skipping_ = false;  // inside an over-long line already reported
};

}  // namespace zul::pmi
