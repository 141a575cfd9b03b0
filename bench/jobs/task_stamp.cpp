// A task of the launch benchmark's breakdown: does nothing but note when its main began and
// when it was about to return, on the benchmark's clock, and print both with its number
// ("stamp TASK START_NS END_NS"). What comes before the first start, between the starts, and
// after the last end (the exit protocol and the teardown) is zul's.
#include <stdio.h>

#include "timing.h"
#include "zul/zul.h"

int main() {
  const double start = zul_bench::now_ns();
  int size = 0, task = 0;
  _mp_environ(&size, &task);
  printf("stamp %d %.0f %.0f\n", task, start, zul_bench::now_ns());
  return 0;
}
