// The library lock against a POSIX mutex, which is what it stands in for: uncontended, and with
// 2, 4 and 8 threads taking it in a loop around a short critical section (one increment) and a
// 20 us one (the clock watched for 20 us). Each pair of alternatives takes turns sample by
// sample; the time is wall time per critical section, all threads counted, so with the 20 us
// section both are bounded below by 20 us.
//   bench_library_lock [samples]
#include <pthread.h>
#include <stdio.h>
#include <stdlib.h>

#include "timing.h"
#include "zul/services.h"

namespace {

pthread_mutex_t g_mutex = PTHREAD_MUTEX_INITIALIZER;
long g_counter = 0;

struct Library {
  static void lock() { zul_lock(); }
  static void unlock() { zul_unlock(); }
};
struct Mutex {
  static void lock() { pthread_mutex_lock(&g_mutex); }
  static void unlock() { pthread_mutex_unlock(&g_mutex); }
};

void section(double ns) {
  ++g_counter;
  if (ns <= 0) return;
  const double until = zul_bench::now_ns() + ns;
  while (zul_bench::now_ns() < until) {}
}

template <class Lock>
double uncontended() {
  return zul_bench::ns_per_op(200000, [](long n) {
    for (long i = 0; i < n; ++i) {
      Lock::lock();
      ++g_counter;
      Lock::unlock();
    }
  });
}

template <class Lock>
double contended(int threads, double section_ns, long per_thread) {
  return zul_bench::contended_ns_per_op(threads, per_thread, [section_ns](long n) {
    for (long i = 0; i < n; ++i) {
      Lock::lock();
      section(section_ns);
      Lock::unlock();
    }
  });
}

}  // namespace

int main(int argc, char** argv) {
  const int samples = argc > 1 ? atoi(argv[1]) : 21;
  printf("bench_library_lock (%d samples each, %zu-bit; medians [quartiles])\n", samples,
         sizeof(void*) * 8);
  auto s = zul_bench::interleave(samples, {uncontended<Library>, uncontended<Mutex>});
  zul_bench::report_ratio("zul_lock+zul_unlock, uncontended", s[0], "mutex", s[1]);
  printf("  wait objects created while uncontended: mutex %d, condition %d\n",
         zul_lock_mutex_initialized, zul_lock_cond_initialized);
  for (double section_ns : {0.0, 20e3}) {
    for (int threads : {2, 4, 8}) {
      // Some tens of milliseconds a sample.
      const long per_thread = section_ns > 0 ? 2000 / threads : 200000 / threads;
      s = zul_bench::interleave(
          samples, {[=] { return contended<Library>(threads, section_ns, per_thread); },
                    [=] { return contended<Mutex>(threads, section_ns, per_thread); }});
      char label[80];
      snprintf(label, sizeof label, "zul_lock, %d threads, %s section", threads,
               section_ns > 0 ? "20 us" : "short");
      zul_bench::report_ratio(label, s[0], "mutex", s[1]);
    }
  }
  return 0;
}
