// The stamp of this build's daemon code: zuld carries it in an ELF note, and zul compares it
// with its own before it runs the daemon's code in a forked child instead of executing the
// zuld beside it. Any other zuld there (another build, a wrapper script) is executed as it is.
#pragma once

#include <stdint.h>

#ifndef ZUL_DAEMON_STAMP
#error "the build defines ZUL_DAEMON_STAMP"
#endif

#define ZUL_DAEMON_STAMP_TEXT "zuld-build " ZUL_DAEMON_STAMP

namespace zul::zuld {

inline constexpr char kDaemonStamp[] = ZUL_DAEMON_STAMP_TEXT;
inline constexpr uint32_t kDaemonStampNoteType = 0x7a756c64;  // "zuld"
// How much of zuld's file is read for the stamp.
inline constexpr int kDaemonStampWithin = 4096;

}  // namespace zul::zuld
