// Taking frames off a descriptor: the read loop, the whole-message reader with its lock and
// the header-less text path, and the split header and payload readers.
#include <errno.h>
#include <stdlib.h>
#include <string.h>
#include <pthread.h>
#include <unistd.h>

#include "channel/cancel_cleanup.h"
#include "channel/frame.h"
#include "channel/out_of_step.h"
#include "common/export.h"
#include "platform/lock_word.h"

ZUL_EXPORT_VAR constinit int mp_cntl_pipe_in = 0;
ZUL_EXPORT_VAR constinit int mp_cntl_pipe_out = 0;
ZUL_EXPORT_VAR constinit int pm_SSM_read_lock = 0;

namespace zul::frame {
namespace {

// A header-less text arrives in a buffer of this size: the 12 bytes already read and one
// further read of what is left.
constexpr int kTextBufferSize = 256;

// Header buffer of pm_SSM_read_header; its callers serialise it.
constinit unsigned char g_bufhdr[kHeaderSize] = {};

// Printable in the C locale. Deliberately independent of the program's locale, so a task's
// setlocale cannot change how its control pipe is read.
bool all_printable(const unsigned char (&bytes)[kHeaderSize]) noexcept {
  for (unsigned char b : bytes) {
    if (b < 0x20 || b > 0x7e) return false;
  }
  return true;
}

// count receives the header bytes read so far, also when the read does not complete.
int read_header_bytes(int fd, unsigned char (&header)[kHeaderSize], int& count) noexcept {
  return pm_recvSSM_buf(fd, header, static_cast<int>(kHeaderSize), &count);
}

// A header that is no frame's: the bytes behind it are not a frame either.
int refuse_header(int fd) noexcept {
  mark_out_of_step(fd);
  errno = EPROTO;
  return kReadError;
}

// A descriptor known to be out of step fails every read at once.
int refuse_out_of_step() noexcept {
  errno = EPROTO;
  return kReadError;
}

// The state of one pm_SSM_read, kept in its own frame for the cancellation handler.
struct ReadInProgress {
  int fd;
  int taken;  // bytes of the message taken off the descriptor so far (the header's, then 12)
};

// A reader cancelled in one of its reads leaves the read lock free, and a descriptor that it
// left in the middle of a message out of step.
void abandon_read(void* arg) {
  cancelled_here();
  const auto* progress = static_cast<const ReadInProgress*>(arg);
  if (progress->taken > 0) mark_out_of_step(progress->fd);
  release_lock_word(&pm_SSM_read_lock);
}

// The 12 printable bytes already in `header` begin a text that came without a frame.
int read_headerless_text(int fd, const unsigned char (&header)[kHeaderSize], char** data,
                         int* length, int* type, int* subtype, int* third) noexcept {
  *type = SSM_TEXT;
  *subtype = 0;
  *third = SSM_THIRD_REQUEST;
  auto* text = static_cast<char*>(malloc(kTextBufferSize));
  *data = text;
  if (text == nullptr) return kNoMemory;
  memcpy(text, header, kHeaderSize);
  int count = 0;
  const int rest = kTextBufferSize - static_cast<int>(kHeaderSize);
  const int r = pm_recvSSM_buf(fd, text + kHeaderSize, -rest, &count);
  if (r != 0) return r;
  *length = static_cast<int>(kHeaderSize) + count;
  return 0;
}

int read_message(ReadInProgress& progress, char** data, int* length, int* type, int* subtype,
                 int* third) noexcept {
  const int fd = progress.fd;
  unsigned char header[kHeaderSize];
  if (const int r = read_header_bytes(fd, header, progress.taken); r != 0) return r;
  if (all_printable(header) && getenv("MP_CHILD") == nullptr) {
    return read_headerless_text(fd, header, data, length, type, subtype, third);
  }
  const Decoded h = decode_header(header);
  *type = h.type;
  *subtype = h.subtype;
  *third = h.third;
  // A length below the header's own size is no frame; reading on would take the bytes of the
  // next message as this one's payload.
  if (!h.valid) return refuse_header(fd);
  *length = h.payload_length;
  if (h.payload_length == 0) {
    *data = nullptr;
    return 0;
  }
  auto* payload = static_cast<char*>(malloc(static_cast<size_t>(h.payload_length)));
  *data = payload;
  // The payload stays unread, so the next read would take its bytes for a header.
  if (payload == nullptr) {
    mark_out_of_step(fd);
    return kNoMemory;
  }
  int count = 0;
  if (const int r = pm_recvSSM_buf(fd, payload, h.payload_length, &count); r != 0) return r;
  *length = count;
  return 0;
}

}  // namespace
}  // namespace zul::frame

ZUL_EXPORT int pm_recvSSM_buf(int fd, void* buffer, int size, int* count) {
  auto* bytes = static_cast<unsigned char*>(buffer);
  if (size == 0) return 0;
  if (size < 0) {
    // -(long long) keeps INT_MIN representable.
    const auto want = static_cast<size_t>(-static_cast<long long>(size));
    const ssize_t r = read(fd, bytes, want);
    if (r > 0) {
      *count = static_cast<int>(r);
      return 0;
    }
    if (r == 0) return -1;
    if (errno == EINTR) {
      *count = 0;
      return 0;
    }
    return 1;
  }
  const auto want = static_cast<size_t>(size);
  size_t have = 0;
  while (have < want) {
    const ssize_t r = read(fd, bytes + have, want - have);
    if (r > 0) {
      have += static_cast<size_t>(r);
      *count = static_cast<int>(have);
    } else if (r == 0) {
      return -1;
    } else if (errno != EINTR) {
      return 1;
    }
  }
  return 0;
}

ZUL_EXPORT int pm_SSM_read(int fd, char** data, int* length, int* type, int* subtype, int* third) {
  using namespace zul::frame;
  *length = static_cast<int>(kHeaderSize);
  zul::take_lock_word(&pm_SSM_read_lock, zul::kReadLockRetryUs);
  // The reads are cancellation points; a cancelled reader releases the lock from the handler,
  // since cancellation runs no destructors here (channel/cancel_cleanup.h).
  ReadInProgress progress{fd, 0};
  int result = 0;
  pthread_cleanup_push(abandon_read, &progress);
  result = is_out_of_step(fd) ? refuse_out_of_step()
                              : read_message(progress, data, length, type, subtype, third);
  pthread_cleanup_pop(0);
  zul::release_lock_word(&pm_SSM_read_lock);
  return result;
}

ZUL_EXPORT int pm_SSM_read_header(int fd, int* length, int* type, int* subtype, int* third) {
  using namespace zul::frame;
  *length = static_cast<int>(kHeaderSize);
  if (is_out_of_step(fd)) return refuse_out_of_step();
  int count = 0;
  if (const int r = read_header_bytes(fd, g_bufhdr, count); r != 0) return r;
  const Decoded h = decode_header(g_bufhdr);
  *type = h.type;
  *subtype = h.subtype;
  *third = h.third;
  if (!h.valid) return refuse_header(fd);
  *length = h.payload_length;
  return 0;
}

ZUL_EXPORT int pm_SSM_read_data(int fd, char** data, int length) {
  if (length == 0) return 0;
  // A negative length would turn the exact read into a single read of its absolute value.
  if (length < 0) return 1;
  auto* payload = static_cast<char*>(malloc(static_cast<size_t>(length)));
  *data = payload;
  if (payload == nullptr) return zul::frame::kNoMemory;
  int count = 0;
  return pm_recvSSM_buf(fd, payload, length, &count);
}
