// The library lock uncontended against a POSIX mutex pair, and under contention.
//   bench_library_lock [iterations]
#include <pthread.h>
#include <stdio.h>
#include <stdlib.h>

#include "timing.h"
#include "zul/services.h"

namespace {

pthread_mutex_t g_mutex = PTHREAD_MUTEX_INITIALIZER;
long g_counter = 0;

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
    zul_bench::report(label, zul_bench::contended_ns_per_op(threads, 200000 / threads, [](long k) {
      for (long i = 0; i < k; ++i) {
        zul_lock();
        ++g_counter;
        zul_unlock();
      }
    }));
  }
  return 0;
}
