// Lock words and atomic addition: the single-thread results, and the guarantees under real
// contention (no lost update, every addition counted once, a held word keeps others out).
#include <gtest/gtest.h>
#include <limits.h>

#include <algorithm>
#include <atomic>
#include <thread>
#include <vector>

#include "child_helpers.h"
#include "platform/lock_word.h"
#include "zul/platform.h"

namespace {

using zul_test::run_child;
using zul_test::wait_until;

struct CheckLockCase {
  int before, expected, newval;
  int result, after;
};

TEST(CheckLock, CompareAndSwapResults) {
  const CheckLockCase cases[] = {
      {0, 0, 1, 0, 1},  // free word taken
      {1, 0, 1, 1, 1},  // held word left alone
      {5, 5, 7, 0, 7},  // any expected/new pair
      {6, 5, 7, 1, 6},
      {-1, -1, INT_MIN, 0, INT_MIN},
  };
  for (const CheckLockCase& c : cases) {
    int word = c.before;
    EXPECT_EQ(_check_lock(&word, c.expected, c.newval), c.result) << "word " << c.before;
    EXPECT_EQ(word, c.after) << "word " << c.before;
  }
}

TEST(CheckLock, ClearStoresTheValue) {
  int word = 1;
  _clear_lock(&word, 0);
  EXPECT_EQ(word, 0);
  _clear_lock(&word, 9);
  EXPECT_EQ(word, 9);
}

TEST(FetchAndAdd, ReturnsTheOldValue) {
  struct {
    int before, amount, after;
  } const cases[] = {{10, -3, 7}, {0, 0, 0}, {-5, 5, 0}, {INT_MAX, 1, INT_MIN}, {INT_MIN, -1, INT_MAX}};
  for (const auto& c : cases) {
    int word = c.before;
    EXPECT_EQ(fetch_and_add(&word, c.amount), c.before);
    EXPECT_EQ(word, c.after) << c.before << " + " << c.amount;
  }
}

// Every addition is counted once: the final value is exact and the old values returned are
// all distinct, so no two threads ever saw the same word.
TEST(FetchAndAdd, ConcurrentAdditionsAreCountedOnce) {
  struct {
    int threads, per_thread;
  } const cases[] = {{2, 1000}, {8, 50000}};
  for (const auto& c : cases) {
    auto r = run_child([&] {
      int word = 100;
      std::vector<std::vector<int>> seen(static_cast<size_t>(c.threads));
      std::atomic<bool> go{false};
      std::vector<std::thread> threads;
      for (int t = 0; t < c.threads; ++t) {
        threads.emplace_back([&, t] {
          auto& mine = seen[static_cast<size_t>(t)];
          mine.reserve(static_cast<size_t>(c.per_thread));
          while (!go.load()) {}
          for (int i = 0; i < c.per_thread; ++i) mine.push_back(fetch_and_add(&word, 1));
        });
      }
      go = true;
      for (auto& th : threads) th.join();
      EXPECT_EQ(word, 100 + c.threads * c.per_thread);
      std::vector<int> all;
      for (auto& v : seen) all.insert(all.end(), v.begin(), v.end());
      std::sort(all.begin(), all.end());
      EXPECT_EQ(std::adjacent_find(all.begin(), all.end()), all.end()) << "an old value seen twice";
      return 0;
    });
    EXPECT_TRUE(r.exited_with(0)) << c.threads << " threads: " << r.describe();
  }
}

TEST(LockWord, TryTakesOnlyAFreeWord) {
  int word = 0;
  EXPECT_TRUE(zul::try_lock_word(&word));
  EXPECT_EQ(word, 1);
  EXPECT_FALSE(zul::try_lock_word(&word));
  zul::release_lock_word(&word);
  EXPECT_EQ(word, 0);
  {
    zul::LockWordGuard guard(&word, zul::kQuickLockRetryUs);
    EXPECT_EQ(word, 1);
  }
  EXPECT_EQ(word, 0);
}

// A taker waits while the word is held and gets it as soon as it is released: a short-interval
// word, whose waiter paces its tries by the clock and then sleeps between them, and the long
// one, which sleeps from the start.
TEST(LockWord, TakeWaitsForTheHolder) {
  for (long retry_us : {zul::kSignalLockRetryUs, zul::kMemExhaustedRetryUs}) {
    auto r = run_child([retry_us] {
      static int word = 0;
      std::atomic<bool> taken{false};
      zul::take_lock_word(&word, retry_us);
      std::thread t([&] {
        zul::take_lock_word(&word, retry_us);
        taken = true;
        zul::release_lock_word(&word);
      });
      zul_test::settle();
      EXPECT_FALSE(taken.load()) << "taken while held";
      zul::release_lock_word(&word);
      EXPECT_TRUE(wait_until([&] { return taken.load(); })) << "not taken after release";
      t.join();
      EXPECT_EQ(word, 0);
      return 0;
    });
    EXPECT_TRUE(r.exited_with(0)) << retry_us << " us word: " << r.describe();
  }
}

// A plain counter incremented under the word by several threads loses no update.
TEST(LockWord, MutualExclusionUnderContention) {
  auto r = run_child([] {
    static int word = 0;
    static int counter = 0;
    constexpr int kThreads = 6, kEach = 3000;
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([] {
        for (int i = 0; i < kEach; ++i) {
          zul::LockWordGuard guard(&word, zul::kSignalLockRetryUs);
          const int v = counter;
          if (i % 64 == 0) std::this_thread::yield();  // widen the window for a broken lock
          counter = v + 1;
        }
      });
    }
    for (auto& th : threads) th.join();
    EXPECT_EQ(counter, kThreads * kEach);
    EXPECT_EQ(word, 0);
    return 0;
  });
  EXPECT_TRUE(r.exited_with(0)) << r.describe();
}

}  // namespace
