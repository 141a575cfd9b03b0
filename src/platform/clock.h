// The time stamp that heads trace lines, split from the clock read so it can be formed for any
// instant.
#pragma once

#include <time.h>

namespace zul {

// Length of a time stamp: "MM/DD hh:mm:ss.uuuuuu " (local time, one blank at the end).
inline constexpr int kTimeStampLength = 22;

// Clears buf[0..size) and writes the stamp for `secs` and `usecs` (0 to 999999) into it. A
// buffer shorter than the stamp and its NUL receives as much of it as fits, NUL-terminated;
// size <= 0 leaves buf untouched. Returns buf.
char* format_time_stamp(char* buf, int size, time_t secs, long usecs) noexcept;

// Sleeps the whole interval: a signal that interrupts the sleep only postpones its end.
void sleep_full(timespec interval) noexcept;

}  // namespace zul
