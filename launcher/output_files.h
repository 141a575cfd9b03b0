// Per-task output files (--output, --error): the pattern that names them, checked before any
// task starts, and the name it gives each task.
//   %t  the task number      %n  its node's index      %j  the job's id      %%  a "%"
#pragma once

#include <string>

namespace zul::launcher {

// Whether the pattern can name files; false with a message for the user naming the option
// (an empty pattern, a "%" that is none of the above).
bool check_output_pattern(const char* option, const std::string& pattern, std::string& error);

// The task's file: the pattern expanded, and a relative name taken from the job's working
// directory (absolute), since that is where the task's own "./name" would be.
std::string output_file_name(const std::string& pattern, int task, int node, const std::string& job_id,
                             const std::string& workdir);

}  // namespace zul::launcher
