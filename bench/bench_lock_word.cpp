// Lock words against a POSIX mutex, uncontended, and fetch_and_add under contention.
//   bench_lock_word [iterations]
#include <pthread.h>
#include <stdio.h>
#include <stdlib.h>

#include "platform/lock_word.h"
#include "timing.h"
#include "zul/platform.h"

namespace {

int g_word = 0;
int g_counter = 0;
pthread_mutex_t g_mutex = PTHREAD_MUTEX_INITIALIZER;

}  // namespace

int main(int argc, char** argv) {
  const long n = argc > 1 ? atol(argv[1]) : 20000000;
  printf("bench_lock_word (%ld iterations, %zu-bit)\n", n, sizeof(void*) * 8);
  zul_bench::report("lock word take+release, uncontended", zul_bench::best_ns_per_op(n, [](long k) {
    for (long i = 0; i < k; ++i) {
      zul::take_lock_word(&g_word, zul::kQuickLockRetryUs);
      zul::release_lock_word(&g_word);
    }
  }));
  zul_bench::report("pthread_mutex_lock+unlock, uncontended", zul_bench::best_ns_per_op(n, [](long k) {
    for (long i = 0; i < k; ++i) {
      pthread_mutex_lock(&g_mutex);
      pthread_mutex_unlock(&g_mutex);
    }
  }));
  zul_bench::report("fetch_and_add, 1 thread", zul_bench::best_ns_per_op(n, [](long k) {
    for (long i = 0; i < k; ++i) fetch_and_add(&g_counter, 1);
  }));
  for (int threads : {2, 8}) {
    char label[64];
    snprintf(label, sizeof label, "fetch_and_add, %d contending threads (wall/total ops)", threads);
    zul_bench::report(label, zul_bench::contended_ns_per_op(threads, n / threads, [](long k) {
      for (long i = 0; i < k; ++i) fetch_and_add(&g_counter, 1);
    }));
  }
  return 0;
}
