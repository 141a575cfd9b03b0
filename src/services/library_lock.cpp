// The library lock: a flag guarded by a lock word for the uncontended case, with a mutex and a
// condition on which threads sleep while it is held.
//
// zul_lock_owned and zul_lock_wait_count change only under the quick lock, except that a waiter
// sets zul_lock_owned to 1 under the mutex, and a release with waiters clears it under both.
// So a waiter testing the flag under the mutex cannot miss a release, and while anybody waits
// (zul_lock_wait_count > 0) the fast path stays closed: a newcomer joins the waiters instead of
// slipping in between a release and the woken waiter. The quick lock may be held while the mutex
// is locked, never the other way round.
//
// The state is exported, and other components read it without our locks, so every access to the
// two counters is atomic (a plain move on x86).
#include "services/library_lock.h"

#include <errno.h>
#include <pthread.h>
#include <time.h>

#include "common/export.h"
#include "platform/lock_word.h"
#include "zul/services.h"

ZUL_EXPORT_VAR constinit int zul_lock_quick_lock = 0;
ZUL_EXPORT_VAR constinit int zul_lock_owned = 0;
ZUL_EXPORT_VAR constinit int zul_lock_wait_count = 0;
ZUL_EXPORT_VAR constinit pthread_mutex_t zul_lock_mutex = {};
ZUL_EXPORT_VAR constinit pthread_cond_t zul_lock_cond = {};
ZUL_EXPORT_VAR constinit int zul_lock_mutex_initialized = 0;
ZUL_EXPORT_VAR constinit int zul_lock_cond_initialized = 0;

namespace zul {
namespace {

// The thread that holds the lock, so that an exit in that very thread does not wait for itself.
// Written by the holder alone; cleared before the lock is given up.
constinit pthread_t g_holder{};
constinit int g_holder_known = 0;

void note_holder() noexcept {
  __atomic_store_n(&g_holder, pthread_self(), __ATOMIC_RELAXED);
  __atomic_store_n(&g_holder_known, 1, __ATOMIC_RELEASE);
}
void forget_holder() noexcept { __atomic_store_n(&g_holder_known, 0, __ATOMIC_RELEASE); }
bool held_here() noexcept {
  return __atomic_load_n(&g_holder_known, __ATOMIC_ACQUIRE) != 0 &&
         pthread_equal(__atomic_load_n(&g_holder, __ATOMIC_RELAXED), pthread_self()) != 0;
}

int load(const int& v) noexcept { return __atomic_load_n(&v, __ATOMIC_RELAXED); }
void store(int& v, int value) noexcept { __atomic_store_n(&v, value, __ATOMIC_RELAXED); }

void take_quick_lock() noexcept { take_lock_word(&zul_lock_quick_lock, kQuickLockRetryUs); }
void release_quick_lock() noexcept { release_lock_word(&zul_lock_quick_lock); }

// Creates the mutex and the condition on first need. Called with the quick lock held, which makes
// "not created yet, so create" one step: two threads that reach the waiting path together cannot
// both create them, and nobody uses them before they exist (a waiter or a release with waiters
// passes here first). Initialising with default attributes is a few stores, short enough for the
// quick lock. The flags are published after the objects, so a flag read as 1 means ready.
void create_wait_objects() noexcept {
  if (__atomic_load_n(&zul_lock_mutex_initialized, __ATOMIC_ACQUIRE) == 0) {
    pthread_mutex_init(&zul_lock_mutex, nullptr);
    __atomic_store_n(&zul_lock_mutex_initialized, 1, __ATOMIC_RELEASE);
  }
  if (__atomic_load_n(&zul_lock_cond_initialized, __ATOMIC_ACQUIRE) == 0) {
    pthread_cond_init(&zul_lock_cond, nullptr);
    __atomic_store_n(&zul_lock_cond_initialized, 1, __ATOMIC_RELEASE);
  }
}

// The quick-lock wait sleeps, and a sleep is a cancellation point. A thread cancelled there
// while it releases the lock would leave the lock held for good, so a release waits for the
// quick lock with cancellation held off (the uncontended try costs nothing extra).
void take_quick_lock_to_release() noexcept {
  if (try_lock_word(&zul_lock_quick_lock)) return;
  int cancel_state = 0;
  pthread_setcancelstate(PTHREAD_CANCEL_DISABLE, &cancel_state);
  take_quick_lock();
  pthread_setcancelstate(cancel_state, nullptr);
}

enum class Wake { kOne, kAll };

int release(Wake wake) noexcept {
  if (held_here()) forget_holder();
  take_quick_lock_to_release();
  if (load(zul_lock_wait_count) == 0) {
    store(zul_lock_owned, 0);
  } else {
    create_wait_objects();
    pthread_mutex_lock(&zul_lock_mutex);
    store(zul_lock_owned, 0);
    if (wake == Wake::kAll) {
      pthread_cond_broadcast(&zul_lock_cond);
    } else {
      pthread_cond_signal(&zul_lock_cond);
    }
    pthread_mutex_unlock(&zul_lock_mutex);
  }
  release_quick_lock();
  return 0;
}

// The waiting path, entered counted in zul_lock_wait_count and without the quick lock.
// Cancellation is held off for the wait, as for a mutex: a waiter cancelled inside the condition
// wait would leave the mutex locked and the count raised, and every later waiter would hang.
void wait_for_lock() noexcept {
  int cancel_state = 0;
  pthread_setcancelstate(PTHREAD_CANCEL_DISABLE, &cancel_state);
  pthread_mutex_lock(&zul_lock_mutex);
  while (load(zul_lock_owned) != 0) pthread_cond_wait(&zul_lock_cond, &zul_lock_mutex);
  store(zul_lock_owned, 1);
  pthread_mutex_unlock(&zul_lock_mutex);

  take_quick_lock();
  store(zul_lock_wait_count, load(zul_lock_wait_count) - 1);
  release_quick_lock();
  pthread_setcancelstate(cancel_state, nullptr);
}

// The waiting path with a deadline. A waiter that gives up may have been the one a release
// woke: it looks at the flag under the mutex once more and takes the lock if it is free, so no
// wake-up is lost.
bool wait_for_lock_until(const timespec& deadline) noexcept {
  int cancel_state = 0;
  pthread_setcancelstate(PTHREAD_CANCEL_DISABLE, &cancel_state);
  pthread_mutex_lock(&zul_lock_mutex);
  while (load(zul_lock_owned) != 0) {
    if (pthread_cond_timedwait(&zul_lock_cond, &zul_lock_mutex, &deadline) == ETIMEDOUT) break;
  }
  const bool got = load(zul_lock_owned) == 0;
  if (got) store(zul_lock_owned, 1);
  pthread_mutex_unlock(&zul_lock_mutex);

  take_quick_lock();
  store(zul_lock_wait_count, load(zul_lock_wait_count) - 1);
  release_quick_lock();
  pthread_setcancelstate(cancel_state, nullptr);
  return got;
}

// The fast path: true when the lock was free with nobody waiting, and is now held. Otherwise the
// caller is counted among the waiters (the quick lock released either way).
bool take_or_join_waiters() noexcept {
  take_quick_lock();
  if (load(zul_lock_wait_count) == 0 && load(zul_lock_owned) == 0) {
    store(zul_lock_owned, 1);
    release_quick_lock();
    return true;
  }
  store(zul_lock_wait_count, load(zul_lock_wait_count) + 1);
  create_wait_objects();
  release_quick_lock();
  return false;
}

}  // namespace

bool services::lock_for_exit(long wait_ms) noexcept {
  if (held_here()) return true;
  if (!take_or_join_waiters()) {
    // The condition measures its waits on the system's real-time clock.
    timespec deadline{};
    clock_gettime(CLOCK_REALTIME, &deadline);
    deadline.tv_sec += wait_ms / 1000;
    deadline.tv_nsec += (wait_ms % 1000) * 1000000L;
    if (deadline.tv_nsec >= 1000000000L) {
      deadline.tv_sec += 1;
      deadline.tv_nsec -= 1000000000L;
    }
    if (!wait_for_lock_until(deadline)) return false;
  }
  note_holder();
  return true;
}

}  // namespace zul

ZUL_EXPORT int zul_lock(void) {
  using namespace zul;
  if (!take_or_join_waiters()) wait_for_lock();
  note_holder();
  return 0;
}

ZUL_EXPORT int zul_unlock(void) { return zul::release(zul::Wake::kOne); }

ZUL_EXPORT int zul_unlock_all(void) { return zul::release(zul::Wake::kAll); }
