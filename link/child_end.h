// Waiting for a child process's end with a bound, woken by the end itself: zul for the process
// that started a node's daemon, zuld for its PMIx server and the relay that seals its link.
#pragma once

#include <sys/types.h>

namespace zul::link {

// Waits up to `ms` milliseconds for child `pid` to end and reaps it. true when it ended (or is
// no child of this process), false when it still runs at the bound. Woken through a pidfd the
// moment the child ends; where the kernel has no pidfds, it looks every 10 ms.
bool reap_within(pid_t pid, int ms);

}  // namespace zul::link
