// Framing and writing the messages built by the payload encoders.
#include <errno.h>

#include "channel/frame.h"
#include "channel/payloads.h"

namespace zul::ssm {

int send(int fd, const Outgoing& m, int subtype) noexcept {
  if (m.refused) return EINVAL;
  const frame::Piece pieces[] = {
      {m.head.bytes, static_cast<size_t>(m.head.length)},
      {m.body, m.body_size},
      {m.tail.bytes, static_cast<size_t>(m.tail.length)},
  };
  return frame::write_frame(fd, pieces, m.type, subtype, m.third);
}

}  // namespace zul::ssm
