// zul's own options and the job's command lines. The job settings themselves (every launcher
// flag and MP_ variable) are read by the library's own parse, as a task reads them.
#pragma once

#include <string>
#include <vector>

namespace zul::launcher {

struct Options {
  bool help = false;
  std::string trace_file;
  double timeout = 0;
  std::vector<std::string> program;  // the program and its arguments (SPMD)
};

// Reads zul's own options from the front of what the settings parse left in argv (argv[1]
// on), then the program. false with a message for the user.
bool read_options(int argc, char** argv, Options& out, std::string& error);

// The command line of every task: the program for each in SPMD, one line per task of the
// command file in MPMD. false with a message for the user.
bool command_lines(const Options& o, int tasks, bool mpmd, const char* cmdfile,
                   std::vector<std::vector<std::string>>& out, std::string& error);

void print_help();

// Where zul's companions are: zuld beside zul's own executable, and the message catalog
// directory ("<dir>/C/vozul.cat") of the installation or of the build tree.
std::string own_directory();
std::string locale_directory();

}  // namespace zul::launcher
