// Internals of the frame routines shared by the writers, the readers and the message senders.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include <span>

#include "zul/channel.h"

namespace zul::frame {

inline constexpr size_t kHeaderSize = SSM_HEADER_SIZE;
static_assert(sizeof(pm_SSM_header) == kHeaderSize);

// Results of the framing routines besides 0, -1 (end of file) and 1 (read error). The writers
// otherwise return errno values, among which 2 would read as ENOENT: from them it always means
// that the frame could not be allocated.
inline constexpr int kReadError = 1;
inline constexpr int kNoMemory = 2;

// Largest payload a frame can carry: the reader hands its length back as an int.
inline constexpr size_t kMaxPayload = 0x7fffffff;

// Fills the 12 header bytes for a payload of payload_size bytes: the low 16 bits of each
// field, the reserved bytes 0. payload_size must not exceed kMaxPayload.
void encode_header(unsigned char (&out)[kHeaderSize], size_t payload_size, int type, int subtype,
                   int third) noexcept;

// The fields of a received header, sign-extended. valid is false when the length field is
// below 12 or the payload would not fit kMaxPayload; the other fields are filled either way.
struct Decoded {
  bool valid;
  int payload_length;
  int type;
  int subtype;
  int third;
};
Decoded decode_header(const unsigned char (&in)[kHeaderSize]) noexcept;

// Writes all n bytes, retrying EINTR and finishing a write the kernel cut short; on a
// non-blocking descriptor that fills up after part of the bytes went out, waits until it can
// take more. Raises no SIGPIPE: a reader that has gone is EPIPE (channel/no_sigpipe.h).
// Returns 0, or the (non-zero) errno value of the failure. When nothing could be
// written the descriptor is as before; after a failure midway the peer has a partial frame.
int write_all(int fd, const void* bytes, size_t n) noexcept;

// One run of payload bytes; frames are built from up to a handful of them.
struct Piece {
  const void* data;
  size_t size;
};

// Builds the frame of the concatenated pieces in one allocated block and sends it with
// write_all. Results as pm_SSM_write: 0, 2 no memory, EMSGSIZE for a payload above
// kMaxPayload, else the write's errno.
int write_frame(int fd, std::span<const Piece> pieces, int type, int subtype, int third) noexcept;

}  // namespace zul::frame
