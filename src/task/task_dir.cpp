// Per-task directories (see task_dir.h). This runs on the way out of a dying process, from a
// signal handler among others, so it allocates nothing, makes only plain system calls and
// formats the number with common/decimal.h, which calls nothing. The 64-bit status calls are
// used throughout: on i386 the plain ones fail for a file system with large inode numbers.
#include "task/task_dir.h"

#include <errno.h>
#include <fcntl.h>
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

void close_dir(int fd) noexcept {
  if (fd >= 0) close(fd);
}

// The component of path that starts at from and ends at its "/", as a text of its own: the
// "/" is replaced by a NUL until the returned guard's end puts it back.
class Component {
 public:
  Component(char* path, size_t from) noexcept : slash_(strchr(path + from, '/')), name_(path + from) {
    if (slash_ != nullptr) *slash_ = '\0';
  }
  ~Component() {
    if (slash_ != nullptr) *slash_ = '/';
  }
  Component(const Component&) = delete;
  Component& operator=(const Component&) = delete;
  const char* name() const noexcept { return name_; }

 private:
  char* slash_;
  const char* name_;
};

// A link nobody else could have planted: made by the user, by root, or by the owner of the
// directory that holds it (who could put anything there anyway).
bool link_is_trusted(int dir, uid_t link_owner) noexcept {
  if (link_owner == geteuid() || link_owner == 0) return true;
  struct stat64 holder {};
  return fstatat64(dir, ".", &holder, 0) == 0 && holder.st_uid == link_owner;
}

// Opens component name of dir as a directory, following a link only when it is trusted.
// Returns the descriptor, with the directory's status in *st, or minus the error number.
int open_component(int dir, const char* name, struct stat64* st) noexcept {
  int fd = openat(dir, name, O_PATH | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return -errno;
  if (fstatat64(fd, "", st, AT_EMPTY_PATH) != 0) {
    const int error = errno;
    close(fd);
    return -error;
  }
  if (S_ISLNK(st->st_mode)) {
    close(fd);
    if (!link_is_trusted(dir, st->st_uid)) return -EACCES;
    fd = openat(dir, name, O_PATH | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return -errno;
    if (fstatat64(fd, "", st, AT_EMPTY_PATH) != 0) {
      const int error = errno;
      close(fd);
      return -error;
    }
  }
  if (!S_ISDIR(st->st_mode)) {
    close(fd);
    return -ENOTDIR;
  }
  return fd;
}

// The directory a task leaves its files in: the user's own, and nobody else may write in it
// unless it is sticky.
bool is_own_directory(const struct stat64& st) noexcept {
  const bool others_write = (st.st_mode & (S_IWGRP | S_IWOTH)) != 0 && (st.st_mode & S_ISVTX) == 0;
  return st.st_uid == geteuid() && !others_write;
}

}  // namespace

bool task_dir_is_none(const char* setting) noexcept {
  return setting != nullptr && strcasecmp(setting, "NONE") == 0;
}

int make_task_dir(const char* setting, int task, char (&name)[kTaskDirNameSize], char* path,
                  size_t path_size, TaskDirWay* way) noexcept {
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
  int dir = AT_FDCWD;
  if (name[0] == '/') {
    append(path, path_size, &built, "/", 1);
    dir = open("/", O_PATH | O_DIRECTORY | O_CLOEXEC);
    if (dir < 0) return refuse(errno);
  }
  size_t last = built;
  for (const char* p = name; *p != '\0';) {
    const size_t len = strcspn(p, "/");
    if (len > 0) {
      if (last != built) {
        // The component before this one exists by now: go down into it.
        struct stat64 st {};
        const Component component(path, last);
        const int next = open_component(dir, component.name(), &st);
        close_dir(dir);
        if (next < 0) return refuse(-next);
        dir = next;
      }
      last = built;
      append(path, path_size, &built, p, len);
      append(path, path_size, &built, "/", 1);
      const Component component(path, last);
      // The directory type bit rides along with the permissions; mkdir keeps only the latter.
      if (mkdirat(dir, component.name(), S_IFDIR | 0755) != 0 && errno != EEXIST) {
        const int error = errno;
        close_dir(dir);
        return refuse(error);
      }
    }
    p += len;
    p += strspn(p, "/");
  }
  way->parent = dir;
  way->last = last;
  return 0;
}

int enter_task_dir(TaskDirWay way, char* path, const char* shown,
                   msgid::Takes<const char*, const char*> msgnum) noexcept {
  int error = 0;
  {
    struct stat64 st {};
    const Component component(path, way.last);
    const int fd = open_component(way.parent, component.name(), &st);
    if (fd < 0) {
      error = -fd;
    } else {
      if (!is_own_directory(st)) {
        error = EPERM;
      } else if (fchdir(fd) != 0) {
        error = errno;
      }
      close(fd);
    }
  }
  close_dir(way.parent);
  if (error == 0) return 0;
  _sayMessage_noX(ZUL_SEV_ERROR, zul_cat, msgnum, shown, strerror(error));
  return -1;
}

int enter_tmp(msgid::Takes<const char*, const char*> msgnum) noexcept {
  if (chdir("/tmp") == 0) return 0;
  _sayMessage_noX(ZUL_SEV_ERROR, zul_cat, msgnum, "/tmp", strerror(errno));
  return -1;
}

}  // namespace zul
