// The wall-clock timer against the time of day. The offset is process-wide, so the sequence of
// init, restart and readings runs as one test.
#include <sys/time.h>

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "zul/services.h"

namespace {

double now() {
  timeval tv{};
  gettimeofday(&tv, nullptr);
  return static_cast<double>(tv.tv_sec) + static_cast<double>(tv.tv_usec) / 1e6;
}

void spin_for(double seconds) {
  const double until = now() + seconds;
  while (now() < until) {
  }
}

TEST(Wtime, OffsetInitRestartAndTheConstants) {
  // Before init: seconds since the epoch.
  const double before = now();
  const double epoch = _mp_Wtime();
  // Readings near the epoch seconds are compared to within a few ulps: on i386 one side may
  // still carry x87 excess precision.
  constexpr double kUlps = 1e-6;
  EXPECT_GE(epoch, before - kUlps);
  EXPECT_LT(epoch - before, 0.5);

  const double t0 = now();
  EXPECT_EQ(_mp_Wtime_init(), 0);
  EXPECT_NEAR(_mp_Wtime(), 0.0, 0.05);
  spin_for(0.03);
  const double since_init = _mp_Wtime();
  EXPECT_NEAR(since_init, now() - t0, 0.02);
  EXPECT_GE(since_init, 0.03 - 1e-3);

  // restart at t1 takes the current reading as the offset: t - t1 + t0.
  const double t1 = now();
  EXPECT_EQ(_mp_Wtime_restart(), 0);
  spin_for(0.01);
  EXPECT_NEAR(_mp_Wtime(), now() - t1 + t0, 0.02);

  EXPECT_EQ(_mp_Wtick(), 0.01);
  const double a = _mp_Wtime();
  EXPECT_EQ(_mp_Wtime_stop(), 0);
  EXPECT_EQ(_mp_Wtime_term(), 0);
  const double b = _mp_Wtime();
  EXPECT_GE(b, a - kUlps);
  EXPECT_LT(b - a, 0.05) << "stop and term leave the offset alone";
}

TEST(Wtime, ReadingsAreNeverTornWhileInitRunsInAnotherThread) {
  // Readers in other threads must never see a half-written offset. Each init takes the current
  // reading as the offset, so the readings alternate between about 0 and about the epoch
  // seconds; a torn double would be neither.
  std::atomic<bool> stop{false};
  std::atomic<int> wild{0};
  std::thread reader([&] {
    while (!stop.load()) {
      const double v = _mp_Wtime();
      const double epoch = now();
      if (!(v > -10.0 && v < 10.0) && !(v > epoch - 10.0 && v < epoch + 10.0)) wild.fetch_add(1);
    }
  });
  for (int i = 0; i < 5000; ++i) _mp_Wtime_init();
  stop = true;
  reader.join();
  EXPECT_EQ(wild.load(), 0);
}

}  // namespace
