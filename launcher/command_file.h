// An MPMD job's command file: which command line each task runs, and which application (line)
// each task belongs to.
//
// A line is a program and its arguments, split into words as a shell would split them, with
// nothing expanded: 'single quotes' keep everything, "double quotes" keep everything but a
// backslash before " \ $ or `, a backslash outside quotes keeps the next character. A word
// beginning with # starts a comment to the end of the line; blank lines and comment lines do not
// count. A file has one of two forms, told apart by its first command line:
//  - one command line per task, in task order (task N runs the Nth line; lines past the job's
//    size are not read);
//  - task ranges: every line starts with the tasks it runs ("0-3", "4,6", "1-2,5", or "*" for
//    every task no other line names), as srun --multi-prog reads them. The file is in this
//    form when its first command line starts with an unquoted word of digits, "-" and ","
//    alone, or "*"; a program with such a name is given by its path ("./7").
// Applications are numbered by line, from 0, in both forms.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace zul::launcher {

struct CommandFile {
  std::vector<std::vector<std::string>> apps;  // each command line, in file order
  std::vector<int> app_of_task;                // one per task: its index in apps
};

// Reads text for a job of `tasks` tasks. false with "line N: ..." for a line that cannot be
// split or ranges that are wrong (overlapping, past the job, a second "*"), or a message
// naming the tasks that no line runs.
bool parse_command_file(std::string_view text, int tasks, CommandFile& out, std::string& error);

}  // namespace zul::launcher
