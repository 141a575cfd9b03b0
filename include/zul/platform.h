/* Lock words, atomic addition, clock readers and the out-of-memory reserve. */
#ifndef ZUL_PLATFORM_H
#define ZUL_PLATFORM_H

#include <stddef.h>

#ifdef __cplusplus
extern "C" {
#endif

/* A lock word is a 32-bit int, 0 free and 1 held. */

/* One compare-and-swap with a full barrier: if *word == expected it becomes newval and the
   result is 0; otherwise *word is unchanged and the result is 1. */
int _check_lock(int *word, int expected, int newval);
/* Stores value into *word with release ordering. */
void _clear_lock(int *word, int value);
/* Atomically adds amount to *word and returns the value it held just before. */
int fetch_and_add(int *word, int amount);

/* Filled by read_real_time: flag 0, seconds since the epoch, nanoseconds in the second. */
typedef struct zul_timebase {
  unsigned int flag;
  unsigned int tb_high;
  unsigned int tb_low;
} zul_timebase_t;

/* Filled by readrtc: seconds since the epoch, microseconds in the second. */
typedef struct zul_rtc {
  unsigned int sec;
  unsigned int usec;
} zul_rtc_t;

/* 1 for a null record, else 0 after filling it from the time of day. */
int read_real_time(zul_timebase_t *record, size_t size);
/* The record already holds seconds and nanoseconds: converts nothing, returns 0. */
int time_base_to_time(zul_timebase_t *record, size_t size);
/* Fills the record from the time of day; returns that query's status (0), or -1 for a null
   record. */
int readrtc(zul_rtc_t *record);
/* Writes the local time as "MM/DD hh:mm:ss.uuuuuu " (22 characters) into buf, which must hold
   at least 23 bytes; the rest of buf is zeroed. Returns buf. */
char *formTime(char *buf, int size);

/* Reserve block of the out-of-memory rule (4096 bytes from start-up until the first failure),
   and the lock word that makes its report happen once. */
extern void *free_when_memory_exhausted;
extern int mem_exhausted_lock;

#ifdef __cplusplus
}
#endif

#endif /* ZUL_PLATFORM_H */
