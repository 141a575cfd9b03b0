// Telling relayed texts from plain output on a task's standard output. A task's library writes
// a relayed text as one control frame (type SSM_TEXT) on its standard output, among the
// program's own bytes. A frame is recognised by its whole shape: a length of 13 to
// kMaxRelayedFrame (every size the library sends), the type SSM_TEXT, the third field -1, the reserved bytes 0, and a payload
// that is a text ending in its only NUL. Anything else, also bytes that start like such a
// header and turn out not to be one, is plain output and passed on unchanged, so nothing the
// program writes is lost.
//
// The library writes each frame with one write call, and a pipe keeps a write of up to
// PIPE_BUF bytes whole, so a header is never cut by a read that emptied the pipe: bytes at the
// end of such a read that only begin like a header are plain output and go on at once. Only a
// read that filled its buffer may end inside a header, and only a frame larger than PIPE_BUF
// may arrive with its payload in pieces; those bytes are held until the rest arrives (or the
// stream ends). A NUL among the payload bytes that are in already shows that they are no
// frame, so such bytes are passed on without waiting for the length they claim.
#pragma once

#include <stddef.h>

#include <functional>
#include <string>
#include <string_view>

#include "channel/relayed.h"

namespace zul::zuld {

inline constexpr size_t kMaxRelayedFrame = relayed::kMaxPayload + 12;

class RelayedScan {
 public:
  using Plain = std::function<void(std::string_view)>;
  using Text = std::function<void(int subtype, std::string_view text)>;
  // Feeds bytes; calls plain and text in stream order. more_follows: the read that gave the
  // bytes filled its buffer, so the pipe may hold more at once. at_end: the stream is over,
  // nothing is held back.
  void feed(std::string_view bytes, bool more_follows, bool at_end, const Plain& plain,
            const Text& text);

 private:
  std::string hold_;
};

}  // namespace zul::zuld
