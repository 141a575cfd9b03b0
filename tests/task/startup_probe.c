/* The start-up benchmark's probe: at main it writes the monotonic clock to descriptor
   ZUL_PROBE_FD and ends with status 1 (which asks nothing of the daemon). Built twice: once
   plain and once linked with libzul.so, so their difference is the task's start-up. */
#define _POSIX_C_SOURCE 200809L
#include <stdlib.h>
#include <time.h>
#include <unistd.h>

int main(void) {
  struct timespec now;
  clock_gettime(CLOCK_MONOTONIC, &now);
  const char *fd = getenv("ZUL_PROBE_FD");
  if (fd != NULL && write(atoi(fd), &now, sizeof now) != (ssize_t)sizeof now) return 2;
  exit(1);
}
