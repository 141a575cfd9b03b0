/* Task start-up and termination: signals, exit protocol, core-file directories. */
#ifndef ZUL_TASK_H
#define ZUL_TASK_H

#include <pthread.h>
#include <setjmp.h>
#include <signal.h>
#include <time.h>

#ifdef __cplusplus
extern "C" {
#endif

/* ---- Task life: start-up, signal catching, the signal thread, the exit protocol ------------
   Start-up runs from the loader before main. It reads the task's settings, blocks SIGQUIT,
   SIGPWR, SIGTERM, SIGHUP and SIGINT in every thread so that only the signal thread takes
   them, hands the fatal synchronous signals to pm_child_sig_handler, and reports the task to
   its daemon. Every exit passes through pm_atexit. */

/* The load-time initialiser: the argument count, vector and environment from the loader. */
void mp_main(int argc, char **argv, char **envp);
/* Replaces *argv by a new vector with a copy of text in front of the old entries (which are
   not copied and not freed) and a null after them; *argc becomes one larger. */
void pm_addarg(int *argc, char ***argv, const char *text);

/* Fills table[1..64] from MP_S_NOCATCH (comma-separated signal numbers): 1 leaves that signal
   to the program, 0 lets the library take it. Entry 0 is unused. Returns 0. */
int mp_setup_nocatch(char *table);
/* Installs the catching of the synchronous fatal signals (SIGILL, SIGTRAP, SIGABRT, SIGFPE,
   SIGBUS, SIGSEGV, SIGSYS) and the default action of SIGPIPE and SIGALRM. */
void pm_setup_child_sig(void);
/* Writes the decimal text of value, with "-" when negative, and a NUL into buffer (12 bytes
   hold any value). Safe in a signal handler. */
void itoa(int value, char *buffer);
/* Non-zero when the task runs under a debugger; this library always answers 0. */
int being_debugged(void);
/* Does nothing and returns 0; called right before each _exit of the exit handler. */
int _cleanup(void);
/* The exit handler registered with on_exit. Returns only on an ordinary exit, after the
   daemon has answered the exit request; every other path ends the process. */
void pm_atexit(int status, void *arg);
/* The signal thread: sends the process-id message, reports ready, then takes SIGQUIT,
   SIGTERM, SIGHUP and SIGINT with sigwait for the life of the task. Never returns. */
void *pm_async_thread(void *arg);

/* Set while the signal thread is ready (mpm_async_ready) and the handshake around it. */
extern pthread_t async_sig_thread;
extern pthread_attr_t async_sig_thread_attr;
extern pthread_mutex_t mpm_lock_mutex;
extern pthread_cond_t mpm_lock_cond;
extern int mpm_async_ready;
/* Deadline of one wait of the start-up handshake (now + 30 s, nanoseconds 0). */
extern struct timespec timeout;
/* 1 once the signal thread has taken a signal; never reset. */
extern int in_async_thread;
/* Jump point of the core path, and what its setjmp returned. */
extern jmp_buf jmp_Context;
extern int jmp_Value;
/* Set by an outside component; while non-zero, SIGHUP and SIGTERM keep the core-file
   directory and the signal thread delays handing a signal over (up to 63 s). */
extern int lwcf_handler_created;
/* Lock word held while one thread works on a signal. */
extern int mp_sig_lock_atomic;

/* The declarations below need the POSIX signal types (any mode but strict ISO C). */
#if defined(__cplusplus) || (defined(_POSIX_C_SOURCE) && _POSIX_C_SOURCE >= 199309L)
/* The common handler of every signal the library takes: the catch action of the synchronous
   signals calls it with the signal's information and context, the signal thread with two null
   pointers. Returns only when it does not end the process. */
void pm_child_sig_handler(int sig, siginfo_t *info, void *context);
/* Ends the process for sig with status, through the core-file directory and a re-raise of
   sig for the core signals (see pm_atexit). info is not used. */
void pm_exit_resig(int sig, int status, siginfo_t *info);

/* The signals blocked in every thread of the task. A child inherits them blocked unless it was
   made with fork, which gets the program's own mask back: a child of system, popen or
   posix_spawn is not ended by SIGTERM. Start such a helper with fork and exec, or with
   posix_spawn and POSIX_SPAWN_SETSIGMASK with a mask that leaves this set out (see README). */
extern sigset_t always_block_set;
/* SIGTERM alone; not used further by the library. */
extern sigset_t block_set;
/* The signals the signal thread waits for. */
extern sigset_t async_siglist;
#endif

/* ---- end of task life -------------------------------------------------------------------- */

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
   "NONE" (any case) changes to "/tmp" instead. A directory that is not the user's own, or that
   others may write in (unless it is sticky), is not entered, nor is a link followed that
   someone other than the user, root or the owner of its directory made. Returns 0, or -1
   after a diagnostic. */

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
