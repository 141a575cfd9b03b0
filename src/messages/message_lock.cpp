// The message lock: two lock words. sayLocalLock is taken around every single operation of the
// subsystem; sayGlobeLock is taken with it, or held across many operations by the one thread
// that called LockMsg, which can then go on printing while every other thread waits.
#include <poll.h>
#include <pthread.h>
#include <stdio.h>
#include <time.h>

#include "common/export.h"
#include "messages/output_state.h"
#include "platform/lock_word.h"
#include "zul/messages.h"

namespace zul::msg {

constinit int sayGlobeLock = 0;
constinit int sayLocalLock = 0;
constinit pthread_t sayGlobeLockerThread{};

namespace {

pthread_t locker() noexcept { return __atomic_load_n(&sayGlobeLockerThread, __ATOMIC_ACQUIRE); }
void set_locker(pthread_t t) noexcept {
  __atomic_store_n(&sayGlobeLockerThread, t, __ATOMIC_RELEASE);
}

void pause_between_tries() noexcept {
  const timespec pause{0, kMessageLockRetryUs * 1000};
  nanosleep(&pause, nullptr);
}

// How long the hurried thread waits for the message lock, and then for standard error and its
// reader, before it drops its output.
constexpr long long kHurriedWaitNs = 200LL * 1000 * 1000;
constexpr int kStderrWaitMs = 100;

constinit pthread_t g_hurried{};
constinit int g_hurried_known = 0;

bool hurried_here() noexcept {
  return __atomic_load_n(&g_hurried_known, __ATOMIC_ACQUIRE) != 0 &&
         pthread_equal(g_hurried, pthread_self()) != 0;
}

long long now_ns() noexcept {
  timespec t{};
  clock_gettime(CLOCK_MONOTONIC, &t);
  return static_cast<long long>(t.tv_sec) * 1000000000LL + t.tv_nsec;
}

// subLockMsg with a deadline; on giving up nothing is left held.
bool take_within(long long deadline) noexcept {
  bool took_globe = false;
  for (;;) {
    if (zul::try_lock_word(&sayGlobeLock)) {
      took_globe = true;
      break;
    }
    const pthread_t holder = locker();
    if (holder != pthread_t{} && pthread_equal(holder, pthread_self()) != 0) break;
    if (now_ns() >= deadline) return false;
    pause_between_tries();
  }
  for (;;) {
    if (zul::try_lock_word(&sayLocalLock)) return true;
    if (now_ns() >= deadline) {
      if (took_globe) zul::release_lock_word(&sayGlobeLock);
      return false;
    }
    pause_between_tries();
  }
}

}  // namespace

bool take_stderr_if_hurried() noexcept {
  if (!hurried_here()) return true;
  const long long deadline = now_ns() + kStderrWaitMs * 1000000LL;
  while (ftrylockfile(stderr) != 0) {
    if (now_ns() >= deadline) return false;
    pause_between_tries();
  }
  // A line of a message fits the pipe once it has room; a reader that takes nothing for a
  // while gets nothing more from this thread.
  pollfd writable{fileno_unlocked(stderr), POLLOUT, 0};
  if (poll(&writable, 1, kStderrWaitMs) != 1 || (writable.revents & POLLOUT) == 0) {
    funlockfile(stderr);
    return false;
  }
  return true;
}

void release_stderr_if_hurried() noexcept {
  if (hurried_here()) funlockfile(stderr);
}

void hurry_message_output_of_this_thread() noexcept {
  g_hurried = pthread_self();
  __atomic_store_n(&g_hurried_known, 1, __ATOMIC_RELEASE);
}

bool take_message_lock() noexcept {
  if (!hurried_here()) {
    subLockMsg();
    return true;
  }
  return take_within(now_ns() + kHurriedWaitNs);
}

}  // namespace zul::msg

using namespace zul::msg;

ZUL_EXPORT void LockMsg(void) {
  zul::take_lock_word(&sayGlobeLock, zul::kMessageLockRetryUs);
  set_locker(pthread_self());
}

ZUL_EXPORT void UnlockMsg(void) {
  // The holder is forgotten before the word is freed: the other way round, a thread that
  // takes the freed word in subLockMsg could still see a holder recorded, keep the word in
  // subUnlockMsg, and leave it taken for good.
  set_locker(pthread_t{});
  zul::release_lock_word(&sayGlobeLock);
}

ZUL_EXPORT void subLockMsg(void) {
  for (;;) {
    if (zul::try_lock_word(&sayGlobeLock)) break;
    const pthread_t holder = locker();
    if (holder != pthread_t{} && pthread_equal(holder, pthread_self()) != 0) break;
    pause_between_tries();
  }
  zul::take_lock_word(&sayLocalLock, zul::kMessageLockRetryUs);
}

ZUL_EXPORT void subUnlockMsg(void) {
  zul::release_lock_word(&sayLocalLock);
  if (locker() == pthread_t{}) zul::release_lock_word(&sayGlobeLock);
}
