/* The start-up benchmark's probe: at main it writes the monotonic clock to descriptor
   ZUL_PROBE_FD and returns 0, so a task linked with libzul.so goes through the whole ordinary
   exit: the exit request and the wait for the daemon's answer. Built twice, plain and linked
   with libzul.so; the difference between their lives is what the library costs a task. */
#define _POSIX_C_SOURCE 200809L
#include <stdlib.h>
#include <time.h>
#include <unistd.h>

int main(void) {
  struct timespec now;
  clock_gettime(CLOCK_MONOTONIC, &now);
  const char *fd = getenv("ZUL_PROBE_FD");
  if (fd != NULL && write(atoi(fd), &now, sizeof now) != (ssize_t)sizeof now) return 2;
  return 0;
}
