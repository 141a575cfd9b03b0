// Descriptors whose frame stream can no longer be trusted.
//
// Frames carry no marker to find the next one by. After a reader refused a header (a length
// field below 12), could not allocate a payload that it then left unread, or was cancelled
// with part of a frame taken, the bytes still in the pipe
// begin in the middle of something: read as a header they would make up a length, and the
// reader would wait for a payload that never comes. Such a descriptor is marked here, and every
// later read on it fails at once instead. A mark belongs to the pipe the descriptor named when
// it was made: once the descriptor refers to something else (closed and reused), it is clean.
#pragma once

namespace zul::frame {

void mark_out_of_step(int fd) noexcept;

// True when fd is marked and still refers to the pipe it named then. Costs one atomic load
// while nothing is marked.
bool is_out_of_step(int fd) noexcept;

}  // namespace zul::frame
