// Internal state and helpers shared by the task-life units: start-up, the signal handler, the
// signal thread and the exit handler.
#pragma once

#include <pthread.h>
#include <signal.h>

namespace zul {

// Signals the library leaves to the program (MP_S_NOCATCH): entry n is 1 for signal n, for
// the signals 1 to kHighestSignal; entry 0 is not used.
inline constexpr int kHighestSignal = 64;
inline constexpr int kNocatchEntries = kHighestSignal + 1;
extern char _mp_nocatch[kNocatchEntries];

// Entries of the exit handler so far; the signal handler does not call exit once it is above 0.
extern int exit_called;
// 1 from just before the exit request goes out; signals then end the process with _exit.
extern int second_exit;
// 1 while exit_prof runs.
extern int use_exit;

// Which of the descriptor variables start-up has read; the exit handler leaves alone the
// descriptors of those it has not.
struct DescriptorsRead {
  bool pipe_in;
  bool std_in;
  bool std_out;
  bool std_err;
};
extern DescriptorsRead descriptors_read;

// Set in the child of a fork: the daemon's pipe and the task's standard descriptors belong to
// the task, not to the child, so the child's exit leaves them alone.
extern int forked_child;

// In a program built with the profiling run-time: makes an exit of the calling thread enter
// the task's profiling directory before the run-time writes the profile (exit_prof, once per
// process; not for a task dying of a core signal). Called by start-up and the signal thread,
// the threads that end a task.
void enter_profdir_when_exiting() noexcept;

// The core signals: the task dies of them in its core-file directory.
constexpr bool is_core_signal(int sig) noexcept {
  return sig == SIGQUIT || sig == SIGILL || sig == SIGTRAP || sig == SIGABRT || sig == SIGBUS ||
         sig == SIGFPE || sig == SIGSEGV || sig == SIGSYS;
}

// The jump point of the core path belongs to the thread that set it, and only while that
// thread is inside the exit it started from pm_exit_resig.
void arm_jump_point() noexcept;
bool jump_point_is_mine() noexcept;

// Exactly one thread ends the process (ending.cpp).
//
// An exit begins: the exit handler has been entered. Returns when the calling thread may go on;
// never returns when a signal is already ending the task on another thread.
void exit_begins() noexcept;
// In the exit handler of a signal's own exit: another thread's exit that began before the signal
// was taken stops at its next exit function; one that has run out of them ends the process
// instead (this call then does not return).
void hold_other_exits(int status) noexcept;
// Bracket the exit request's wait for the daemon (and for the library lock before it); the
// second never returns when a signal took the end over meanwhile.
void exit_awaits_daemon() noexcept;
void exit_done_awaiting() noexcept;
// True while no exit has begun.
bool exit_may_start() noexcept;

enum class EndClaim {
  kExit,      // nothing under way: the signal path calls exit
  kAtOnce,    // an exit waits for the daemon: the signal ends the task with _exit
  kUnderWay,  // an exit is under way: it ends the process, not the signal
};
// The signal path's claim to end the task. Called under the signal lock.
EndClaim claim_end_for_signal() noexcept;
// The streams written out (each write bounded), then _exit.
[[noreturn]] void end_at_once(int status) noexcept;
// Waits a bounded time for the exit under way to end the process, then ends it with _exit.
[[noreturn]] void end_after_exit_under_way(int status) noexcept;
// A signal that ends the task ends it within a bounded time: past it, _exit with `status`.
void arm_ending_limit(int status) noexcept;

// Start-up as the loader runs it (every step, in order); mp_main is a thin wrapper.
void start_task(int argc, char** argv, char** envp) noexcept;

}  // namespace zul
