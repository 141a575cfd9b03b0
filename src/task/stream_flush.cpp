// Flushing streams at the end of a task. fflush locks the stream and would wait for ever on a
// thread that is blocked inside a write on it; the C library's own exit flushes every stream
// without any lock, which would write into a buffer that thread is using. Here each stream is
// taken with a try-lock, retried for a short while, and left alone if it stays taken.
#include "task/stream_flush.h"

#include <stdio.h>
#include <stdio_ext.h>
#include <time.h>

// The C library's chain of open streams (linked through _chain), newest first; the chain its
// own exit walks to flush them all.
extern "C" FILE* _IO_list_all;

namespace zul {
namespace {

// Time a locked stream gets to come free, for all streams of one flush together.
constexpr long kLockBudgetNs = 50L * 1000 * 1000;
constexpr long kLockRetryNs = 200L * 1000;

long long now_ns() noexcept {
  timespec t{};
  clock_gettime(CLOCK_MONOTONIC, &t);
  return static_cast<long long>(t.tv_sec) * 1000000000LL + t.tv_nsec;
}

class FlushBudget {
 public:
  FlushBudget() noexcept : deadline_(now_ns() + kLockBudgetNs) {}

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
};

// The C library links a stream into its chain, and fills the fields read here, under its own
// lock, which the thread sanitizer does not see: it would report every stream another thread
// opened as a race with this walk (and flush_all_streams below).

[[gnu::no_sanitize("thread")]] void flush_one(FILE* fp, FlushBudget& budget) noexcept {
  // A stream made without a lock has nothing to try.
  const bool lockable = fp->_lock != nullptr;
  if (lockable && !budget.lock(fp)) return;
  if (__fpending(fp) > 0) fflush_unlocked(fp);
  if (lockable) funlockfile(fp);
}

}  // namespace

void flush_std_streams() noexcept {
  FlushBudget budget;
  flush_one(stdout, budget);
  flush_one(stderr, budget);
}

[[gnu::no_sanitize("thread")]] void flush_all_streams() noexcept {
  FlushBudget budget;
  // The list lock is not taken: a thread stuck in fflush(NULL) behind a locked stream holds it
  // for ever. Streams are only added at the head, so the walk sees every stream opened before.
  for (FILE* fp = __atomic_load_n(&_IO_list_all, __ATOMIC_ACQUIRE); fp != nullptr;
       fp = fp->_chain) {
    flush_one(fp, budget);
  }
}

}  // namespace zul
