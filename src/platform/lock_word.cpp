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

void wait_for_lock_word(int* word, long retry_us) noexcept {
  const timespec pause{static_cast<time_t>(retry_us / 1000000), retry_us % 1000000 * 1000};
  do {
    nanosleep(&pause, nullptr);
  } while (!compare_and_swap_word(word, 0, 1));
}

}  // namespace zul
