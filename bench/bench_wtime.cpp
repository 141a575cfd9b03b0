// The wall-clock timer's cost: _mp_Wtime against the bare time-of-day query it wraps. Prints the
// time per call of each and their ratio; the timer should add only a few floating-point
// operations.
#include <stdio.h>
#include <sys/time.h>
#include <time.h>

#include "zul/services.h"
#include "timing.h"

namespace {

using zul_bench::now_ns;

constexpr int kCalls = 2000000;

// Keeps the compiler from dropping the calls.
volatile double sink;

double per_call(bool timer) {
  const double start = now_ns();
  double sum = 0;
  for (int i = 0; i < kCalls; ++i) {
    if (timer) {
      sum += _mp_Wtime();
    } else {
      timeval tv;
      gettimeofday(&tv, nullptr);
      sum += static_cast<double>(tv.tv_usec);
    }
  }
  sink = sum;
  return (now_ns() - start) / kCalls;
}

}  // namespace

int main() {
  _mp_Wtime_init();
  per_call(true);  // warm up the vDSO path
  const double bare = per_call(false);
  const double timer = per_call(true);
  printf("wtime: _mp_Wtime %.1f ns/call, gettimeofday %.1f ns/call, ratio %.2f\n", timer, bare,
         timer / bare);
  return 0;
}
