// Cleaning up after a thread that is cancelled while it holds a lock.
//
// The library's blocking calls (select, read, write, the lock-word sleep) are cancellation
// points, and glibc carries a cancellation out as a forced unwind. The library is built without
// exceptions and without unwind tables, so that unwind runs no destructors in its frames and
// does not even pass through them: at the first frame of ours it stops and jumps to the
// innermost handler registered with pthread_cleanup_push, whose C form is a setjmp point that
// needs no unwind data. A lock held across a cancellation point is therefore released from
// such a handler, never from a destructor; each handler begins with cancelled_here().
#pragma once

#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/asan_interface.h>
#endif

namespace zul {

// The start of every cancellation handler. glibc jumps to the handler with a longjmp of its
// own that AddressSanitizer does not see, so the shadow of the frames that the jump abandoned
// still marks their red zones; the sanitizer's next look at the stack below the handler would
// take them for an overflow. Clearing them is all this does, and only in such a build.
inline void cancelled_here() noexcept {
#if defined(__SANITIZE_ADDRESS__)
  // Far more than the frames between a handler and the blocking call it was registered for.
  constexpr unsigned long kAbandoned = 64 * 1024;
  char* const frame = static_cast<char*>(__builtin_frame_address(0));
  __asan_unpoison_memory_region(frame - kAbandoned, kAbandoned);
#endif
}

}  // namespace zul
