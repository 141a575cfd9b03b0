// The daemon's replies as the services read them: a strict wait (the output-mode query, the
// flush, the finalize request) or a returning wait (UDP, adapter and device information) reads
// an arbitrary stream of bytes as the daemon's side of the control pipe, with the reply texts
// parsed for their numbers and keys on the way.
//
// Byte 0 picks the service, byte 1 the instance, handle or selector it asks about; the rest is
// what the daemon sends, after which its end closes. Requests and returned messages go to
// /dev/null. A returning wait that never sees its reply ends the process with exit(1) when the
// stream ends; exit is wrapped at link time (-Wl,--wrap=exit) and jumps back here while a
// service runs, so that ending counts as a result, not a crash. After every input neither the
// library lock nor the read lock may be left held.
#include <fcntl.h>
#include <setjmp.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

#include "quiet_messages.h"
#include "zul/channel.h"
#include "zul/services.h"

namespace {

sigjmp_buf g_jump;
volatile bool g_in_service = false;
int g_sink = -1;

// Frames declaring more than this are not read: the reader allocates the declared length
// before the bytes arrive, which would only measure the allocator.
constexpr uint32_t kMaxDeclared = 1u << 20;

bool lengths_acceptable(const uint8_t* bytes, size_t size) {
  size_t at = 0;
  while (at + SSM_HEADER_SIZE <= size) {
    uint32_t length;
    memcpy(&length, bytes + at, sizeof length);
    if (length > kMaxDeclared) return false;
    // A length the reader refuses ends the framed part of the stream.
    if (length < SSM_HEADER_SIZE) return true;
    at += length;
  }
  return true;
}

int run_service(uint8_t pick, int key) {
  char* reply = nullptr;
  int result = 0;
  switch (pick % 8) {
    case 0: {
      int mode = -7;
      result = _mp_stdoutmode_query(&mode);
      break;
    }
    case 1: result = _mp_flush(1); break;
    case 2: result = _mp_finalize_req(); break;
    case 3: result = _udp_info(key, 1, &reply); break;
    case 4: result = _vo_dev_info(key, 1, &reply); break;
    case 5: result = _us_info(1 + key % 4, &reply); break;
    case 6: result = _us_info_binary(1 + key % 2, &reply); break;
    default: {
      // A strict and a returning wait one after the other on the same stream.
      int mode = -7;
      (void)_mp_stdoutmode_query(&mode);
      result = _udp_info(key, 1, &reply);
      break;
    }
  }
  free(reply);
  return result;
}

}  // namespace

extern "C" void __real_exit(int status);
extern "C" void __wrap_exit(int status) {
  if (g_in_service) siglongjmp(g_jump, 1);
  __real_exit(status);
}

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  zul_fuzz::quiet_messages();
  // The fifth UDP instance would sleep for 15 seconds first.
  unsetenv("UDP_SLEEP");
  setenv("MP_CHILD", "0", 1);
  g_sink = open("/dev/null", O_WRONLY | O_CLOEXEC);
  if (g_sink < 0) abort();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 2 || size > 60000) return 0;
  if (!lengths_acceptable(data + 2, size - 2)) return 0;
  int fds[2];
  if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) abort();
  int sndbuf = 1 << 18;
  setsockopt(fds[1], SOL_SOCKET, SO_SNDBUF, &sndbuf, sizeof sndbuf);
  if (write(fds[1], data + 2, size - 2) != static_cast<ssize_t>(size - 2)) abort();
  close(fds[1]);
  mp_cntl_pipe_in = fds[0];
  mp_cntl_pipe_out = g_sink;

  if (sigsetjmp(g_jump, 1) == 0) {
    g_in_service = true;
    (void)run_service(data[0], data[1] % 8);
  }
  g_in_service = false;
  close(fds[0]);
  if (zul_lock_owned != 0 || pm_SSM_read_lock != 0) abort();
  return 0;
}
