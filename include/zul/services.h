/* Task services: output mode and flush, job requests, exchanges, library lock, timer. */
#ifndef ZUL_SERVICES_H
#define ZUL_SERVICES_H

#include <pthread.h> /* library lock: zul_lock_mutex, zul_lock_cond */

#ifdef __cplusplus
extern "C" {
#endif

/* ---- Library lock ------------------------------------------------------------------------
   A process-wide mutual-exclusion flag for the task's threads. It records no owner and counts
   no nesting: a holder that takes it again waits until some thread releases it, and any thread
   may release it. An uncontended take and release touch only the quick lock word; the mutex
   and condition are created the first time a thread has to wait. Not for signal handlers.
   The query, the flush and the finalize request hold it from their request to their reply; a
   thread cancelled meanwhile releases it as it goes. */

/* Returns 0 once the calling thread holds the lock. */
int zul_lock(void);
/* Frees the lock and wakes one waiting thread, if any; releasing a free lock leaves it free.
   Returns 0. */
int zul_unlock(void);
/* Frees the lock and wakes every waiting thread: one of them takes it, the others wait again.
   Returns 0. */
int zul_unlock_all(void);

/* Lock word guarding zul_lock_owned and zul_lock_wait_count. */
extern int zul_lock_quick_lock;
/* 1 while the library lock is held, else 0. */
extern int zul_lock_owned;
/* Threads inside the waiting path of zul_lock. While above 0, nobody takes the fast path. */
extern int zul_lock_wait_count;
/* The waiters' sleep, and the flags that read 1 once each has been created. */
extern pthread_mutex_t zul_lock_mutex;
extern pthread_cond_t zul_lock_cond;
extern int zul_lock_mutex_initialized;
extern int zul_lock_cond_initialized;

/* ---- end of library lock ------------------------------------------------------------------ */

/* ---- Profiling directory ---------------------------------------------------------------------
   For a program built with the profiling run-time, the task moves at its end into
   "<mp_profdir>.<taskid>" so that its profile lands there. */

/* Called from the exit handler: when the program is profiled, makes and enters the task's
   profiling directory; otherwise does nothing. */
void exit_prof(void);
/* Makes "<mp_profdir>.<taskid>" (every missing component, mode 0755 less the umask) and enters
   it; the setting "NONE" (any case) enters "/tmp" instead. A directory that is not the user's
   own, or that others may write in (unless it is sticky), is not entered, nor is a link
   followed that someone other than the user, root or the owner of its directory made. From
   then on the process's umask keeps what it creates (the profile) the user's alone. Returns 0,
   or -1 after a diagnostic. */
int pm_make_profdir(void);

/* ---- Wall-clock timer ------------------------------------------------------------------------
   Seconds from the time of day, less an offset that _mp_Wtime_init and _mp_Wtime_restart set.
   _mp_Wtime may be called from any thread; init and restart from one thread at a time. */

/* Starts the timer at 0 from now (from a zero offset); returns 0. */
int _mp_Wtime_init(void);
/* The time of day in seconds, less the offset. */
double _mp_Wtime(void);
/* The announced resolution: 0.01 seconds. */
double _mp_Wtick(void);
/* Takes the current reading as the new offset; returns 0. */
int _mp_Wtime_restart(void);
/* Return 0 and change nothing. */
int _mp_Wtime_stop(void);
int _mp_Wtime_term(void);

/* ---- end of profiling directory and wall-clock timer ----------------------------------- */

#ifdef __cplusplus
}
#endif

/* ---- Output mode, flush, job requests and the information exchanges ----------------------
   Each request goes to the node daemon on the control pipe. The mode query, the flush and the
   finalize request wait for their reply with the library lock held; the information
   exchanges hold no lock and hand every unrelated message back to the daemon. Results the
   services allocate belong to the caller, who frees them. None may be called from a signal
   handler. */
#ifdef __cplusplus
extern "C" {
#endif

/* Standard-output mode: -3 unordered, -2 ordered, 0 or more output of that task only.
   0 the request was sent (after a half-second pause for the switch); -1 invalid mode or failed
   send, after a diagnostic. The by-address bindings return nothing. */
int _mp_stdout_mode(int mode);
int mpc_stdout_mode(int mode);
void mp_stdout_mode(int *mode);
void mp_stdout_mode_(int *mode);

/* Asks the daemon for the mode in force. 0 with *mode set; -1 after a diagnostic, *mode
   untouched. */
int _mp_stdoutmode_query(int *mode);
int mpc_stdoutmode_query(int *mode);
void mp_stdoutmode_query(int *mode);
void mp_stdoutmode_query_(int *mode);

/* Flushes standard output (descriptor 1 only) and waits until the daemon has passed it on.
   0 done; -1 after a diagnostic. Like the query and the finalize request, the wait takes the
   first message that arrives as the reply, except a reply that only the information
   exchanges await (types 88, 89, 94, 96, 97, 100): another thread is owed it, so it goes back
   to the daemon as SSM_RESEND and the wait goes on. */
int _mp_flush(int fd);
int mpc_flush(int fd);
void mp_flush(int *fd);
void mp_flush_(int *fd);

/* Stores the number of tasks and this task's number; returns 0. */
int _mp_environ(int *ntasks, int *task);
/* Asks the daemon to finalize the job. 0 acknowledged; -1 after a diagnostic. */
int _mp_finalize_req(void);
/* Asks the daemon to end the whole job with exit_code and waits to be ended. When the request
   cannot be sent the task exits with exit_code itself. Never returns. */
#if defined(__GNUC__)
__attribute__((__noreturn__))
#endif
void _mp_stopall(int exit_code);

/* The MP_PMLIGHTS setting. */
int mpc_nlights(void);
void mp_nlights(int *lights);
void mp_nlights_(int *lights);
/* For descriptor 0, 1 or 2, the number in MP_ISATTY_STDIN, _STDOUT or _STDERR (0 when it is
   not set); -1 for any other descriptor. */
int mpc_isatty(int fd);

/* The information exchanges never fail to their caller: a failure ends the task with status 1
   after a diagnostic. */

/* Hands the daemon "first:text:last" (64 bytes at most, NUL included); returns 0. */
int _udp_init(int first, const char *text, int last);
/* Fetches the UDP information of an instance: *reply receives the daemon's text, which begins
   with the instance and a ";". Returns 0. */
int _udp_info(int instance, int value, char **reply);
/* Adapter information: selectors 1 and 2 give a NUL-terminated text, 3 and 4 raw bytes whose
   length the caller knows from their layout. Returns 0. */
int _us_info(int selector, char **reply);
/* _us_info with selector 3 (for 1) or 4 (for 2). */
int _us_info_binary(int selector, char **reply);
/* Deposits length bytes of device data under handle; returns 0. */
int _vo_dev_init(int handle, const void *data, int length);
/* Fetches the device data of handle: *reply receives the daemon's bytes, which begin with the
   handle and a ";". Returns 0. */
int _vo_dev_info(int handle, int value, char **reply);

#ifdef __cplusplus
}
#endif
/* ---- end of output mode, flush, job requests and the information exchanges --------------- */

#endif /* ZUL_SERVICES_H */
