/* A task of the line-latency benchmark: writes COUNT lines "line NS\n" to its standard output,
 * NS the monotonic clock just before the write, each with one write and a pause after it so that
 * every line travels alone through an idle path. A plain program (not linked with libzul.so):
 * every launcher starts the same bytes. */
#include <stdio.h>
#include <stdlib.h>
#include <time.h>
#include <unistd.h>

int main(int argc, char** argv) {
  const int count = argc > 1 ? atoi(argv[1]) : 200;
  const int pause_us = argc > 2 ? atoi(argv[2]) : 2000;
  for (int i = 0; i < count; ++i) {
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    char line[64];
    const int n = snprintf(line, sizeof line, "line %.0f\n", (double)ts.tv_sec * 1e9 + (double)ts.tv_nsec);
    if (write(1, line, (size_t)n) != n) return 1;
    usleep((useconds_t)pause_us);
  }
  return 0;
}
