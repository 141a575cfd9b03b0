// Where the signal thread starts. A new thread goes by default to the idlest processor, which
// on a virtual machine is a halted one that must be woken by an interrupt, and the process's
// memory is then live on two processors, so that its exit interrupts the other one too. The
// start-up waits for the thread, and the thread only has a few system calls to make: it starts
// on the processor of the thread that creates it and takes the creator's processor mask back
// once it is ready, so it is scheduled as before from then on.
#pragma once

#include <pthread.h>

namespace zul::placement {

// Restricts attr to the calling thread's processor, keeping its mask for release(); nothing
// when either cannot be read.
void start_beside_caller(pthread_attr_t* attr) noexcept;

// When the thread could not be made so: attr gets the creator's mask again; false when it had
// not been restricted.
bool give_up(pthread_attr_t* attr) noexcept;

// On the new thread: gives it the creator's mask again.
void release() noexcept;

// Restricts thread to the processor the calling thread is on; nothing when that cannot be read.
void beside_caller(pthread_t thread) noexcept;

}  // namespace zul::placement
