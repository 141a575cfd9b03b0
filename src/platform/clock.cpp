// Clock readers in the two record shapes other components use, and the short local time stamp
// that heads trace lines.
#include <stdio.h>
#include <string.h>
#include <sys/time.h>
#include <time.h>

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
  timeval now{};
  const int rc = gettimeofday(&now, nullptr);
  record->sec = static_cast<unsigned>(now.tv_sec);
  record->usec = static_cast<unsigned>(now.tv_usec);
  return rc;
}

ZUL_EXPORT char* formTime(char* buf, int size) {
  if (buf == nullptr || size <= 0) return buf;
  timeval now{};
  gettimeofday(&now, nullptr);
  const time_t secs = now.tv_sec;
  tm local{};
  localtime_r(&secs, &local);
  const size_t cap = static_cast<size_t>(size);
  memset(buf, 0, cap);
  const size_t used = strftime(buf, cap, "%m/%d %H:%M:%S", &local);
  if (used < cap) snprintf(buf + used, cap - used, ".%06d ", static_cast<int>(now.tv_usec));
  return buf;
}
