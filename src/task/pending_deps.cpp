// TEMPORARY stand-ins for pieces of other subsystems that have not landed yet, so that the
// task-life code links and runs. Each goes as soon as the real piece arrives.
#include <errno.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include "common/export.h"
#include "task/pending_deps.h"

// core-file directory
ZUL_EXPORT_VAR constinit char newdirname[4097] = {};
ZUL_EXPORT_VAR constinit char curdirname[4097] = {};
ZUL_EXPORT int pm_make_coredir(void) {
  snprintf(newdirname, sizeof newdirname, "coredir.%d/", taskid);
  if (mkdir(newdirname, 0755) != 0 && errno != EEXIST) return -1;
  core_dir_created = 1;
  if (getcwd(curdirname, sizeof curdirname) == nullptr) curdirname[0] = '\0';
  return chdir(newdirname) == 0 ? 0 : -1;
}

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

// services
ZUL_EXPORT void exit_prof(void) {}
