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

// Start-up as the loader runs it (every step, in order); mp_main is a thin wrapper.
void start_task(int argc, char** argv, char** envp) noexcept;

}  // namespace zul
