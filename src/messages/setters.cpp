// The settings of message output: destinations, message level, log stream, caller's buffer,
// debug level and mode. Each runs under the message lock.

// On 32-bit x86 a stream opened without large-file support fails every write once the log
// reaches 2 GiB; the 64-bit interface lets the log grow.
#ifndef _FILE_OFFSET_BITS
#define _FILE_OFFSET_BITS 64
#endif

#include <stdio.h>

#include "common/export.h"
#include "messages/output_state.h"
#include "zul/messages.h"

namespace zul::msg {

constinit OutputState out{};

namespace {

constexpr int kAllDestinations =
    ZUL_MSG_TO_STDERR | ZUL_MSG_TO_POPUP | ZUL_MSG_TO_LOG | ZUL_MSG_TO_BUFFER;
constexpr unsigned kHighestMessageLevel = 3;

int destination_mask() noexcept {
  return out.msg_stderr | out.msg_popup | out.msg_file | out.msg_buffer;
}

void set_destinations(int mask) noexcept {
  // Read without the lock by the debug lines' first look (say_debug.cpp).
  __atomic_store_n(&out.msg_stderr, static_cast<unsigned char>(mask & ZUL_MSG_TO_STDERR),
                   __ATOMIC_RELAXED);
  out.msg_popup = static_cast<unsigned char>(mask & ZUL_MSG_TO_POPUP);
  out.msg_file = static_cast<unsigned char>(mask & ZUL_MSG_TO_LOG);
  out.msg_buffer = static_cast<unsigned char>(mask & ZUL_MSG_TO_BUFFER);
}

void replace_log(FILE* stream) noexcept {
  if (out.logFile != nullptr && out.logFile != stream) fclose(out.logFile);
  out.logFile = stream;
}

}  // namespace

void bound_message_level() noexcept {
  if (out.message_level > kHighestMessageLevel) out.message_level = kHighestMessageLevel;
}

}  // namespace zul::msg

using namespace zul::msg;

ZUL_EXPORT int setMessageDestination_noX(int bits, int mode) {
  MessageLockGuard lock;
  const int before = destination_mask();
  bits &= kAllDestinations;
  switch (mode) {
    case ZUL_MSG_DEST_ADD: set_destinations(before | bits); break;
    case ZUL_MSG_DEST_REMOVE: set_destinations(before & ~bits); break;
    case ZUL_MSG_DEST_REPLACE: set_destinations(bits); break;
    case ZUL_MSG_DEST_QUERY: break;
    default: return 0;
  }
  return before;
}

ZUL_EXPORT int setMessageLevel_noX(int level) {
  MessageLockGuard lock;
  const unsigned before = out.message_level;
  // A request equal to what MESSAGE_LEVEL asked for keeps the level as it is, so the user's
  // variable is not undone by the information-level default asking for the same value.
  if (level != out.user_message_level) out.message_level = static_cast<unsigned>(level);
  bound_message_level();
  return static_cast<int>(before);
}

ZUL_EXPORT FILE* setMessageLog_noX(const char* path) {
  MessageLockGuard lock;
  replace_log(nullptr);
  if (path != nullptr) out.logFile = fopen(path, "w+");
  return out.logFile;
}

ZUL_EXPORT void setMessageFILE_noX(FILE* stream) {
  MessageLockGuard lock;
  replace_log(stream);
}

ZUL_EXPORT void setMessageBuffer(char* buffer, int length) {
  MessageLockGuard lock;
  out.users_buffer = buffer;
  out.users_buffer_length = length;
}

ZUL_EXPORT int setDebugLevel_noX(int level) {
  MessageLockGuard lock;
  const int before = out.debug_level;
  __atomic_store_n(&out.debug_level, level, __ATOMIC_RELAXED);
  if (level != before && level >= 0 && stderr_is_destination()) {
    fprintf(stderr, "INFO: DEBUG_LEVEL changed from %d to %d\n", before, level);
  }
  return before;
}

ZUL_EXPORT void setDebugMode_noX(int mode) {
  MessageLockGuard lock;
  __atomic_store_n(&out.debug_mode, mode == 1 ? 1 : 0, __ATOMIC_RELAXED);
}
