// Temporary: a minimal library lock until the real one lands. A lock word, slept on.
#include "common/export.h"
#include "platform/lock_word.h"
#include "services/pending_lock_stub.h"

namespace {
constinit int g_stub_lock = 0;
}

ZUL_EXPORT int zul_lock(void) {
  zul::take_lock_word(&g_stub_lock, zul::kQuickLockRetryUs);
  return 0;
}
ZUL_EXPORT int zul_unlock(void) {
  zul::release_lock_word(&g_stub_lock);
  return 0;
}
