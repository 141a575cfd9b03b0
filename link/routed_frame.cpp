// Taking a routed frame's inner frame apart (see routed_frame.h).
#include "routed_frame.h"

#include <string.h>

#include "channel/frame.h"
#include "link_protocol.h"

namespace zul::link {

// Fills `out` only once every check has passed, so a refused frame leaves it untouched.
bool decode_routed(std::string_view bytes, Frame& out) {
  // Also keeps the size subtraction below from wrapping.
  if (bytes.size() < frame::kHeaderSize) return false;
  unsigned char header[frame::kHeaderSize];
  memcpy(header, bytes.data(), frame::kHeaderSize);
  const frame::Decoded d = frame::decode_header(header);
  // The sign is tested before the cast, which would make a negative length huge.
  if (!d.valid || d.payload_length < 0 || static_cast<size_t>(d.payload_length) != bytes.size() - frame::kHeaderSize ||
      d.type == kPiece)
    return false;
  out.type = d.type;
  out.subtype = d.subtype;
  out.third = d.third;
  out.payload.assign(bytes.substr(frame::kHeaderSize));
  return true;
}

}  // namespace zul::link
