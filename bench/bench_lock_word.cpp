// Lock words against the least they can cost, each alternative taking turns sample by sample:
//  - the exported _check_lock/_clear_lock pair (calls into the library) against an inline
//    compare-and-swap and release store, uncontended;
//  - fetch_and_add against an inline atomic add, alone and with 2 and 8 threads adding at once;
//  - how soon a waiter gets a word after its holder lets it go, for each interval the library
//    uses, with the holder keeping it 30 us (the waiter paces its tries by the clock) or 1 ms
//    (it has gone to sleep between tries), and up to one interval more at random. Trying every interval, the delay would be spread
//    over 0 to the interval, half of it on the median: that is the limit the ratio is against.
//    The same wait with a nanosleep between all tries is shown beside it.
//   bench_lock_word [samples]
#include <stdio.h>
#include <stdlib.h>
#include <time.h>

#include <atomic>
#include <thread>

#include "platform/lock_word.h"
#include "timing.h"
#include "zul/platform.h"

namespace {

constexpr long kOps = 200000;  // per sample
int g_word = 0;
int g_counter = 0;

double exported_pair() {
  return zul_bench::ns_per_op(kOps, [](long n) {
    for (long i = 0; i < n; ++i) {
      while (_check_lock(&g_word, 0, 1) != 0) {}
      _clear_lock(&g_word, 0);
    }
  });
}

double bare_pair() {
  return zul_bench::ns_per_op(kOps, [](long n) {
    for (long i = 0; i < n; ++i) {
      int expected = 0;
      while (!__atomic_compare_exchange_n(&g_word, &expected, 1, false, __ATOMIC_SEQ_CST,
                                          __ATOMIC_SEQ_CST)) {
        expected = 0;
      }
      __atomic_store_n(&g_word, 0, __ATOMIC_RELEASE);
    }
  });
}

double adds(int threads, bool exported) {
  const auto body = [exported](long n) {
    for (long i = 0; i < n; ++i) {
      if (exported) {
        fetch_and_add(&g_counter, 1);
      } else {
        __atomic_fetch_add(&g_counter, 1, __ATOMIC_SEQ_CST);
      }
    }
  };
  if (threads == 1) return zul_bench::ns_per_op(kOps, body);
  return zul_bench::contended_ns_per_op(threads, kOps / threads, body);
}

// The loop every lock word was taken with before: nanosleep the interval between all tries.
void take_with_sleeps(int* word, long retry_us) {
  const timespec pause{0, retry_us * 1000};
  while (!zul::compare_and_swap_word(word, 0, 1)) nanosleep(&pause, nullptr);
}

void spin_for(double ns) {
  const double until = zul_bench::now_ns() + ns;
  while (zul_bench::now_ns() < until) {}
}

// Nanoseconds from the holder's release to the waiter's return with the word.
double handover(long retry_us, double hold_ns, bool sleeps_only) {
  static int word = 0;
  std::atomic<int> stage{0};
  std::atomic<double> released{0};
  double taken = 0;
  std::thread waiter([&] {
    while (stage.load() == 0) {}
    stage.store(2);
    if (sleeps_only) {
      take_with_sleeps(&word, retry_us);
    } else {
      zul::take_lock_word(&word, retry_us);
    }
    taken = zul_bench::now_ns();
    zul::release_lock_word(&word);
  });
  zul::take_lock_word(&word, retry_us);
  stage.store(1);
  while (stage.load() != 2) {}  // the waiter is about to try
  // A hold of a random part of an interval longer, so that releases fall anywhere between two
  // tries, not always at the same point.
  spin_for(hold_ns + static_cast<double>(rand() % (retry_us * 1000)));
  released.store(zul_bench::now_ns());
  zul::release_lock_word(&word);
  waiter.join();
  return taken - released.load();
}

}  // namespace

int main(int argc, char** argv) {
  const int samples = argc > 1 ? atoi(argv[1]) : 41;
  printf("bench_lock_word (%d samples each, %zu-bit; medians [quartiles])\n", samples,
         sizeof(void*) * 8);
  auto s = zul_bench::interleave(samples, {exported_pair, bare_pair});
  zul_bench::report_ratio("_check_lock+_clear_lock, uncontended", s[0], "inline CAS", s[1]);
  for (int threads : {1, 2, 8}) {
    s = zul_bench::interleave(samples, {[=] { return adds(threads, true); },
                                        [=] { return adds(threads, false); }});
    char label[64];
    snprintf(label, sizeof label, "fetch_and_add, %d thread%s", threads, threads > 1 ? "s" : "");
    zul_bench::report_ratio(label, s[0], "atomic add", s[1]);
  }

  const int waits = samples * 5;
  for (long retry_us : {zul::kReadLockRetryUs, zul::kMessageLockRetryUs, zul::kMemExhaustedRetryUs}) {
    for (double hold_ns : {30e3, 1e6}) {
      s = zul_bench::interleave(waits, {[=] { return handover(retry_us, hold_ns, false); },
                                        [=] { return handover(retry_us, hold_ns, true); }});
      const std::vector<double> limit(1, static_cast<double>(retry_us) * 1000 / 2);
      char label[80];
      snprintf(label, sizeof label, "release to taken, %ld us word, held %.0f us", retry_us,
               hold_ns / 1e3);
      zul_bench::report_ratio(label, s[0], "interval/2", limit);
      snprintf(label, sizeof label, "  same, nanosleep between all tries");
      zul_bench::report_ratio(label, s[1], "interval/2", limit);
    }
  }
  return 0;
}
