// Starting a task: its control pipes at 5 and 6, its standard streams on pipes of their own
// at 0, 1 and 2 with copies at 7, 8 and 9 for the library's exit path, in a job with PMI its
// PMI socket at 10, the variables that tell the library and MPI where they are, and nothing
// else open.
#include <errno.h>
#include <fcntl.h>
#include <sched.h>
#include <string.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <iterator>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "daemon.h"
#include "link_protocol.h"
#include "setup/environment.h"
#include "setup/steps.h"
#include "setup/task_descriptors.h"
#include "task_exec.h"

namespace zul::zuld {

rlimit task_file_limit{};

namespace {

bool make_pipe(int fds[2]) { return pipe2(fds, O_CLOEXEC) == 0; }
// A pipe whose daemon end is read or written without blocking: both ends are made so at once,
// and the task's end is made blocking again in the child (two calls fewer here per pipe).
bool make_task_pipe(int fds[2]) { return pipe2(fds, O_CLOEXEC | O_NONBLOCK) == 0; }

// A task being started: what its child reads until its exec, kept in place till then.
struct Starting {
  Task* task = nullptr;
  int report_fd = -1;
  std::vector<std::string> env;
  std::vector<char*> argv, envp, script_argv;
  std::pair<int, int> moves[9];
  TaskExec plan;
  int fail_status = 127;  // the task's status when it cannot be started
};

// Starts one task on `stack`; false with the reason when it could not be run. On success
// `st.report_fd` is the read end of the pipe on which the exec reports (see take_exec_report).
bool start_task(Daemon& d, Starting& st, bool with_stdin, void* stack, pid_t self, std::string& why) {
  Task& t = *st.task;
  if (!open_output_file(d, t.out, why) || !open_output_file(d, t.err, why)) {
    st.fail_status = 1;
    return false;
  }
  int ctl_in[2], ctl_out[2], out[2], err[2], report[2];
  int in[2] = {-1, -1};
  if (!make_task_pipe(ctl_in) || !make_task_pipe(ctl_out) || !make_task_pipe(out) ||
      !make_task_pipe(err) || !make_pipe(report)) {
    why = std::string("cannot make its pipes: ") + strerror(errno);
    return false;
  }
  if (with_stdin) {
    if (!make_task_pipe(in)) {
      why = std::string("cannot make its pipes: ") + strerror(errno);
      return false;
    }
  } else {
    // A task without input sees end of file at once.
    in[0] = open("/dev/null", O_RDONLY | O_CLOEXEC);
  }
  const int pmi_end = open_pmi_socket(d, t, why);
  if (!why.empty()) return false;
  st.env = task_environment(d, t, pmi_end >= 0);
  for (std::string& a : t.argv) st.argv.push_back(a.data());
  st.argv.push_back(nullptr);
  st.script_argv = {const_cast<char*>("/bin/sh"), nullptr};
  st.script_argv.insert(st.script_argv.end(), st.argv.begin() + 1, st.argv.end());
  for (std::string& e : st.env) st.envp.push_back(e.data());
  st.envp.push_back(nullptr);
  const std::pair<int, int> moves[] = {
      {in[0], 0},           {out[1], 1},           {err[1], 2},
      {ctl_in[0], kPipeIn}, {ctl_out[1], kPipeOut}, {in[0], kStdinCopy},
      {out[1], kStdoutCopy}, {err[1], kStderrCopy}, {pmi_end, kPmiFd},
  };
  std::copy(std::begin(moves), std::end(moves), st.moves);
  TaskExec& plan = st.plan;
  plan.moves = st.moves;
  plan.nmoves = pmi_end >= 0 ? 9 : 8;
  // 7, 8 and 9 share what 0, 1 and 2 are open on.
  plan.blocking = 1u << 0 | 1u << 1 | 1u << 2 | 1u << kPipeIn | 1u << kPipeOut;
  plan.argv = st.argv.data();
  plan.envp = st.envp.data();
  plan.path = search_path(st.env);
  plan.workdir = d.workdir.c_str();
  plan.script_argv = st.script_argv.data();
  plan.file_limit = &task_file_limit;
  plan.cpu_mask = t.cpu_mask.data();
  plan.cpu_mask_words = t.cpu_mask.size();
  plan.parent = self;
  plan.report = report[1];
  const pid_t pid = spawn_task(plan, stack);
  const int saved = errno;
  // The child has its own descriptor table: these ends are its, from the clone on.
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
  st.report_fd = report[0];
  return true;
}

// What stopped a task's child at one of its steps, for the user.
std::string step_failure(const Daemon& d, const Task& t, const StepReport& r) {
  const std::string_view step =
      r.step >= 0 && static_cast<size_t>(r.step) < std::size(kTaskSteps) ? kTaskSteps[r.step].name : "";
  if (step == "workdir") return "cannot enter the working directory " + d.workdir + ": " + strerror(r.error);
  if (step == "exec") return "cannot run '" + t.argv[0] + "': " + strerror(r.error);
  return "cannot be set up (" + std::string(step) + "): " + strerror(r.error);
}

// Waits for a started task's exec: announces the task to zul, or gives the reason it could not
// run (it is then reaped and reported like any other end).
void take_exec_report(Daemon& d, Task& t, int report_fd, std::string& why) {
  StepReport report{};
  size_t got = 0;
  // Read to the end of file: only then has the child stopped running on the daemon's memory.
  for (;;) {
    char* into = reinterpret_cast<char*>(&report) + got;
    char rest[16];
    const ssize_t n = got < sizeof report ? read(report_fd, into, sizeof report - got)
                                          : read(report_fd, rest, sizeof rest);
    if (n > 0 && got < sizeof report) got += static_cast<size_t>(n);
    if (n == 0 || (n < 0 && errno != EINTR)) break;
  }
  close(report_fd);
  if (got == sizeof report) {
    why = step_failure(d, t, report);
    return;
  }
  d.send(link::kStarted, t.number, 0, std::to_string(t.pid) + std::string(1, '\0'));
}

// Where a task cannot start, every task of the node would fail alike: the node says so once
// and starts none. Entering a directory takes search permission on it.
bool workdir_usable(const std::string& dir, std::string& why) {
  struct stat st;
  int error = 0;
  if (stat(dir.c_str(), &st) != 0)
    error = errno;
  else if (!S_ISDIR(st.st_mode))
    error = ENOTDIR;
  else if (access(dir.c_str(), X_OK) != 0)
    error = errno;
  if (error != 0) why = strerror(error);
  return error == 0;
}

}  // namespace

void start_tasks(Daemon& d) {
  // Tasks that are to be served PMIx cannot start without it: MPI would take each for a job
  // of one.
  std::string no_pmix;
  if (!start_pmix(d, no_pmix)) {
    d.trouble(link::kNoTask, no_pmix + "; the node's tasks are not started");
    for (Task& t : d.tasks) {
      t.reaped = true;
      t.wait_status = 1 << 8;
      finish_task(d, t);
    }
    return;
  }
  // Every task is started before any exec report is read, so the tasks' loading overlaps; each
  // child has a stack of its own until then.
  std::string unusable;
  if (!workdir_usable(d.workdir, unusable)) {
    d.trouble(link::kNoTask, "zuld on node " + d.node_name + ": cannot enter the working directory " +
                                 d.workdir + ": " + unusable + "; no task is started");
    for (Task& t : d.tasks) {
      t.reaped = true;
      t.wait_status = 1 << 8;
      finish_task(d, t);
    }
    return;
  }
  const size_t stacks_size = d.tasks.size() * kTaskExecStack;
  void* stacks = stacks_size == 0 ? MAP_FAILED
                                  : mmap(nullptr, stacks_size, PROT_READ | PROT_WRITE,
                                         MAP_PRIVATE | MAP_ANONYMOUS | MAP_STACK, -1, 0);
  std::vector<std::unique_ptr<Starting>> starting;
  const pid_t self = getpid();
  for (size_t k = 0; k < d.tasks.size(); ++k) {
    Task& t = d.tasks[k];
    // Only the tasks that zul sends input to get a pipe for it.
    const bool with_stdin = d.stdin_mode == -1 || d.stdin_mode == t.number;
    std::string why;
    auto st = std::make_unique<Starting>();
    st->task = &t;
    if (stacks == MAP_FAILED) why = std::string("cannot make its stack: ") + strerror(errno);
    if (why.empty() && start_task(d, *st, with_stdin, static_cast<char*>(stacks) + k * kTaskExecStack, self, why)) {
      starting.push_back(std::move(st));
      // The kernel tends to queue the first child of a daemon that has only just started on
      // the daemon's own processor, where it would wait until the daemon sleeps at the end of
      // this loop: over a millisecond at 16 tasks. Given the processor, it runs to its exec,
      // and the exec moves it to an idle processor. Later children go to other processors
      // (a yield after each of them cost more, in the loop, than it saved).
      if (k == 0) sched_yield();
      continue;
    }
    d.trouble(t.number, "task " + std::to_string(t.number) + " on node " + d.node_name + ": " + why);
    t.reaped = true;
    t.wait_status = st->fail_status << 8;
    finish_task(d, t);
  }
  for (const auto& st : starting) {
    std::string why;
    take_exec_report(d, *st->task, st->report_fd, why);
    if (!why.empty())
      d.trouble(st->task->number, "task " + std::to_string(st->task->number) + " on node " +
                                      d.node_name + ": " + why);
  }
  if (stacks != MAP_FAILED) munmap(stacks, stacks_size);
}

}  // namespace zul::zuld
