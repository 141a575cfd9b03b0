// Start-up cost of a task: from fork and exec to the program's main, for a program linked with
// libzul.so (the whole start-up with the signal thread's handshake and both start-up frames)
// against the same program without it. Each run gets control pipes and descriptors as a
// daemon gives them, and the build's message catalog. Prints the medians and their ratio.
//
//   bench_startup [runs]     (default 500; needs the test programs of tests/task)
#include <fcntl.h>
#include <limits.h>
#include <poll.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <string>
#include <vector>

namespace {

constexpr int kPipeIn = 5, kPipeOut = 6, kStdinCopy = 7, kStdoutCopy = 8, kStderrCopy = 9;
constexpr int kProbe = 10;
constexpr int kTimeoutMs = 5000;

double seconds(const timespec& t) {
  return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) * 1e-9;
}

std::string beside_bench(const char* relative) {
  char self[PATH_MAX];
  const ssize_t n = readlink("/proc/self/exe", self, sizeof self - 1);
  if (n <= 0) return relative;
  self[n] = '\0';
  std::string dir(self);
  dir.resize(dir.rfind('/'));
  return dir + "/../" + relative;
}

// One run: microseconds from before fork to the probe's main, or a negative value on failure.
double one_run(const std::string& program, const std::string& nlspath) {
  int ctl_in[2], ctl_out[2], probe[2];
  if (pipe(ctl_in) != 0 || pipe(ctl_out) != 0 || pipe(probe) != 0) return -1;
  timespec start{};
  clock_gettime(CLOCK_MONOTONIC, &start);
  const pid_t pid = fork();
  if (pid == 0) {
    const int moves[][2] = {{ctl_in[0], kPipeIn}, {ctl_out[1], kPipeOut}, {probe[1], kProbe}};
    int lifted[3];
    for (int i = 0; i < 3; ++i) lifted[i] = fcntl(moves[i][0], F_DUPFD, 100);
    for (int i = 0; i < 3; ++i) dup2(lifted[i], moves[i][1]);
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
  close(ctl_in[0]);
  close(ctl_out[1]);
  close(probe[1]);
  timespec reached{};
  pollfd p{probe[0], POLLIN, 0};
  const bool ok = poll(&p, 1, kTimeoutMs) > 0 &&
                  read(probe[0], &reached, sizeof reached) == static_cast<ssize_t>(sizeof reached);
  if (!ok) kill(pid, SIGKILL);
  int status = 0;
  waitpid(pid, &status, 0);
  close(ctl_in[1]);
  close(ctl_out[0]);
  close(probe[0]);
  if (!ok) return -1;
  return (seconds(reached) - seconds(start)) * 1e6;
}

double median(std::vector<double>& times) {
  std::sort(times.begin(), times.end());
  return times[times.size() / 2];
}

// The two programs take turns, so that a change in the machine's load hits both alike.
void measure(const std::string& plain, const std::string& task, const std::string& nlspath,
             int runs, double* t_plain, double* t_task) {
  std::vector<double> plain_times, task_times;
  for (int i = 0; i < runs; ++i) {
    for (auto [program, times] : {std::pair{&plain, &plain_times}, std::pair{&task, &task_times}}) {
      const double t = one_run(*program, nlspath);
      if (t < 0) {
        fprintf(stderr, "bench_startup: %s did not reach main\n", program->c_str());
        exit(1);
      }
      times->push_back(t);
    }
  }
  *t_plain = median(plain_times);
  *t_task = median(task_times);
}

}  // namespace

int main(int argc, char** argv) {
  const int runs = argc > 1 ? atoi(argv[1]) : 500;
  const std::string plain = beside_bench("tests/task/startup_probe_plain");
  const std::string task = beside_bench("tests/task/startup_probe_task");
  if (access(plain.c_str(), X_OK) != 0 || access(task.c_str(), X_OK) != 0) {
    fprintf(stderr, "bench_startup: build the tests first (%s)\n", task.c_str());
    return 1;
  }
  // The task opens the build's message catalog, as a real task opens the installed one.
  const std::string nlspath = beside_bench("share/locale/C/%N");
  double t_plain = 0, t_task = 0;
  measure(plain, task, nlspath, 20, &t_plain, &t_task);  // warm-up: both in the page cache
  measure(plain, task, nlspath, runs, &t_plain, &t_task);
  printf("startup: plain exec-to-main %.1f us, task exec-to-main %.1f us, ratio %.2f (%d runs)\n",
         t_plain, t_task, t_task / t_plain, runs);
  return 0;
}
