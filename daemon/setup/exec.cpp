#include <errno.h>
#include <limits.h>
#include <stddef.h>
#include <sys/syscall.h>

#include "setup/child_sys.h"
#include "setup/steps.h"

namespace zul::zuld {
namespace {

// execve, and the shell for a file without an interpreter line; the error as a positive errno.
ZUL_CHILD_CODE long run(const TaskExec& p, const char* file) {
  long r = -sys(SYS_execve, arg(file), arg(p.argv), arg(p.envp));
  if (r == ENOEXEC) {
    p.script_argv[1] = const_cast<char*>(file);
    sys(SYS_execve, arg("/bin/sh"), arg(p.script_argv), arg(p.envp));
  }
  return r;
}

}  // namespace

// execvp's search, along the task's PATH rather than the daemon's. Returns only when nothing
// could be run, with the reason.
ZUL_CHILD_CODE long exec_program(const TaskExec& p, ChildState&) {
  const char* name = p.argv[0];
  if (*name == '\0') return ENOENT;
  bool slash = false;
  size_t name_length = 0;
  for (; name[name_length] != '\0'; ++name_length) slash = slash || name[name_length] == '/';
  if (slash) return run(p, name);
  bool denied = false;
  char path[PATH_MAX];
  for (const char* dir = p.path;;) {
    const char* end = dir;
    while (*end != '\0' && *end != ':') ++end;
    if (static_cast<size_t>(end - dir) + 1 + name_length < sizeof path) {
      size_t at = 0;
      // An empty entry is the current directory.
      for (const char* c = dir; c < end; ++c) path[at++] = *c;
      if (at > 0) path[at++] = '/';
      for (size_t k = 0; k <= name_length; ++k) path[at++] = name[k];
      switch (const long error = run(p, path)) {
        case EACCES:
          denied = true;
          break;
        case ENOENT: case ENOTDIR: case ESTALE: case ENODEV: case ETIMEDOUT: case ELOOP:
        case ENAMETOOLONG:
          break;
        default:
          return error;  // found but not runnable: that is the answer
      }
    }
    if (*end == '\0') break;
    dir = end + 1;
  }
  return denied ? EACCES : ENOENT;
}

}  // namespace zul::zuld
