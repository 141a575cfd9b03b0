// Lock words and atomic addition for any thread and for signal handlers: each primitive is a
// single atomic instruction on an aligned 32-bit word, with no kernel object behind it.
#include "platform/lock_word.h"

#include <time.h>

#include "common/export.h"
#include "zul/platform.h"

ZUL_EXPORT int _check_lock(int* word, int expected, int newval) {
  return zul::compare_and_swap_word(word, expected, newval) ? 0 : 1;
}

ZUL_EXPORT void _clear_lock(int* word, int value) { __atomic_store_n(word, value, __ATOMIC_RELEASE); }

ZUL_EXPORT int fetch_and_add(int* word, int amount) {
  int seen = __atomic_load_n(word, __ATOMIC_RELAXED);
  // Wrap-around addition, done unsigned so an overflowing sum is defined.
  while (!__atomic_compare_exchange_n(
      word, &seen,
      static_cast<int>(static_cast<unsigned>(seen) + static_cast<unsigned>(amount)), true,
      __ATOMIC_SEQ_CST, __ATOMIC_RELAXED)) {
  }
  return seen;
}

namespace zul {
namespace {

// A nanosleep is no way to wait a few microseconds: the kernel's timer slack (50 us unless the
// program changed it) and the wake-up make a 5 us sleep last 60 to 80 us, so a waiter on a
// 5 us word would try a dozen times less often than its interval says. Short intervals are
// therefore timed on the monotonic clock (the vDSO, no system call; clock_gettime is
// async-signal-safe) with the processor idling in `pause` between readings, for a while.
constexpr long kSpinIntervalsBelowUs = 100;
// How long a waiter paces its tries by the clock before it sleeps between them instead: about
// what one oversleeping nanosleep costs anyway. A word held longer than this is held by a
// thread that is blocked or descheduled, and burning a processor would not bring it back.
constexpr long long kSpinBudgetNs = 100000;

long long monotonic_ns() noexcept {
  timespec t{};
  clock_gettime(CLOCK_MONOTONIC, &t);
  return static_cast<long long>(t.tv_sec) * 1000000000LL + t.tv_nsec;
}

}  // namespace

void wait_for_lock_word(int* word, long retry_us) noexcept {
  if (retry_us < kSpinIntervalsBelowUs) {
    long long now = monotonic_ns();
    const long long spin_end = now + kSpinBudgetNs;
    while (now < spin_end) {
      const long long next_try = now + static_cast<long long>(retry_us) * 1000;
      do {
        __builtin_ia32_pause();
        now = monotonic_ns();
      } while (now < next_try);
      if (compare_and_swap_word(word, 0, 1)) return;
    }
  }
  // Past the budget the waiter sleeps between tries, timer slack and all: waking every few
  // microseconds instead would only add wake-ups while the holder cannot run (with eight
  // threads on the library lock that made every hand-over slower).
  const timespec pause{static_cast<time_t>(retry_us / 1000000), retry_us % 1000000 * 1000};
  do {
    nanosleep(&pause, nullptr);
  } while (!compare_and_swap_word(word, 0, 1));
}

}  // namespace zul
