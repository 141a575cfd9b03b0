// Starting a task: its control pipes at 5 and 6, its standard streams on pipes of their own
// at 0, 1 and 2 with copies at 7, 8 and 9 for the library's exit path, in a job with PMI its
// PMI socket at 10, the variables that tell the library and MPI where they are, and nothing
// else open.
#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <string.h>
#include <sys/prctl.h>
#include <unistd.h>

#include <string>
#include <utility>
#include <vector>

#include "daemon.h"
#include "link_protocol.h"

extern char** environ;

namespace zul::zuld {

rlimit task_file_limit{};

namespace {

constexpr int kPipeIn = 5;
constexpr int kPipeOut = 6;
constexpr int kStdinCopy = 7;
constexpr int kStdoutCopy = 8;
constexpr int kStderrCopy = 9;
constexpr int kPmiFd = 10;
// Descriptors are parked at or above this in the child before they are moved into place.
constexpr int kParkFd = 100;

bool make_pipe(int fds[2]) { return pipe2(fds, O_CLOEXEC) == 0; }

// The child's side, after fork: only calls that are safe there.
[[noreturn]] void exec_task(const std::pair<int, int>* moves, int nmoves, char** argv,
                            char** envp, int report, pid_t parent) {
  sigset_t none;
  sigemptyset(&none);
  sigprocmask(SIG_SETMASK, &none, nullptr);
  signal(SIGPIPE, SIG_DFL);
  // A session, and so a group, of its own: a signal for the task reaches whatever it started
  // as well, and the scheduler shares the CPUs out to each task as to each of the machine's
  // other sessions, not to the whole job as to one (MPI ranks spin on each other: a job held
  // to one share of a busy machine starts and runs many times slower).
  setsid();
  // A task must not outlive its daemon, even one that is killed outright.
  prctl(PR_SET_PDEATHSIG, SIGKILL);
  if (getppid() != parent) _exit(127);
  // The report pipe moves out of the way of the numbers the task's descriptors take.
  report = fcntl(report, F_DUPFD_CLOEXEC, kParkFd);
  if (report < 0) _exit(127);
  int parked[16];
  for (int i = 0; i < nmoves; ++i) {
    parked[i] = fcntl(moves[i].first, F_DUPFD, kParkFd);
    if (parked[i] < 0) goto fail;
  }
  for (int i = 0; i < nmoves; ++i)
    if (dup2(parked[i], moves[i].second) < 0) goto fail;
  close(3);
  close(4);
  // The report pipe is close-on-exec and so goes with the exec; everything else above the
  // task's own descriptors is closed now.
  {
    const int keep = report;
    int first_free = kStderrCopy + 1;
    for (int i = 0; i < nmoves; ++i)
      if (moves[i].second >= first_free) first_free = moves[i].second + 1;
    for (int fd = first_free; fd < keep; ++fd) close(fd);
    close_range(static_cast<unsigned>(keep) + 1, ~0u, 0);
  }
  if (task_file_limit.rlim_cur != 0) setrlimit(RLIMIT_NOFILE, &task_file_limit);
  environ = envp;
  execvp(argv[0], argv);
fail:
  {
    const int err = errno;
    (void)!write(report, &err, sizeof err);
  }
  _exit(127);
}

std::vector<std::string> task_environment(const Daemon& d, const Task& t) {
  std::vector<std::string> env = d.env;
  const std::pair<const char*, int> vars[] = {
      {"MP_CHILD", t.number},          {"MP_PIPE_IN", kPipeIn},
      {"MP_PIPE_OUT", kPipeOut},       {"MP_STDIN_DESC", kStdinCopy},
      {"MP_STDOUT_DESC", kStdoutCopy}, {"MP_STDERR_DESC", kStderrCopy},
  };
  for (const auto& [name, value] : vars) env.push_back(std::string(name) + "=" + std::to_string(value));
  return env;
}

// Starts one task; false with the reason when it could not be run. On success `report` is the
// read end of the pipe on which the exec reports: it closes when the exec succeeds and carries
// the exec's errno when it fails (see take_exec_report).
bool start_task(Daemon& d, Task& t, bool with_stdin, int& report_fd, std::string& why) {
  int ctl_in[2], ctl_out[2], out[2], err[2], report[2];
  int in[2] = {-1, -1};
  if (!make_pipe(ctl_in) || !make_pipe(ctl_out) || !make_pipe(out) || !make_pipe(err) ||
      !make_pipe(report)) {
    why = std::string("cannot make its pipes: ") + strerror(errno);
    return false;
  }
  if (with_stdin) {
    if (!make_pipe(in)) {
      why = std::string("cannot make its pipes: ") + strerror(errno);
      return false;
    }
  } else {
    // A task without input sees end of file at once.
    in[0] = open("/dev/null", O_RDONLY | O_CLOEXEC);
  }
  const int pmi_end = open_pmi_socket(d, t, why);
  if (!why.empty()) return false;
  std::vector<std::string> env = task_environment(d, t);
  if (pmi_end >= 0) add_pmi_environment(d, t, kPmiFd, env);
  std::vector<char*> argv, envp;
  for (std::string& a : t.argv) argv.push_back(a.data());
  argv.push_back(nullptr);
  for (std::string& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);
  const std::pair<int, int> moves[] = {
      {in[0], 0},           {out[1], 1},           {err[1], 2},
      {ctl_in[0], kPipeIn}, {ctl_out[1], kPipeOut}, {in[0], kStdinCopy},
      {out[1], kStdoutCopy}, {err[1], kStderrCopy}, {pmi_end, kPmiFd},
  };
  const int nmoves = pmi_end >= 0 ? 9 : 8;
  const pid_t parent = getpid();
  const pid_t pid = fork();
  if (pid == 0) exec_task(moves, nmoves, argv.data(), envp.data(), report[1], parent);
  const int saved = errno;
  for (int fd : {ctl_in[0], ctl_out[1], out[1], err[1], in[0], report[1], pmi_end})
    if (fd >= 0) close(fd);
  if (pid < 0) {
    for (int fd : {ctl_in[1], ctl_out[0], out[0], err[0], in[1], report[0]})
      if (fd >= 0) close(fd);
    why = std::string("cannot fork: ") + strerror(saved);
    return false;
  }
  t.pid = pid;
  t.ctl_to_task = ctl_in[1];
  t.ctl_from_task = ctl_out[0];
  t.out.fd = out[0];
  t.err.fd = err[0];
  t.stdin_fd = in[1];
  for (int fd : {t.ctl_to_task, t.ctl_from_task, t.out.fd, t.err.fd, t.stdin_fd})
    if (fd >= 0) set_nonblocking(fd);
  report_fd = report[0];
  return true;
}

// Waits for a started task's exec: announces the task to zul, or gives the reason it could not
// run (it is then reaped and reported like any other end).
void take_exec_report(Daemon& d, Task& t, int report_fd, std::string& why) {
  int exec_errno = 0;
  ssize_t n;
  do {
    n = read(report_fd, &exec_errno, sizeof exec_errno);
  } while (n < 0 && errno == EINTR);
  close(report_fd);
  if (n == static_cast<ssize_t>(sizeof exec_errno)) {
    why = "cannot run '" + t.argv[0] + "': " + strerror(exec_errno);
    return;
  }
  d.send(link::kStarted, t.number, 0, std::to_string(t.pid) + std::string(1, '\0'));
}

}  // namespace

void start_tasks(Daemon& d) {
  // Every task is forked before any exec is waited for, so the tasks' loading overlaps.
  std::vector<std::pair<Task*, int>> starting;
  for (Task& t : d.tasks) {
    // Only the tasks that zul sends input to get a pipe for it.
    const bool with_stdin = d.stdin_mode == -1 || d.stdin_mode == t.number;
    std::string why;
    int report_fd = -1;
    if (!start_task(d, t, with_stdin, report_fd, why)) {
      d.trouble(t.number, "task " + std::to_string(t.number) + " on node " + d.node_name +
                              ": " + why);
      t.reaped = true;
      t.wait_status = 127 << 8;
      finish_task(d, t);
    } else {
      starting.emplace_back(&t, report_fd);
    }
  }
  for (auto& [t, report_fd] : starting) {
    std::string why;
    take_exec_report(d, *t, report_fd, why);
    if (!why.empty())
      d.trouble(t->number, "task " + std::to_string(t->number) + " on node " + d.node_name +
                               ": " + why);
  }
}

}  // namespace zul::zuld
