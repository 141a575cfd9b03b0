// Time per pm_parse_args in child mode, the way every task runs it before main: once with no
// settings at all (every default), once with a realistic task environment of 60 variables,
// a dozen of them MP_. The environment is put back before each parse so every parse is a
// first one; what that costs is measured alone and taken off.
#include <stdio.h>
#include <string.h>
#include <time.h>

#include <string>
#include <vector>

#include "zul/settings.h"
#include "timing.h"

extern char** environ;

namespace {

using zul_bench::now_ns;

std::vector<std::string> task_environment() {
  std::vector<std::string> env = {
      "MP_CHILD=3",           "MP_PIPE_IN=5",        "MP_PIPE_OUT=6",
      "MP_STDIN_DESC=0",      "MP_STDOUT_DESC=1",    "MP_STDERR_DESC=2",
      "MP_PROCS=16",          "MP_EUILIB=us",        "MP_EUIDEVICE=sn_all",
      "MP_INFOLEVEL=2",       "MP_LABELIO=yes",      "MP_MSG_API=mpi",
      "PATH=/usr/local/bin:/usr/bin:/bin", "HOME=/home/user", "USER=user", "SHELL=/bin/bash",
      "LANG=C", "NLSPATH=/usr/share/locale/%L/%N", "TERM=xterm-256color", "PWD=/home/user/run",
      "LOGNAME=user", "HOSTNAME=node017", "TMPDIR=/tmp", "LD_LIBRARY_PATH=/opt/lib:/usr/lib",
      "MANPATH=/usr/share/man", "EDITOR=vi", "PAGER=less", "HISTSIZE=1000", "MAIL=/var/mail/u",
  };
  for (int i = static_cast<int>(env.size()); i < 60; ++i)
    env.push_back("APP_SETTING_" + std::to_string(i) + "=value_number_" + std::to_string(i));
  return env;
}

double per_parse_us(const std::vector<std::string>& env_text, bool parse, int rounds) {
  std::vector<std::vector<char>> storage;
  for (const std::string& e : env_text) storage.emplace_back(e.begin(), e.end() + 1);
  std::vector<char*> baseline;
  for (auto& s : storage) baseline.push_back(s.data());
  baseline.push_back(nullptr);
  // Each round gets its own copy of the baseline pointers: the parse adds entries.
  std::vector<std::vector<char*>> envs(static_cast<size_t>(rounds), baseline);
  char a0[] = "prog", a1[] = "input.dat", a2[] = "-n", a3[] = "10";

  const double start = now_ns();
  for (int r = 0; r < rounds; ++r) {
    environ = envs[static_cast<size_t>(r)].data();
    char* argv[] = {a0, a1, a2, a3, nullptr};
    int argc = 4;
    if (parse) pm_parse_args(&argc, argv, 1);
  }
  return (now_ns() - start) / rounds / 1000.0;
}

void report(const char* what, const std::vector<std::string>& env) {
  constexpr int kRounds = 20000;
  per_parse_us(env, true, 1000);  // warm-up
  const double base = per_parse_us(env, false, kRounds);
  const double total = per_parse_us(env, true, kRounds);
  printf("pm_parse_args, child mode, %-40s %8.2f us per parse\n", what, total - base);
}

}  // namespace

int main() {
  char** saved = environ;
  report("no settings (all defaults):", {"MP_CHILD=0"});
  report("task environment (60 variables, 12 MP_):", task_environment());
  environ = saved;
  return 0;
}
