// The services' outer bindings: each calls its inner routine once and, when that fails, adds
// its own ERROR diagnostic with the inner result after the inner routine's diagnostics.
#pragma once

#include "messages/diagnostic_check.h"
#include "zul/messages.h"

namespace zul::services {

inline int bound(int result, msgid::Takes<int> msgnum) noexcept {
  if (result != 0) _sayMessage_noX(ZUL_SEV_ERROR, zul_cat, msgnum, result);
  return result;
}

}  // namespace zul::services
