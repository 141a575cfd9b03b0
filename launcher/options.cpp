// zul's own options, the help text, MPMD command files and where zuld and the catalog are.
#include "options.h"

#include <ctype.h>
#include <limits.h>
#include <math.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <spawn.h>
#include <sys/wait.h>

#include <span>
#include <string_view>

#include "command_file.h"
#include "bind_policy.h"
#include "placement.h"
#include "settings/parse.h"

// unistd.h need not declare this; run_version_command hands it to posix_spawn so that the child
// gets zul's environment.
extern char** environ;

namespace zul::launcher {
namespace {

// Reads a whole string as a number above 0: "1.5" gives 1.5, while "5s" fails because strtod stops
// at the s. out is written on failure too, so a caller must not use it after false.
bool number(const std::string& text, double& out) {
  char* end = nullptr;
  out = strtod(text.c_str(), &end);
  // "inf", "nan" and what is too large for a double are no number of seconds.
  return !text.empty() && end != nullptr && *end == '\0' && out > 0 && isfinite(out);
}

// zul's own options that take a value (as "--name VALUE" or "--name=VALUE"); -wdir is the
// spelling of --chdir users of other launchers bring, -bind-to Hydra's of --bind-to.
constexpr std::string_view kValued[] = {"--trace",   "--timeout", "--chdir",    "-wdir",
                                        "--output",  "--error",   "--env",      "--bind-to",
                                        "-bind-to",  "--topology", "--mpi"};

// Matches the bare name only. read_options cuts off "=VALUE" before asking; read_front passes the
// whole argument, so "--trace=f" does not match there and the argument after it is not skipped as
// its value.
bool takes_value(std::string_view name) {
  for (std::string_view v : kValued)
    if (name == v) return true;
  return false;
}

// Spellings of -procs that users of other launchers type by habit.
bool procs_alias(std::string_view a) { return a == "-n" || a == "-np"; }

// An array and not a literal, because read_front stores its address in argv, whose elements are
// pointers to writable char. It has static storage, so the pointer stays valid after read_front
// returns.
char kProcs[] = "-procs";

// Variables zul and zuld set in every task themselves, which --env may not change: the job's
// settings (zul acts on them too, so they are flags or zul's own environment), the directory
// the task starts in (--chdir) and the PMI socket's.
bool set_for_tasks(std::string_view name) {
  // The prefix alone decides, so a name starting with MP_ is refused even when no setting is
  // called that.
  if (name.starts_with("MP_")) return true;
  for (std::string_view v : {"PWD", "PMI_FD", "PMI_PORT", "PMI_ID", "PMI_RANK", "PMI_SIZE"})
    if (name == v) return true;
  return false;
}

// "NAME=VALUE" with a name a shell could export; false with a message for the user.
bool check_env_entry(const std::string& entry, std::string& error) {
  // Without a '=' the name becomes the whole entry and the npos test below refuses it. Only the
  // first '=' splits: "A=b=c" is the name A with the value "b=c", and "A=" is accepted as an empty
  // value.
  const size_t eq = entry.find('=');
  const std::string name = entry.substr(0, eq);
  bool good = eq != std::string::npos && !name.empty() && !isdigit(static_cast<unsigned char>(name[0]));
  // The cast matters: isalnum is undefined for a negative char, which a byte above 127 can be
  // where char is signed.
  for (char c : name) good = good && (isalnum(static_cast<unsigned char>(c)) || c == '_');
  if (!good) {
    error = "zul: --env " + entry + ": needs NAME=VALUE, NAME of letters, digits and _ (not first a digit)";
    return false;
  }
  if (set_for_tasks(name)) {
    error = "zul: --env " + entry + ": " + name + " is set for every task by zul itself" +
            (name.starts_with("MP_") ? "; give the setting as a flag or in zul's own environment" : "");
    return false;
  }
  return true;
}

// One printed line of the help. A row with an empty flag continues the text of the row above it,
// so the two must stay adjacent and in order.
struct HelpRow {
  const char* flag;
  const char* text;
};

// zul's own options.
constexpr HelpRow kOwn[] = {
    {"--help, -h", "this text"},
    {"--version, -v", "the versions of zul and of the libzul.so installed"},
    {"", "beside it (-v only as the only argument)"},
    {"--trace FILE", "write every control message and PMI line of every"},
    {"", "task to FILE"},
    {"--timeout SECONDS", "end the job after SECONDS (status 124), after"},
    {"", "printing where it is stuck (MPIEXEC_TIMEOUT too)"},
    {"--chdir DIR, -wdir DIR", "every task, on every node, starts in DIR (relative:"},
    {"", "to zul's directory; default zul's own directory)"},
    {"--output PATTERN", "each task's standard output goes to the file"},
    {"", "PATTERN names (created or emptied; relative to"},
    {"", "the task's directory): %t task, %n node index,"},
    {"", "%j job id (zul's process id), %% a %; unlabelled"},
    {"--error PATTERN", "the same for each task's standard error"},
    {"--env NAME=VALUE", "add NAME, or replace it, in every task's"},
    {"", "environment, on every node (repeatable; zul's own"},
    {"", "environment goes to the tasks as ever)"},
    {"--bind-to UNIT", "bind each task to a core, socket or numa domain"},
    {"", "of the CPUs the job may use, or none (none);"},
    {"", "-bind-to too; ZUL_BIND_TO; MP_TASK_AFFINITY"},
    {"--report-bindings", "one line per task: its node and CPUs"},
    {"--topology MODE", "on, off or auto: export the node's topology once"},
    {"", "for the tasks' hwloc; auto: for 2 tasks or more"},
    {"", "of a program that links hwloc or MPI, or tasks"},
    {"", "that are bound (auto); ZUL_TOPOLOGY"},
    {"--mpi pmix|pmi1|auto", "serve the tasks PMIx (Open MPI) as well as PMI-1;"},
    {"", "auto (the default): when the program needs Open MPI"},
    {"--", "ends zul's flags: everything after it reaches every"},
    {"", "task unchanged"},
};

// The settings zul itself acts on: flag, variable, what it does, default.
constexpr HelpRow kJob[] = {
    {"-procs N, -n N, -np N", "MP_PROCS: number of tasks, 1 to 32767 (1)"},
    {"-stdoutmode M", "MP_STDOUTMODE: unordered, ordered, or the one task"},
    {"", "whose output shows (unordered)"},
    {"-stdinmode M", "MP_STDINMODE: all, none, or the one task that reads"},
    {"", "zul's input (all)"},
    {"-labelio yes|no", "MP_LABELIO: \"N: \" before every line of task N (no)"},
    {"-pgmmodel spmd|mpmd", "MP_PGMMODEL: one program, or one command line per"},
    {"", "task (spmd)"},
    {"-cmdfile FILE", "MP_CMDFILE: an MPMD job's command lines, one a task,"},
    {"", "or lines of task ranges (\"0-3,5 ./a x\", \"* ./b\" for"},
    {"", "the rest); quotes and \\ as in sh, no variable or"},
    {"", "glob is expanded; MPI_APPNUM is the line's index"},
    {"-hostfile FILE, -hfile", "MP_HOSTFILE: a host list per line (n[01-16],login),"},
    {"", "each host with its slots as host:N; NULL for none"},
    {"", "(./host.list, used when it exists)"},
    {"-nodes N", "MP_NODES: how many hosts the tasks go to (all)"},
    {"-tasks_per_node N", "MP_TASKS_PER_NODE: tasks per host, in blocks of"},
    {"", "consecutive numbers. Either wins over slots; without"},
    {"", "them each host is filled to its slots in order, then"},
    {"", "round again; without slots, tasks are spread evenly"},
    {"-coredir DIR", "MP_COREDIR: task N's core files go to DIR.N (coredir)"},
    {"-task_affinity A", "MP_TASK_AFFINITY: MCM binds to NUMA domains, a list"},
    {"", "task i to the i-th domain; -1 none (-1)"},
    {"-infolevel N, -ilevel", "MP_INFOLEVEL: how much zul and the library say,"},
    {"", "0 to 6 (1)"},
};

// What else zul and its tasks read from the environment.
constexpr HelpRow kEnv[] = {
    {"MP_FENCE=TEXT", "the settings parse stops at the argument TEXT,"},
    {"", "which is removed"},
    {"MP_NOARGLIST=yes", "no flag is taken from the command line"},
    {"SLURM_JOB_NODELIST", "without a host file, the job runs on the nodes of"},
    {"", "the Slurm allocation"},
    {"SLURM_TASKS_PER_NODE", "and their slots (\"2(x3),1\")"},
    {"ZUL_RSH", "the remote shell that starts zuld elsewhere (ssh)"},
    {"ZUL_STARTUP_LIMIT=S", "a task whose library began and did not report"},
    {"", "within S seconds is killed (60)"},
    {"NLSPATH, LANG", "where the message catalog is found (zul's; C)"},
};

// What the library reads in every task.
constexpr HelpRow kTask[] = {
    {"-profdir DIR", "MP_PROFDIR: profiles of task N go to DIR.N (profdir)"},
    {"-pmlights N", "MP_PMLIGHTS: what mpc_nlights answers (0)"},
    {"MP_S_NOCATCH", "signals the library leaves to the program"},
    {"MP_IGNORE_SIGABRT", "SIGABRT keeps its default action"},
};

// Flags zul and the library act on themselves; every other flag of the table is accepted
// with no effect.
constexpr const char* kActedOn[] = {"-procs",   "-stdoutmode", "-stdinmode",      "-labelio",
                                    "-pgmmodel", "-cmdfile",   "-hostfile",       "-nodes",
                                    "-tasks_per_node", "-coredir", "-infolevel", "-profdir",
                                    "-pmlights", "-corefile_format", "-task_affinity"};

void print_rows(std::span<const HelpRow> rows) {
  // The text goes through %s, so the percent signs in the --output row (%t, %n, %%) are printed as
  // written. Flags are padded to 24 columns; a longer one would push its own text out of line.
  for (const HelpRow& r : rows) printf("  %-24s %s\n", r.flag, r.text);
}

}  // namespace

// A first pass over the command line, before any setting is parsed. It finds the fence, notes
// requests for help or the version, and rewrites -n and -np to -procs in argv itself, so whatever
// reads argv afterwards sees one spelling. It reports no errors: an option it does not know is
// stepped over.
Front read_front(int argc, char** argv) {
  Front f;
  // The first "--" counts wherever it stands, even behind the program. It has to be known before
  // the second loop, which must not touch anything after it.
  for (int i = 1; i < argc; ++i) {
    if (strcmp(argv[i], "--") == 0) {
      f.fence = i;
      break;
    }
  }
  // The number of arguments in front of the fence, zul's own name included. Both "zul -v" and "zul
  // -v -- ./a" give 2 and ask for the version; "zul -v ./a" gives 3 and does not.
  const int before = f.fence < 0 ? argc : f.fence;
  // The library's own version request, taken by zul: it knows where its installation is.
  if (before == 2 && strcmp(argv[1], "-v") == 0) f.version = true;
  for (int i = 1; i < before; ++i) {
    const std::string_view a = argv[i];
    // Stopping here leaves the program's own arguments alone: in "zul -np 4 ./a -np 8" the first
    // -np becomes -procs, the 4 is skipped, ./a ends the loop and the second -np stays.
    if (a.empty() || a[0] != '-') break;  // the program
    if (a == "--help" || a == "-h") {
      f.help = true;
    } else if (a == "--version") {
      f.version = true;
    } else if (procs_alias(a)) {
      argv[i] = kProcs;
      // Skips the count, so that it is not taken for the program and does not end the loop early.
      ++i;
    } else if (takes_value(a) || settings::find_flag(argv[i]) != nullptr) {
      // Without this skip the value would be examined as an argument of its own: "--trace out
      // --help" would stop at out and miss the help request, and "--chdir -h" would be read as
      // asking for help.
      ++i;  // its value
    }
  }
  return f;
}

void print_help() {
  printf(
      "usage: zul [flags] [--] program [arguments]\n"
      "Runs program as a parallel job of MP_PROCS tasks. Every setting is a flag or an\n"
      "MP_ variable (the flag wins); the tasks get the settings in their environment.\n"
      "zul takes its flags from anywhere on its command line, the program's arguments\n"
      "included: put -- in front of the program, or of its arguments, and nothing after\n"
      "it is taken, neither by zul nor by the tasks' own start-up.\n\n"
      "zul's options (in front of the program):\n");
  print_rows(kOwn);
  printf("\nSettings zul acts on (flag, variable, default):\n");
  print_rows(kJob);
  printf("\nSettings the library acts on in every task:\n");
  print_rows(kTask);
  printf("\nOther variables:\n");
  print_rows(kEnv);
  printf("\nAccepted, checked and passed to the tasks' environment, with no effect on zul or\n"
         "the library (they are for a message-passing layer that reads them):\n");
  // The remaining flags are derived from the settings table, so a flag added there shows up here
  // unless kActedOn lists it. Each item brings its own leading space, which with this one makes
  // the two-column indent of the other rows.
  std::string line = " ";
  for (const settings::FlagRow& f : settings::flag_table()) {
    bool acted = false;
    // Compared by the main name only; an alias in kActedOn would match nothing.
    for (const char* a : kActedOn) acted = acted || strcmp(a, f.name) == 0;
    if (acted) continue;
    std::string item = std::string(" ") + f.name;
    if (f.alias != nullptr) item += std::string(" (") + f.alias + ")";
    // Wraps before the item that would take the line past 78 columns, so a flag and its alias in
    // parentheses are not split.
    if (line.size() + item.size() > 78) {
      printf("%s\n", line.c_str());
      line = " ";
    }
    line += item;
  }
  // The last line is still pending when the loop ends.
  printf("%s\n", line.c_str());
  printf("Refused, so that no job starts: -corefile_format and MP_COREFILE_FORMAT, and a\n"
         "bad -devtype or -clock_source value. Any bad value ends zul with status 1 before\n"
         "a task starts.\n"
         "\nzul's status is the job's: 0 when every task ended with 0, else the highest\n"
         "status of the tasks that failed on their own (128 + N for signal N), the code of\n"
         "a stop-all, 124 for --timeout, 127 for a program that cannot run.\n"
         "SIGUSR1 to zul prints the state of every task on standard error. See zul(1).\n");
}

// Runs the program vorpms from zul's own directory, waits for it and returns the status zul should
// end with: the child's own, or 1 when it cannot be started or waited for.
int run_version_command() {
  const std::string path = own_directory() + "/vorpms";
  // Checked before the spawn so that a missing or non-executable file is reported with its errno.
  if (access(path.c_str(), X_OK) != 0) {
    fprintf(stderr, "zul: cannot run the version command %s: %s\n", path.c_str(), strerror(errno));
    return 1;
  }
  // Anything zul has buffered goes out first, so that it appears ahead of what the child writes to
  // the same streams.
  fflush(nullptr);
  char* args[] = {const_cast<char*>(path.c_str()), nullptr};
  pid_t pid = -1;
  // posix_spawn returns its error number and need not set errno, hence strerror(e) below.
  const int e = posix_spawn(&pid, path.c_str(), nullptr, nullptr, args, environ);
  if (e != 0) {
    fprintf(stderr, "zul: cannot run the version command %s: %s\n", path.c_str(), strerror(e));
    return 1;
  }
  int status = 0;
  while (waitpid(pid, &status, 0) < 0) {
    // A signal handled during the wait interrupts it without the child having ended, so the wait
    // is repeated; any other error ends it.
    if (errno != EINTR) return 1;
  }
  if (WIFEXITED(status)) return WEXITSTATUS(status);
  // The shell's convention for a death by signal: SIGKILL, 9, gives 137.
  return 128 + WTERMSIG(status);
}

// Reads zul's own options up to the first argument that is not one, and takes the rest as the
// program. Any other argument with a leading dash is an error, so the settings flags, --help,
// --version and the "--" fence must be gone from argv before this is called. On false, error is
// set and out may be partly filled.
bool read_options(int argc, char** argv, Options& out, std::string& error) {
  int i = 1;
  for (; i < argc; ++i) {
    const std::string a = argv[i];
    if (a.empty() || a[0] != '-') break;
    const size_t eq = a.find('=');
    const std::string name = a.substr(0, eq);
    // Compared with the whole argument, as it takes no value: "--report-bindings=1" falls through
    // to the unknown option error.
    if (a == "--report-bindings") {
      out.report_bindings = true;
      continue;
    }
    if (!takes_value(name)) {
      error = "zul: unknown option " + a + "; zul --help lists the flags";
      return false;
    }
    std::string value;
    if (eq != std::string::npos) {
      // Everything after the first '=' is the value, so "--env=A=b" hands "A=b" to
      // check_env_entry.
      value = a.substr(eq + 1);
    } else if (i + 1 < argc) {
      // The next argument is the value whatever it looks like, a leading dash included; the
      // increment keeps the loop from reading it again as an option.
      value = argv[++i];
    } else {
      error = "zul: " + name + " needs a value";
      return false;
    }
    if (name == "--trace") {
      out.trace_file = value;
    } else if (name == "--chdir" || name == "-wdir") {
      if (value.empty()) {
        error = "zul: " + name + " needs a directory";
        return false;
      }
      out.chdir = value;
    } else if (name == "--output") {
      // The flag is kept beside the pattern so that an empty pattern can be told from no --output
      // at all.
      out.output_given = true;
      out.output_pattern = value;
    } else if (name == "--error") {
      out.error_given = true;
      out.error_pattern = value;
    } else if (name == "--env") {
      if (!check_env_entry(value, error)) return false;
      // Entries are collected in command line order, repeated names included; the other valued
      // options keep the last value given.
      out.env.push_back(value);
    } else if (name == "--bind-to" || name == "-bind-to") {
      // Stored unchecked, like --topology: put_node_settings checks both together with their
      // environment variables.
      out.bind_to = value;
    } else if (name == "--topology") {
      out.topology = value;
    } else if (name == "--mpi") {
      if (value != "pmix" && value != "pmi1" && value != "auto") {
        error = "zul: --mpi takes pmix, pmi1 or auto, not '" + value + "'";
        return false;
      }
      out.mpi = value;
    } else if (!number(value, out.timeout)) {
      error = "zul: --timeout needs a number of seconds above 0, not '" + value + "'";
      return false;
    }
  }
  for (; i < argc; ++i) out.program.emplace_back(argv[i]);
  // MPI users' scripts (and MPICH's tests) set the time limit in the environment. The option
  // wins when both are given; an empty value is no limit, as a variable set to clear it.
  const char* env = getenv("MPIEXEC_TIMEOUT");
  // A timeout of 0 means that no --timeout was given, because number() refuses 0. This relies on
  // out.timeout being 0 when the caller passes it in.
  if (out.timeout == 0 && env != nullptr && *env != '\0' && !number(env, out.timeout)) {
    error = std::string("zul: MPIEXEC_TIMEOUT needs a number of seconds above 0, not '") + env + "'";
    return false;
  }
  return true;
}

// Moves the binding and topology options into zul's environment, replacing a variable already set
// there, and then checks the variables. A value is thus checked the same way whether it came as an
// option or from the user's environment.
bool put_node_settings(const Options& o, std::string& error) {
  if (!o.bind_to.empty()) setenv("ZUL_BIND_TO", o.bind_to.c_str(), 1);
  if (o.report_bindings) setenv("ZUL_REPORT_BINDINGS", "1", 1);
  if (!o.topology.empty()) setenv("ZUL_TOPOLOGY", o.topology.c_str(), 1);
  const char* bind_to = getenv("ZUL_BIND_TO");
  topology::Unit unit;
  // Only the verdict is used; unit is discarded. An empty variable counts as unset.
  if (bind_to != nullptr && *bind_to != '\0' && !topology::read_bind_to(bind_to, unit)) {
    // Names the source the user has to correct: the option if one was given, else the variable.
    error = std::string("zul: ") + (o.bind_to.empty() ? "ZUL_BIND_TO" : "--bind-to") + " is core, socket, numa or none, not '" +
            bind_to + "'";
    return false;
  }
  const char* topo = getenv("ZUL_TOPOLOGY");
  if (topo != nullptr && strcmp(topo, "on") != 0 && strcmp(topo, "off") != 0 && strcmp(topo, "auto") != 0) {
    error = std::string("zul: ") + (o.topology.empty() ? "ZUL_TOPOLOGY" : "--topology") +
            " is on, off or auto, not '" + topo + "'";
    return false;
  }
  return true;
}

// Fills out with one argument list per task and appnums with one index per task. In SPMD every
// task gets a copy of the same program and index 0; in MPMD both come from the command file. tasks
// must not be negative, as it is cast to an unsigned size.
bool command_lines(const Options& o, int tasks, bool mpmd, const char* cmdfile,
                   std::vector<std::vector<std::string>>& out, std::vector<int>& appnums,
                   std::string& error) {
  out.clear();
  appnums.assign(static_cast<size_t>(tasks), 0);
  if (!mpmd) {
    if (o.program.empty()) {
      error = "zul: no program to run; zul --help shows how to start a job";
      return false;
    }
    out.assign(static_cast<size_t>(tasks), o.program);
    return true;
  }
  if (cmdfile == nullptr || *cmdfile == '\0') {
    error = "zul: an MPMD job needs a command file (MP_CMDFILE or -cmdfile)";
    return false;
  }
  // A regular file of bounded size, as every file zul takes instructions from.
  std::string text;
  // read_input_file's message is passed on as it is, while a parse error gets the file's name put
  // in front below.
  if (read_input_file(cmdfile, "command file", nullptr, text, error) != InputFile::Read)
    return false;
  CommandFile file;
  if (!parse_command_file(text, tasks, file, error)) {
    error = std::string("zul: the command file ") + cmdfile + ": " + error;
    return false;
  }
  // Expands the file's lines to tasks: with app_of_task {0, 0, 1}, tasks 0 and 1 each get a copy
  // of apps[0] and task 2 gets apps[1]. The indices are moved out only afterwards, since the loop
  // still reads them.
  for (int app : file.app_of_task) out.push_back(file.apps[static_cast<size_t>(app)]);
  appnums = std::move(file.app_of_task);
  return true;
}

// The directory of the running executable, taken from /proc and not from argv[0], so it does not
// depend on how zul was called or on PATH. When the link cannot be read the answer is the current
// directory.
std::string own_directory() {
  char path[PATH_MAX];
  // readlink does not terminate what it writes; the byte held back leaves room for the '\0' set
  // below.
  const ssize_t n = readlink("/proc/self/exe", path, sizeof path - 1);
  if (n <= 0) return ".";
  path[n] = '\0';
  std::string p(path);
  const size_t slash = p.rfind('/');
  // "/usr/bin/zul" gives "/usr/bin". For "/zul" the slash is at 0, and keeping one character gives
  // "/" where cutting at the slash would give an empty string.
  return slash == std::string::npos ? "." : p.substr(0, slash == 0 ? 1 : slash);
}

// Finds the directory that holds the per-locale directories. The installed tree next to the
// executable is preferred and counts only if its C catalog is readable; otherwise the build tree
// is used.
std::string locale_directory() {
  const std::string beside = own_directory() + "/../share/locale";
  char resolved[PATH_MAX];
  // realpath turns the "/../" form into an absolute path without links; its buffer must hold
  // PATH_MAX bytes.
  if (access((beside + "/C/vozul.cat").c_str(), R_OK) == 0 &&
      realpath(beside.c_str(), resolved) != nullptr)
    return resolved;
  std::string build = ZUL_CATALOG_BUILD_DIR;
  const size_t slash = build.rfind('/');
  // Drops the last component, so that the result is a parent directory as in the installed case:
  // "/x/locale/C" would give "/x/locale".
  return slash == std::string::npos ? build : build.substr(0, slash);
}

}  // namespace zul::launcher
