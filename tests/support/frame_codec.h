// The tests' own frame codec, deliberately separate from the library's: the scripted daemon
// peer and the in-process daemon end check the bytes on the wire against the format, not
// against the code under test.
//
// Frames: u32 length (header included), s16 type, s16 subtype, s16 third field, two reserved
// zero bytes, then the payload, all in host order.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include <string>
#include <string_view>

namespace zul::test {

inline constexpr size_t kFrameHeader = 12;

struct Frame {
  unsigned length = 0;  // the length field: 12 + payload bytes
  int type = 0;
  int subtype = 0;
  int third = 0;
  int reserved = 0;     // the two reserved bytes as a u16; senders write 0
  std::string payload;  // the payload bytes, NUL included where the sender sent one
  std::string raw;      // the whole frame as it was on the wire (12 + payload bytes)
};

// A header with any length field, also one no reader may accept; type, subtype and third are
// cut to their low 16 bits.
std::string encode_header(uint32_t length, int type, int subtype, int third);
// One whole frame.
std::string encode_frame(int type, int subtype, int third, std::string_view payload = {});

// Decodes the frame at the start of bytes. Returns the number of bytes it used, 0 when bytes
// holds no whole frame yet, or -1 when the length field is impossible (below 12).
long decode_frame(std::string_view bytes, Frame& out);

}  // namespace zul::test
