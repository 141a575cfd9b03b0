// zul's own options, the help text, MPMD command files and where zuld and the catalog are.
#include "options.h"

#include <limits.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <fstream>
#include <sstream>

namespace zul::launcher {
namespace {

bool number(const std::string& text, double& out) {
  char* end = nullptr;
  out = strtod(text.c_str(), &end);
  return !text.empty() && end != nullptr && *end == '\0' && out > 0;
}

// The flags zul acts on, with what they do; the library's parse accepts the other MP_
// settings as well and passes them to the tasks.
struct HelpRow {
  const char* flag;
  const char* text;
};
constexpr HelpRow kHelp[] = {
    {"-procs N", "number of tasks (MP_PROCS; 1)"},
    {"-stdoutmode M", "ordered, unordered or a task number (MP_STDOUTMODE; unordered)"},
    {"-stdinmode M", "all, none or a task number (MP_STDINMODE; all)"},
    {"-labelio yes|no", "put \"N: \" before every line of task N (MP_LABELIO; no)"},
    {"-pgmmodel spmd|mpmd", "one program, or one command line per task (MP_PGMMODEL; spmd)"},
    {"-cmdfile FILE", "the command lines of an MPMD job, one per task (MP_CMDFILE)"},
    {"-coredir DIR", "core files of task N go to DIR.N (MP_COREDIR; coredir)"},
    {"-infolevel N", "how much the library reports, 0 to 6 (MP_INFOLEVEL; 1)"},
    {"--trace FILE", "write every control message of every task to FILE"},
    {"--timeout SECONDS", "end the job after SECONDS, after printing where it is stuck"},
    {"--help", "this text"},
};

}  // namespace

void print_help() {
  printf("usage: zul [flags] program [arguments]\n"
         "Runs program as a parallel job of MP_PROCS tasks. Settings come from the flags\n"
         "or from MP_ variables; the tasks receive them through their environment.\n\n");
  for (const HelpRow& r : kHelp) printf("  %-22s %s\n", r.flag, r.text);
  printf("\nSIGUSR1 to zul prints the state of every task on standard error.\n");
}

bool read_options(int argc, char** argv, Options& out, std::string& error) {
  int i = 1;
  for (; i < argc; ++i) {
    const std::string a = argv[i];
    if (a.rfind("--", 0) != 0) break;
    if (a == "--") {
      ++i;
      break;
    }
    if (a == "--help") {
      out.help = true;
      return true;
    }
    std::string value;
    const size_t eq = a.find('=');
    const std::string name = a.substr(0, eq);
    if (name != "--trace" && name != "--timeout") {
      error = "zul: unknown option " + a + "; zul --help lists the flags";
      return false;
    }
    if (eq != std::string::npos) {
      value = a.substr(eq + 1);
    } else if (i + 1 < argc) {
      value = argv[++i];
    } else {
      error = "zul: " + name + " needs a value";
      return false;
    }
    if (name == "--trace") {
      out.trace_file = value;
    } else if (!number(value, out.timeout)) {
      error = "zul: --timeout needs a number of seconds above 0, not '" + value + "'";
      return false;
    }
  }
  for (; i < argc; ++i) out.program.emplace_back(argv[i]);
  return true;
}

bool command_lines(const Options& o, int tasks, bool mpmd, const char* cmdfile,
                   std::vector<std::vector<std::string>>& out, std::string& error) {
  out.clear();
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
  std::ifstream in(cmdfile);
  if (!in) {
    error = std::string("zul: cannot read the command file ") + cmdfile + ": " + strerror(errno);
    return false;
  }
  std::string line;
  while (static_cast<int>(out.size()) < tasks && std::getline(in, line)) {
    std::istringstream words(line);
    std::vector<std::string> argv;
    for (std::string w; words >> w;) argv.push_back(w);
    if (!argv.empty()) out.push_back(std::move(argv));
  }
  if (static_cast<int>(out.size()) < tasks) {
    error = std::string("zul: the command file ") + cmdfile + " has " +
            std::to_string(out.size()) + " command line(s) for " + std::to_string(tasks) +
            " tasks";
    return false;
  }
  return true;
}

std::string own_directory() {
  char path[PATH_MAX];
  const ssize_t n = readlink("/proc/self/exe", path, sizeof path - 1);
  if (n <= 0) return ".";
  path[n] = '\0';
  std::string p(path);
  const size_t slash = p.rfind('/');
  return slash == std::string::npos ? "." : p.substr(0, slash == 0 ? 1 : slash);
}

std::string locale_directory() {
  const std::string beside = own_directory() + "/../share/locale";
  char resolved[PATH_MAX];
  if (access((beside + "/C/vozul.cat").c_str(), R_OK) == 0 &&
      realpath(beside.c_str(), resolved) != nullptr)
    return resolved;
  std::string build = ZUL_CATALOG_BUILD_DIR;
  const size_t slash = build.rfind('/');
  return slash == std::string::npos ? build : build.substr(0, slash);
}

}  // namespace zul::launcher
