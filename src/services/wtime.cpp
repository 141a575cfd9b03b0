// The wall-clock timer: the time of day in seconds, less an offset that init and restart move.
// One time-of-day query and a few floating-point operations, no lock: readers in other threads
// see either the old or the new offset, never a torn one.
#include <sys/time.h>

#include <atomic>

#include "common/export.h"
#include "zul/services.h"

namespace {

constinit double wtime_offset = 0.0;
constinit int switch_present = -1;

static_assert(std::atomic_ref<double>::is_always_lock_free);

double offset() noexcept {
  return std::atomic_ref<double>(wtime_offset).load(std::memory_order_relaxed);
}

void set_offset(double value) noexcept {
  std::atomic_ref<double>(wtime_offset).store(value, std::memory_order_relaxed);
}

}  // namespace

ZUL_EXPORT double _mp_Wtime(void) {
  timeval now{};
  gettimeofday(&now, nullptr);
  return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_usec) / 1000000.0 - offset();
}

ZUL_EXPORT int _mp_Wtime_init(void) {
  switch_present = 0;
  set_offset(_mp_Wtime());
  return switch_present;
}

ZUL_EXPORT int _mp_Wtime_restart(void) {
  set_offset(_mp_Wtime());
  return 0;
}

ZUL_EXPORT double _mp_Wtick(void) { return 0.01; }

ZUL_EXPORT int _mp_Wtime_stop(void) { return 0; }

ZUL_EXPORT int _mp_Wtime_term(void) { return 0; }
