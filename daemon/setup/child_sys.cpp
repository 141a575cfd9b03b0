#include "setup/child_sys.h"

#include <sys/auxv.h>
#include <sys/syscall.h>

namespace zul::zuld {
namespace {

#if defined(__i386__)
// The vDSO's system-call entry, which enters the kernel the fast way (sysenter or syscall).
// "int $0x80" is the slow way: on virtual machines it can cost 25 times as much, and a child
// makes some twenty calls before its exec. Zero where there is no vDSO.
const long fast_entry = static_cast<long>(getauxval(AT_SYSINFO));
#endif

}  // namespace

ZUL_CHILD_CODE long sys(long n, long a, long b, long c, long d, long e) {
  long ret;
#if defined(__x86_64__)
  register long r10 asm("r10") = d;
  register long r8 asm("r8") = e;
  asm volatile("syscall"
               : "=a"(ret)
               : "a"(n), "D"(a), "S"(b), "d"(c), "r"(r10), "r"(r8)
               : "rcx", "r11", "memory");
#elif defined(__i386__)
  // On the child's own stack, where the call can find it with every register taken.
  const long entry = fast_entry;
  if (entry != 0) {
    asm volatile("call *%[entry]"
                 : "=a"(ret)
                 : "a"(n), "b"(a), "c"(b), "d"(c), "S"(d), "D"(e), [entry] "m"(entry)
                 : "memory");
  } else {
    asm volatile("int $0x80" : "=a"(ret) : "a"(n), "b"(a), "c"(b), "d"(c), "S"(d), "D"(e) : "memory");
  }
#else
#error "no direct system calls for this architecture"
#endif
  return ret;
}

[[noreturn]] ZUL_CHILD_CODE void child_exit(int status) {
  for (;;) sys(SYS_exit_group, status);
}

}  // namespace zul::zuld
