// The bytes zuld writes on its standard output before its first frame. A remote shell may put
// a login's words (a line from the user's shell start-up files, a blank line) in front of them
// on the same stream; zul's reader of the link looks for these bytes first and takes the
// frames from behind them, and shows what came before them to the user.
//
// They hold NULs, which no shell start-up text has, and the link's name, so that a stray
// peer does not make them by chance. The reader skips at most kMaxBeforeStart bytes in front
// of them: a stream that still has not started by then is not a daemon's.
#pragma once

#include <stddef.h>

#include <string_view>

namespace zul::link {

inline constexpr std::string_view kStreamStart{"\0\x7fzul-link-start\0\n", 19};
inline constexpr size_t kMaxBeforeStart = 64 * 1024;

}  // namespace zul::link
