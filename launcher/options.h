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
  std::string chdir;  // --chdir or -wdir: where the tasks start, "" for zul's directory
  // --output and --error: each task's file for that stream, as a pattern (output_files.h);
  // unset: the stream goes to zul's own.
  bool output_given = false;
  std::string output_pattern;
  bool error_given = false;
  std::string error_pattern;
  // --env NAME=VALUE, in order: added to every task's environment, or replacing NAME there.
  std::vector<std::string> env;
  std::string mpi = "auto";  // --mpi: whether the tasks are served PMIx ("pmix", "pmi1", "auto")
  std::vector<std::string> program;  // the program and its arguments (SPMD)
  // Binding and topology (--bind-to, --report-bindings, --topology), empty when not given.
  std::string bind_to;
  bool report_bindings = false;
  std::string topology;
};

// Puts the binding and topology options into zul's environment, which every node's zuld
// gets in the hello, as ZUL_BIND_TO, ZUL_REPORT_BINDINGS and ZUL_TOPOLOGY; an option wins
// over the variable. false with a message when a value (given either way) is none zuld takes.
bool put_node_settings(const Options& o, std::string& error);

// Reads zul's own options from the front of what the settings parse left in argv (argv[1]
// on), then the program. An option in front of the program that neither zul nor the parse
// knows is refused. false with a message for the user.
bool read_options(int argc, char** argv, Options& out, std::string& error);

// The command line of every task and the application it belongs to: the program for each (and
// application 0) in SPMD, in MPMD its line of the command file (command_file.h) and that
// line's index. false with a message for the user.
bool command_lines(const Options& o, int tasks, bool mpmd, const char* cmdfile,
                   std::vector<std::vector<std::string>>& out, std::vector<int>& appnums,
                   std::string& error);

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
