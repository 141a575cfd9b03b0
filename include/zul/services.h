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

#ifdef __cplusplus
}
#endif

#endif /* ZUL_SERVICES_H */
