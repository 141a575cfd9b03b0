// The engines for other machines: zuld run through the remote shell (ZUL_RSH, "ssh" by
// default) or as a one-task Slurm step on the node. Either way the daemon's standard input and
// output are the link, and it learns everything else from the link's hello: no environment has
// to travel with the remote command.
#include <stdlib.h>

#include <sstream>

#include "engine_remote.h"
#include "engine_spawn.h"

namespace zul::launcher {
namespace {

// The remote shell runs the command through the node's shell: quote it as one word.
std::string shell_quoted(const std::string& word) {
  std::string q = "'";
  for (char c : word) {
    if (c == '\'') q += "'\\''";
    else q += c;
  }
  return q + "'";
}

}  // namespace

std::vector<std::string> ssh_command(const std::string& rsh, const std::string& zuld_path,
                                     const std::string& host) {
  std::vector<std::string> argv;
  std::istringstream words(rsh.empty() ? std::string("ssh") : rsh);
  for (std::string w; words >> w;) argv.push_back(w);
  if (argv.empty()) argv.push_back("ssh");
  // No terminal (the link is binary), never a password prompt, and a dead node noticed within
  // seconds. "--" keeps a host name from being read as an option.
  for (const char* a : {"-T", "-o", "BatchMode=yes", "-o", "ConnectTimeout=10", "-o",
                        "ServerAliveInterval=5", "-o", "ServerAliveCountMax=3", "--"})
    argv.emplace_back(a);
  argv.push_back(host);
  argv.push_back(shell_quoted(zuld_path));
  return argv;
}

std::vector<std::string> slurm_command(const std::string& zuld_path, const std::string& host) {
  // Unbuffered, so frames pass as they are written, not when a newline happens by; one task
  // on exactly that node; the step's end is the link's end.
  return {"srun", "--unbuffered", "--quiet", "--nodes=1", "--ntasks=1", "--overlap",
          "--nodelist=" + host, "--kill-on-bad-exit=1", zuld_path};
}

namespace {

bool start_ssh(const std::string& zuld_path, const std::string& host, EngineStart& out,
               std::string& why) {
  const char* rsh = getenv("ZUL_RSH");
  return spawn_with_stream("the remote shell", ssh_command(rsh != nullptr ? rsh : "", zuld_path, host),
                           out, why);
}

bool start_slurm(const std::string& zuld_path, const std::string& host, EngineStart& out,
                 std::string& why) {
  return spawn_with_stream("Slurm's", slurm_command(zuld_path, host), out, why);
}

}  // namespace

const Engine kSshEngine{"ssh", start_ssh};
const Engine kSlurmEngine{"slurm", start_slurm};

}  // namespace zul::launcher
