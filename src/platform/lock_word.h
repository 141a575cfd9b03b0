// Taking and releasing lock words. Every lock word of the library is taken with the same loop:
// try the compare-and-swap, and sleep the word's own interval between tries. The loop is
// async-signal-safe (nanosleep only), so signal handlers use it too.
#pragma once

namespace zul {

// Sleep between tries, per word, in microseconds.
inline constexpr long kMemExhaustedRetryUs = 500;
inline constexpr long kMessageLockRetryUs = 10;
inline constexpr long kReadLockRetryUs = 5;
inline constexpr long kSignalLockRetryUs = 5;
inline constexpr long kQuickLockRetryUs = 5;

// Returns once *word went from 0 to 1 in this thread. A holder must not take it again.
void take_lock_word(int* word, long retry_us) noexcept;
// Frees the word (release store of 0).
void release_lock_word(int* word) noexcept;
// One try: true when the word was free and is now held.
bool try_lock_word(int* word) noexcept;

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
