// Start-to-end time of an MPI job that only calls MPI_Init and MPI_Finalize, under zul (zul,
// zuld, the PMI server and the node's topology exported once per job by zultopo, which the
// ranks' hwloc reads instead of scanning the node), under zul without the export, under the PMI
// module's one-process test driver (zul_pmi_testd), under MPICH's own launcher
// (mpiexec.hydra) and as N separate singleton MPI jobs of one rank each, without any PMI (what
// MPI's start-up costs by itself), for N = 1, 4, 16. First, what the export costs on its own.
// Then, to show where the time goes:
//   - the same at N = 4 and 16 with every way given a topology exported for its job (by
//     zultopo, inside this process's confinement, its time counted in the job's), which takes
//     MPICH's scan of /sys and the PCI devices out of every rank: in a VM the kernel
//     serialises those reads over all ranks, the largest single cost;
//   - MPICH's PMI exchange replayed without MPI (mpi/pmi_sequence) at N = 16: the launcher, its
//     PMI server and the job's end alone, beside a bare fork/exec of the same 16 programs;
// and, with as many spinning processes as this process has CPUs loading the machine, a loop of
// MPI_Allreduce and an 8-byte ping-pong under zul and mpiexec.hydra, each unbound and bound to
// cores (zul --bind-to core, mpiexec.hydra -bind-to core).
//
// After the first table, one line per goal (zul, its export included, at most half of
// mpiexec.hydra at 4 and 16 tasks) says met or NOT met; bench/pmi_two_nodes.sh gives the
// same line over two nodes of the test bed.
//
// Every run starts the alternatives one after another, the first of them rotating from run to
// run, so that the machine's load falls on all alike. Each figure is the median with the
// range [min..max]; a ratio is the median [min..max] of the runs' own ratios, each taken
// between samples of the same run.
//
//   bench_pmi_launch [runs] [goals]   (runs: default 10; goals: stop after the goal lines;
//                                      needs the x86_64 build with MPICH, and its tests)
#include <fcntl.h>
#include <limits.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <string>
#include <utility>
#include <vector>

#include "timing.h"

namespace {

constexpr int kTimeoutMs = 60000;
constexpr int kLoopTasks = 4;
constexpr const char* kLoopIterations = "100000";
constexpr const char* kPingPongTrips = "100000";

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
  std::string name;
  std::vector<Command> commands;
  bool singletons = false;
  bool export_first = false;  // a topology exported for the job first, its time counted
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
        printf("  %s: a run failed\n", ways[i].name.c_str());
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

double run_way(const Way& w, const Env& env);

// Each N's per-run ratios of zul to the first way of `against`, for the goal lines.
using RatiosByN = std::vector<std::pair<int, std::vector<double>>>;

// The start-to-end table: one line per N, the ways side by side, and zul's ratios to the
// ways named in `against`.
bool time_starts(int runs, const std::vector<int>& sizes, const Env& env,
                 std::vector<Way> (*ways_for)(int), const std::vector<std::size_t>& against,
                 RatiosByN* kept = nullptr) {
  bool header = false;
  for (int n : sizes) {
    const std::vector<Way> ways = ways_for(n);
    if (!header) {
      printf("%4s", "N");
      for (const Way& w : ways) printf(" %24s", w.name.c_str());
      for (std::size_t a : against) printf(" %24s", ("zul / " + std::string(ways[a].name)).c_str());
      printf("\n");
      header = true;
    }
    const auto samples = take_turns(runs, ways, [&](const Way& w) { return run_way(w, env); });
    if (samples.empty()) return false;
    printf("%4d", n);
    for (const auto& s : samples) print_figure(1, s);
    for (std::size_t a : against) print_figure(2, ratios(samples[0], samples[a]));
    printf("\n");
    if (kept != nullptr && !against.empty()) kept->push_back({n, ratios(samples[0], samples[against[0]])});
  }
  return true;
}

// The goal: zul's start to end, its export included, at most half of mpiexec.hydra's. Met
// when the median of the runs' own ratios is; the range and how many runs met it follow.
constexpr double kGoalRatio = 0.5;

void print_goal(const std::string& what, const std::vector<double>& r) {
  const Range g = range(r);
  const auto within = std::count_if(r.begin(), r.end(), [](double v) { return v <= kGoalRatio; });
  printf("goal %s: zul / mpiexec.hydra %.2f [%.2f..%.2f] <= %.1f: %s (%zd of %zu runs)\n", what.c_str(),
         g.median, g.min, g.max, kGoalRatio, g.median <= kGoalRatio ? "met" : "NOT met", within, r.size());
}

struct Paths {
  std::string zul, zultopo, testd, hydra, init_only, loop, pingpong, sequence;
};
Paths paths;

enum Launcher { kZul, kZulNoExport, kZulBound, kTestd, kHydra, kHydraBound };

Way launcher_way(Launcher which, int n, const std::string& program) {
  const std::string count = std::to_string(n);
  switch (which) {
    case kZul: return {"zul", {{paths.zul, "-procs", count, program}}};
    case kZulNoExport: return {"zul --topology off", {{paths.zul, "--topology", "off", "-procs", count, program}}};
    case kZulBound: return {"zul --bind-to core", {{paths.zul, "--bind-to", "core", "-procs", count, program}}};
    case kTestd: return {"zul_pmi_testd", {{paths.testd, "-n", count, program}}};
    case kHydra: return {"mpiexec.hydra", {{paths.hydra, "-n", count, program}}};
    case kHydraBound: return {"hydra -bind-to core", {{paths.hydra, "-bind-to", "core", "-n", count, program}}};
  }
  return {};
}

Way singletons_way(const std::string& name, int n, const std::string& program) {
  return {name, std::vector<Command>(static_cast<std::size_t>(n), Command{program}), true};
}

// N separate MPI jobs of one rank each: MPICH's start-up without a launcher.
constexpr const char* kSingletons = "N singletons, no PMI";

std::vector<Way> init_ways(int n) {
  return {launcher_way(kZul, n, paths.init_only), launcher_way(kZulNoExport, n, paths.init_only),
          launcher_way(kTestd, n, paths.init_only), launcher_way(kHydra, n, paths.init_only),
          singletons_way(kSingletons, n, paths.init_only)};
}

// Every way given a topology exported for its job; zul makes its own.
std::vector<Way> exported_ways(int n) {
  std::vector<Way> ways = {launcher_way(kZul, n, paths.init_only), launcher_way(kTestd, n, paths.init_only),
                           launcher_way(kHydra, n, paths.init_only),
                           singletons_way(kSingletons, n, paths.init_only)};
  for (std::size_t i = 1; i < ways.size(); ++i) {
    ways[i].name += " +export";
    ways[i].export_first = true;
  }
  return ways;
}

std::vector<Way> sequence_ways(int n) {
  return {launcher_way(kZulNoExport, n, paths.sequence), launcher_way(kTestd, n, paths.sequence),
          launcher_way(kHydra, n, paths.sequence), singletons_way("bare fork/exec", n, paths.sequence)};
}

// Exports the node's topology to a new private file as zuld does for a job (zultopo, in
// this process's confinement); "" when it cannot.
std::string export_topology() {
  char dir[] = "/tmp/bench_pmi_topology_XXXXXX";
  if (mkdtemp(dir) == nullptr) return "";
  const std::string file = std::string(dir) + "/topology.xml";
  std::string out;
  if (run_all({{paths.zultopo, "--export", file}}, false, {}, &out) < 0 || out.find("exported") == std::string::npos) {
    unlink(file.c_str());
    rmdir(dir);
    return "";
  }
  return file;
}

void remove_export(const std::string& file) {
  unlink(file.c_str());
  rmdir(file.substr(0, file.rfind('/')).c_str());
}

// One sample of a way: its job's milliseconds, the export's included when it has one.
double run_way(const Way& w, const Env& env) {
  if (!w.export_first) return run_all(w.commands, w.singletons, env, nullptr);
  const double start = zul_bench::now_ns();
  const std::string file = export_topology();
  if (file.empty()) return -1;
  const double exported = (zul_bench::now_ns() - start) / 1e6;
  Env with = env;
  with.insert(with.end(), {"HWLOC_XMLFILE=" + file, "HWLOC_THISSYSTEM=1", "HWLOC_THISSYSTEM_ALLOWED_RESOURCES=1"});
  const double ms = run_all(w.commands, w.singletons, with, nullptr);
  remove_export(file);
  return ms < 0 ? ms : exported + ms;
}

// Spinning processes, one per CPU this process may use, until stop_load.
std::vector<pid_t> start_load() {
  cpu_set_t set;
  CPU_ZERO(&set);
  const int cpus = sched_getaffinity(0, sizeof set, &set) == 0 ? CPU_COUNT(&set) : 1;
  std::vector<pid_t> pids;
  for (int i = 0; i < cpus; ++i) {
    const pid_t pid = fork();
    if (pid == 0) {
      for (;;) asm volatile("" ::: "memory");
    }
    if (pid > 0) pids.push_back(pid);
  }
  return pids;
}

void stop_load(const std::vector<pid_t>& pids) {
  for (pid_t pid : pids) kill(pid, SIGKILL);
  for (pid_t pid : pids) waitpid(pid, nullptr, 0);
}

double seconds_after(const std::string& out, const std::string& key) {
  const std::size_t at = out.find(key + " ");
  return at == std::string::npos ? -1 : atof(out.c_str() + at + key.size() + 1);
}

// A program's loop under zul and mpiexec.hydra, unbound and bound to cores, under load; zul
// bound against mpiexec.hydra bound.
bool time_loops(int runs, const std::string& title, const std::string& program, int tasks,
                const char* iterations, const std::string& key) {
  printf("\n%s, %d tasks, the loop alone, %d runs, every CPU loaded (s):\n", title.c_str(), tasks, runs);
  std::vector<Way> ways;
  for (Launcher which : {kZul, kZulBound, kHydra, kHydraBound}) {
    Way w = launcher_way(which, tasks, program);
    w.commands[0].push_back(iterations);
    ways.push_back(w);
  }
  const std::vector<pid_t> load = start_load();
  const auto samples = take_turns(runs, ways, [&](const Way& w) {
    std::string out;
    return run_all(w.commands, false, {}, &out) < 0 ? -1 : seconds_after(out, key);
  });
  stop_load(load);
  if (samples.empty()) return false;
  for (const Way& w : ways) printf(" %24s", w.name.c_str());
  printf(" %24s\n", "zul bound / hydra bound");
  for (const auto& s : samples) print_figure(4, s);
  print_figure(3, ratios(samples[1], samples[3]));
  printf("\n");
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  const int runs = argc > 1 ? std::max(1, atoi(argv[1])) : 10;
  const std::string dir = own_dir();
  paths = {dir + "/../bin/zul",        dir + "/../bin/zultopo",  dir + "/../tests/pmi/zul_pmi_testd",
           on_path("mpiexec.hydra"),   dir + "/mpi/init_only",   dir + "/mpi/allreduce_loop",
           dir + "/mpi/pingpong",      dir + "/mpi/pmi_sequence"};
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

  // The export on its own: what every job of zul that reads the topology pays for it.
  std::vector<double> exports;
  for (int r = 0; r < runs; ++r) {
    const double start = zul_bench::now_ns();
    const std::string file = export_topology();
    if (file.empty()) {
      printf("bench_pmi_launch: zultopo cannot export the topology\n");
      return 1;
    }
    exports.push_back((zul_bench::now_ns() - start) / 1e6);
    remove_export(file);
  }
  printf("topology export per job (zultopo, discovery and file), ms:");
  print_figure(1, exports);
  printf("\n\n");

  printf("MPI_Init + MPI_Finalize, start to end (ms; zul's export included):\n");
  RatiosByN to_hydra;
  if (!time_starts(runs, {1, 4, 16}, {}, init_ways, {3, 4}, &to_hydra)) return 1;
  printf("\n");
  for (const auto& [n, r] : to_hydra)
    if (n > 1) print_goal("x" + std::to_string(n) + ", one node", r);
  printf("goal over two nodes of the bed: bench/pmi_two_nodes.sh\n");
  if (argc > 2 && std::string(argv[2]) == "goals") return 0;

  printf("\nThe same with every way given the topology exported for its job, the export's time\n"
         "included (no scan of the node in the ranks), ms:\n");
  if (!time_starts(runs, {4, 16}, {}, exported_ways, {2, 3})) return 1;

  printf("\nMPICH's PMI exchange without MPI (launch, PMI and the end alone), ms:\n");
  if (!time_starts(runs, {16}, {}, sequence_ways, {2, 3})) return 1;

  if (!time_loops(runs, std::string(kLoopIterations) + " x MPI_Allreduce", paths.loop, kLoopTasks,
                  kLoopIterations, "allreduce_loop_seconds") ||
      !time_loops(runs, std::string(kPingPongTrips) + " x 8-byte ping-pong", paths.pingpong, 2,
                  kPingPongTrips, "pingpong_seconds"))
    return 1;
  return 0;
}
