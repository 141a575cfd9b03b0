// The end of a task: reaped on SIGCHLD, its last control messages and output passed on, then
// its end reported with the core-file directory when a core signal ended it.
#include <errno.h>
#include <limits.h>
#include <signal.h>
#include <stdlib.h>
#include <strings.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>

#include "daemon.h"
#include "link_protocol.h"

namespace zul::zuld {
namespace {

constexpr int kCoreSignals[] = {SIGQUIT, SIGILL, SIGTRAP, SIGABRT, SIGBUS, SIGFPE, SIGSEGV, SIGSYS};

bool is_core_signal(int sig) {
  for (int s : kCoreSignals)
    if (s == sig) return true;
  return false;
}

// The directory a task's library makes for its core file, when it exists: "<setting>.<task>"
// relative to the directory the task was started in.
std::string core_directory(const Daemon& d, const Task& t) {
  if (d.coredir_setting.empty() || strcasecmp(d.coredir_setting.c_str(), "NONE") == 0) return {};
  const std::string name = d.coredir_setting + "." + std::to_string(t.number);
  struct stat st;
  if (stat(name.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return {};
  char resolved[PATH_MAX];
  if (realpath(name.c_str(), resolved) == nullptr) return name;
  return resolved;
}

}  // namespace

void close_fd(int& fd) {
  if (fd >= 0) close(fd);
  fd = -1;
}

void reap_children(Daemon& d) {
  // Tasks that end together are wound up one after another; requests that come in meanwhile
  // are answered in between.
  constexpr int kReapsBetweenRequestChecks = 2;
  int reaped = 0;
  for (;;) {
    int status = 0;
    const pid_t pid = waitpid(-1, &status, WNOHANG);
    if (pid <= 0) {
      if (pid < 0 && errno == EINTR) continue;
      return;
    }
    for (Task& t : d.tasks) {
      if (t.pid == pid && !t.reaped) {
        t.reaped = true;
        t.wait_status = status;
        finish_task(d, t);
        if (++reaped % kReapsBetweenRequestChecks == 0) answer_waiting_requests(d);
      }
    }
  }
}

void finish_task(Daemon& d, Task& t) {
  if (t.finished) return;
  // Control messages it sent before it ended (a stop-all, say) come before its end.
  if (t.ctl_from_task >= 0) {
    while (link::drain_frames(t.ctl_reader, t.ctl_from_task, link::kMaxLinkFrame, [&](Frame& f) {
             on_control_frame(d, t, f);
             return true;
           }) == link::Drained::More) {
    }
  }
  // So is an abort it asked for.
  end_pmi(d, t);
  read_output(d, t, t.out, true);
  read_output(d, t, t.err, true);
  flush_partial_lines(d, t);
  for (int* fd : {&t.ctl_to_task, &t.ctl_from_task, &t.out.fd, &t.err.fd, &t.stdin_fd}) close_fd(*fd);
  t.ctl_queue.clear();
  t.stdin_queue.clear();
  report_input_taken(d);

  const int st = t.wait_status;
  const bool signalled = WIFSIGNALED(st);
  const int value = signalled ? WTERMSIG(st) : WEXITSTATUS(st);
  const bool core = signalled && WCOREDUMP(st);
  // A task whose library began its start-up (it sent its process id) and that ended before its
  // report was lost on the way. A program without the library sends nothing and is not meant.
  if (t.sent_anything && !t.reported && !d.signalled && !t.startup_expired) {
    d.trouble(t.number, "task " + std::to_string(t.number) + " on node " + d.node_name +
                            " ended before its start-up report");
  }
  report_unsaid_errors(d, t);
  std::string dir;
  if (signalled && is_core_signal(value)) dir = core_directory(d, t);
  d.send(link::kEnded, t.number, 0,
         link::encode_strings({signalled ? "signal" : "exit", std::to_string(value),
                               core ? "core" : "", dir}));
  t.finished = true;
}

void signal_task(const Task& t, int sig) {
  // The task makes its session and group itself, first thing after the fork: until then
  // there is no group, and the task alone is all there is to reach (a reaped task's process
  // id may be another process's by now).
  if (kill(-t.pid, sig) != 0 && errno == ESRCH && !t.reaped) kill(t.pid, sig);
}

void signal_tasks(Daemon& d, int sig) {
  d.signalled = true;
  for (Task& t : d.tasks)
    if (t.pid > 0 && !t.reaped) signal_task(t, sig);
}

void kill_leftovers(Daemon& d) {
  for (Task& t : d.tasks)
    if (t.pid > 0) kill(-t.pid, SIGKILL);
}

}  // namespace zul::zuld
