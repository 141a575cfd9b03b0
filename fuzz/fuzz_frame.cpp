// Feeds arbitrary byte streams through a socket into pm_SSM_read until it reports the end of
// the stream or an error, checking what every successful read hands back. The first input
// byte chooses whether the reader runs as a task (MP_CHILD set, no header-less text).
#include <stdint.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

#include "zul/channel.h"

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

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0 || size > 60000) return 0;
  if (data[0] & 1) setenv("MP_CHILD", "0", 1);
  else unsetenv("MP_CHILD");
  int fds[2];
  if (socketpair(AF_UNIX, SOCK_STREAM, 0, fds) != 0) abort();
  int sndbuf = 1 << 18;
  setsockopt(fds[1], SOL_SOCKET, SO_SNDBUF, &sndbuf, sizeof sndbuf);
  if (write(fds[1], data + 1, size - 1) != static_cast<ssize_t>(size - 1)) abort();
  close(fds[1]);
  for (;;) {
    if (!declared_length_acceptable(fds[0])) break;
    char* payload = nullptr;
    int length = -1, type = 0, subtype = 0, third = 0;
    const int r = pm_SSM_read(fds[0], &payload, &length, &type, &subtype, &third);
    if (r == 0) {
      if (length < 0 || length > static_cast<int>(size)) abort();
      if ((length == 0) != (payload == nullptr)) abort();
      if (length > 0) {
        // Every byte handed back must be readable.
        volatile unsigned char sum = 0;
        for (int i = 0; i < length; ++i) sum = static_cast<unsigned char>(sum + payload[i]);
      }
    }
    free(payload);
    if (r != 0) break;
    if (pm_SSM_read_lock != 0) abort();
  }
  if (pm_SSM_read_lock != 0) abort();
  close(fds[0]);
  return 0;
}
