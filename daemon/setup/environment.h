// The task's environment, the daemon's side of the set-up: built before the clone, since its
// strings take allocation, which the child may not do.
#pragma once

#include <string>
#include <vector>

#include "daemon.h"

namespace zul::zuld {

// The job's environment with the variables that tell the library where the task's descriptors
// are (setup/task_descriptors.h), and with_pmi, those of its PMI socket.
std::vector<std::string> task_environment(const Daemon& d, const Task& t, bool with_pmi);

// The task's PATH, as execvp would search it for a program named without a "/"; points into
// env.
const char* search_path(const std::vector<std::string>& env);

}  // namespace zul::zuld
