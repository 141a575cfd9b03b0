// Taking and releasing lock words. Every lock word of the library is taken with the same loop:
// try the compare-and-swap, and wait the word's own interval between tries (paced by the clock
// for the short intervals, then sleeping). The loop is async-signal-safe (clock_gettime and
// nanosleep only), so signal handlers use it too.
#pragma once

namespace zul {

// Wait between tries, per word, in microseconds.
inline constexpr long kMemExhaustedRetryUs = 500;
inline constexpr long kMessageLockRetryUs = 10;
inline constexpr long kReadLockRetryUs = 5;
inline constexpr long kSignalLockRetryUs = 5;
inline constexpr long kQuickLockRetryUs = 5;

// One compare-and-swap with a full barrier: true when *word held `expected` and now holds
// `newval`; otherwise *word is unchanged. The exported _check_lock is this.
inline bool compare_and_swap_word(int* word, int expected, int newval) noexcept {
  return __atomic_compare_exchange_n(word, &expected, newval, false, __ATOMIC_SEQ_CST,
                                     __ATOMIC_SEQ_CST);
}

// The waiting part of take_lock_word, for a word that was held at the first try.
void wait_for_lock_word(int* word, long retry_us) noexcept;

// Returns once *word went from 0 to 1 in this thread. A holder must not take it again.
// The first try is inline, so an uncontended take is one locked instruction.
inline void take_lock_word(int* word, long retry_us) noexcept {
  if (!compare_and_swap_word(word, 0, 1)) wait_for_lock_word(word, retry_us);
}
// Frees the word (release store of 0).
inline void release_lock_word(int* word) noexcept { __atomic_store_n(word, 0, __ATOMIC_RELEASE); }
// One try: true when the word was free and is now held.
inline bool try_lock_word(int* word) noexcept { return compare_and_swap_word(word, 0, 1); }

// Holds a lock word for a scope.
class LockWordGuard {
 public:
  LockWordGuard(int* word, long retry_us) noexcept : word_(word) { take_lock_word(word, retry_us); }
  ~LockWordGuard() { release_lock_word(word_); }
  LockWordGuard(const LockWordGuard&) = delete;
  LockWordGuard& operator=(const LockWordGuard&) = delete;

 private:
  int* word_;
};

}  // namespace zul
