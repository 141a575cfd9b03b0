// Per-task directories (see task_dir.h). This runs on the way out of a dying process, from a
// signal handler among others, so it allocates nothing and formats the number with
// common/decimal.h, which calls nothing.
#include "task/task_dir.h"

#include <errno.h>
#include <string.h>
#include <strings.h>
#include <sys/stat.h>
#include <unistd.h>

#include "common/decimal.h"
#include "messages/msgid_ranges.h"
#include "zul/messages.h"

namespace zul {
namespace {

// Appends text to out (capacity cap, used so far *used); false when it would not fit with its
// terminating NUL, leaving out as it was.
bool append(char* out, size_t cap, size_t* used, const char* text, size_t len) noexcept {
  if (len >= cap - *used) return false;
  memcpy(out + *used, text, len);
  *used += len;
  out[*used] = '\0';
  return true;
}

bool append_decimal(char* out, size_t cap, size_t* used, int value) noexcept {
  char digits[decimal::kIntChars];
  return append(out, cap, used, digits, static_cast<size_t>(decimal::format_int(value, digits)));
}

int refuse(int error) noexcept {
  _sayMessage_noX(ZUL_SEV_ERROR, zul_cat, msgid::num("0031-144"), strerror(error));
  return -1;
}

}  // namespace

bool task_dir_is_none(const char* setting) noexcept {
  return setting != nullptr && strcasecmp(setting, "NONE") == 0;
}

int make_task_dir(const char* setting, int task, char (&name)[kTaskDirNameSize], char* path,
                  size_t path_size) noexcept {
  path[0] = '\0';
  name[0] = '\0';
  size_t used = 0;
  if (!append(name, sizeof name, &used, setting, strlen(setting)) ||
      !append(name, sizeof name, &used, ".", 1) ||
      !append_decimal(name, sizeof name, &used, task)) {
    name[0] = '\0';
    return refuse(ENAMETOOLONG);
  }

  // The whole path is measured before anything is made, so a name that cannot be held makes
  // nothing at all rather than its first few components.
  size_t need = name[0] == '/' ? 1 : 0;
  for (const char* p = name; *p != '\0';) {
    const size_t len = strcspn(p, "/");
    if (len > 0) need += len + 1;
    p += len;
    p += strspn(p, "/");
  }
  if (need >= path_size) return refuse(ENAMETOOLONG);

  size_t built = 0;
  if (name[0] == '/') append(path, path_size, &built, "/", 1);
  for (const char* p = name; *p != '\0';) {
    const size_t len = strcspn(p, "/");
    if (len > 0) {
      append(path, path_size, &built, p, len);
      append(path, path_size, &built, "/", 1);
      // The directory type bit rides along with the permissions; mkdir keeps only the latter.
      if (mkdir(path, S_IFDIR | 0755) != 0 && errno != EEXIST) return refuse(errno);
    }
    p += len;
    p += strspn(p, "/");
  }
  return 0;
}

int enter_task_dir(const char* dir, const char* shown,
                   msgid::Takes<const char*, const char*> msgnum) noexcept {
  if (chdir(dir) == 0) return 0;
  _sayMessage_noX(ZUL_SEV_ERROR, zul_cat, msgnum, shown, strerror(errno));
  return -1;
}

}  // namespace zul
