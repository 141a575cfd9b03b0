/* Task start-up and termination: signals, exit protocol, core-file directories. */
#ifndef ZUL_TASK_H
#define ZUL_TASK_H

#ifdef __cplusplus
extern "C" {
#endif

/* ---- Task state ------------------------------------------------------------------------------
   Filled once by start-up and read everywhere afterwards. The values given are those the
   library holds at load, before start-up runs. */

/* The signal that ends the task: -1 start-up has not completed, 0 running, N signal N. */
extern int exit_signal;
/* Exit status recorded by the exit handler; -1 until it records one. */
extern int pm_exit_value;
/* This task's number in the job (MP_CHILD); 0 at load. */
extern int taskid;
/* Descriptors the exit handler puts back on 0, 1 and 2 (MP_STDIN_DESC, MP_STDOUT_DESC,
   MP_STDERR_DESC); 0 at load. */
extern int mp_stdin_desc;
extern int mp_stdout_desc;
extern int mp_stderr_desc;
/* Cleared at start-up; the library does not read it. */
extern int child_ip_addr;
/* Task environment record: field 0 the number of tasks, field 1 the task number, fields 2 to 5
   -999 once start-up has filled it, field 7 is 1 from load. */
extern int mp_env[9];
/* Re-entry switch for an outside component that re-runs start-up; the library never sets it. */
extern int restartenabling;

/* ---- Core-file directory ---------------------------------------------------------------------
   pm_make_coredir makes "<mp_coredir>.<taskid>" (every missing component, mode 0755 less the
   umask) and makes it the current directory, so that a core file lands there; the setting
   "NONE" (any case) changes to "/tmp" instead. Returns 0, or -1 after a diagnostic. */

int pm_make_coredir(void);
/* The directory made, each component followed by "/"; empty until one is made. */
extern char newdirname[4097];
/* The absolute path of the directory the task was in before it entered newdirname. */
extern char curdirname[4097];
/* 1 once the core-file directory exists; 0 at load. */
extern int core_dir_created;

#ifdef __cplusplus
}
#endif

#endif /* ZUL_TASK_H */
