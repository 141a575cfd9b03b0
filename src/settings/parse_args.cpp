// pm_parse_args: the launcher's flags out of the argument vector, then the environment pass.
#include <errno.h>
#include <spawn.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/wait.h>
#include <unistd.h>

#include "common/export.h"
#include "platform/alloc.h"
#include "settings/parse.h"
#include "settings/scan.h"
#include "settings/version.h"
#include "zul/settings.h"

extern char** environ;

namespace zul::settings {

namespace {

constinit const char* version_script = ZUL_VERSION_SCRIPT;

// Runs the version script through the shell and ends the process with status 0, whatever
// the script did. The path reaches the shell as $0, never as command text, so nothing in it
// is parsed by the shell. The end is _exit, after the flush: in a task, exit would run the
// exit handler, which ends a task whose start-up has not completed with 255.
[[noreturn]] void run_version_script() {
  fflush(nullptr);
  char sh[] = "sh";
  char dash_c[] = "-c";
  char command[] = "\"$0\"";
  char* path = duplicate(version_script, ZUL_SITE);
  char* args[] = {sh, dash_c, command, path, nullptr};
  pid_t pid = -1;
  if (posix_spawn(&pid, "/bin/sh", nullptr, nullptr, args, environ) == 0) {
    while (waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
    }
  }
  fflush(nullptr);
  _exit(0);
}

// A fence that begins with a blank (space or tab) says the fence was passed before.
bool is_blank(char c) { return c == ' ' || c == '\t'; }

}  // namespace

void set_version_script(const char* path) noexcept {
  version_script = path != nullptr ? path : ZUL_VERSION_SCRIPT;
}

}  // namespace zul::settings

using namespace zul::settings;

ZUL_EXPORT int pm_parse_args(int* argc, char** argv, int remove) {
  Parse p;
  p.child = getenv("MP_CHILD") != nullptr;

  if (const char* noarglist = getenv("MP_NOARGLIST")) {
    if (pm_check_bool(noarglist, &mp_noarglist, nullptr, num("0031-136"), "", "") != 0)
      p.errors = 1;
  } else {
    mp_noarglist = 0;
  }

  zul::MallocPtr<char> fence;
  bool scanning = true;
  if (const char* value = getenv("MP_FENCE")) {
    fence.reset(zul::duplicate(value, ZUL_SITE));
    scanning = !is_blank(fence.get()[0]);
  }

  const int count = *argc;
  if (count == 2 && argv[1] != nullptr && strcmp(argv[1], "-v") == 0) run_version_script();

  Scan s{argv, 1, count - 1, count, remove};
  while (count > 0 && s.more()) {
    char* entry = s.at();
    if (entry == nullptr) break;  // a count beyond the vector's end
    if (scanning && fence && strcmp(entry, fence.get()) == 0) {
      pm_delete_arg(mp_fence != 0 ? 0 : 1, &s.index, &s.remaining, s.count, s.argv);
      scanning = false;
      pm_putenv("MP_FENCE", " ");
      continue;
    }
    const FlagRow* flag = (entry[0] == '-' && scanning && mp_noarglist == 0) ? find_flag(entry)
                                                                               : nullptr;
    if (flag == nullptr) {
      pm_delete_arg(0, &s.index, &s.remaining, s.count, s.argv);
      continue;
    }
    s.take();
    if (handle_flag(p, s, *flag)) {
      // The parse stops here; the count still matches what is left in the vector.
      *argc = s.index + s.remaining;
      return 1;
    }
  }
  if (count > 0) *argc = s.index;

  if (!environment_pass(p)) return 1;
  return p.errors > 0 ? -1 : 0;
}
