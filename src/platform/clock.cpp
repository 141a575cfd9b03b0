// Clock readers in the two record shapes other components use, and the short local time stamp
// that heads trace lines.
#include "platform/clock.h"

#include <errno.h>
#include <stdio.h>
#include <string.h>
#include <sys/time.h>

#include "common/export.h"
#include "zul/platform.h"

ZUL_EXPORT int read_real_time(zul_timebase_t* record, size_t /*size*/) {
  if (record == nullptr) return 1;
  timeval now{};
  gettimeofday(&now, nullptr);
  record->flag = 0;
  record->tb_high = static_cast<unsigned>(now.tv_sec);
  record->tb_low = static_cast<unsigned>(now.tv_usec) * 1000u;
  return 0;
}

ZUL_EXPORT int time_base_to_time(zul_timebase_t* /*record*/, size_t /*size*/) { return 0; }

ZUL_EXPORT int readrtc(zul_rtc_t* record) {
  // A null record fails like the time-of-day query itself would for a bad address.
  if (record == nullptr) {
    errno = EFAULT;
    return -1;
  }
  timeval now{};
  const int rc = gettimeofday(&now, nullptr);
  record->sec = static_cast<unsigned>(now.tv_sec);
  record->usec = static_cast<unsigned>(now.tv_usec);
  return rc;
}

ZUL_EXPORT char* formTime(char* buf, int size) {
  timeval now{};
  gettimeofday(&now, nullptr);
  return zul::format_time_stamp(buf, size, now.tv_sec, static_cast<long>(now.tv_usec));
}

namespace zul {

void sleep_full(timespec interval) noexcept {
  while (nanosleep(&interval, &interval) != 0 && errno == EINTR) {
  }
}

char* format_time_stamp(char* buf, int size, time_t secs, long usecs) noexcept {
  if (buf == nullptr || size <= 0) return buf;
  tm local{};
  localtime_r(&secs, &local);
  // Formed whole in a scratch area first, so that a short buffer gets a clean prefix of the
  // stamp rather than whatever strftime leaves behind when it runs out of room.
  char stamp[48] = {};
  size_t used = strftime(stamp, sizeof stamp, "%m/%d %H:%M:%S", &local);
  snprintf(stamp + used, sizeof stamp - used, ".%06ld ", usecs);
  const size_t cap = static_cast<size_t>(size);
  memset(buf, 0, cap);
  used = strlen(stamp);
  memcpy(buf, stamp, used < cap ? used : cap - 1);
  return buf;
}

}  // namespace zul
