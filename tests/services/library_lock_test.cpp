// The library lock with real threads. Every case runs in its own process: the lock's state is
// process-wide and the wait objects, once created, stay; and a deadlock kills the child at its
// deadline instead of hanging the test.
#include <gtest/gtest.h>
#include <pthread.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <linux/seccomp.h>

#include <atomic>
#include <thread>
#include <vector>

#include "child_helpers.h"
#include "platform/lock_word.h"
#include "zul/platform.h"
#include "zul/services.h"

namespace {

using zul_test::run_child;
using zul_test::settle;
using zul_test::wait_until;

int owned() { return __atomic_load_n(&zul_lock_owned, __ATOMIC_RELAXED); }
int waiting() { return __atomic_load_n(&zul_lock_wait_count, __ATOMIC_RELAXED); }
int mutex_created() { return __atomic_load_n(&zul_lock_mutex_initialized, __ATOMIC_ACQUIRE); }
int cond_created() { return __atomic_load_n(&zul_lock_cond_initialized, __ATOMIC_ACQUIRE); }

void expect_passes(const zul_test::ChildResult& r) { EXPECT_TRUE(r.exited_with(0)) << r.describe(); }

TEST(LibraryLock, UncontendedTakeAndReleaseCreateNothing) {
  expect_passes(run_child([] {
    for (int i = 0; i < 3; ++i) {
      EXPECT_EQ(zul_lock(), 0);
      EXPECT_EQ(owned(), 1);
      EXPECT_EQ(waiting(), 0);
      EXPECT_EQ(zul_unlock(), 0);
      EXPECT_EQ(owned(), 0);
    }
    EXPECT_EQ(mutex_created(), 0);
    EXPECT_EQ(cond_created(), 0);
    EXPECT_EQ(zul_lock_quick_lock, 0);
    return 0;
  }));
}

// Under strict seccomp any system call other than read, write, exit and sigreturn kills the
// process, so a child that gets through a thousand uncontended pairs made none of them.
TEST(LibraryLock, UncontendedTakeAndReleaseMakeNoSystemCall) {
#if defined(__SANITIZE_THREAD__) || defined(__SANITIZE_ADDRESS__)
  GTEST_SKIP() << "the sanitizer run-time makes system calls of its own";
#endif
  constexpr int kNoSeccomp = 77;
  auto r = run_child([] {
    if (prctl(PR_SET_SECCOMP, SECCOMP_MODE_STRICT) != 0) return kNoSeccomp;
    int bad = 0;
    for (int i = 0; i < 1000; ++i) bad |= zul_lock() | zul_unlock();
    const bool created = zul_lock_mutex_initialized != 0 || zul_lock_cond_initialized != 0;
    syscall(SYS_exit, bad != 0 ? 1 : created ? 2 : zul_lock_owned != 0 ? 3 : 0);
    return 4;
  });
  if (r.exited_with(kNoSeccomp)) GTEST_SKIP() << "strict seccomp is not available here";
  EXPECT_FALSE(r.killed_by(SIGKILL)) << "a system call was made";
  EXPECT_TRUE(r.exited_with(0)) << r.describe();
}

// Releasing a free lock, one waiter or all, leaves it free and creates nothing.
TEST(LibraryLock, ReleasingAFreeLockLeavesItFree) {
  expect_passes(run_child([] {
    for (int (*release)() : {zul_unlock, zul_unlock_all}) {
      EXPECT_EQ(release(), 0);
      EXPECT_EQ(owned(), 0);
      EXPECT_EQ(zul_lock(), 0);
      EXPECT_EQ(release(), 0);
      EXPECT_EQ(owned(), 0);
    }
    EXPECT_EQ(mutex_created(), 0);
    EXPECT_EQ(cond_created(), 0);
    return 0;
  }));
}

TEST(LibraryLock, SecondCallerWaitsForTheRelease) {
  expect_passes(run_child([] {
    std::atomic<bool> got{false};
    EXPECT_EQ(zul_lock(), 0);
    std::thread t([&] {
      EXPECT_EQ(zul_lock(), 0);
      got = true;
    });
    EXPECT_TRUE(wait_until([] { return waiting() == 1; }));
    settle();
    EXPECT_FALSE(got.load()) << "second caller got a held lock";
    EXPECT_EQ(mutex_created(), 1);
    EXPECT_EQ(cond_created(), 1);
    EXPECT_EQ(zul_unlock(), 0);
    EXPECT_TRUE(wait_until([&] { return got.load(); }));
    t.join();
    EXPECT_EQ(waiting(), 0);
    EXPECT_EQ(owned(), 1);
    EXPECT_EQ(zul_unlock(), 0);
    EXPECT_EQ(owned(), 0);
    return 0;
  }));
}

// Not re-entrant: the holder's second zul_lock waits until another thread releases.
TEST(LibraryLock, HolderTakingItAgainWaitsForAnotherThread) {
  expect_passes(run_child([] {
    std::atomic<int> taken{0};
    std::thread t([&] {
      zul_lock();
      taken = 1;
      zul_lock();
      taken = 2;
      zul_unlock();
    });
    EXPECT_TRUE(wait_until([&] { return taken.load() == 1 && waiting() == 1; }));
    settle();
    EXPECT_EQ(taken.load(), 1) << "a holder took the lock a second time";
    zul_unlock();
    EXPECT_TRUE(wait_until([&] { return taken.load() == 2; }));
    t.join();
    EXPECT_EQ(owned(), 0);
    EXPECT_EQ(waiting(), 0);
    return 0;
  }));
}

TEST(LibraryLock, AnyThreadMayRelease) {
  expect_passes(run_child([] {
    zul_lock();
    std::thread([] { EXPECT_EQ(zul_unlock(), 0); }).join();
    EXPECT_EQ(owned(), 0);
    EXPECT_EQ(zul_lock(), 0);  // the fast path: nothing waits
    EXPECT_EQ(mutex_created(), 0);
    zul_unlock();
    return 0;
  }));
}

// zul_unlock_all wakes all three waiters but lets exactly one through; each later zul_unlock
// lets one more through.
TEST(LibraryLock, UnlockAllLetsOneOfThreeWaitersThrough) {
  expect_passes(run_child([] {
    std::atomic<int> through{0};
    zul_lock();
    std::vector<std::thread> waiters;
    for (int i = 0; i < 3; ++i) {
      waiters.emplace_back([&] {
        zul_lock();
        through.fetch_add(1);  // and ends still holding the lock; main releases it
      });
    }
    EXPECT_TRUE(wait_until([] { return waiting() == 3; }));
    EXPECT_EQ(zul_unlock_all(), 0);
    for (int expected = 1; expected <= 3; ++expected) {
      EXPECT_TRUE(wait_until([&] { return through.load() == expected; }));
      settle();
      EXPECT_EQ(through.load(), expected) << "more than one waiter got the lock";
      EXPECT_EQ(waiting(), 3 - expected);
      EXPECT_EQ(owned(), 1);
      zul_unlock();
    }
    for (auto& t : waiters) t.join();
    EXPECT_EQ(owned(), 0);
    return 0;
  }));
}

// A newcomer that finds the lock free while a waiter has not yet woken (here the waiter is held
// off the mutex on purpose) joins the waiters instead of taking the fast path.
TEST(LibraryLock, NewcomerDuringTheHandOverJoinsTheWaiters) {
  expect_passes(run_child([] {
    std::atomic<int> through{0};
    zul_lock();
    std::thread waiter([&] {
      zul_lock();
      through.fetch_add(1);
    });
    EXPECT_TRUE(wait_until([] { return waiting() == 1 && mutex_created() == 1; }));
    // The moment between a release and the woken waiter's turn: free, one waiter still counted.
    pthread_mutex_lock(&zul_lock_mutex);
    zul::take_lock_word(&zul_lock_quick_lock, zul::kQuickLockRetryUs);
    __atomic_store_n(&zul_lock_owned, 0, __ATOMIC_RELAXED);
    zul::release_lock_word(&zul_lock_quick_lock);

    std::thread newcomer([&] {
      zul_lock();
      through.fetch_add(1);
    });
    EXPECT_TRUE(wait_until([] { return waiting() == 2; })) << "the newcomer did not join";
    settle();
    EXPECT_EQ(through.load(), 0) << "the newcomer took the fast path";
    pthread_mutex_unlock(&zul_lock_mutex);

    EXPECT_TRUE(wait_until([&] { return through.load() == 1; }));
    settle();
    EXPECT_EQ(through.load(), 1);
    zul_unlock();
    EXPECT_TRUE(wait_until([&] { return through.load() == 2; }));
    waiter.join();
    newcomer.join();
    EXPECT_EQ(waiting(), 0);
    zul_unlock();
    EXPECT_EQ(owned(), 0);
    return 0;
  }));
}

// Threads that reach the waiting path together in a fresh process race to create the mutex and
// the condition; all of them still get through, one at a time.
TEST(LibraryLock, FirstWaitersRacingToCreateTheWaitObjects) {
  for (int round = 0; round < 20; ++round) {
    expect_passes(run_child([] {
      constexpr int kThreads = 6;
      std::atomic<int> ready{0}, inside{0}, through{0};
      std::atomic<bool> overlap{false};
      zul_lock();
      std::vector<std::thread> threads;
      for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&] {
          ready.fetch_add(1);
          while (ready.load() < kThreads) {}
          zul_lock();
          if (inside.fetch_add(1) != 0) overlap = true;
          std::this_thread::yield();
          inside.fetch_sub(1);
          through.fetch_add(1);
          zul_unlock();
        });
      }
      EXPECT_TRUE(wait_until([] { return waiting() == kThreads; }));
      zul_unlock();
      EXPECT_TRUE(wait_until([&] { return through.load() == kThreads; }));
      for (auto& t : threads) t.join();
      EXPECT_FALSE(overlap.load()) << "two threads held the lock at once";
      EXPECT_EQ(mutex_created(), 1);
      EXPECT_EQ(cond_created(), 1);
      EXPECT_EQ(owned(), 0);
      EXPECT_EQ(waiting(), 0);
      return 0;
    }));
    if (HasFailure()) break;
  }
}

// Many threads, one plain counter under the lock, both kinds of release: no update is lost and
// the lock ends free with nobody counted as waiting.
TEST(LibraryLock, StressNoLostUpdate) {
  expect_passes(run_child([] {
    constexpr int kThreads = 8, kEach = 4000;
    static int counter = 0;
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([t] {
        for (int i = 0; i < kEach; ++i) {
          zul_lock();
          const int v = counter;
          if (i % 32 == t) std::this_thread::yield();  // widen the window for a broken lock
          counter = v + 1;
          (i % 5 == 0 ? zul_unlock_all : zul_unlock)();
        }
      });
    }
    for (auto& th : threads) th.join();
    EXPECT_EQ(counter, kThreads * kEach);
    EXPECT_EQ(owned(), 0);
    EXPECT_EQ(waiting(), 0);
    EXPECT_EQ(zul_lock_quick_lock, 0);
    return 0;
  }, 120000));
}

}  // namespace
