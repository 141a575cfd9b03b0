// Writing to a peer that may have gone away without the write raising SIGPIPE.
//
// A frame written after the daemon closed its end must come back as EPIPE, so that the caller
// can report it and the task ends its own way, with its own status and its buffered output;
// SIGPIPE's default action would kill the program instead. The program's SIGPIPE handling
// stays its own: the signal is blocked in the writing thread for the write only, and the
// SIGPIPE that the write raised is taken off the thread again, unless one was already pending
// before it (that one is the program's, and stays).
#pragma once

#include <stddef.h>
#include <sys/types.h>

namespace zul::frame {

// write(2) with SIGPIPE held off as above: the same result and errno. Async-signal-safe.
ssize_t write_without_sigpipe(int fd, const void* bytes, size_t n) noexcept;

}  // namespace zul::frame
