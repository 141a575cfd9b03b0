// The profiling directory: a task of a program built with the profiling run-time moves at its
// end into "<mp_profdir>.<taskid>", so the profile the run-time writes at exit lands there.
#include "common/rarely_touched.h"
#include "services/profdir.h"

#include <dlfcn.h>
#include <elf.h>
#include <link.h>
#include <string.h>
#include <sys/stat.h>

#include "common/export.h"
#include "messages/msgid_ranges.h"
#include "task/task_dir.h"
#include "zul/messages.h"
#include "zul/services.h"
#include "zul/settings.h"
#include "zul/task.h"

namespace {

ZUL_RARELY_TOUCHED constinit char prof_name[zul::kTaskDirNameSize] = {};
ZUL_RARELY_TOUCHED constinit char prof_path[zul::kTaskDirNameSize] = {};
constinit int g_exit_prof_done = 0;
constinit int g_profiled = -1;

// Newer C libraries start the profiling run-time from a private constructor and no longer
// export "__gmon_start__"; a profiled program still imports the run-time's entry
// "__monstartup", which an ordinary program never does. This looks for that name in the main
// program's dynamic string table.
struct ImportSearch {
  const char* name;
  bool found;
};

int search_main_program(dl_phdr_info* info, size_t, void* data) {
  auto* search = static_cast<ImportSearch*>(data);
  const ElfW(Dyn)* dynamic = nullptr;
  for (ElfW(Half) i = 0; i < info->dlpi_phnum; ++i) {
    if (info->dlpi_phdr[i].p_type == PT_DYNAMIC) {
      dynamic = reinterpret_cast<const ElfW(Dyn)*>(info->dlpi_addr + info->dlpi_phdr[i].p_vaddr);
    }
  }
  if (dynamic == nullptr) return 1;
  ElfW(Addr) strtab = 0;
  size_t strsz = 0;
  for (const ElfW(Dyn)* d = dynamic; d->d_tag != DT_NULL; ++d) {
    if (d->d_tag == DT_STRTAB) strtab = d->d_un.d_ptr;
    if (d->d_tag == DT_STRSZ) strsz = d->d_un.d_val;
  }
  if (strtab == 0 || strsz == 0) return 1;
  // The loader usually rewrites the entry to its run-time address; an entry it left alone is
  // still relative to the load address.
  if (strtab < info->dlpi_addr) strtab += info->dlpi_addr;
  const char* table = reinterpret_cast<const char*>(strtab);
  const size_t want = strlen(search->name);
  for (size_t at = 0; at < strsz;) {
    const size_t len = strnlen(table + at, strsz - at);
    if (len == want && memcmp(table + at, search->name, want) == 0) {
      search->found = true;
      break;
    }
    at += len + 1;
  }
  return 1;  // the first object is the main program; nothing else is looked at
}

bool imports_profiling_runtime() {
  ImportSearch search{"__monstartup", false};
  dl_iterate_phdr(search_main_program, &search);
  return search.found;
}

bool is_profiled(void* self) {
  return dlsym(self, "__gmon_start__") != nullptr || imports_profiling_runtime();
}

}  // namespace

// The program is what it was linked as for the whole process: the answer is found once (at
// start-up, for the exit) and kept. -1 until then.
bool zul::program_is_profiled() noexcept {
  int known = __atomic_load_n(&g_profiled, __ATOMIC_ACQUIRE);
  if (known == -1) {
    void* self = dlopen(nullptr, RTLD_NOW);
    known = self != nullptr && is_profiled(self) ? 1 : 0;
    if (self != nullptr) dlclose(self);
    __atomic_store_n(&g_profiled, known, __ATOMIC_RELEASE);
  }
  return known == 1;
}

// Once per process: the directory is entered relative to the current one, so a second run
// would make and enter a directory inside the first.
ZUL_EXPORT void exit_prof(void) {
  if (__atomic_exchange_n(&g_exit_prof_done, 1, __ATOMIC_ACQ_REL) != 0) return;
  if (zul::program_is_profiled()) pm_make_profdir();
}

namespace {

int make_and_enter() noexcept {
  constexpr int kCannotEnter = zul::msgid::num("0031-698");
  // Before the settings are read there is no setting yet: use the default.
  const char* setting = mp_profdir != nullptr ? mp_profdir : "profdir";
  if (zul::task_dir_is_none(setting)) return zul::enter_tmp(kCannotEnter);
  zul::TaskDirWay way;
  if (zul::make_task_dir(setting, taskid, prof_name, prof_path, sizeof prof_path, &way) != 0) {
    return -1;
  }
  return zul::enter_task_dir(way, prof_path, prof_name, kCannotEnter);
}

}  // namespace

// The directories keep their mode (0755 less the umask); the profile written afterwards, and
// whatever else the ending process creates, is the user's alone, wherever it lands.
ZUL_EXPORT int pm_make_profdir(void) {
  const int result = make_and_enter();
  umask(umask(077) | 077);
  return result;
}
