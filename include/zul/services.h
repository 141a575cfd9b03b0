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
   and condition are created the first time a thread has to wait. Not for signal handlers. */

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
   it; the setting "NONE" (any case) enters "/tmp" instead. Returns 0, or -1 after a
   diagnostic. */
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

#endif /* ZUL_SERVICES_H */
