// The task child's set-up between its clone and its exec: a list of steps, one per concern,
// each in a file of its own here, run in order on the plan the daemon made (task_exec.h). Every
// step is child code (child_sys.h): direct system calls, no errno, no allocation, no lock.
#pragma once

#include <stddef.h>

#include "task_exec.h"

namespace zul::zuld {

// What one step leaves for the later ones.
struct ChildState {
  long report = -1;  // the report pipe, once moved out of the way of the task's descriptors
};

// 0 to go on, or the errno that stops the child.
using TaskStep = long (*)(const TaskExec& plan, ChildState& state);

struct TaskStepRow {
  const char* name;
  TaskStep run;
};

long start_session(const TaskExec& plan, ChildState& state);      // session.cpp
long die_with_daemon(const TaskExec& plan, ChildState& state);    // parent_death.cpp
long place_descriptors(const TaskExec& plan, ChildState& state);  // descriptors.cpp
long enter_workdir(const TaskExec& plan, ChildState& state);      // workdir.cpp
long restore_limits(const TaskExec& plan, ChildState& state);     // limits.cpp
long bind_cpus(const TaskExec& plan, ChildState& state);          // binding.cpp
long reset_signals(const TaskExec& plan, ChildState& state);      // signals.cpp
long exec_program(const TaskExec& plan, ChildState& state);       // exec.cpp

// The child's steps in the order they run. The task's environment is not among them: its
// strings take allocation, so the daemon builds it before the clone (environment.cpp), and
// extra variables for the task join it there.
inline constexpr TaskStepRow kTaskSteps[] = {
    {"session", start_session},
    {"parent_death", die_with_daemon},
    {"descriptors", place_descriptors},
    // Once the descriptors are in place. (Per-task output files are not opened here: the task
    // keeps its pipes, so that relayed texts still reach zul, and the daemon writes the files.)
    {"workdir", enter_workdir},
    {"limits", restore_limits},
    // Before the signals and the exec, so that the program is loaded on the processors it
    // will run on.
    {"binding", bind_cpus},
    {"signals", reset_signals},
    {"exec", exec_program},
};

// What the child reports of the step that stopped it: its errno, then the step's index in the
// list (the report pipe carries both in one write).
struct StepReport {
  int error;
  int step;
};

// Runs steps[0..n) in the child. The first that fails stops it: a StepReport goes to the
// report pipe once that is in place, and the child ends with status 127, as it does when the
// list runs out without an exec.
[[noreturn]] void run_task_child(const TaskExec& plan, const TaskStepRow* steps, size_t n);

}  // namespace zul::zuld
