// Clock readers and the trace-line time stamp.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <string.h>
#include <sys/time.h>
#include <time.h>

#include <string>

#include "platform/clock.h"
#include "zul/platform.h"

namespace {

// Seconds from the same clock the readers use (time() may run a tick behind it).
unsigned now_s() {
  timeval tv{};
  gettimeofday(&tv, nullptr);
  return static_cast<unsigned>(tv.tv_sec);
}

TEST(ReadRealTime, NullRecordIsRefused) { EXPECT_EQ(read_real_time(nullptr, sizeof(zul_timebase_t)), 1); }

TEST(ReadRealTime, FillsSecondsAndWholeMicrosecondsInNanoseconds) {
  // Repeated so that many different fractions of a second are checked.
  for (int i = 0; i < 200; ++i) {
    zul_timebase_t tb;
    // Filled with ones so that a field the call leaves alone fails the checks below.
    memset(&tb, 0xff, sizeof tb);
    const unsigned before = now_s();
    ASSERT_EQ(read_real_time(&tb, sizeof tb), 0);
    // Reading the clock on both sides keeps the bounds right even when a second begins in between.
    const unsigned after = now_s();
    EXPECT_EQ(tb.flag, 0u);
    EXPECT_EQ(tb.tb_low % 1000u, 0u);
    EXPECT_LT(tb.tb_low, 1000000000u);
    EXPECT_GE(tb.tb_high, before);
    EXPECT_LE(tb.tb_high, after);
    // One bad reading is enough; this avoids reporting the same failure up to 200 times.
    if (HasFailure()) break;
  }
}

TEST(TimeBaseToTime, LeavesTheRecordAsItIs) {
  // The record already holds seconds and nanoseconds, here 123 microseconds as 123000, and must
  // come back byte for byte.
  zul_timebase_t tb{0, 1710407107u, 123000u};
  const zul_timebase_t copy = tb;
  EXPECT_EQ(time_base_to_time(&tb, sizeof tb), 0);
  EXPECT_EQ(memcmp(&tb, &copy, sizeof tb), 0);
}

TEST(Readrtc, FillsSecondsAndMicroseconds) {
  zul_rtc_t rtc;
  memset(&rtc, 0xff, sizeof rtc);
  const unsigned before = now_s();
  EXPECT_EQ(readrtc(&rtc), 0);
  EXPECT_LT(rtc.usec, 1000000u);
  EXPECT_GE(rtc.sec, before);
  EXPECT_LE(rtc.sec, now_s());
  // Null gives -1 here, whereas read_real_time answers 1.
  EXPECT_EQ(readrtc(nullptr), -1);
}

// "MM/DD hh:mm:ss.uuuuuu ": digits where digits belong, separators in their places.
bool has_stamp_shape(const char* s) {
  const char* shape = "00/00 00:00:00.000000 ";
  // Equal lengths are required first, so the loop cannot run past the end of s.
  if (strlen(s) != strlen(shape)) return false;
  for (size_t i = 0; shape[i] != '\0'; ++i) {
    // A '0' in the shape accepts any digit; other characters must match exactly. Ranges are not
    // checked.
    if (shape[i] == '0' ? (s[i] < '0' || s[i] > '9') : s[i] != shape[i]) return false;
  }
  return true;
}

TEST(FormTime, FillsA25ByteBufferWith22CharactersAndZeros) {
  char buf[25];
  memset(buf, 'X', sizeof buf);
  EXPECT_EQ(formTime(buf, sizeof buf), buf);
  EXPECT_EQ(strlen(buf), 22u);
  EXPECT_TRUE(has_stamp_shape(buf)) << buf;
  // Byte 22 is the terminator, and the two spare bytes after it must be zeroed too.
  for (size_t i = 22; i < sizeof buf; ++i) EXPECT_EQ(buf[i], '\0') << "byte " << i;
}

class TimeStamp : public ::testing::Test {
 protected:
  void SetUp() override {
    const char* tz = getenv("TZ");
    had_tz_ = tz != nullptr;
    // Copied, because the pointer from getenv may not survive the setenv below.
    if (had_tz_) saved_tz_ = tz;
    // Fixes local time to UTC, so the expected texts hold on any machine; tzset makes the change
    // take effect.
    setenv("TZ", "UTC0", 1);
    tzset();
  }
  void TearDown() override {
    // A variable that was not set before is removed again, not left empty.
    if (had_tz_) setenv("TZ", saved_tz_.c_str(), 1); else unsetenv("TZ");
    tzset();
  }

 private:
  bool had_tz_ = false;
  std::string saved_tz_;
};

// 2024-03-14 09:05:07 UTC.
constexpr time_t kInstant = 1710407107;

TEST_F(TimeStamp, MicrosecondsAlwaysTakeSixDigits) {
  struct {
    long usecs;
    const char* text;
  } const cases[] = {
      {123, "03/14 09:05:07.000123 "},
      {0, "03/14 09:05:07.000000 "},
      {999999, "03/14 09:05:07.999999 "},
      {100000, "03/14 09:05:07.100000 "},
  };
  for (const auto& c : cases) {
    char buf[25];
    memset(buf, 'X', sizeof buf);
    zul::format_time_stamp(buf, sizeof buf, kInstant, c.usecs);
    EXPECT_STREQ(buf, c.text);
    EXPECT_EQ(buf[24], '\0');
  }
}

// The 23 bytes the stamp needs are enough; a shorter buffer gets the start of the stamp and
// its NUL, and nothing is written past the size given.
TEST_F(TimeStamp, ShortBuffersGetAPrefixAndNoMore) {
  struct {
    int size;
    const char* text;
  } const cases[] = {
      {23, "03/14 09:05:07.000042 "},
      {22, "03/14 09:05:07.000042"},
      {10, "03/14 09:"},
      {1, ""},
  };
  for (const auto& c : cases) {
    // Larger than any size passed, so the byte just past the given size can be inspected.
    char buf[32];
    memset(buf, 'X', sizeof buf);
    zul::format_time_stamp(buf, c.size, kInstant, 42);
    // One byte goes to the NUL: size 10 leaves nine characters, "03/14 09:".
    EXPECT_STREQ(buf, c.text) << "size " << c.size;
    EXPECT_EQ(buf[c.size], 'X') << "size " << c.size << ": wrote past the end";
  }
  char untouched[4] = {'X', 'X', 'X', 'X'};
  // With size 0 there is no room even for a NUL, so the buffer stays as it was and is still
  // returned.
  EXPECT_EQ(formTime(untouched, 0), untouched);
  EXPECT_EQ(untouched[0], 'X');
}

}  // namespace
