// Per-task directories: "<setting>.<task>" made component by component and entered, so that a
// file the process leaves at its end (a core, a profile) lands in a directory of its own. The
// core-file and profiling directories share this; each keeps its own diagnostics and state.
#pragma once

#include <stddef.h>

#include "messages/diagnostic_check.h"

namespace zul {

// Size of the area the directory name is composed in.
inline constexpr size_t kTaskDirNameSize = 4096;

// True for the setting that asks for no directory: "NONE" in any mix of case.
bool task_dir_is_none(const char* setting) noexcept;

// Composes "<setting>.<task>" into name, then, for each component of it (runs of "/" skipped),
// appends the component and "/" to path and creates that directory with mode 0755 less the
// umask; a directory that exists already is accepted. path starts as "/" for an absolute name.
// Returns 0, or -1 after "0031-144" with the error text: for a failed mkdir (what was made
// before stays) and for a setting too long for name or path (then nothing is made and path is
// left empty). Async-signal-safe apart from the diagnostic.
int make_task_dir(const char* setting, int task, char (&name)[kTaskDirNameSize], char* path,
                  size_t path_size) noexcept;

// Changes the current directory to dir. On failure prints diagnostic msgnum (ERROR) with shown
// and the error text and returns -1; 0 otherwise.
int enter_task_dir(const char* dir, const char* shown,
                   msgid::Takes<const char*, const char*> msgnum) noexcept;

}  // namespace zul
