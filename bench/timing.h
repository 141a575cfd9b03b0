// Small helpers for the timing programs. The machine is shared and its load changes by the
// second, so a measurement is many short samples, the alternatives being compared taking turns
// sample by sample; the result is the median with its quartiles, and a ratio is that of the
// medians of the subject and of the limit it is compared with.
#pragma once

#include <stdio.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <functional>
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

struct Spread {
  double median, low, high;  // low and high: the first and third quartiles
};

inline Spread spread(std::vector<double> samples) {
  if (samples.empty()) return {0, 0, 0};
  std::sort(samples.begin(), samples.end());
  const size_t n = samples.size();
  return {samples[n / 2], samples[n / 4], samples[(3 * n) / 4]};
}

// One sample: the nanoseconds per operation of one short run.
using Sample = std::function<double()>;

// Runs every alternative once per round, in turn, for `rounds` rounds (after one round that is
// thrown away as a warm-up); returns each alternative's samples in the order given.
inline std::vector<std::vector<double>> interleave(int rounds, const std::vector<Sample>& alternatives) {
  std::vector<std::vector<double>> out(alternatives.size());
  for (const Sample& s : alternatives) s();
  for (int r = 0; r < rounds; ++r) {
    for (size_t i = 0; i < alternatives.size(); ++i) out[i].push_back(alternatives[i]());
  }
  return out;
}

// Nanoseconds per iteration of one run of body(iterations).
template <class Body>
double ns_per_op(long iterations, Body&& body) {
  const double start = now_ns();
  body(iterations);
  return (now_ns() - start) / static_cast<double>(iterations);
}

// Nanoseconds per operation when `threads` threads each run body(per_thread) together, counting
// every thread's operations: the wall time from the moment all are started until the last ends.
template <class Body>
double contended_ns_per_op(int threads, long per_thread, Body&& body) {
  std::atomic<int> ready{0};
  std::atomic<bool> go{false};
  std::vector<std::thread> pool;
  for (int t = 0; t < threads; ++t) {
    pool.emplace_back([&] {
      ready.fetch_add(1);
      while (!go.load()) {}
      body(per_thread);
    });
  }
  while (ready.load() < threads) {}
  const double start = now_ns();
  go.store(true);
  for (auto& th : pool) th.join();
  return (now_ns() - start) / static_cast<double>(per_thread * threads);
}

// One result line: the subject and the limit it is held against, medians and quartiles, and the
// ratio of the medians.
inline void report_ratio(const char* what, const std::vector<double>& subject,
                         const char* limit_name, const std::vector<double>& limit) {
  const Spread s = spread(subject), l = spread(limit);
  printf("%-44s %9.1f ns [%9.1f..%9.1f]  %-12s %9.1f ns [%9.1f..%9.1f]  ratio %6.2f\n", what,
         s.median, s.low, s.high, limit_name, l.median, l.low, l.high, s.median / l.median);
}

// One result line without a limit.
inline void report(const char* what, const std::vector<double>& samples) {
  const Spread s = spread(samples);
  printf("%-44s %9.1f ns [%9.1f..%9.1f]\n", what, s.median, s.low, s.high);
}

}  // namespace zul_bench
