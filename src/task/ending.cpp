// Which thread ends the process. The C library's exit is not safe to run in two threads at
// once: both would run the remaining exit functions, both would write out every stream (the
// same buffered bytes twice) and the last _exit would decide the status. So exactly one
// thread ends the task, and the others wait for it:
//
//   running ──(an exit begins)──▶ exiting ──(exit request due)──▶ awaiting reply
//      │                            ▲                                  │
//      │                            └──────(reply read)────────────────┤
//      └──(a terminating signal)──▶ signal ends ◀──(a terminating signal)┘
//
// While an exit is under way a terminating signal does not start another one; it waits a
// bounded time for that exit to end the process. While the exit only waits for the daemon's
// answer, the signal ends the task at once (the exiting thread touches no stream then).
// An exit counts as begun once the exit handler is entered, and the exit functions that the
// program registered after the library run before it: a signal taken while they run still ends
// the task by an exit of its own, beside that one. The signal's exit then stops the other at
// its next exit function (hold_other_exits), before it can write any stream out.
#include <errno.h>
#include <pthread.h>
#include <stdlib.h>
#include <time.h>
#include <unistd.h>

#include "task/stream_flush.h"
#include "task/task_life.h"
#include "zul/task.h"

namespace zul {
namespace {

enum Phase : int { kRunning = 0, kExiting = 1, kAwaitingReply = 2, kSignalEnds = 3 };

constinit int g_phase = kRunning;
// The thread that claimed the end for a signal; written before the phase says so.
constinit pthread_t g_signal_ender{};
constinit int g_watchdog_status = 0;

// How long a signal waits for an exit under way before it ends the process itself, and how
// long a signal's own end may take before the process is ended regardless. Both stay below
// the time after which the launcher kills what a SIGTERM did not end.
constexpr int kExitUnderWayMs = 2000;
constexpr int kEndingLimitMs = 3000;
constexpr long kPollNs = 10L * 1000 * 1000;

int phase() noexcept { return __atomic_load_n(&g_phase, __ATOMIC_ACQUIRE); }
bool move(int from, int to) noexcept {
  return __atomic_compare_exchange_n(&g_phase, &from, to, false, __ATOMIC_ACQ_REL,
                                     __ATOMIC_ACQUIRE);
}
bool signal_ender_is_me() noexcept {
  return pthread_equal(__atomic_load_n(&g_signal_ender, __ATOMIC_ACQUIRE), pthread_self()) != 0;
}

void pause_a_little() noexcept {
  const timespec t{0, kPollNs};
  nanosleep(&t, nullptr);
}

// This thread must not end the process: another one is doing it.
[[noreturn]] void wait_to_be_ended() noexcept {
  pthread_setcancelstate(PTHREAD_CANCEL_DISABLE, nullptr);
  for (;;) {
    const timespec t{1, 0};
    nanosleep(&t, nullptr);
  }
}

void stop_unless_signal_ender() { exit_begins(); }

void* end_when_overdue(void*) {
  const timespec limit{kEndingLimitMs / 1000, (kEndingLimitMs % 1000) * 1000L * 1000};
  while (nanosleep(&limit, nullptr) != 0 && errno == EINTR) {
  }
  _cleanup();
  _exit(__atomic_load_n(&g_watchdog_status, __ATOMIC_ACQUIRE));
}

}  // namespace

void exit_begins() noexcept {
  for (;;) {
    const int p = phase();
    if (p == kSignalEnds) {
      if (signal_ender_is_me()) return;
      wait_to_be_ended();
    }
    // Already exiting: an exit of the same thread nested in an exit function, or the exit
    // handler of an exit whose start was seen.
    if (p != kRunning) return;
    if (move(kRunning, kExiting)) return;
  }
}

void hold_other_exits(int status) noexcept {
  if (phase() != kSignalEnds || !signal_ender_is_me()) return;
  // The newest exit function is the next one any exit runs; it stops every exit but this one.
  // Registration fails once an exit has run out of exit functions: that exit writes the
  // streams out and ends the process now.
  if (atexit(stop_unless_signal_ender) != 0) end_after_exit_under_way(status);
}

void exit_awaits_daemon() noexcept { move(kExiting, kAwaitingReply); }

void exit_done_awaiting() noexcept {
  if (!move(kAwaitingReply, kExiting) && phase() == kSignalEnds) wait_to_be_ended();
}

EndClaim claim_end_for_signal() noexcept {
  __atomic_store_n(&g_signal_ender, pthread_self(), __ATOMIC_RELEASE);
  for (;;) {
    const int p = phase();
    if (p == kRunning && move(kRunning, kSignalEnds)) return EndClaim::kExit;
    if (p == kAwaitingReply && move(kAwaitingReply, kSignalEnds)) return EndClaim::kAtOnce;
    if (p == kExiting || p == kSignalEnds) return EndClaim::kUnderWay;
  }
}

[[noreturn]] void end_at_once(int status) noexcept {
  flush_all_streams(Writes::kBounded);
  _cleanup();
  _exit(status);
}

[[noreturn]] void end_after_exit_under_way(int status) noexcept {
  for (int waited = 0; waited < kExitUnderWayMs; waited += static_cast<int>(kPollNs / 1000000)) {
    // The exit may reach its wait for the daemon meanwhile; from then on the signal may end it.
    if (phase() == kAwaitingReply && move(kAwaitingReply, kSignalEnds)) {
      arm_ending_limit(status);
      end_at_once(status);
    }
    pause_a_little();
  }
  // The exit is stuck (a stream whose reader stalled, an exit function that does not return):
  // its streams are its own, so nothing more is written.
  _cleanup();
  _exit(status);
}

void arm_ending_limit(int status) noexcept {
  __atomic_store_n(&g_watchdog_status, status, __ATOMIC_RELEASE);
  pthread_attr_t attr;
  if (pthread_attr_init(&attr) != 0) return;
  pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
  pthread_t watchdog;
  pthread_create(&watchdog, &attr, end_when_overdue, nullptr);
  pthread_attr_destroy(&attr);
}

bool exit_may_start() noexcept { return phase() == kRunning; }

}  // namespace zul
