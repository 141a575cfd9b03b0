// Open MPI under zul (zul, zuld and the node's PMIx server) beside Open MPI's own mpirun:
//   - start to end of a job that only calls MPI_Init and MPI_Finalize, N = 1, 4, 16;
//   - what the PMIx server costs a job (a job of /bin/true with it and without), and what
//     telling an Open MPI program from others costs every job;
//   - a loop of small MPI_Allreduce calls on 4 tasks and an 8-byte ping-pong on 2, timed by
//     the programs themselves (the loop alone: the job's start is not in it).
// The two launchers take turns sample by sample, the first of each round alternating, so the
// machine's load falls on both alike. Each figure is the median with its range [min..max]; a
// ratio is the median [min..max] of the rounds' own ratios. Both commands start through
// popen's shell, which costs both the same millisecond. The goals, each judged on the median
// ratio: MPI_Init + MPI_Finalize at 16 tasks with Open MPI's defaults at most half mpirun's
// time (1 and 4 tasks are shown for information), and each loop within 1.05 of mpirun's.
//
//   bench_pmix_launch [rounds]   (default 10; needs the x86_64 build with the PMIx server and
//                                 Open MPI, and its programs built beside it in ompi/)
#include <limits.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <algorithm>
#include <string>
#include <vector>

#include "pmix_detect.h"
#include "timing.h"

namespace {

struct Figures {
  std::vector<double> zul, mpirun, ratio;
};

constexpr double kStartGoal = 0.50;  // zul / mpirun, 16 tasks, Open MPI's defaults
constexpr int kStartGoalTasks = 16;
constexpr double kLoopGoal = 1.05;   // zul / mpirun, each loop

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

void print_goal(const char* what, const Figures& f, double goal) {
  const double m = median(f.ratio);
  printf("  goal: %s, zul / mpirun <= %.2f: %.2f, %s\n", what, goal, m, m <= goal ? "met" : "not met");
}

std::string own_dir() {
  char self[PATH_MAX];
  const ssize_t n = readlink("/proc/self/exe", self, sizeof self - 1);
  if (n <= 0) return ".";
  std::string dir(self, static_cast<size_t>(n));
  return dir.substr(0, dir.rfind('/'));
}

// Runs the command line; its milliseconds from start to end, or the number the program
// printed after `key` (seconds) when key is given. Negative when it failed.
double run(const std::string& command, const char* key) {
  const double start = zul_bench::now_ns();
  FILE* p = popen((command + " 2>/dev/null").c_str(), "r");
  if (p == nullptr) return -1;
  std::string out;
  char buf[4096];
  for (size_t n; (n = fread(buf, 1, sizeof buf, p)) > 0;) out.append(buf, n);
  const int status = pclose(p);
  const double ms = (zul_bench::now_ns() - start) / 1e6;
  if (status != 0) return -1;
  if (key == nullptr) return ms;
  const size_t at = out.find(key);
  return at == std::string::npos ? -1 : atof(out.c_str() + at + strlen(key));
}

std::string text(std::vector<double> v, int decimals) {
  std::sort(v.begin(), v.end());
  char s[96];
  snprintf(s, sizeof s, "%.*f [%.*f..%.*f]", decimals, v[v.size() / 2], decimals, v.front(), decimals, v.back());
  return s;
}

// rounds of both commands in turn (after one warm-up of each).
bool compare(int rounds, const std::string& zul, const std::string& mpirun, const char* key, Figures& f) {
  run(zul, key);
  run(mpirun, key);
  for (int r = 0; r < rounds; ++r) {
    const bool zul_first = r % 2 == 0;
    const double a = run(zul_first ? zul : mpirun, key);
    const double b = run(zul_first ? mpirun : zul, key);
    const double z = zul_first ? a : b, m = zul_first ? b : a;
    if (z < 0 || m < 0) {
      printf("  a run failed: %s\n", z < 0 ? zul.c_str() : mpirun.c_str());
      return false;
    }
    f.zul.push_back(z);
    f.mpirun.push_back(m);
    f.ratio.push_back(z / m);
  }
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  const int rounds = argc > 1 ? atoi(argv[1]) : 10;
  const std::string dir = own_dir();
  const std::string zul = dir + "/../bin/zul", programs = dir + "/ompi";
  if (access((dir + "/../bin/zulpmix").c_str(), X_OK) != 0 || access((programs + "/init_only").c_str(), X_OK) != 0 ||
      system("command -v mpirun.openmpi >/dev/null 2>&1") != 0) {
    printf("bench_pmix_launch: skipped: needs the x86_64 build with the PMIx server and Open MPI (mpirun.openmpi)\n");
    return 0;
  }
  // mpirun refuses root without being told; its tasks may outnumber the processors, as zul's.
  const std::string mpirun =
      std::string("mpirun.openmpi") + (geteuid() == 0 ? " --allow-run-as-root" : "") + " --oversubscribe";
  printf("%d rounds, zul and mpirun.openmpi taking turns; median [min..max]\n", rounds);
  // Open MPI's own start-up probes every transport it was built with; on a machine without
  // their hardware two of them wait 0.1 s each in every rank, under either launcher. The
  // second table leaves them out for both, so that what differs is the launcher.
  const struct {
    const char* what;
    std::string settings;
  } starts[] = {
      {"Open MPI's defaults", ""},
      {"the transports this machine lacks left out (for both)",
       "OMPI_MCA_pml=ob1 OMPI_MCA_btl=self,vader,tcp OMPI_MCA_mtl=^psm,psm2,ofi OMPI_MCA_osc=^ucx "},
  };
  for (const auto& start : starts) {
    const bool defaults = start.settings.empty();
    printf("\nMPI_Init + MPI_Finalize, start to end (ms), %s:\n", start.what);
    printf("%4s %24s %24s %24s\n", "N", "zul", "mpirun.openmpi", "zul / mpirun");
    for (int n : {1, 4, 16}) {
      Figures f;
      const std::string count = std::to_string(n);
      if (!compare(rounds, start.settings + zul + " -procs " + count + " " + programs + "/init_only",
                   start.settings + mpirun + " -n " + count + " " + programs + "/init_only", nullptr, f))
        return 1;
      printf("%4d %24s %24s %24s\n", n, text(f.zul, 1).c_str(), text(f.mpirun, 1).c_str(), text(f.ratio, 2).c_str());
      if (defaults && n == kStartGoalTasks) print_goal("16 tasks, Open MPI's defaults", f, kStartGoal);
    }
  }
  // What a job pays for PMIx: the server's start (a job of /bin/true with and without it), and
  // what telling an Open MPI program from others costs every job (zul reads the program's ELF).
  {
    printf("\nThe PMIx server's cost to a job: zul -procs N /bin/true with --mpi pmix and without (ms):\n");
    printf("%4s %24s %24s %24s\n", "N", "--mpi pmix", "--mpi pmi1", "difference");
    for (int n : {1, 16}) {
      Figures f;
      const std::string base = zul + " -procs " + std::to_string(n);
      if (!compare(rounds, base + " --mpi pmix /bin/true", base + " --mpi pmi1 /bin/true", nullptr, f)) return 1;
      std::vector<double> difference;
      for (size_t k = 0; k < f.zul.size(); ++k) difference.push_back(f.zul[k] - f.mpirun[k]);
      printf("%4d %24s %24s %24s\n", n, text(f.zul, 1).c_str(), text(f.mpirun, 1).c_str(), text(difference, 1).c_str());
    }
    const std::vector<std::vector<std::string>> plain = {{"/bin/true"}}, ompi = {{programs + "/init_only"}};
    for (const auto& [what, lines] : {std::pair{"/bin/true", &plain}, std::pair{"an Open MPI program", &ompi}}) {
      std::vector<double> us;
      for (int r = 0; r < rounds; ++r) {
        const double start = zul_bench::now_ns();
        constexpr int kLooks = 1000;
        for (int k = 0; k < kLooks; ++k) zul::launcher::wants_pmix(*lines);
        us.push_back((zul_bench::now_ns() - start) / 1e3 / kLooks);
      }
      printf("telling whether %s needs PMIx: %s us\n", what, text(us, 1).c_str());
    }
  }
  struct Loop {
    const char* what;
    int tasks;
    std::string program;
    const char* key;
  } loops[] = {
      {"200000 x MPI_Allreduce", 4, programs + "/allreduce_loop 200000", "allreduce_loop_seconds"},
      {"200000 x 8-byte ping-pong", 2, programs + "/pingpong 200000", "pingpong_seconds"},
  };
  printf("\nThe loops alone (s):\n");
  printf("%-26s %24s %24s %24s\n", "", "zul", "mpirun.openmpi", "zul / mpirun");
  for (const Loop& l : loops) {
    Figures f;
    const std::string count = std::to_string(l.tasks);
    if (!compare(rounds, zul + " -procs " + count + " " + l.program, mpirun + " -n " + count + " " + l.program, l.key, f))
      return 1;
    const std::string what = std::string(l.what) + " on " + count;
    printf("%-26s %24s %24s %24s\n", what.c_str(), text(f.zul, 4).c_str(), text(f.mpirun, 4).c_str(),
           text(f.ratio, 2).c_str());
    print_goal(what.c_str(), f, kLoopGoal);
  }
  return 0;
}
