// Small helpers for the timing programs: a monotonic clock, a best-of-runs measurement of a
// loop, and one result line per measurement.
#pragma once

#include <stdio.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <thread>
#include <vector>

namespace zul_bench {

// Reads exactly n bytes; false at end of file or on an error.
inline bool read_all(int fd, void* buffer, size_t n) {
  auto* p = static_cast<unsigned char*>(buffer);
  while (n > 0) {
    const ssize_t r = read(fd, p, n);
    if (r <= 0) return false;
    p += r;
    n -= static_cast<size_t>(r);
  }
  return true;
}

// Writes exactly n bytes; false on an error.
inline bool write_all(int fd, const void* buffer, size_t n) {
  const auto* p = static_cast<const unsigned char*>(buffer);
  while (n > 0) {
    const ssize_t w = write(fd, p, n);
    if (w <= 0) return false;
    p += w;
    n -= static_cast<size_t>(w);
  }
  return true;
}

inline double now_ns() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<double>(ts.tv_sec) * 1e9 + static_cast<double>(ts.tv_nsec);
}

// Nanoseconds per iteration of body(iterations), the best of `runs` runs (the least disturbed).
template <class Body>
double best_ns_per_op(long iterations, Body body, int runs = 5) {
  double best = 1e300;
  for (int r = 0; r < runs; ++r) {
    const double start = now_ns();
    body(iterations);
    best = std::min(best, (now_ns() - start) / static_cast<double>(iterations));
  }
  return best;
}

// Nanoseconds per operation when `threads` threads each run body(per_thread) together, counting
// every thread's operations: the wall time of a run over all of them, best of three runs.
template <class Body>
double contended_ns_per_op(int threads, long per_thread, Body body) {
  return best_ns_per_op(
      per_thread * threads,
      [&](long) {
        std::atomic<int> ready{0};
        std::vector<std::thread> pool;
        for (int t = 0; t < threads; ++t) {
          pool.emplace_back([&] {
            ready.fetch_add(1);
            while (ready.load() < threads) {}
            body(per_thread);
          });
        }
        for (auto& th : pool) th.join();
      },
      3);
}

// The median and the range of a set of samples (the samples are sorted in place).
struct Spread {
  double median = 0, low = 0, high = 0;
};
inline Spread spread(std::vector<double>& samples) {
  if (samples.empty()) return {};
  std::sort(samples.begin(), samples.end());
  return {samples[samples.size() / 2], samples.front(), samples.back()};
}

inline void report(const char* what, double ns_per_op) { printf("%-58s %8.2f ns/op\n", what, ns_per_op); }

}  // namespace zul_bench
