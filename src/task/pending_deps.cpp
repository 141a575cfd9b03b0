// TEMPORARY stand-ins for pieces of other subsystems that have not landed yet, so that the
// task-life code links and runs. Each goes as soon as the real piece arrives.
#include <errno.h>
#include <poll.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include "common/export.h"
#include "task/pending_deps.h"

// task state and core-file directory
ZUL_EXPORT_VAR constinit int exit_signal = -1;
ZUL_EXPORT_VAR constinit int pm_exit_value = -1;
ZUL_EXPORT_VAR constinit int core_dir_created = 0;
ZUL_EXPORT_VAR constinit int taskid = 0;
ZUL_EXPORT_VAR constinit int mp_stdin_desc = 0;
ZUL_EXPORT_VAR constinit int mp_stdout_desc = 0;
ZUL_EXPORT_VAR constinit int mp_stderr_desc = 0;
ZUL_EXPORT_VAR constinit int child_ip_addr = 0;
ZUL_EXPORT_VAR constinit int mp_env[9] = {0, 0, 0, 0, 0, 0, 0, 1, 0};
ZUL_EXPORT_VAR constinit int restartenabling = 0;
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
ZUL_EXPORT_VAR constinit int mp_procs = 1;
ZUL_EXPORT_VAR constinit int mp_infolevel = 1;
ZUL_EXPORT_VAR constinit char* mp_euilib = const_cast<char*>("ip");
ZUL_EXPORT_VAR constinit char* mp_corefile_format = nullptr;
ZUL_EXPORT void pm_putenv(const char* name, const char* value) {
  const size_t n = strlen(name) + strlen(value) + 2;
  char* entry = static_cast<char*>(malloc(n));
  if (entry == nullptr) exit(1);
  snprintf(entry, n, "%s=%s", name, value);
  putenv(entry);
}
ZUL_EXPORT void pm_set_msglevels(int) {}
ZUL_EXPORT int pm_parse_args(int*, char**, int) {
  if (const char* v = getenv("MP_INFOLEVEL")) mp_infolevel = atoi(v);
  if (const char* v = getenv("MP_PROCS")) mp_procs = atoi(v);
  return 0;
}

// channel
ZUL_EXPORT_VAR constinit int mp_cntl_pipe_in = 0;
ZUL_EXPORT_VAR constinit int mp_cntl_pipe_out = 0;
ZUL_EXPORT int pm_SSM_write(int fd, const void* data, int length, int type, int subtype,
                            int third) {
  unsigned char frame[4096];
  if (length < 0 || length + 12 > static_cast<int>(sizeof frame)) return EINVAL;
  const unsigned total = static_cast<unsigned>(length) + 12;
  const short fields[4] = {static_cast<short>(type), static_cast<short>(subtype),
                           static_cast<short>(third), 0};
  memcpy(frame, &total, 4);
  memcpy(frame + 4, fields, 8);
  if (length > 0) memcpy(frame + 12, data, static_cast<size_t>(length));
  return write(fd, frame, total) == static_cast<ssize_t>(total) ? 0 : errno;
}
static int read_exact(int fd, void* buf, size_t n) {
  size_t got = 0;
  while (got < n) {
    const ssize_t r = read(fd, static_cast<char*>(buf) + got, n - got);
    if (r == 0) return -1;
    if (r < 0) {
      if (errno == EINTR) continue;
      return 1;
    }
    got += static_cast<size_t>(r);
  }
  return 0;
}
ZUL_EXPORT int pm_SSM_read(int fd, char** data, int* length, int* type, int* subtype, int* third) {
  unsigned char hdr[12];
  *length = 12;
  if (int rc = read_exact(fd, hdr, 12)) return rc;
  unsigned total;
  short fields[3];
  memcpy(&total, hdr, 4);
  memcpy(fields, hdr + 4, 6);
  *length = static_cast<int>(total) - 12;
  *type = fields[0];
  *subtype = fields[1];
  *third = fields[2];
  *data = nullptr;
  if (*length <= 0) return 0;
  *data = static_cast<char*>(malloc(static_cast<size_t>(*length)));
  return read_exact(fd, *data, static_cast<size_t>(*length));
}
ZUL_EXPORT int pm_cntl_pipe_select(void) {
  pollfd p{mp_cntl_pipe_in, POLLIN, 0};
  for (;;) {
    const int rc = poll(&p, 1, -1);
    if (rc > 0) return 1;
    if (rc < 0 && errno == EINTR) continue;
    return -1;
  }
}

// services
ZUL_EXPORT int zul_unlock_all(void) { return 0; }
ZUL_EXPORT void exit_prof(void) {}

// messages
ZUL_EXPORT void _sayDebug_noX(int, const char*, ...) {}
ZUL_EXPORT zul_catalog* initMessage_noX(const char*, int, const char* const*) { return nullptr; }
ZUL_EXPORT int closeMessage_noX(zul_catalog*) { return 0; }
ZUL_EXPORT int setMessageDestination_noX(int, int) { return 0; }
ZUL_EXPORT_VAR constinit char catname[10] = "vozul.cat";
extern "C" ZUL_EXPORT_VAR constinit const char* const zul_msgtbl[ZUL_MSG_COUNT] = {};
