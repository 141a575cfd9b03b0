// The node's topology for the job and each task's CPUs. zuld has no hwloc (it is a static
// program): zultopo, installed beside it, discovers the topology inside the job's
// confinement, which it inherits from zuld, exports it to a private file of the job for the
// tasks and plans each task's CPUs, which the task's child applies before its exec
// (setup/binding.cpp). A job that asks for neither runs no zultopo.
#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <string.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <string>
#include <string_view>
#include <vector>

#include "bind_policy.h"
#include "cpu_list.h"
#include "daemon.h"
#include "elf_needed.h"
#include "link_protocol.h"

extern char** environ;

namespace zul::zuld {
namespace {

// zultopo's whole run, discovery and export, is bounded: a node whose discovery hangs starts
// its tasks unbound rather than not at all.
constexpr int kTopologyLimitMs = 20000;
constexpr const char* kTopologyFileName = "topology.xml";

const char* job_value(const Daemon& d, std::string_view name) {
  for (const std::string& e : d.env)
    if (e.size() > name.size() && e.compare(0, name.size(), name) == 0 && e[name.size()] == '=')
      return e.c_str() + name.size() + 1;
  return nullptr;
}

std::string helper_path() {
  char self[PATH_MAX];
  const ssize_t n = readlink("/proc/self/exe", self, sizeof self - 1);
  if (n <= 0) return "zultopo";
  self[n] = '\0';
  std::string dir(self);
  dir.erase(dir.rfind('/') + 1);
  // Beside zul and zuld; the memcheck twins use the one of the build's bin/.
  for (const char* rel : {"zultopo", "../bin/zultopo"})
    if (access((dir + rel).c_str(), X_OK) == 0) return dir + rel;
  return dir + "zultopo";
}

// A private directory of this job's for the topology file, "" when none can be made.
std::string make_job_dir(std::string& why) {
  const char* tmp = getenv("TMPDIR");
  std::string dir = std::string(tmp != nullptr && *tmp == '/' ? tmp : "/tmp") + "/zuld.XXXXXX";
  if (mkdtemp(dir.data()) == nullptr) {
    why = "cannot make a directory for it in " + dir.substr(0, dir.rfind('/')) + ": " + strerror(errno);
    return {};
  }
  return dir;
}

double now_ms() {
  timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<double>(ts.tv_sec) * 1e3 + static_cast<double>(ts.tv_nsec) / 1e6;
}

// Runs zultopo with args and returns its standard output; false with the reason when it
// could not run, overran its limit or failed.
bool run_helper(const std::vector<std::string>& args, std::string& out, std::string& why) {
  int fds[2];
  if (pipe2(fds, O_CLOEXEC) != 0) {
    why = std::string("cannot make a pipe: ") + strerror(errno);
    return false;
  }
  std::vector<char*> argv;
  for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&fa, fds[1], 1);
  posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addclosefrom_np(&fa, 3);
  // zuld's own signal set-up (its signalfd's mask, SIGPIPE ignored) is not zultopo's.
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  sigset_t none, all;
  sigemptyset(&none);
  sigfillset(&all);
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setsigdefault(&attr, &all);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
  pid_t pid = -1;
  const int e = posix_spawn(&pid, argv[0], &fa, &attr, argv.data(), environ);
  posix_spawnattr_destroy(&attr);
  posix_spawn_file_actions_destroy(&fa);
  close(fds[1]);
  if (e != 0) {
    close(fds[0]);
    why = "cannot run " + args[0] + ": " + strerror(e);
    return false;
  }
  const double end = now_ms() + kTopologyLimitMs;
  bool overran = false;
  for (;;) {
    pollfd p{fds[0], POLLIN, 0};
    const int left = static_cast<int>(end - now_ms());
    if (left <= 0) {
      overran = true;
      break;
    }
    const int r = poll(&p, 1, left);
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) {
      overran = r == 0;
      break;
    }
    char buf[4096];
    const ssize_t n = read(fds[0], buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  close(fds[0]);
  if (overran) kill(pid, SIGKILL);
  int status = 0;
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  if (overran) {
    why = args[0] + " found no topology within " + std::to_string(kTopologyLimitMs / 1000) + " s";
    return false;
  }
  if (!WIFEXITED(status) || WEXITSTATUS(status) > 1) {
    why = args[0] + (WIFSIGNALED(status) ? " was killed by signal " + std::to_string(WTERMSIG(status))
                                          : " failed with status " + std::to_string(WEXITSTATUS(status)));
    return false;
  }
  return true;
}

// Whether a program of the job reads the topology at its start: it needs hwloc, or an MPI
// library (which needs hwloc), itself. Scripts and static programs are taken for no.
bool reads_topology(const Daemon& d) {
  const char* path = job_value(d, "PATH");
  std::vector<std::string> seen;
  for (const Task& t : d.tasks) {
    const std::string file = link::program_file(t.argv[0], path);
    bool known = false;
    for (const std::string& s : seen) known = known || s == file;
    if (known || file.empty()) continue;
    seen.push_back(file);
    for (const std::string& lib : link::needed_libraries(file))
      if (lib.starts_with("libhwloc.") || lib.starts_with("libmpi")) return true;
  }
  return false;
}

void say(Daemon& d, const std::string& text) {
  d.trouble(link::kNoTask, "zuld on node " + d.node_name + ": " + text);
}

// zultopo's lines: each task's CPUs, the notes for the user, whether `file` was written.
void take_findings(Daemon& d, const std::string& out, const std::string& file) {
  size_t at = 0;
  while (at < out.size()) {
    size_t nl = out.find('\n', at);
    if (nl == std::string::npos) nl = out.size();
    const std::string_view line(out.data() + at, nl - at);
    at = nl + 1;
    if (line == "exported") {
      d.topology_file = file;
    } else if (line.starts_with("note ")) {
      say(d, std::string(line.substr(5)));
    } else if (line.starts_with("cpus ")) {
      const std::string_view rest = line.substr(5);
      const size_t space = rest.find(' ');
      const size_t index = strtoul(std::string(rest.substr(0, space)).c_str(), nullptr, 10);
      if (space == std::string_view::npos || index >= d.tasks.size()) continue;
      Task& t = d.tasks[index];
      if (topology::cpu_mask(rest.substr(space + 1), t.cpu_mask)) t.cpu_list = rest.substr(space + 1);
    }
  }
}

}  // namespace

void plan_node_resources(Daemon& d) {
  topology::BindPolicy policy;
  std::string why;
  if (!topology::job_policy(job_value(d, "ZUL_BIND_TO"), job_value(d, "MP_TASK_AFFINITY"), policy, why))
    say(d, why + ": no task is bound");
  const bool binding = policy.unit != topology::Unit::None && !d.tasks.empty();
  // on, off or auto (the default): a node of two tasks or more whose programs read the
  // topology gets it exported (one discovery in place of one per task; a single task's own
  // is as quick as the export), and so does one that binds, whose discovery is made anyway;
  // a plain job runs no zultopo. A topology the user gave the tasks is theirs to keep.
  const char* topology = job_value(d, "ZUL_TOPOLOGY");
  const std::string mode = topology != nullptr ? topology : "auto";
  const bool exporting = mode != "off" && job_value(d, "HWLOC_XMLFILE") == nullptr &&
                         job_value(d, "HWLOC_SYNTHETIC") == nullptr &&
                         (mode == "on" || binding || (d.tasks.size() >= 2 && reads_topology(d)));
  std::string out;
  if (exporting || binding) {
    std::vector<std::string> args = {helper_path()};
    std::string file;
    if (exporting) {
      d.topology_dir = make_job_dir(why);
      if (d.topology_dir.empty()) {
        say(d, "the tasks discover the topology themselves: " + why);
      } else {
        file = d.topology_dir + "/" + kTopologyFileName;
        args.insert(args.end(), {"--export", file});
      }
    }
    if (binding) {
      args.insert(args.end(), {"--tasks", std::to_string(d.tasks.size())});
      const char* bind_to = job_value(d, "ZUL_BIND_TO");
      if (bind_to != nullptr && *bind_to != '\0')
        args.insert(args.end(), {"--bind-to", bind_to});
      else
        args.insert(args.end(), {"--task-affinity", job_value(d, "MP_TASK_AFFINITY")});
    }
    if (args.size() > 1 && !run_helper(args, out, why)) {
      out.clear();
      say(d, why + (binding ? ": no task is bound" : "") +
                 (file.empty() ? "" : "; the tasks discover the topology themselves"));
    }
    take_findings(d, out, file);
    if (d.topology_file.empty()) remove_topology_file(d);
  }
  const char* report = job_value(d, "ZUL_REPORT_BINDINGS");
  if (report == nullptr || strcmp(report, "1") != 0) return;
  for (const Task& t : d.tasks)
    d.trouble(t.number, "task " + std::to_string(t.number) + " on node " + d.node_name +
                            (t.cpu_list.empty() ? ": not bound" : ": bound to CPUs " + t.cpu_list));
}

void add_topology_environment(const Daemon& d, std::vector<std::string>& env) {
  if (d.topology_file.empty()) return;
  const std::string_view ours[] = {"HWLOC_XMLFILE=", "HWLOC_THISSYSTEM=",
                                   "HWLOC_THISSYSTEM_ALLOWED_RESOURCES="};
  std::erase_if(env, [&](const std::string& e) {
    for (std::string_view o : ours)
      if (e.starts_with(o)) return true;
    return false;
  });
  // The file describes this system: binding calls act on it. What the task may use is read
  // from the live system, in the task: its own cpuset, as its discovery would find it.
  env.push_back("HWLOC_XMLFILE=" + d.topology_file);
  env.push_back("HWLOC_THISSYSTEM=1");
  env.push_back("HWLOC_THISSYSTEM_ALLOWED_RESOURCES=1");
}

void remove_topology_file(Daemon& d) {
  if (!d.topology_file.empty()) unlink(d.topology_file.c_str());
  if (!d.topology_dir.empty()) {
    // Only what zultopo made: a file left by a run that failed half-way.
    unlink((d.topology_dir + "/" + kTopologyFileName).c_str());
    rmdir(d.topology_dir.c_str());
  }
  d.topology_file.clear();
  d.topology_dir.clear();
}

}  // namespace zul::zuld
