// Per-task directories: "<setting>.<task>" made component by component and entered, so that a
// file the process leaves at its end (a core, a profile) lands in a directory of its own. The
// core-file and profiling directories share this; each keeps its own diagnostics and state.
//
// The way down is walked with directory descriptors, each component opened from the one
// before, so nothing can be swapped in between a check and its use. A symbolic link on the way
// is followed only when the user, root or the owner of the directory holding it made it (no
// one else can plant it there), and the directory entered at the end must be the user's own
// and not writable by others (unless it is sticky): another user's directory, or a link into
// one, would hand them what the process leaves behind.
#pragma once

#include <stddef.h>

#include "messages/diagnostic_check.h"

namespace zul {

// Size of the area the directory name is composed in.
inline constexpr size_t kTaskDirNameSize = 4096;

// True for the setting that asks for no directory: "NONE" in any mix of case.
bool task_dir_is_none(const char* setting) noexcept;

// What make_task_dir leaves for enter_task_dir: the directory that holds the last component
// (open, or AT_FDCWD) and where that component starts in the path.
struct TaskDirWay {
  int parent = -1;
  size_t last = 0;
};

// Composes "<setting>.<task>" into name, then, for each component of it (runs of "/" skipped),
// appends the component and "/" to path and creates that directory with mode 0755 less the
// umask; a directory that exists already is accepted. path starts as "/" for an absolute name.
// Every component but the last is then opened as described above. Returns 0 with *way set (to
// be passed to enter_task_dir, which closes it), or -1 after "0031-144" with the error text:
// for a failed mkdir or a component that cannot be passed (what was made before stays; a link
// that is not followed is EACCES) and for a setting too long for name or path (then nothing is
// made and path is left empty). Async-signal-safe apart from the diagnostic.
int make_task_dir(const char* setting, int task, char (&name)[kTaskDirNameSize], char* path,
                  size_t path_size, TaskDirWay* way) noexcept;

// Enters the directory way leads to (the last component of path) and closes way's descriptor.
// A link that is not followed (EACCES), another user's directory or one others may write in
// (EPERM) is not entered. On failure prints diagnostic msgnum (ERROR) with shown and the error
// text and returns -1; 0 otherwise.
int enter_task_dir(TaskDirWay way, char* path, const char* shown,
                   msgid::Takes<const char*, const char*> msgnum) noexcept;

// Changes the current directory to "/tmp", for the setting "NONE"; on failure as above.
int enter_tmp(msgid::Takes<const char*, const char*> msgnum) noexcept;

}  // namespace zul
