// The task-state variables that start-up fills and the rest of the library reads. They hold
// their load values here; start-up (init.cpp) writes them once.
#include "common/export.h"
#include "task/task_env.h"
#include "zul/task.h"

ZUL_EXPORT_VAR constinit int exit_signal = -1;
ZUL_EXPORT_VAR constinit int pm_exit_value = -1;
ZUL_EXPORT_VAR constinit int core_dir_created = 0;
ZUL_EXPORT_VAR constinit int taskid = 0;
ZUL_EXPORT_VAR constinit int mp_stdin_desc = 0;
ZUL_EXPORT_VAR constinit int mp_stdout_desc = 0;
ZUL_EXPORT_VAR constinit int mp_stderr_desc = 0;
ZUL_EXPORT_VAR constinit int child_ip_addr = 0;
ZUL_EXPORT_VAR constinit int mp_env[zul::task_env::kFields] = {0, 0, 0, 0, 0, 0, 0, 1, 0};
ZUL_EXPORT_VAR constinit int restartenabling = 0;
