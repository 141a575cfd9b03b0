// What the library costs a task's whole life: from fork to the reaped process, for a program
// linked with libzul.so (start-up with the signal thread's handshake and both start-up frames,
// main, and the ordinary exit with the exit request and the wait for its answer) against the
// same program without it. This benchmark plays the daemon: it hands over the control pipes and
// descriptors as a daemon does, reads every frame and answers the exit request at once. Both
// programs run the same loop here, taking turns, so that a change in the machine's load hits
// both alike. The headline is the whole life, fork to reaped: the ratio of the medians, and the
// quartiles of the ratio of each pair of neighbouring runs, against the goal; then the medians
// and quartiles of both lives and of the time to main. The plain program's life is the limit.
// Wall times are noisy on a shared machine; what the kernel counts for each reaped process
// (page faults, context switches, processor time of all its threads) is printed beside them,
// and the first two are the same from run to run whatever the load.
//
//   bench_startup [runs]     (default 500)
#include <fcntl.h>
#include <limits.h>
#include <poll.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "timing.h"
#include "zul/channel.h"

namespace {

constexpr int kPipeIn = 5, kPipeOut = 6, kStdinCopy = 7, kStdoutCopy = 8, kStderrCopy = 9;
constexpr int kProbe = 10;
constexpr int kTimeoutMs = 5000;

std::string beside_bench(const char* relative) {
  char self[PATH_MAX];
  const ssize_t n = readlink("/proc/self/exe", self, sizeof self - 1);
  if (n <= 0) return relative;
  self[n] = '\0';
  std::string dir(self);
  dir.resize(dir.rfind('/'));
  return dir + "/" + relative;
}

struct Life {
  double to_main_us = -1;  // fork to the probe's clock reading in main
  double whole_us = -1;    // fork to waitpid's return
  // What the kernel counted for the process, all its threads together.
  double minor_faults = 0, voluntary_switches = 0, forced_switches = 0, cpu_us = 0;
};

[[noreturn]] void become_task(const std::string& program, const std::string& nlspath,
                              int ctl_in, int ctl_out, int probe) {
  const int moves[][2] = {{ctl_in, kPipeIn}, {ctl_out, kPipeOut}, {probe, kProbe}};
  int lifted[3];
  for (int i = 0; i < 3; ++i) lifted[i] = fcntl(moves[i][0], F_DUPFD, 100);
  for (int i = 0; i < 3; ++i) dup2(lifted[i], moves[i][1]);
  for (int fd : lifted) close(fd);
  const int null_fd = open("/dev/null", O_RDWR);
  for (int fd : {0, 1, 2, kStdinCopy, kStdoutCopy, kStderrCopy}) dup2(null_fd, fd);
  setenv("LANG", "C", 1);
  setenv("NLSPATH", nlspath.c_str(), 1);
  setenv("MP_CHILD", "0", 1);
  setenv("MP_PIPE_IN", "5", 1);
  setenv("MP_PIPE_OUT", "6", 1);
  setenv("MP_STDIN_DESC", "7", 1);
  setenv("MP_STDOUT_DESC", "8", 1);
  setenv("MP_STDERR_DESC", "9", 1);
  setenv("ZUL_PROBE_FD", "10", 1);
  execl(program.c_str(), program.c_str(), static_cast<char*>(nullptr));
  _exit(127);
}

bool readable(int fd) {
  pollfd p{fd, POLLIN, 0};
  return poll(&p, 1, kTimeoutMs) > 0;
}

// The daemon's side of one task: reads what the task sends until it closes its end, a buffer at
// a time as a daemon does, answers the exit request with an SSM_CONTROL frame, and checks the
// frames came in their order (none at all from the plain program).
bool serve(int from_task, int to_task, bool is_task) {
  const int expected[] = {SSM_PID, SSM_STARTUP, SSM_EXIT_REQ};
  size_t seen = 0;
  std::vector<unsigned char> pending;
  for (;;) {
    if (!readable(from_task)) return false;
    unsigned char buffer[4096];
    const ssize_t got = read(from_task, buffer, sizeof buffer);
    if (got == 0) break;
    if (got < 0) return false;
    pending.insert(pending.end(), buffer, buffer + got);
    pm_SSM_header h{};
    while (pending.size() >= sizeof h) {
      memcpy(&h, pending.data(), sizeof h);
      if (h.length < sizeof h) return false;
      if (pending.size() < h.length) break;
      pending.erase(pending.begin(), pending.begin() + h.length);
      if (seen >= 3 || h.type != expected[seen++]) return false;
      if (h.type != SSM_EXIT_REQ) continue;
      struct {
        pm_SSM_header h;
        char text[2];
      } reply{{sizeof reply, SSM_CONTROL, h.subtype, SSM_THIRD_REQUEST, 0}, {'0', '\0'}};
      if (write(to_task, &reply, sizeof reply) != static_cast<ssize_t>(sizeof reply)) return false;
    }
  }
  return pending.empty() && seen == (is_task ? 3u : 0u);
}

Life one_run(const std::string& program, const std::string& nlspath, bool is_task) {
  int ctl_in[2], ctl_out[2], probe[2];
  if (pipe(ctl_in) != 0 || pipe(ctl_out) != 0 || pipe(probe) != 0) return {};
  const double start = zul_bench::now_ns();
  const pid_t pid = fork();
  if (pid == 0) {
    close(ctl_in[1]);
    close(ctl_out[0]);
    close(probe[0]);
    become_task(program, nlspath, ctl_in[0], ctl_out[1], probe[1]);
  }
  close(ctl_in[0]);
  close(ctl_out[1]);
  close(probe[1]);
  bool ok = serve(ctl_out[0], ctl_in[1], is_task);
  timespec reached{};
  ok = ok && readable(probe[0]) &&
       read(probe[0], &reached, sizeof reached) == static_cast<ssize_t>(sizeof reached);
  if (!ok) kill(pid, SIGKILL);
  int status = 0;
  rusage usage{};
  wait4(pid, &status, 0, &usage);
  const double end = zul_bench::now_ns();
  close(ctl_in[1]);
  close(ctl_out[0]);
  close(probe[0]);
  if (!ok || !WIFEXITED(status) || WEXITSTATUS(status) != 0) return {};
  const double main_ns = static_cast<double>(reached.tv_sec) * 1e9 + static_cast<double>(reached.tv_nsec);
  const auto us = [](const timeval& t) { return static_cast<double>(t.tv_sec) * 1e6 + static_cast<double>(t.tv_usec); };
  return {(main_ns - start) / 1e3,
          (end - start) / 1e3,
          static_cast<double>(usage.ru_minflt),
          static_cast<double>(usage.ru_nvcsw),
          static_cast<double>(usage.ru_nivcsw),
          us(usage.ru_utime) + us(usage.ru_stime)};
}

struct Samples {
  std::vector<double> to_main, whole, minor_faults, voluntary_switches, forced_switches, cpu_us;
};

void measure(const std::string& plain, const std::string& task, const std::string& nlspath,
             int runs, Samples* s_plain, Samples* s_task) {
  for (int i = 0; i < runs; ++i) {
    for (auto [program, samples, is_task] :
         {std::tuple{&plain, s_plain, false}, std::tuple{&task, s_task, true}}) {
      const Life life = one_run(*program, nlspath, is_task);
      if (life.whole_us < 0) {
        fprintf(stderr, "bench_startup: %s did not live its life as expected\n", program->c_str());
        exit(1);
      }
      samples->to_main.push_back(life.to_main_us);
      samples->whole.push_back(life.whole_us);
      samples->minor_faults.push_back(life.minor_faults);
      samples->voluntary_switches.push_back(life.voluntary_switches);
      samples->forced_switches.push_back(life.forced_switches);
      samples->cpu_us.push_back(life.cpu_us);
    }
  }
}

// Goal for the whole life of a task, linked against plain.
constexpr double kGoal = sizeof(void*) == 8 ? 1.40 : 1.45;

void print_row(const char* what, std::vector<double>& plain, std::vector<double>& task,
               const char* unit = "us") {
  const zul_bench::Spread p = zul_bench::spread(plain), t = zul_bench::spread(task);
  printf("  %-16s plain %7.1f %s [%7.1f..%7.1f]   task %7.1f %s [%7.1f..%7.1f]   ratio %.2f\n",
         what, p.median, unit, p.low, p.high, t.median, unit, t.low, t.high,
         p.median > 0 ? t.median / p.median : 0.0);
}

}  // namespace

int main(int argc, char** argv) {
  const int runs = argc > 1 ? atoi(argv[1]) : 500;
  const std::string plain = beside_bench("startup_probe_plain");
  const std::string task = beside_bench("startup_probe_task");
  if (access(plain.c_str(), X_OK) != 0 || access(task.c_str(), X_OK) != 0) {
    fprintf(stderr, "bench_startup: %s is missing\n", task.c_str());
    return 1;
  }
  const std::string nlspath = beside_bench("../share/locale/C/%N");
  Samples warm_plain, warm_task, s_plain, s_task;
  measure(plain, task, nlspath, 20, &warm_plain, &warm_task);  // both in the page cache
  measure(plain, task, nlspath, runs, &s_plain, &s_task);
  // Each task run beside the plain run just before it: the ratio of a pair sees the same load.
  std::vector<double> pair_ratios;
  for (size_t i = 0; i < s_task.whole.size(); ++i)
    pair_ratios.push_back(s_task.whole[i] / s_plain.whole[i]);
  const zul_bench::Spread pairs = zul_bench::spread(pair_ratios);
  const double ratio = zul_bench::spread(s_task.whole).median / zul_bench::spread(s_plain.whole).median;
  printf("bench_startup (%d runs each, %zu-bit): whole life linked/plain %.2f (pairs %.2f [%.2f..%.2f]), "
         "goal %.2f: %s\n",
         runs, sizeof(void*) * 8, ratio, pairs.median, pairs.low, pairs.high, kGoal,
         ratio <= kGoal ? "met" : "not met");
  printf("  medians [quartiles]\n");
  print_row("fork to reaped", s_plain.whole, s_task.whole);
  print_row("fork to main", s_plain.to_main, s_task.to_main);
  printf("  counted by the kernel per life, medians [quartiles]\n");
  print_row("processor time", s_plain.cpu_us, s_task.cpu_us);
  print_row("page faults", s_plain.minor_faults, s_task.minor_faults, "  ");
  print_row("waits", s_plain.voluntary_switches, s_task.voluntary_switches, "  ");
  print_row("preemptions", s_plain.forced_switches, s_task.forced_switches, "  ");
  return 0;
}
