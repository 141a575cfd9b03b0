// The output state of numbered messages and debug lines, one set for the process, and the
// message lock that guards it. Only code of the message subsystem touches these.
#pragma once

#include <pthread.h>
#include <stdio.h>

#include "messages/hurried.h"
#include "zul/messages.h"

namespace zul::msg {

struct OutputState {
  unsigned message_level = 1;   // a message goes out when its severity (unsigned) reaches this
  int user_message_level = 1;   // the level MESSAGE_LEVEL asked for
  unsigned char msg_stderr = ZUL_MSG_TO_STDERR;
  unsigned char msg_popup = 0;  // stored and reported only: nothing is ever shown for it
  unsigned char msg_file = 0;
  unsigned char msg_buffer = 0;
  FILE* logFile = nullptr;
  char* users_buffer = nullptr;
  int users_buffer_length = 0;  // bytes, terminating NUL included
  int debug_level = 0;          // threshold (debug_mode 0) or mask (debug_mode 1)
  int debug_mode = 0;
};

extern constinit OutputState out;

// Used when the catalog has no text for a number; formatted with the id alone.
inline constexpr char default_errstr[] = "Message number %s not found in Message Catalog.\n";

inline bool stderr_is_destination() noexcept { return out.msg_stderr == ZUL_MSG_TO_STDERR; }
inline bool log_is_destination() noexcept {
  return out.msg_file == ZUL_MSG_TO_LOG && out.logFile != nullptr;
}

// Holds message_level within 0 to 3 (as unsigned, so a negative level becomes 3).
void bound_message_level() noexcept;

// The two lock words of the message lock, and the thread that holds sayGlobeLock through
// LockMsg (0 when none).
extern constinit int sayGlobeLock;
extern constinit int sayLocalLock;
extern constinit pthread_t sayGlobeLockerThread;

// subLockMsg, except that the hurried thread gives up after a short while: true when taken.
bool take_message_lock() noexcept;
// In the hurried thread: true once standard error is locked by it and its reader takes bytes;
// false, nothing held, when another thread keeps the stream or the reader stalls for a short
// while. Elsewhere true at once, nothing taken.
bool take_stderr_if_hurried() noexcept;
void release_stderr_if_hurried() noexcept;

// Holds the message lock (subLockMsg/subUnlockMsg) for a scope, with cancellation held off: the
// output it guards blocks in cancellation points, and a thread cancelled there would keep the
// lock for good (cancellation runs no destructors here). A cancellation that came meanwhile
// takes effect once the lock is free again.
class MessageLockGuard {
 public:
  enum class Wait { kAlways, kHurried };
  explicit MessageLockGuard(Wait wait = Wait::kAlways) noexcept : wait_(wait) {
    pthread_setcancelstate(PTHREAD_CANCEL_DISABLE, &cancel_state_);
    if (wait == Wait::kHurried) {
      held_ = take_message_lock();
      if (held_ && !take_stderr_if_hurried()) {
        subUnlockMsg();
        held_ = false;
      }
    } else {
      subLockMsg();
    }
  }
  ~MessageLockGuard() {
    if (held_ && wait_ == Wait::kHurried) release_stderr_if_hurried();
    if (held_) subUnlockMsg();
    pthread_setcancelstate(cancel_state_, nullptr);
    if (cancel_state_ == PTHREAD_CANCEL_ENABLE) pthread_testcancel();
  }
  // False only when a hurried take gave up: the caller prints nothing.
  bool held() const noexcept { return held_; }
  MessageLockGuard(const MessageLockGuard&) = delete;
  MessageLockGuard& operator=(const MessageLockGuard&) = delete;

 private:
  Wait wait_;
  int cancel_state_ = 0;
  bool held_ = true;
};

}  // namespace zul::msg
