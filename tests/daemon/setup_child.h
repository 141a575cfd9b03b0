// A task child made the way zuld makes one (clone_task_child), which runs zuld's set-up steps
// up to one of them and then a probe, so that a test can look at what the steps leave: from
// outside (/proc, prlimit, getsid) while the child is stopped, or by its end.
#pragma once

#include <stdint.h>
#include <sys/types.h>

#include <set>
#include <string>
#include <vector>

#include "setup/steps.h"

namespace zul::test {

using zuld::ChildState;
using zuld::TaskExec;
using zuld::TaskStep;
using zuld::TaskStepRow;

// zuld's steps from the first through the one named `last`, then `probe` (none if null).
std::vector<TaskStepRow> steps_through(const char* last, TaskStep probe);

// A probe (child code) that stops the child with SIGSTOP, for a look from outside.
long stop_here(const TaskExec& plan, ChildState& state);

class SetupChild {
 public:
  // Starts a child that runs steps on plan, whose report becomes the write end of a pipe made
  // here; plan must outlive the child. A child that could not be made fails the test.
  SetupChild(TaskExec& plan, std::vector<TaskStepRow> steps);
  // A child still there is killed and reaped.
  ~SetupChild();
  SetupChild(const SetupChild&) = delete;
  SetupChild& operator=(const SetupChild&) = delete;

  pid_t pid() const { return pid_; }
  // The read end of the report pipe.
  int report_fd() const { return report_; }
  // Waits until the child has stopped itself; false if it ended or the time ran out first.
  bool wait_stopped(int timeout_ms = 10000);
  // Waits for the child's end: its wait status, or -1 when the time ran out (the destructor
  // kills it then).
  int wait_end(int timeout_ms = 10000);
  // Reads the report pipe to its end: the errno the child reported, 0 when it reported
  // nothing, -1 when the time ran out.
  int report(int timeout_ms = 10000);

 private:
  static int entry(void* self);

  TaskExec* plan_;
  std::vector<TaskStepRow> steps_;
  const TaskStepRow* rows_ = nullptr;  // what the child reads: no container calls in it
  size_t count_ = 0;
  void* stack_ = nullptr;
  pid_t pid_ = -1;
  bool ended_ = false;
  int report_ = -1;
};

// Looks into /proc/<pid>: the open descriptors; the "flags:" line of a descriptor's fdinfo
// (status flags and O_CLOEXEC; -1 when it is not open); what a descriptor refers to
// ("pipe:[N]", "" when not open); a hex mask of its status ("SigBlk", "SigIgn").
std::set<int> open_descriptors(pid_t pid);
long descriptor_flags(pid_t pid, int fd);
std::string descriptor_target(pid_t pid, int fd);
uint64_t status_mask(pid_t pid, const std::string& field);

}  // namespace zul::test
