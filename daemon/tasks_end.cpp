// The end of a task: reaped on SIGCHLD, its last control messages and output passed on, then
// its end reported with the core-file directory when a core signal ended it.
#include <dirent.h>
#include <elf.h>
#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <signal.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <strings.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <string>
#include <vector>

#include "daemon.h"
#include "watcher.h"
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
// relative to the directory the task was started in. Another user's directory by that name is
// not one the library enters.
std::string core_directory(const Daemon& d, const Task& t) {
  if (d.coredir_setting.empty() || strcasecmp(d.coredir_setting.c_str(), "NONE") == 0) return {};
  const std::string name = d.coredir_setting + "." + std::to_string(t.number);
  struct stat64 st;
  if (stat64(name.c_str(), &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != geteuid()) return {};
  char resolved[PATH_MAX];
  if (realpath(name.c_str(), resolved) == nullptr) return name;
  return resolved;
}

// Whether cores land in the directory the process dies in: the kernel's core pattern names a
// file there, not a handler program ("|...") or a path elsewhere. Only then does the core-file
// directory show whether a core was really written.
bool cores_land_where_tasks_die() {
  FILE* f = fopen("/proc/sys/kernel/core_pattern", "re");
  if (f == nullptr) return false;
  char pattern[256];
  const bool here = fgets(pattern, sizeof pattern, f) != nullptr && pattern[0] != '|' &&
                    strchr(pattern, '/') == nullptr;
  fclose(f);
  return here;
}

// Every segment of the ELF core in fd lies within its size: a dump cut short (a full file
// system, the core size limit) is not a whole core.
template <class Ehdr, class Phdr>
bool segments_within(int fd, uint64_t size) {
  Ehdr header;
  if (pread(fd, &header, sizeof header, 0) != static_cast<ssize_t>(sizeof header)) return false;
  if (header.e_type != ET_CORE || header.e_phentsize != sizeof(Phdr)) return false;
  if (header.e_phnum == PN_XNUM) return true;  // too many segments to count here
  uint64_t end = header.e_phoff + uint64_t{header.e_phnum} * sizeof(Phdr);
  Phdr batch[64];
  for (unsigned at = 0; at < header.e_phnum && end <= size;) {
    const unsigned n = std::min<unsigned>(64, header.e_phnum - at);
    const ssize_t want = static_cast<ssize_t>(n * sizeof(Phdr));
    if (pread(fd, batch, static_cast<size_t>(want),
              static_cast<off_t>(header.e_phoff + uint64_t{at} * sizeof(Phdr))) != want)
      return false;
    for (unsigned k = 0; k < n; ++k)
      end = std::max<uint64_t>(end, uint64_t{batch[k].p_offset} + batch[k].p_filesz);
    at += n;
  }
  return end <= size;
}

// A whole core file, written no earlier than not_before (seconds of the real-time clock), is in
// directory dir.
bool holds_whole_core(const std::string& dir, double not_before) {
  DIR* d = opendir(dir.c_str());
  if (d == nullptr) return false;
  bool found = false;
  while (!found) {
    const dirent* e = readdir(d);
    if (e == nullptr) break;
    const int fd = openat(dirfd(d), e->d_name, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) continue;
    struct stat64 st;
    unsigned char ident[EI_NIDENT];
    if (fstat64(fd, &st) == 0 && S_ISREG(st.st_mode) &&
        static_cast<double>(st.st_mtime) + 2 >= not_before &&
        pread(fd, ident, sizeof ident, 0) == static_cast<ssize_t>(sizeof ident) &&
        memcmp(ident, ELFMAG, SELFMAG) == 0) {
      const uint64_t size = static_cast<uint64_t>(st.st_size);
      found = ident[EI_CLASS] == ELFCLASS64 ? segments_within<Elf64_Ehdr, Elf64_Phdr>(fd, size)
                                            : segments_within<Elf32_Ehdr, Elf32_Phdr>(fd, size);
    }
    close(fd);
  }
  closedir(d);
  return found;
}

// The kernel says a core was dumped also when the dump was cut short, or nothing could be
// written at all on a full file system. Where the task's core-file directory shows it, a core
// counts as dumped only when a whole one is there, written since the task started.
bool core_was_dumped(const Task& t, const std::string& dir) {
  if (dir.empty() || !cores_land_where_tasks_die()) return true;
  double not_before = 0;
  if (t.pid_message_at >= 0) {
    timespec now{};
    clock_gettime(CLOCK_REALTIME, &now);
    not_before = static_cast<double>(now.tv_sec) - (monotonic_seconds() - t.pid_message_at);
  }
  return holds_whole_core(dir, not_before);
}

}  // namespace

void close_fd(int& fd) {
  if (fd >= 0) {
    loop_watcher().forget(fd);
    close(fd);
  }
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
    // Orphans of the tasks' descendants become the daemon's children too (it is their
    // subreaper): their ends are reaped here and are no task's.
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
  take_pmix_now(d);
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
  bool core = signalled && WCOREDUMP(st);
  // A task whose library began its start-up (it sent its process id) and that ended before its
  // report was lost on the way. A program without the library sends nothing and is not meant.
  if (t.sent_anything && !t.reported && !d.signalled && !t.startup_expired) {
    d.trouble(t.number, "task " + std::to_string(t.number) + " on node " + d.node_name +
                            " ended before its start-up report");
  }
  report_unsaid_errors(d, t);
  std::string dir;
  if (signalled && is_core_signal(value)) dir = core_directory(d, t);
  core = core && core_was_dumped(t, dir);
  d.send(link::kEnded, t.number, 0,
         link::encode_strings({signalled ? "signal" : "exit", std::to_string(value),
                               core ? "core" : "", dir}));
  t.finished = true;
}

void signal_task(const Task& t, int sig) {
  // The task makes its session and group itself, first thing after the fork: until then
  // there is no group, and the task alone is all there is to reach (a reaped task's process
  // id may be another process's by now). A task without a process yet has nothing to reach:
  // kill(-0) would be zuld's own group and kill(1) init.
  if (t.pid <= 1) return;
  if (kill(-t.pid, sig) != 0 && errno == ESRCH && !t.reaped) kill(t.pid, sig);
}

void signal_tasks(Daemon& d, int sig) {
  // Stopping and continuing the tasks (the job suspended) ends none of them.
  if (sig != SIGSTOP && sig != SIGCONT) d.signalled = true;
  for (Task& t : d.tasks)
    if (t.pid > 0 && !t.reaped) signal_task(t, sig);
}

namespace {

// How long the daemon goes on ending its descendants before it leaves the last of them (one
// stuck in the kernel, say) to end on their own: each was sent SIGKILL already.
constexpr double kDescendantsWait = 5;

// The daemon's live children, from /proc.
void live_children(pid_t self, std::vector<pid_t>& out) {
  out.clear();
  DIR* dir = opendir("/proc");
  if (dir == nullptr) return;
  while (const dirent* e = readdir(dir)) {
    char* end = nullptr;
    const long pid = strtol(e->d_name, &end, 10);
    if (pid <= 0 || *end != '\0') continue;
    char path[32], text[512];
    snprintf(path, sizeof path, "/proc/%ld/stat", pid);
    const int fd = open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0) continue;
    const ssize_t n = read(fd, text, sizeof text - 1);
    close(fd);
    if (n <= 0) continue;
    text[n] = '\0';
    // "pid (name) state ppid ...": the name may hold anything, the last ')' ends it.
    const char* close_paren = strrchr(text, ')');
    char state = 0;
    long parent = 0;
    if (close_paren == nullptr || sscanf(close_paren + 1, " %c %ld", &state, &parent) != 2) continue;
    if (parent == self && state != 'Z') out.push_back(static_cast<pid_t>(pid));
  }
  closedir(dir);
}

// The daemon is a child subreaper: a descendant whose parent ends becomes the daemon's child,
// so once its tasks have ended everything they left is a child of the daemon or below one,
// whatever sessions and groups it made. Round by round the daemon kills its children and
// reaps them, and what was below them becomes its children for the next round. Only its own
// unreaped children are killed: their process ids cannot have gone to another process.
void end_descendants() {
  const pid_t self = getpid();
  const double until = monotonic_seconds() + kDescendantsWait;
  std::vector<pid_t> live;
  sigset_t chld;
  sigemptyset(&chld);
  sigaddset(&chld, SIGCHLD);
  for (;;) {
    while (waitpid(-1, nullptr, WNOHANG) > 0) {
    }
    siginfo_t info{};
    if (waitid(P_ALL, 0, &info, WEXITED | WNOHANG | WNOWAIT) < 0 && errno == ECHILD) return;
    if (monotonic_seconds() >= until) return;
    live_children(self, live);
    for (pid_t pid : live) kill(pid, SIGKILL);
    // Until a child ends (SIGCHLD is blocked in the daemon and taken here), or a little while.
    const timespec tick{0, 10 * 1000 * 1000};
    sigtimedwait(&chld, nullptr, &tick);
  }
}

}  // namespace

void kill_leftovers(Daemon& d) {
  for (Task& t : d.tasks)
    if (t.pid > 0) kill(-t.pid, SIGKILL);
  end_descendants();
}

}  // namespace zul::zuld
