// Debug lines: unnumbered, standard error only, filtered by the debug level in threshold or
// mask mode. They need no catalog, so they work before it is opened.
#include <stdarg.h>
#include <stdio.h>

#include "common/export.h"
#include "messages/output_state.h"
#include "zul/messages.h"

using namespace zul::msg;

namespace {

// The settings are written under the message lock, but atomically, so this look needs no lock.
bool wanted(int level) noexcept {
  const int mode = __atomic_load_n(&out.debug_mode, __ATOMIC_RELAXED);
  const int debug_level = __atomic_load_n(&out.debug_level, __ATOMIC_RELAXED);
  const bool by_level = mode == 1 ? (level & debug_level) > 0 : level <= debug_level;
  return by_level && __atomic_load_n(&out.msg_stderr, __ATOMIC_RELAXED) == ZUL_MSG_TO_STDERR;
}

}  // namespace

ZUL_EXPORT void _sayDebug_noX(int level, const char* format, ...) {
  // A line nobody asks for costs no lock: the signal thread writes several as it takes a signal,
  // and must not wait for a thread that is stuck printing.
  if (!wanted(level)) return;
  MessageLockGuard lock(MessageLockGuard::Wait::kHurried);
  if (!lock.held() || !wanted(level)) return;
  fprintf(stderr, "D%d<L%d>: ", level, out.debug_level);
  va_list args;
  va_start(args, format);
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wformat-nonliteral"
  vfprintf(stderr, format, args);
#pragma GCC diagnostic pop
  va_end(args);
  fputc('\n', stderr);
}
