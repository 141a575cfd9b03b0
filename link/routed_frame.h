// The frame a kRouted frame carries (link_protocol.h): a whole frame of a carried node's link,
// header included. zul and a relaying zuld both take it apart here.
#pragma once

#include <string_view>

#include "frame_stream.h"

namespace zul::link {

// The carried frame, or false when the bytes are no whole frame (a header whose length is not
// the bytes' own, below 12, or a kPiece: pieces are joined before a frame is routed).
bool decode_routed(std::string_view bytes, Frame& out);

}  // namespace zul::link
