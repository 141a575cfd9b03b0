// The new task's side between its clone and its exec. It runs on the daemon's memory while
// the daemon runs on, so it touches nothing of the daemon's but its plan and its own stack:
// system calls are made directly (glibc's wrappers would write errno, which is the daemon's,
// and a sanitizer's interceptors would update state that is the daemon's), no allocation, no
// lock. An error goes back as its errno on the report pipe.
#include "task_exec.h"

#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <sched.h>
#include <signal.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>
#include <sys/auxv.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <unistd.h>

#if __has_include(<valgrind/valgrind.h>)
#include <valgrind/valgrind.h>
#define ZUL_ON_VALGRIND() RUNNING_ON_VALGRIND
#else
#define ZUL_ON_VALGRIND() 0
#endif

namespace zul::zuld {
namespace {

// Descriptors are parked at or above this before they are moved into place.
constexpr long kParkFd = 100;
// The task's own descriptors go up to 10 (its PMI socket); every other one is closed.
constexpr long kStderrCopy = 9;

#define ZUL_CHILD_CODE __attribute__((no_sanitize("address", "thread", "undefined"), noinline))

#if defined(__i386__)
// The vDSO's system-call entry, which enters the kernel the fast way (sysenter or syscall).
// "int $0x80" is the slow way: on virtual machines it can cost 25 times as much, and a child
// makes some twenty calls before its exec. Zero where there is no vDSO.
const long fast_entry = static_cast<long>(getauxval(AT_SYSINFO));
#endif

// A system call without errno: the result, or -errno.
ZUL_CHILD_CODE long sys(long n, long a = 0, long b = 0, long c = 0, long d = 0, long e = 0) {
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

ZUL_CHILD_CODE long arg(const void* p) { return reinterpret_cast<long>(p); }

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

[[noreturn]] ZUL_CHILD_CODE void child_exit(int status) {
  for (;;) sys(SYS_exit_group, status);
}

// execve, and the shell for a file without an interpreter line; the error as a positive errno.
ZUL_CHILD_CODE long run(const TaskExec& p, const char* file) {
  long r = -sys(SYS_execve, arg(file), arg(p.argv), arg(p.envp));
  if (r == ENOEXEC) {
    p.script_argv[1] = const_cast<char*>(file);
    sys(SYS_execve, arg("/bin/sh"), arg(p.script_argv), arg(p.envp));
  }
  return r;
}

// execvp's search, along the task's PATH rather than the daemon's.
ZUL_CHILD_CODE long exec_program(const TaskExec& p) {
  const char* name = p.argv[0];
  if (*name == '\0') return ENOENT;
  bool slash = false;
  size_t name_length = 0;
  for (; name[name_length] != '\0'; ++name_length) slash = slash || name[name_length] == '/';
  if (slash) return run(p, name);
  bool denied = false;
  char path[PATH_MAX];
  for (const char* dir = p.path;;) {
    const char* end = dir;
    while (*end != '\0' && *end != ':') ++end;
    if (static_cast<size_t>(end - dir) + 1 + name_length < sizeof path) {
      size_t at = 0;
      // An empty entry is the current directory.
      for (const char* c = dir; c < end; ++c) path[at++] = *c;
      if (at > 0) path[at++] = '/';
      for (size_t k = 0; k <= name_length; ++k) path[at++] = name[k];
      switch (const long error = run(p, path)) {
        case EACCES:
          denied = true;
          break;
        case ENOENT: case ENOTDIR: case ESTALE: case ENODEV: case ETIMEDOUT: case ELOOP:
        case ENAMETOOLONG:
          break;
        default:
          return error;  // found but not runnable: that is the answer
      }
    }
    if (*end == '\0') break;
    dir = end + 1;
  }
  return denied ? EACCES : ENOENT;
}

ZUL_CHILD_CODE int exec_child(void* plan) {
  const TaskExec& p = *static_cast<const TaskExec*>(plan);
  // A session, and so a group, of its own: a signal for the task reaches whatever it started
  // as well, and the scheduler shares the CPUs out to each task as to each of the machine's
  // other sessions, not to the whole job as to one (MPI ranks spin on each other: a job held
  // to one share of a busy machine starts and runs many times slower).
  sys(SYS_setsid);
  // A task must not outlive its daemon, even one that is killed outright.
  sys(SYS_prctl, PR_SET_PDEATHSIG, SIGKILL);
  if (sys(SYS_getppid) != p.parent) child_exit(127);
  // The report pipe moves out of the way of the numbers the task's descriptors take.
  const long report = sys(SYS_fcntl, p.report, F_DUPFD_CLOEXEC, kParkFd);
  if (report < 0) child_exit(127);
  long parked[kMaxMoves];
  long failed = 0;
  for (int i = 0; i < p.nmoves && failed == 0; ++i) {
    parked[i] = sys(SYS_fcntl, p.moves[i].first, F_DUPFD, kParkFd);
    if (parked[i] < 0) failed = -parked[i];
  }
  for (int i = 0; i < p.nmoves && failed == 0; ++i) {
    const long r = sys(SYS_dup2, parked[i], p.moves[i].second);
    if (r < 0) failed = -r;
  }
  for (long fd = 0; fd < 32 && failed == 0; ++fd) {
    if ((p.blocking >> fd & 1u) == 0) continue;
    const long r = sys(SYS_fcntl, fd, F_SETFL, 0);
    if (r < 0) failed = -r;
  }
  if (failed == 0) {
    long first_free = kStderrCopy + 1;
    for (int i = 0; i < p.nmoves; ++i)
      if (p.moves[i].second >= first_free) first_free = p.moves[i].second + 1;
    sys(SYS_close, 3);
    sys(SYS_close, 4);
    // The report pipe goes with the exec; everything else above the task's own descriptors
    // is closed now.
    // One call for each side of the report pipe (a kernel without close_range gets them one
    // by one below it).
    if (first_free < report && sys(SYS_close_range, first_free, report - 1, 0) == -ENOSYS)
      for (long fd = first_free; fd < report; ++fd) sys(SYS_close, fd);
    sys(SYS_close_range, report + 1, ~0u, 0);
    if (p.file_limit->rlim_cur != 0) {
      const KernelRlimit limit{p.file_limit->rlim_cur, p.file_limit->rlim_max};
      sys(SYS_prlimit64, 0, RLIMIT_NOFILE, arg(&limit), 0);
    }
    // The daemon ignores SIGPIPE and blocks the signals it reads from its signalfd; the task
    // starts with neither. Last, so nothing is delivered to this child before its exec.
    KernelSigaction default_action{};  // SIG_DFL
    sys(SYS_rt_sigaction, SIGPIPE, arg(&default_action), 0, sizeof default_action.mask);
    const uint64_t no_signals = 0;
    sys(SYS_rt_sigprocmask, SIG_SETMASK, arg(&no_signals), 0, sizeof no_signals);
    failed = exec_program(p);
  }
  const int error = static_cast<int>(failed);
  sys(SYS_write, report, arg(&error), sizeof error);
  child_exit(127);
}

// valgrind runs only the clones of threads and of fork: under it, the child gets a copy.
bool copy_instead() {
  if (ZUL_ON_VALGRIND()) return true;
  const char* preload = getenv("LD_PRELOAD");
  return preload != nullptr && strstr(preload, "vgpreload") != nullptr;
}

}  // namespace

pid_t spawn_task(TaskExec& plan, void* stack) {
  if (plan.nmoves > kMaxMoves || plan.file_limit == nullptr) {
    errno = EINVAL;
    return -1;
  }
  // The sanitizers' run-times take every process made with clone for a fork; their builds get
  // the copy too.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  constexpr bool kSanitized = true;
#else
  constexpr bool kSanitized = false;
#endif
  static const bool copy = kSanitized || copy_instead();
  const int flags = copy ? SIGCHLD : CLONE_VM | SIGCHLD;
  // The child starts with every signal blocked, so nothing runs in it before its exec but
  // exec_child; it sets the task's mask last.
  sigset_t all, old;
  sigfillset(&all);
  pthread_sigmask(SIG_SETMASK, &all, &old);
  const pid_t pid = clone(exec_child, static_cast<char*>(stack) + kTaskExecStack, flags, &plan);
  const int saved = errno;
  pthread_sigmask(SIG_SETMASK, &old, nullptr);
  errno = saved;
  return pid;
}

}  // namespace zul::zuld
