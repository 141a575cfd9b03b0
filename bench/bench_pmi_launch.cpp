// Start-to-end time of an MPI job that only calls MPI_Init and MPI_Finalize, under zul (zul,
// zuld and the PMI server), under the PMI module's one-process test driver (zul_pmi_testd),
// under MPICH's own launcher (mpiexec.hydra) and as the same N programs started as singletons
// without any PMI (what MPI's start-up costs by itself), for N = 1, 4, 16. Then, to show where
// the time goes:
//   - the same at N = 16 with hwloc reading the node's topology from a file exported once
//     (HWLOC_XMLFILE), which takes MPICH's scan of the PCI devices out of every rank: in a VM
//     the kernel serialises those config-space reads over all ranks, the largest single cost;
//   - MPICH's PMI exchange replayed without MPI (mpi/pmi_sequence) at N = 16: the launcher, its
//     PMI server and the job's end alone, beside a bare fork/exec of the same 16 programs;
// and a loop of MPI_Allreduce under the launchers, which must not differ once the job runs.
//
// Every run starts the alternatives one after another, the first of them rotating from run to
// run, so that the machine's load falls on all alike. Each figure is the median with the
// range [min..max]; a ratio is the median [min..max] of the runs' own ratios, each taken
// between samples of the same run.
//
//   bench_pmi_launch [runs]     (default 10; needs the x86_64 build with MPICH, and its tests)
#include <fcntl.h>
#include <limits.h>
#include <poll.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <string>
#include <vector>

#include "timing.h"

namespace {

constexpr int kTimeoutMs = 60000;
constexpr int kLoopTasks = 4;
constexpr const char* kLoopIterations = "100000";

using Command = std::vector<std::string>;
using Env = std::vector<std::string>;  // NAME=VALUE set in every started process

std::string own_dir() {
  char self[PATH_MAX];
  const ssize_t n = readlink("/proc/self/exe", self, sizeof self - 1);
  if (n <= 0) return ".";
  self[n] = '\0';
  std::string dir(self);
  dir.resize(dir.rfind('/'));
  return dir;
}

std::string on_path(const std::string& name) {
  const char* path = getenv("PATH");
  std::string dirs = path ? path : "/usr/bin:/bin";
  std::size_t start = 0;
  while (start <= dirs.size()) {
    std::size_t end = dirs.find(':', start);
    if (end == std::string::npos) end = dirs.size();
    const std::string candidate = dirs.substr(start, end - start) + "/" + name;
    if (access(candidate.c_str(), X_OK) == 0) return candidate;
    start = end + 1;
  }
  return "";
}

// Starts each command at once (standard output to a pipe, the rest to /dev/null), waits for
// all, and returns the milliseconds from the first fork to the last end; negative when one
// failed or the time-out passed. Singletons get no PMI variables and each a session of its
// own. *out gets what they wrote.
double run_all(const std::vector<Command>& commands, bool singletons, const Env& env, std::string* out) {
  int pipe_fd[2];
  if (pipe2(pipe_fd, O_CLOEXEC) != 0) return -1;
  const double start = zul_bench::now_ns();
  std::vector<pid_t> pids;
  for (const Command& command : commands) {
    const pid_t pid = fork();
    if (pid == 0) {
      const int null_fd = open("/dev/null", O_RDWR);
      dup2(null_fd, 0);
      dup2(pipe_fd[1], 1);
      dup2(null_fd, 2);
      if (singletons) {
        for (const char* v : {"PMI_FD", "PMI_PORT", "PMI_RANK", "PMI_SIZE", "PMI_ID"}) unsetenv(v);
        // Each in a session of its own, as both launchers start their tasks: on a busy machine
        // the scheduler then gives each its own share, as it gives every other session.
        setsid();
      }
      for (const std::string& e : env) putenv(const_cast<char*>(e.c_str()));
      std::vector<char*> argv;
      for (const std::string& a : command) argv.push_back(const_cast<char*>(a.c_str()));
      argv.push_back(nullptr);
      execv(argv[0], argv.data());
      _exit(127);
    }
    pids.push_back(pid);
  }
  close(pipe_fd[1]);
  bool ok = true;
  char buf[4096];
  for (;;) {
    pollfd p{pipe_fd[0], POLLIN, 0};
    if (poll(&p, 1, kTimeoutMs) != 1) {
      ok = false;
      break;
    }
    const ssize_t n = read(pipe_fd[0], buf, sizeof buf);
    if (n <= 0) break;
    if (out) out->append(buf, static_cast<std::size_t>(n));
  }
  close(pipe_fd[0]);
  for (pid_t pid : pids) {
    if (!ok) kill(pid, SIGKILL);
    int status = 0;
    waitpid(pid, &status, 0);
    ok = ok && WIFEXITED(status) && WEXITSTATUS(status) == 0;
  }
  const double ms = (zul_bench::now_ns() - start) / 1e6;
  return ok ? ms : -1;
}

// One way of running the job: a launcher's command line, or N singletons.
struct Way {
  const char* name;
  std::vector<Command> commands;
  bool singletons = false;
};

struct Range {
  double median, min, max;
};

Range range(std::vector<double> v) {
  if (v.empty()) return {0, 0, 0};
  std::sort(v.begin(), v.end());
  return {v[v.size() / 2], v.front(), v.back()};
}

// runs samples of every way, the first way of each run rotating; sample(way, out) is one
// run's figure. Returns each way's samples, or an empty vector when a run failed.
template <class Sample>
std::vector<std::vector<double>> take_turns(int runs, const std::vector<Way>& ways, Sample sample) {
  std::vector<std::vector<double>> out(ways.size());
  for (const Way& w : ways) sample(w);  // a warm-up round, thrown away
  for (int r = 0; r < runs; ++r) {
    for (std::size_t k = 0; k < ways.size(); ++k) {
      const std::size_t i = (k + static_cast<std::size_t>(r)) % ways.size();
      const double v = sample(ways[i]);
      if (v < 0) {
        printf("  %s: a run failed\n", ways[i].name);
        return {};
      }
      out[i].push_back(v);
    }
  }
  return out;
}

std::vector<double> ratios(const std::vector<double>& a, const std::vector<double>& b) {
  std::vector<double> r;
  for (std::size_t i = 0; i < a.size() && i < b.size(); ++i) r.push_back(a[i] / b[i]);
  return r;
}

// One figure: the median and the range, with `decimals` places.
void print_figure(int decimals, const std::vector<double>& v) {
  const Range r = range(v);
  char text[96];
  snprintf(text, sizeof text, "%.*f [%.*f..%.*f]", decimals, r.median, decimals, r.min, decimals, r.max);
  printf(" %24s", text);
}

// The start-to-end table: one line per N, the ways side by side, and zul's ratios to the
// ways named in `against`.
bool time_starts(int runs, const std::vector<int>& sizes, const Env& env,
                 std::vector<Way> (*ways_for)(int), const std::vector<std::size_t>& against) {
  bool header = false;
  for (int n : sizes) {
    const std::vector<Way> ways = ways_for(n);
    if (!header) {
      printf("%4s", "N");
      for (const Way& w : ways) printf(" %24s", w.name);
      for (std::size_t a : against) printf(" %24s", ("zul / " + std::string(ways[a].name)).c_str());
      printf("\n");
      header = true;
    }
    const auto samples = take_turns(runs, ways, [&](const Way& w) {
      return run_all(w.commands, w.singletons, env, nullptr);
    });
    if (samples.empty()) return false;
    printf("%4d", n);
    for (const auto& s : samples) print_figure(1, s);
    for (std::size_t a : against) print_figure(2, ratios(samples[0], samples[a]));
    printf("\n");
  }
  return true;
}

struct Paths {
  std::string zul, testd, hydra, init_only, loop, sequence;
};
Paths paths;

Way launcher_way(int which, int n, const std::string& program) {
  const std::string count = std::to_string(n);
  switch (which) {
    case 0: return {"zul", {{paths.zul, "-procs", count, program}}};
    case 1: return {"zul_pmi_testd", {{paths.testd, "-n", count, program}}};
    default: return {"mpiexec.hydra", {{paths.hydra, "-n", count, program}}};
  }
}

Way singletons_way(const char* name, int n, const std::string& program) {
  return {name, std::vector<Command>(static_cast<std::size_t>(n), Command{program}), true};
}

std::vector<Way> init_ways(int n) {
  return {launcher_way(0, n, paths.init_only), launcher_way(1, n, paths.init_only),
          launcher_way(2, n, paths.init_only), singletons_way("singletons", n, paths.init_only)};
}

std::vector<Way> sequence_ways(int n) {
  return {launcher_way(0, n, paths.sequence), launcher_way(1, n, paths.sequence),
          launcher_way(2, n, paths.sequence), singletons_way("bare fork/exec", n, paths.sequence)};
}

// The node's topology as hwloc's XML, written once by hwloc's own tool; "" without the tool.
std::string export_topology() {
  const std::string lstopo = on_path("lstopo-no-graphics");
  if (lstopo.empty()) return "";
  char file[] = "/tmp/bench_pmi_topology_XXXXXX.xml";
  const int fd = mkstemps(file, 4);
  if (fd < 0) return "";
  close(fd);
  const pid_t pid = fork();
  if (pid == 0) {
    const int null_fd = open("/dev/null", O_RDWR);
    dup2(null_fd, 1);
    dup2(null_fd, 2);
    execl(lstopo.c_str(), lstopo.c_str(), "--force", "--of", "xml", file, static_cast<char*>(nullptr));
    _exit(127);
  }
  int status = 0;
  waitpid(pid, &status, 0);
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    unlink(file);
    return "";
  }
  return file;
}

double loop_seconds(const std::string& out) {
  const std::size_t at = out.find("allreduce_loop_seconds ");
  return at == std::string::npos ? -1 : atof(out.c_str() + at + 23);
}

}  // namespace

int main(int argc, char** argv) {
  const int runs = argc > 1 ? std::max(1, atoi(argv[1])) : 10;
  const std::string dir = own_dir();
  paths = {dir + "/../bin/zul", dir + "/../tests/pmi/zul_pmi_testd", on_path("mpiexec.hydra"),
           dir + "/mpi/init_only", dir + "/mpi/allreduce_loop", dir + "/mpi/pmi_sequence"};
  const char* missing = access(paths.init_only.c_str(), X_OK) != 0 ? "no MPI programs (x86_64 build with MPICH only)"
                        : access(paths.testd.c_str(), X_OK) != 0   ? "no zul_pmi_testd (build the tests)"
                        : access(paths.zul.c_str(), X_OK) != 0     ? "no zul (build it)"
                        : paths.hydra.empty() ? "no mpiexec.hydra on PATH (install mpich)"
                                              : nullptr;
  if (missing) {
    printf("bench_pmi_launch: skipped: %s\n", missing);
    return 0;
  }
  printf("%d runs each, the alternatives taking turns; median [min..max]\n\n", runs);

  printf("MPI_Init + MPI_Finalize, start to end (ms):\n");
  if (!time_starts(runs, {1, 4, 16}, {}, init_ways, {2, 3})) return 1;

  const std::string topology = export_topology();
  if (topology.empty()) {
    printf("\n(no lstopo-no-graphics: the run with the topology from a file is left out)\n");
  } else {
    printf("\nThe same with hwloc reading the node's topology from a file (no PCI scan in the ranks), ms:\n");
    const bool ok = time_starts(runs, {16}, {"HWLOC_XMLFILE=" + topology, "HWLOC_THISSYSTEM=1"}, init_ways, {2, 3});
    unlink(topology.c_str());
    if (!ok) return 1;
  }

  printf("\nMPICH's PMI exchange without MPI (launch, PMI and the end alone), ms:\n");
  if (!time_starts(runs, {16}, {}, sequence_ways, {2, 3})) return 1;

  printf("\n%s x MPI_Allreduce on %d tasks, the loop alone, %d runs (s):\n", kLoopIterations, kLoopTasks, 3 * runs);
  std::vector<Way> loop_ways;
  for (int which = 0; which < 3; ++which) {
    Way w = launcher_way(which, kLoopTasks, paths.loop);
    w.commands[0].push_back(kLoopIterations);
    loop_ways.push_back(w);
  }
  // A loop's figure moves most with the machine's load (its ranks spin on each other), so it
  // gets three times the samples.
  const auto loops = take_turns(3 * runs, loop_ways, [](const Way& w) {
    std::string out;
    return run_all(w.commands, false, {}, &out) < 0 ? -1 : loop_seconds(out);
  });
  if (loops.empty()) return 1;
  for (std::size_t i = 0; i < loop_ways.size(); ++i) printf(" %24s", loop_ways[i].name);
  printf(" %24s\n", "zul / mpiexec.hydra");
  for (const auto& s : loops) print_figure(4, s);
  print_figure(3, ratios(loops[0], loops[2]));
  printf("\n");
  return 0;
}
