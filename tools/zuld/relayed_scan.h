// Telling relayed texts from plain output on a task's standard output. A task's library writes
// a relayed text as one control frame (type SSM_TEXT) on its standard output, among the
// program's own bytes. A frame is recognised by its whole shape: a length of 13 to
// kMaxRelayedFrame, the type SSM_TEXT, the third field -1, the reserved bytes 0, and a payload
// that is a text ending in its only NUL. Anything else, also bytes that start like such a
// header and turn out not to be one, is plain output and passed on unchanged, so nothing the
// program writes is lost. Bytes that may still become a frame are held until the rest arrives
// (or the stream ends).
#pragma once

#include <stddef.h>

#include <functional>
#include <string>
#include <string_view>

namespace zul::zuld {

inline constexpr size_t kMaxRelayedFrame = 64 * 1024 + 12;

class RelayedScan {
 public:
  using Plain = std::function<void(std::string_view)>;
  using Text = std::function<void(int subtype, std::string_view text)>;
  // Feeds bytes; calls plain and text in stream order. at_end: the stream is over, nothing is
  // held back.
  void feed(std::string_view bytes, bool at_end, const Plain& plain, const Text& text);

 private:
  std::string hold_;
};

}  // namespace zul::zuld
