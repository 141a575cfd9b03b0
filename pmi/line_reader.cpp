#include "line_reader.h"

namespace zul::pmi {

void LineReader::append(std::string_view bytes) {
  // Lines already handed out are dropped first, so the buffer holds at most one unfinished
  // line plus what this read brought.
  if (pos_ > 0) {
    buf_.erase(0, pos_);
    pos_ = 0;
  }
  buf_.append(bytes);
}

LineReader::Next LineReader::next() {
  for (;;) {
    const std::size_t nl = buf_.find('\n', pos_);
    if (skipping_) {
      if (nl == std::string::npos) {
        buf_.clear();
        pos_ = 0;
        return {};
      }
      pos_ = nl + 1;
      skipping_ = false;
      continue;
    }
    if (nl == std::string::npos) {
      if (buf_.size() - pos_ < limit_) return {};
      // Already as long as the limit without its newline: it can never fit.
      buf_.clear();
      pos_ = 0;
      skipping_ = true;
      return {Kind::too_long, {}};
    }
    const std::size_t start = pos_;
    pos_ = nl + 1;
    if (nl + 1 - start > limit_) return {Kind::too_long, {}};
    return {Kind::line, std::string_view(buf_).substr(start, nl - start)};
  }
}

}  // namespace zul::pmi
