// The record of descriptors out of step: a few slots under a lock word, read without a system
// call while none is in use.
#include "channel/out_of_step.h"

#include <sys/stat.h>

#include "platform/lock_word.h"

namespace zul::frame {
namespace {

struct Mark {
  int fd;
  dev_t dev;
  ino_t ino;
};

// A task reads frames from one or two descriptors; a full table reuses its oldest slot.
constexpr int kSlots = 8;

constinit Mark g_marks[kSlots] = {};
constinit int g_used = 0;  // slots in use, read without the lock
constinit int g_next = 0;  // slot to take when the table is full
constinit int g_lock = 0;

constexpr long kLockRetryUs = 5;

bool same_file(const Mark& m, const struct stat& st) noexcept {
  return m.dev == st.st_dev && m.ino == st.st_ino;
}

int used() noexcept { return __atomic_load_n(&g_used, __ATOMIC_ACQUIRE); }

void remove_slot(int i) noexcept {
  const int last = used() - 1;
  g_marks[i] = g_marks[last];
  __atomic_store_n(&g_used, last, __ATOMIC_RELEASE);
}

}  // namespace

void mark_out_of_step(int fd) noexcept {
  struct stat st;
  // A descriptor that names nothing has no stream to keep apart.
  if (fstat(fd, &st) != 0) return;
  const LockWordGuard hold(&g_lock, kLockRetryUs);
  for (int i = 0; i < used(); ++i) {
    if (g_marks[i].fd == fd) {
      g_marks[i] = Mark{fd, st.st_dev, st.st_ino};
      return;
    }
  }
  if (used() < kSlots) {
    g_marks[used()] = Mark{fd, st.st_dev, st.st_ino};
    __atomic_store_n(&g_used, used() + 1, __ATOMIC_RELEASE);
    return;
  }
  g_marks[g_next] = Mark{fd, st.st_dev, st.st_ino};
  g_next = (g_next + 1) % kSlots;
}

bool is_out_of_step(int fd) noexcept {
  if (used() == 0) return false;
  const LockWordGuard hold(&g_lock, kLockRetryUs);
  for (int i = 0; i < used(); ++i) {
    if (g_marks[i].fd != fd) continue;
    struct stat st;
    if (fstat(fd, &st) == 0 && same_file(g_marks[i], st)) return true;
    remove_slot(i);
    return false;
  }
  return false;
}

}  // namespace zul::frame
