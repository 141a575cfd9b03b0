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
//
// The jump skips the frees of the wait it leaves (a frame's payload, up to the declared length
// of a frame cut short), which the real exit would have made moot. So the blocks the library
// takes from malloc while a service runs are kept in a table (malloc, calloc, realloc and free
// are wrapped at link time too), and those still held when the service ends by exit are freed
// here: the target holds no more memory after an input than before it, however long it runs.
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

// The blocks taken while a service runs and not yet given back. A service holds a few at a
// time; past the table's size a block goes untracked (it would only be a leak again).
constexpr size_t kTracked = 256;
void* g_blocks[kTracked];
size_t g_block_count = 0;

void track(void* p) {
  if (p != nullptr && g_in_service && g_block_count < kTracked) g_blocks[g_block_count++] = p;
}

void untrack(void* p) {
  if (p == nullptr) return;
  for (size_t i = g_block_count; i-- > 0;) {
    if (g_blocks[i] == p) {
      g_blocks[i] = g_blocks[--g_block_count];
      return;
    }
  }
}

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

extern "C" void* __real_malloc(size_t size);
extern "C" void* __real_calloc(size_t count, size_t size);
extern "C" void* __real_realloc(void* p, size_t size);
extern "C" void __real_free(void* p);
extern "C" void* __wrap_malloc(size_t size) {
  void* p = __real_malloc(size);
  track(p);
  return p;
}
extern "C" void* __wrap_calloc(size_t count, size_t size) {
  void* p = __real_calloc(count, size);
  track(p);
  return p;
}
extern "C" void* __wrap_realloc(void* p, size_t size) {
  void* q = __real_realloc(p, size);
  if (q != nullptr || size == 0) untrack(p);
  track(q);
  return q;
}
extern "C" void __wrap_free(void* p) {
  untrack(p);
  __real_free(p);
}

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

  g_block_count = 0;
  if (sigsetjmp(g_jump, 1) == 0) {
    g_in_service = true;
    (void)run_service(data[0], data[1] % 8);
    g_in_service = false;
  } else {
    g_in_service = false;
    // Ended by exit: what the wait still held was the process's to drop.
    while (g_block_count > 0) __real_free(g_blocks[--g_block_count]);
  }
  g_block_count = 0;
  close(fds[0]);
  if (zul_lock_owned != 0 || pm_SSM_read_lock != 0) abort();
  return 0;
}
