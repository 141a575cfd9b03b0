// The size of a relayed text, as the library sends it and as the node daemon takes it back out
// of a task's standard output.
#pragma once

#include <stddef.h>

namespace zul::relayed {

// Largest payload of a relayed-text frame: the severity prefix, the text and its NUL. The
// daemon holds a frame's bytes until the whole frame is in, so the bound is also what it may
// hold per task; saySSMMessage refuses a larger text with EMSGSIZE and writes nothing.
inline constexpr size_t kMaxPayload = 1024 * 1024;

}  // namespace zul::relayed
