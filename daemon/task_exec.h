// Starting a task's program from a child that shares the daemon's memory (clone with CLONE_VM)
// instead of a copy of it: no page tables are copied and no page of the daemon is copied on
// write, per task, and the daemon goes on to the next task while this one execs.
#pragma once

#include <sys/resource.h>
#include <sys/types.h>

#include <stddef.h>

#include <utility>

namespace zul::zuld {

// Everything the child needs, made ready by the daemon before the clone. It must stay as it is
// until the child's report pipe has reached its end: the child reads it from the daemon's own
// memory while the daemon goes on.
struct TaskExec {
  const std::pair<int, int>* moves = nullptr;  // descriptor -> the number the task sees it at
  int nmoves = 0;                              // at most kMaxMoves
  // Task descriptors (bit n: descriptor n, below 32) that the daemon made non-blocking with
  // its own end of the pipe: the child makes them blocking again once they are in place.
  unsigned blocking = 0;
  char** argv = nullptr;
  char** envp = nullptr;
  const char* path = nullptr;    // the task's PATH, searched when argv[0] has no "/"
  const char* workdir = nullptr;  // where the task starts, or null: where the daemon is
  char** script_argv = nullptr;  // {"/bin/sh", slot, argv[1]...}: a program without an
                                 // interpreter line is run by the shell, as execvp does
  const rlimit* file_limit = nullptr;  // set again before the exec, unless rlim_cur is 0
  // The kernel's CPU mask the task is bound to (cpu_mask_words words), none when 0.
  const unsigned long* cpu_mask = nullptr;
  size_t cpu_mask_words = 0;
  pid_t parent = 0;
  // Write end of a close-on-exec pipe: an exec that succeeds closes it, one that fails writes
  // its errno there, and either way its end of file says the child no longer runs on the
  // daemon's memory.
  int report = -1;
};

constexpr int kMaxMoves = 16;
// The stack each child runs on until its exec.
constexpr size_t kTaskExecStack = 64 * 1024;

// Starts the child on `stack` (kTaskExecStack bytes, kept until the report's end of file);
// returns its pid, or -1 with errno when no process was made. The child runs the set-up steps
// (setup/steps.h) and execs; one that stopped at a step has written its errno and the step to
// plan.report (a StepReport) and ends with status 127.
pid_t spawn_task(TaskExec& plan, void* stack);

// How spawn_task makes the child: entry(arg) on `stack` (kTaskExecStack bytes), on the
// daemon's memory (on a copy of it under valgrind and in sanitizer builds), with every signal
// blocked from its first instruction. entry must be child code (setup/child_sys.h). Returns
// the pid, or -1 with errno.
pid_t clone_task_child(int (*entry)(void*), void* arg, void* stack);

}  // namespace zul::zuld
