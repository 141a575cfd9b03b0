// Where a profiled task's profile is written.
//
// The profiling run-time writes the profile into the current directory from an exit function
// of the program's own. In a position-independent program the C library runs those functions
// when it finalises the program, early in exit processing and long before the exit handler,
// which enters the profiling directory only afterwards: every task of a job would write the
// same file in the working directory. So the thread that ends the task enters the directory
// first, from a thread-exit destructor, which the C library's exit runs before anything else
// (the program's own exit functions therefore run in that directory too). That is only done
// for a program built with the profiling run-time, and only in the two threads that end a task
// (main's and the signal thread); a main thread that leaves by pthread_exit runs no such
// destructor.
#include <signal.h>

#include "services/profdir.h"
#include "task/task_life.h"
#include "zul/services.h"
#include "zul/settings.h"
#include "zul/task.h"

extern "C" int __cxa_thread_atexit_impl(void (*destructor)(void*), void* arg, void* dso) noexcept;
extern "C" void* __dso_handle;

namespace zul {
namespace {

void enter_before_the_profile_is_written(void*) noexcept {
  if (forked_child != 0) return;
  // A task that dies of a core signal leaves its files in the core-file directory it is in.
  const int sig = __atomic_load_n(&exit_signal, __ATOMIC_ACQUIRE);
  if (is_core_signal(sig) || (sig == SIGPWR && mp_corefile_format != nullptr)) return;
  exit_prof();
}

}  // namespace

void enter_profdir_when_exiting() noexcept {
  // Known from start-up on, so the signal thread and the exit need not look again.
  if (program_is_profiled()) {
    __cxa_thread_atexit_impl(enter_before_the_profile_is_written, nullptr, &__dso_handle);
  }
}

}  // namespace zul
