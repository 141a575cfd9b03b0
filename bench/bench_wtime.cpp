// The wall-clock timer's cost: _mp_Wtime against the least it can cost, the time-of-day query
// turned into seconds the same way (seconds plus microseconds divided by a million, less an
// offset). The two take turns, many short samples each; prints the medians with their quartiles
// and their ratio. The timer should add nothing but a call and an atomic load.
#include <stdio.h>
#include <sys/time.h>

#include "timing.h"
#include "zul/services.h"

namespace {

constexpr long kCalls = 100000;  // per sample
constexpr int kSamples = 101;

// Keeps the compiler from dropping the calls, and the baseline's offset from being folded.
volatile double sink;
volatile double baseline_offset = 0.0;

double timer_sample() {
  return zul_bench::ns_per_op(kCalls, [](long n) {
    double sum = 0;
    for (long i = 0; i < n; ++i) sum += _mp_Wtime();
    sink = sum;
  });
}

double bare_sample() {
  return zul_bench::ns_per_op(kCalls, [](long n) {
    double sum = 0;
    for (long i = 0; i < n; ++i) {
      timeval now{};
      gettimeofday(&now, nullptr);
      sum += static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_usec) / 1000000.0 -
             baseline_offset;
    }
    sink = sum;
  });
}

}  // namespace

int main() {
  _mp_Wtime_init();
  const auto samples = zul_bench::interleave(kSamples, {timer_sample, bare_sample});
  printf("bench_wtime (%d samples of %ld calls, %zu-bit)\n", kSamples, kCalls, sizeof(void*) * 8);
  zul_bench::report_ratio("_mp_Wtime", samples[0], "gettimeofday", samples[1]);
  return 0;
}
