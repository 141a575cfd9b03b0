// The message lock: two lock words. sayLocalLock is taken around every single operation of the
// subsystem; sayGlobeLock is taken with it, or held across many operations by the one thread
// that called LockMsg, which can then go on printing while every other thread waits.
#include <pthread.h>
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

}  // namespace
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
