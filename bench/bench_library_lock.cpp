// The library lock uncontended against a POSIX mutex pair, and under contention.
//   bench_library_lock [iterations]
#include <pthread.h>
#include <stdio.h>
#include <stdlib.h>

#include <atomic>
#include <thread>
#include <vector>

#include "timing.h"
#include "zul/services.h"

namespace {

pthread_mutex_t g_mutex = PTHREAD_MUTEX_INITIALIZER;
long g_counter = 0;

// ns per take+release pair, counting every thread's pairs: wall time over all of them.
double library_lock_contended(int threads, long per_thread) {
  return zul_bench::best_ns_per_op(
      per_thread * threads,
      [&](long) {
        std::atomic<int> ready{0};
        std::vector<std::thread> pool;
        for (int t = 0; t < threads; ++t) {
          pool.emplace_back([&] {
            ready.fetch_add(1);
            while (ready.load() < threads) {}
            for (long i = 0; i < per_thread; ++i) {
              zul_lock();
              ++g_counter;
              zul_unlock();
            }
          });
        }
        for (auto& th : pool) th.join();
      },
      3);
}

}  // namespace

int main(int argc, char** argv) {
  const long n = argc > 1 ? atol(argv[1]) : 20000000;
  printf("bench_library_lock (%ld iterations, %zu-bit)\n", n, sizeof(void*) * 8);
  zul_bench::report("zul_lock+zul_unlock, uncontended", zul_bench::best_ns_per_op(n, [](long k) {
    for (long i = 0; i < k; ++i) {
      zul_lock();
      zul_unlock();
    }
  }));
  zul_bench::report("pthread_mutex_lock+unlock, uncontended", zul_bench::best_ns_per_op(n, [](long k) {
    for (long i = 0; i < k; ++i) {
      pthread_mutex_lock(&g_mutex);
      pthread_mutex_unlock(&g_mutex);
    }
  }));
  printf("  wait objects created while uncontended: mutex %d, condition %d\n",
         zul_lock_mutex_initialized, zul_lock_cond_initialized);
  for (int threads : {2, 4}) {
    char label[64];
    snprintf(label, sizeof label, "zul_lock+zul_unlock, %d contending threads (wall/pairs)", threads);
    zul_bench::report(label, library_lock_contended(threads, 200000 / threads));
  }
  return 0;
}
