// Flushing streams at the end of a task. fflush locks the stream and would wait for ever on a
// thread that is blocked inside a write on it; the C library's own exit flushes every stream
// without any lock, which would write into a buffer that thread is using. Here each stream is
// taken with a try-lock, retried for a short while, and left alone if it stays taken.
#include "task/stream_flush.h"

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <stdio.h>
#include <stdio_ext.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#if defined(__SANITIZE_THREAD__)
extern "C" void __tsan_ignore_thread_begin();
extern "C" void __tsan_ignore_thread_end();
#endif

// The C library's chain of open streams (linked through _chain), newest first; the chain its
// own exit walks to flush them all.
extern "C" FILE* _IO_list_all;

namespace zul {
namespace {

// Time a locked stream gets to come free, for all streams of one flush together.
constexpr long kLockBudgetNs = 50L * 1000 * 1000;
constexpr long kLockRetryNs = 200L * 1000;
// Time the readers of pipes, sockets and terminals get to take what is left, for all streams
// of one bounded flush together.
constexpr long kWriteBudgetNs = 1000L * 1000 * 1000;

long long now_ns() noexcept {
  timespec t{};
  clock_gettime(CLOCK_MONOTONIC, &t);
  return static_cast<long long>(t.tv_sec) * 1000000000LL + t.tv_nsec;
}

class FlushBudget {
 public:
  explicit FlushBudget(Writes writes) noexcept
      : deadline_(now_ns() + kLockBudgetNs),
        write_deadline_(now_ns() + kWriteBudgetNs),
        writes_(writes) {}

  bool bounds_writes() const noexcept { return writes_ == Writes::kBounded; }
  // Milliseconds left for writes, 0 once the budget is spent.
  int write_ms_left() const noexcept {
    const long long left = write_deadline_ - now_ns();
    return left <= 0 ? 0 : static_cast<int>(left / 1000000 + 1);
  }

  // True once the stream is locked by this thread; false when it stayed locked elsewhere.
  bool lock(FILE* fp) noexcept {
    while (ftrylockfile(fp) != 0) {
      if (now_ns() >= deadline_) return false;
      const timespec retry{0, kLockRetryNs};
      nanosleep(&retry, nullptr);
    }
    return true;
  }

 private:
  long long deadline_;
  long long write_deadline_;
  Writes writes_;
};

// The descriptor calls below (fstat, fcntl, poll, write) reach the thread sanitizer's own
// descriptor checks, which would report each as a race with the thread that opened the stream:
// the C library hands the stream over under its own lock, which the sanitizer does not see.
// fflush's own writes never reach those checks.
class DescriptorCalls {
 public:
#if defined(__SANITIZE_THREAD__)
  DescriptorCalls() noexcept { __tsan_ignore_thread_begin(); }
  ~DescriptorCalls() { __tsan_ignore_thread_end(); }
#else
  DescriptorCalls() noexcept {}
  ~DescriptorCalls() {}
#endif
  DescriptorCalls(const DescriptorCalls&) = delete;
  DescriptorCalls& operator=(const DescriptorCalls&) = delete;
};

bool is_file(int fd) noexcept {
  const DescriptorCalls unseen;
  struct stat st {};
  return fstat(fd, &st) == 0 && (S_ISREG(st.st_mode) || S_ISBLK(st.st_mode));
}

// Writes the bytes of a narrow stream's buffer itself, never blocking: the descriptor is
// non-blocking for the while, and a full pipe is waited for with poll, within the budget.
// fflush would drop the buffer at the first short write and, on a blocking descriptor, wait for
// as long as the reader stalls. The buffer is emptied afterwards whatever was written.
[[gnu::no_sanitize("thread")]] void write_out_within(FILE* fp, int fd,
                                                    const FlushBudget& budget) noexcept {
  const DescriptorCalls unseen;
  const int flags = fcntl(fd, F_GETFL);
  if (flags == -1) return;
  if ((flags & O_NONBLOCK) == 0) fcntl(fd, F_SETFL, flags | O_NONBLOCK);
  if (fp->_mode > 0) {
    // A wide stream converts while it flushes; on the non-blocking descriptor it cannot wait.
    fflush_unlocked(fp);
  } else {
    const char* p = fp->_IO_write_base;
    size_t left = static_cast<size_t>(fp->_IO_write_ptr - fp->_IO_write_base);
    while (left > 0) {
      const ssize_t n = write(fd, p, left);
      if (n > 0) {
        p += n;
        left -= static_cast<size_t>(n);
      } else if (n < 0 && errno == EINTR) {
        continue;
      } else if (n < 0 && errno == EAGAIN) {
        const int ms = budget.write_ms_left();
        if (ms == 0) break;
        pollfd writable{fd, POLLOUT, 0};
        poll(&writable, 1, ms);
      } else {
        break;
      }
    }
    __fpurge(fp);
  }
  if ((flags & O_NONBLOCK) == 0) fcntl(fd, F_SETFL, flags);
}

// The C library links a stream into its chain, and fills the fields read here, under its own
// lock, which the thread sanitizer does not see: it would report every stream another thread
// opened as a race with this walk (and flush_all_streams below).

[[gnu::no_sanitize("thread")]] void flush_one(FILE* fp, FlushBudget& budget) noexcept {
  // A stream made without a lock has nothing to try.
  const bool lockable = fp->_lock != nullptr;
  if (lockable && !budget.lock(fp)) return;
  if (__fpending(fp) > 0) {
    const int fd = fileno_unlocked(fp);
    if (budget.bounds_writes() && fd >= 0 && !is_file(fd)) {
      write_out_within(fp, fd, budget);
    } else {
      fflush_unlocked(fp);
    }
  }
  if (lockable) funlockfile(fp);
}

}  // namespace

void flush_std_streams(Writes writes) noexcept {
  FlushBudget budget(writes);
  flush_one(stdout, budget);
  flush_one(stderr, budget);
}

[[gnu::no_sanitize("thread")]] void flush_all_streams(Writes writes) noexcept {
  FlushBudget budget(writes);
  // The list lock is not taken: a thread stuck in fflush(NULL) behind a locked stream holds it
  // for ever. Streams are only added at the head, so the walk sees every stream opened before.
  for (FILE* fp = __atomic_load_n(&_IO_list_all, __ATOMIC_ACQUIRE); fp != nullptr;
       fp = fp->_chain) {
    flush_one(fp, budget);
  }
}

}  // namespace zul
