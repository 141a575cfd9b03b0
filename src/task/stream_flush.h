// Flushing the process's streams on the way out of a task, without waiting on a thread that
// is using one of them.
#pragma once

namespace zul {

// kBlocking: a stream is written out however long its reader takes, as an ordinary exit does.
// kBounded: a signal is ending the task; a stream on a pipe, socket or terminal whose reader
// does not take the bytes within a short time (for all streams together) loses what it holds,
// so that the task still ends. Files are always written out in full.
enum class Writes { kBlocking, kBounded };

// Writes out what standard output and standard error hold, skipping a stream that another
// thread keeps locked (a thread blocked writing to a pipe nobody drains holds its stream's lock
// for as long as that lasts). Waits a short bounded time for such a lock before giving up on it.
void flush_std_streams(Writes writes) noexcept;

// The same for every open stream of the process, the program's own files included: the paths
// that end the task with _exit never reach the C library's own flush at exit.
void flush_all_streams(Writes writes) noexcept;

}  // namespace zul
