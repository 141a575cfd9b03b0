// Debug lines: unnumbered, standard error only, filtered by the debug level in threshold or
// mask mode. They need no catalog, so they work before it is opened.
#include <stdarg.h>
#include <stdio.h>

#include "common/export.h"
#include "messages/output_state.h"
#include "zul/messages.h"

using namespace zul::msg;

ZUL_EXPORT void _sayDebug_noX(int level, const char* format, ...) {
  MessageLockGuard lock;
  const bool wanted = out.debug_mode == 1 ? (level & out.debug_level) > 0 : level <= out.debug_level;
  if (!wanted || !stderr_is_destination()) return;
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
