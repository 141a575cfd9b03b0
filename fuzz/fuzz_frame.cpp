// Feeds arbitrary byte streams through a socket into pm_SSM_read until it reports the end of
// the stream or an error, checking what every successful read hands back.
//
// The first input byte is the mode: bit 0 makes the reader a task (MP_CHILD set, no header-less
// text); bit 1 splits the reads, each read of the stream returning at most a few bytes as the
// upper five bits choose; bit 2 makes some of those reads fail with EINTR first. read is
// wrapped at link time (-Wl,--wrap=read) for that. A task reads frames only, so there the
// messages read through split and interrupted reads must equal those read in one piece.
#include <errno.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "zul/channel.h"

namespace {

// The read schedule of the stream under test: a small generator seeded from the mode byte.
struct Schedule {
  int fd = -1;
  bool split = false;
  bool interrupt = false;
  uint32_t state = 0;
  uint32_t next() {
    state = state * 1103515245u + 12345u;
    return (state >> 16) & 0x7fff;
  }
};
Schedule g_schedule;

}  // namespace

extern "C" ssize_t __real_read(int fd, void* buffer, size_t count);
extern "C" ssize_t __wrap_read(int fd, void* buffer, size_t count) {
  Schedule& s = g_schedule;
  if (fd == s.fd && s.split && count > 0) {
    if (s.interrupt && s.next() % 4 == 0) {
      errno = EINTR;
      return -1;
    }
    const size_t most = 1 + s.next() % 13;
    if (count > most) count = most;
  }
  return __real_read(fd, buffer, count);
}

namespace {

// Frames declaring more than this are not read: pm_SSM_read allocates the declared length
// before the bytes arrive, which would only measure the allocator.
constexpr uint32_t kMaxDeclared = 1u << 20;

// Twelve printable bytes start a header-less text when the reader is no task: they are read as
// text, whatever length their first four bytes would spell.
bool starts_text(const unsigned char (&header)[SSM_HEADER_SIZE]) {
  if (getenv("MP_CHILD") != nullptr) return false;
  for (unsigned char b : header) {
    if (b < 0x20 || b > 0x7e) return false;
  }
  return true;
}

bool declared_length_acceptable(int fd) {
  unsigned char header[SSM_HEADER_SIZE];
  const ssize_t n = recv(fd, header, sizeof header, MSG_PEEK | MSG_DONTWAIT);
  if (n < static_cast<ssize_t>(sizeof header)) return true;
  if (starts_text(header)) return true;
  uint32_t length;
  memcpy(&length, header, sizeof length);
  return length <= kMaxDeclared;
}

struct Read {
  int result;
  int length, type, subtype, third;
  std::string payload;
  bool operator==(const Read&) const = default;
};

// Reads messages from the stream until the end or an error, checking each one handed back.
std::vector<Read> read_all(const uint8_t* bytes, size_t size, bool split, uint8_t mode) {
  int fds[2];
  if (socketpair(AF_UNIX, SOCK_STREAM, 0, fds) != 0) abort();
  int sndbuf = 1 << 18;
  setsockopt(fds[1], SOL_SOCKET, SO_SNDBUF, &sndbuf, sizeof sndbuf);
  if (write(fds[1], bytes, size) != static_cast<ssize_t>(size)) abort();
  close(fds[1]);
  g_schedule = Schedule{fds[0], split, (mode & 4) != 0, static_cast<uint32_t>(mode >> 3)};
  std::vector<Read> reads;
  for (;;) {
    if (!declared_length_acceptable(fds[0])) break;
    char* payload = nullptr;
    int length = -1, type = 0, subtype = 0, third = 0;
    const int r = pm_SSM_read(fds[0], &payload, &length, &type, &subtype, &third);
    Read read{r, length, type, subtype, third, {}};
    if (r == 0) {
      if (length < 0 || length > static_cast<int>(size)) abort();
      if ((length == 0) != (payload == nullptr)) abort();
      // Every byte handed back must be readable.
      if (length > 0) read.payload.assign(payload, static_cast<size_t>(length));
    }
    free(payload);
    reads.push_back(read);
    if (pm_SSM_read_lock != 0) abort();
    if (r != 0) break;
  }
  g_schedule = Schedule{};
  close(fds[0]);
  return reads;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0 || size > 60000) return 0;
  const uint8_t mode = data[0];
  const bool task = (mode & 1) != 0;
  if (task) setenv("MP_CHILD", "0", 1);
  else unsetenv("MP_CHILD");
  const bool split = (mode & 2) != 0;
  const std::vector<Read> reads = read_all(data + 1, size - 1, split, mode);
  if (task && split && read_all(data + 1, size - 1, false, mode) != reads) abort();
  return 0;
}
