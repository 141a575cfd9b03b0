// Putting frames on a descriptor: the header encoding, the whole-frame writer and the
// header-only writer.
#include <errno.h>
#include <poll.h>
#include <pthread.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include "channel/cancel_cleanup.h"
#include "channel/frame.h"
#include "channel/no_sigpipe.h"
#include "common/export.h"
#include "platform/lock_word.h"

namespace zul::frame {
namespace {

// The low 16 bits of v as the signed field the wire carries (modular in C++20).
int16_t low16(int v) noexcept { return static_cast<int16_t>(static_cast<uint16_t>(v & 0xffff)); }

// Waits until fd can take bytes again; false (errno set) when the wait itself fails.
bool wait_writable(int fd) noexcept {
  pollfd p{fd, POLLOUT, 0};
  for (;;) {
    const int r = poll(&p, 1, -1);
    if (r > 0) return true;
    if (r < 0 && errno != EINTR) return false;
  }
}

// A write of up to PIPE_BUF bytes to a pipe is atomic, but the kernel splits a larger one when
// the pipe fills, and other threads' writes then land between its parts: the reader would take
// the middle of one frame for the header of the next. So a frame goes out under a lock word of
// its descriptor. Descriptors beyond the table share its last word; one word per descriptor
// keeps a writer blocked on a full pipe from holding up the writers of any other.
constexpr int kWriteLocks = 1024;
constexpr long kWriteLockRetryUs = 5;
constinit int g_write_locks[kWriteLocks + 1] = {};

int* write_lock(int fd) noexcept {
  return &g_write_locks[fd >= 0 && fd < kWriteLocks ? fd : kWriteLocks];
}

// A writer cancelled in its write leaves the word free (channel/cancel_cleanup.h).
void abandon_write(void* word) {
  cancelled_here();
  release_lock_word(static_cast<int*>(word));
}

// write_all under the descriptor's lock word: the n bytes reach the pipe together.
int write_together(int fd, const void* bytes, size_t n) noexcept {
  int* word = write_lock(fd);
  take_lock_word(word, kWriteLockRetryUs);
  int result = 0;
  pthread_cleanup_push(abandon_write, word);
  result = write_all(fd, bytes, n);
  pthread_cleanup_pop(0);
  release_lock_word(word);
  return result;
}

// A writer cancelled in its write gives the frame's block back: the write can finish and the
// cancellation still act on its way out of the call.
void abandon_block(void* block) {
  cancelled_here();
  free(block);
}

// write_together of a frame's malloc'd block, which it frees.
int write_block(int fd, unsigned char* block, size_t n) noexcept {
  int result = 0;
  pthread_cleanup_push(abandon_block, block);
  result = write_together(fd, block, n);
  pthread_cleanup_pop(0);
  free(block);
  return result;
}

}  // namespace

void encode_header(unsigned char (&out)[kHeaderSize], size_t payload_size, int type, int subtype,
                   int third) noexcept {
  const pm_SSM_header h{static_cast<uint32_t>(payload_size + kHeaderSize), low16(type),
                        low16(subtype), low16(third), 0};
  memcpy(out, &h, kHeaderSize);
}

Decoded decode_header(const unsigned char (&in)[kHeaderSize]) noexcept {
  pm_SSM_header h;
  memcpy(&h, in, kHeaderSize);
  const bool valid = h.length >= kHeaderSize && h.length - kHeaderSize <= kMaxPayload;
  return Decoded{valid, valid ? static_cast<int>(h.length - kHeaderSize) : 0, h.type, h.subtype,
                 h.third};
}

int write_all(int fd, const void* bytes, size_t n) noexcept {
  const auto* p = static_cast<const unsigned char*>(bytes);
  size_t done = 0;
  while (done < n) {
    const ssize_t w = write_without_sigpipe(fd, p + done, n - done);
    if (w > 0) {
      done += static_cast<size_t>(w);
      continue;
    }
    if (w < 0 && errno == EINTR) continue;
    // A full non-blocking pipe after part of the frame: the rest must follow, or the reader
    // loses step. Before the first byte the caller gets EAGAIN and the pipe is untouched.
    if (w < 0 && (errno == EAGAIN || errno == EWOULDBLOCK) && done > 0) {
      if (wait_writable(fd)) continue;
    }
    return (w < 0 && errno != 0) ? errno : EIO;
  }
  return 0;
}

int write_frame(int fd, std::span<const Piece> pieces, int type, int subtype, int third) noexcept {
  size_t payload = 0;
  for (const Piece& piece : pieces) {
    if (piece.size > kMaxPayload - payload) return EMSGSIZE;
    payload += piece.size;
  }
  // Plain malloc: a failed frame allocation is the caller's to report, not the process's end.
  auto* block = static_cast<unsigned char*>(malloc(payload + kHeaderSize));
  if (block == nullptr) return kNoMemory;
  unsigned char header[kHeaderSize];
  encode_header(header, payload, type, subtype, third);
  memcpy(block, header, kHeaderSize);
  size_t at = kHeaderSize;
  for (const Piece& piece : pieces) {
    if (piece.size != 0) memcpy(block + at, piece.data, piece.size);
    at += piece.size;
  }
  return write_block(fd, block, at);
}

}  // namespace zul::frame

ZUL_EXPORT int pm_SSM_write(int fd, const void* data, int length, int type, int subtype,
                            int third) {
  if (length < 0) return EINVAL;
  if (length > 0 && data == nullptr) return EFAULT;
  const zul::frame::Piece piece{data, static_cast<size_t>(length)};
  return zul::frame::write_frame(fd, std::span(&piece, 1), type, subtype, third);
}

ZUL_EXPORT int pm_SSM_write_header(int fd, int length, int type, int subtype, int third) {
  if (length < 0) return 1;
  unsigned char header[zul::frame::kHeaderSize];
  zul::frame::encode_header(header, static_cast<size_t>(length), type, subtype, third);
  return zul::frame::write_together(fd, header, sizeof header) == 0 ? 0 : 1;
}
