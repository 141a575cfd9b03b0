/* Task services: output mode and flush, job requests, exchanges, library lock, timer. */
#ifndef ZUL_SERVICES_H
#define ZUL_SERVICES_H

#ifdef __cplusplus
extern "C" {
#endif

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

#ifdef __cplusplus
}
#endif

#endif /* ZUL_SERVICES_H */
