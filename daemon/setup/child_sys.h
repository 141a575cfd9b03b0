// What the task child's set-up steps are made of. The child runs on the daemon's memory until
// its exec, so it touches nothing of the daemon's but its plan and its own stack: system calls
// are made directly (glibc's wrappers would write errno, which is the daemon's, and a
// sanitizer's interceptors would update state that is the daemon's), no allocation, no lock.
#pragma once

#include <stdint.h>

namespace zul::zuld {

// Code that runs in the child: never instrumented, and kept out of line so that none of it is
// inlined into instrumented code or the other way round.
#define ZUL_CHILD_CODE __attribute__((no_sanitize("address", "thread", "undefined"), noinline))

// A system call without errno: the result, or -errno.
ZUL_CHILD_CODE long sys(long n, long a = 0, long b = 0, long c = 0, long d = 0, long e = 0);

inline ZUL_CHILD_CODE long arg(const void* p) { return reinterpret_cast<long>(p); }

[[noreturn]] ZUL_CHILD_CODE void child_exit(int status);

// The kernel's sigaction, as rt_sigaction takes it.
struct KernelSigaction {
  void* handler;
  unsigned long flags;
  void* restorer;
  uint64_t mask;
};

struct KernelRlimit {
  uint64_t cur, max;
};

}  // namespace zul::zuld
