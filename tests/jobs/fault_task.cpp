// A task program for the launcher's fault cases, linked with the real libzul.so. The first
// argument picks what every task does:
//
//   flood            numbered lines on standard output, without end
//   errflood BYTES   BYTES of numbered 100-byte lines on standard error, then "done t" on
//                    standard output
//   closeout HOW     "before t", then closes standard output (HOW "one": descriptor 1 only;
//                    "all": its copy in MP_STDOUT_DESC too) and goes on: a flush, and
//                    "after t <flush result>" on standard error
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <string>

#include "zul/zul.h"

namespace {

int task = 0;

int flood() {
  for (long i = 0;; ++i) printf("flood %d %ld\n", task, i);
}

int errflood(long bytes) {
  char line[101];
  for (long i = 0; i * 100 < bytes; ++i) {
    snprintf(line, sizeof line, "task %d err %-80ld", task, i);
    memset(line + strlen(line), '.', 99 - strlen(line));
    line[99] = '\n';
    fwrite(line, 1, 100, stderr);
  }
  printf("done %d\n", task);
  return 0;
}

int closeout(const std::string& how) {
  printf("before %d\n", task);
  fflush(stdout);
  close(1);
  if (how == "all") {
    if (const char* copy = getenv("MP_STDOUT_DESC")) close(atoi(copy));
  }
  usleep(200000);
  const int flushed = mpc_flush(1);
  fprintf(stderr, "after %d %d\n", task, flushed);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  int size = 0;
  _mp_environ(&size, &task);
  const std::string what = argc > 1 ? argv[1] : "";
  if (what == "flood") return flood();
  if (what == "errflood" && argc > 2) return errflood(atol(argv[2]));
  if (what == "closeout" && argc > 2) return closeout(argv[2]);
  fprintf(stderr, "fault_task: unknown action '%s'\n", what.c_str());
  return 2;
}
