// TEMPORARY stand-ins for pieces of other subsystems that have not landed yet, so that the
// task-life code links and runs. Each goes as soon as the real piece arrives.
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "common/export.h"
#include "zul/messages.h"
#include "zul/settings.h"

// settings
ZUL_EXPORT void pm_putenv(const char* name, const char* value) {
  const size_t n = strlen(name) + strlen(value) + 2;
  char* entry = static_cast<char*>(malloc(n));
  if (entry == nullptr) exit(1);
  snprintf(entry, n, "%s=%s", name, value);
  putenv(entry);
}
ZUL_EXPORT void pm_set_msglevels(int level) {
  static constexpr int kMessage[] = {2, 1, 0, 0, 0, 0, 0};
  static constexpr int kDebug[] = {0, 0, 0, 1, 2, 3, 4};
  const bool known = level >= 0 && level <= 6;
  setMessageLevel_noX(known ? kMessage[level] : 0);
  setDebugLevel_noX(known ? kDebug[level] : 2);
}
ZUL_EXPORT int pm_parse_args(int*, char**, int) {
  if (const char* v = getenv("MP_INFOLEVEL")) mp_infolevel = atoi(v);
  if (const char* v = getenv("MP_PROCS")) mp_procs = atoi(v);
  return 0;
}
