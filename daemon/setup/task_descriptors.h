// The descriptor numbers a task's program finds its pipes and socket at.
#pragma once

namespace zul::zuld {

constexpr int kPipeIn = 5;      // control pipe, the task reads
constexpr int kPipeOut = 6;     // control pipe, the task writes
constexpr int kStdinCopy = 7;   // copies of 0, 1 and 2 for the library's exit path
constexpr int kStdoutCopy = 8;
constexpr int kStderrCopy = 9;
constexpr int kPmiFd = 10;      // the PMI socket, in a job with PMI

}  // namespace zul::zuld
