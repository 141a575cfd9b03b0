// Signals as events of the poll loop: the signals are blocked and read from a descriptor.
#pragma once

#include <initializer_list>
#include <span>

namespace zul::link {

// Blocks the signals in the calling thread and returns a non-blocking, close-on-exec signalfd
// for them, or -1. Children started later must unblock them before they exec.
int blocked_signal_fd(std::span<const int> signals);
int blocked_signal_fd(std::initializer_list<int> signals);

}  // namespace zul::link
