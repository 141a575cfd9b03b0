// Copies of messages kept for later, and the growable text appender.
#include <limits.h>
#include <stdlib.h>
#include <string.h>

#include "common/export.h"
#include "platform/alloc.h"
#include "zul/channel.h"

namespace {

constexpr int kTextStep = 1024;

// Capacity for a text of `need` bytes in a buffer of `capacity`: one step more when that is
// enough, else exactly what is needed, so growth is never less than a step.
int grown_capacity(int capacity, int need) {
  return need - capacity < kTextStep && capacity <= INT_MAX - kTextStep ? capacity + kTextStep
                                                                         : need;
}

}  // namespace

ZUL_EXPORT pm_SSM_saved* pm_SSM_save(const void* data, int length, int type, int subtype,
                                     int third) {
  const size_t size = length > 0 ? static_cast<size_t>(length) : 0;
  auto* record = static_cast<pm_SSM_saved*>(zul::allocate(sizeof(pm_SSM_saved), ZUL_SITE));
  auto* copy = static_cast<char*>(zul::allocate(size, ZUL_SITE));
  if (size != 0) memcpy(copy, data, size);
  *record = pm_SSM_saved{copy, static_cast<int>(size), type, subtype, third};
  return record;
}

ZUL_EXPORT int strappend(char** ptr, int* capacity, int* length, const char* text) {
  if (*capacity == 0 || *ptr == nullptr) {
    auto* fresh = static_cast<char*>(malloc(kTextStep));
    if (fresh == nullptr) return 1;
    fresh[0] = '\0';
    *ptr = fresh;
    *capacity = kTextStep;
    *length = 0;
  } else if (*length < 0 || *capacity < 0) {
    return -1;
  }
  const size_t n = text != nullptr ? strlen(text) : 0;
  // The text is appended at its terminating NUL. Should the caller's length disagree with
  // where that NUL lies, the larger of the two sizes the buffer, so the append stays inside it
  // (and a text with no NUL inside its capacity is ended at the capacity).
  const size_t end = strnlen(*ptr, static_cast<size_t>(*capacity));
  const size_t base = end > static_cast<size_t>(*length) ? end : static_cast<size_t>(*length);
  if (n >= static_cast<size_t>(INT_MAX) - base) return 1;
  const int need = static_cast<int>(base + n + 1);
  if (need > *capacity) {
    const int grown = grown_capacity(*capacity, need);
    auto* bigger = static_cast<char*>(realloc(*ptr, static_cast<size_t>(grown)));
    if (bigger == nullptr) return 1;
    *ptr = bigger;
    *capacity = grown;
  }
  if (n > 0) memcpy(*ptr + end, text, n);
  // need covers end + n + 1 bytes, so the NUL always fits; it also ends a text that had none
  // inside the old capacity, which the growth above has just made room for.
  (*ptr)[end + n] = '\0';
  *length = need - 1;
  return 0;
}
