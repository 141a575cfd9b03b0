// Blocked signals read from a signalfd (see signal_fd.h).
#include "signal_fd.h"

#include <signal.h>
#include <sys/signalfd.h>

namespace zul::link {

int blocked_signal_fd(std::span<const int> signals) {
  sigset_t set;
  sigemptyset(&set);
  for (int s : signals) sigaddset(&set, s);
  sigprocmask(SIG_BLOCK, &set, nullptr);
  return signalfd(-1, &set, SFD_CLOEXEC | SFD_NONBLOCK);
}

int blocked_signal_fd(std::initializer_list<int> signals) {
  return blocked_signal_fd(std::span<const int>(signals.begin(), signals.size()));
}

}  // namespace zul::link
