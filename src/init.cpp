// The load-time initialiser. The loader calls every entry of .init_array with the program's
// argument count, argument vector and environment; ours runs start-up, which lives in
// src/task/startup.cpp so that its steps can be tested without being loaded.
#include "common/export.h"
#include "task/task_life.h"
#include "zul/task.h"

ZUL_EXPORT void mp_main(int argc, char** argv, char** envp) { zul::start_task(argc, argv, envp); }

namespace {
using InitEntry = void (*)(int, char**, char**);
[[gnu::used, gnu::section(".init_array")]] constinit InitEntry g_init_entry = mp_main;
}  // namespace
