// The one thread whose diagnostics and debug lines never wait long for the message lock.
#pragma once

namespace zul::msg {

// Marks the calling thread: from now on its output waits for the message lock a short while at
// most, and is dropped when another thread keeps the lock longer (a thread stuck printing to a
// stream nobody reads). The signal thread, which must always be able to end the task.
void hurry_message_output_of_this_thread() noexcept;

}  // namespace zul::msg
