// What the library itself needs of the library lock beyond the exported routines.
#pragma once

namespace zul::services {

// Takes the library lock for the exit request, waiting at most wait_ms for the threads that hold
// it or wait for it (their exchanges go first, in turn). True when the lock is held, also when
// the calling thread held it already; false when the time ran out, the lock untouched.
bool lock_for_exit(long wait_ms) noexcept;

}  // namespace zul::services
