// zul's own options and the job's command lines. The job settings themselves (every launcher
// flag and MP_ variable) are read by the library's own parse, as a task reads them.
#pragma once

#include <string>
#include <vector>

namespace zul::launcher {

// What zul takes from its command line before the settings parse sees it.
struct Front {
  bool help = false;     // --help or -h in front of the program
  bool version = false;  // --version in front of the program, or -v as the only argument
  int fence = -1;        // index of the first "--": the settings parse stops there
};

// Looks at the options in front of the program (argv[1] on, up to the first entry that is not
// an option, or the fence) and rewrites the spellings users bring from other launchers in
// place: -n N and -np N become -procs N. Entries after the program are the program's and are
// never rewritten.
Front read_front(int argc, char** argv);

struct Options {
  std::string trace_file;
  double timeout = 0;
  std::string mpi = "auto";  // --mpi: whether the tasks are served PMIx ("pmix", "pmi1", "auto")
  std::vector<std::string> program;  // the program and its arguments (SPMD)
};

// Reads zul's own options from the front of what the settings parse left in argv (argv[1]
// on), then the program. An option in front of the program that neither zul nor the parse
// knows is refused. false with a message for the user.
bool read_options(int argc, char** argv, Options& out, std::string& error);

// The command line of every task: the program for each in SPMD, one line per task of the
// command file in MPMD. false with a message for the user.
bool command_lines(const Options& o, int tasks, bool mpmd, const char* cmdfile,
                   std::vector<std::vector<std::string>>& out, std::string& error);

void print_help();

// Runs the version command installed beside zul (`vorpms`, which names the versions of zul
// and of the libzul.so beside it) and returns zul's exit status: the command's own, or 1 with
// a message when there is none that can run.
int run_version_command();

// Where zul's companions are: zuld beside zul's own executable, and the message catalog
// directory ("<dir>/C/vozul.cat") of the installation or of the build tree.
std::string own_directory();
std::string locale_directory();

}  // namespace zul::launcher
