/*
 * Runs a leading part of zuld's task set-up in a cloned child and lets a test examine the result.
 * The step rows are copied first, then the constructor clones a child that hands them to
 * run_task_child. Results come back by three ways: the report pipe, the wait status, and /proc
 * while the child is stopped. Once a wait has reaped the child, ended_ keeps the later waits and
 * the destructor off its pid.
 */
#include "setup_child.h"

#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mman.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "setup/child_sys.h"

namespace zul::test {
// An unknown name fails the test but still returns every step, with the probe after them.
std::vector<TaskStepRow> steps_through(const char* last, TaskStep probe) {
  std::vector<TaskStepRow> steps;
  bool found = false;
  for (const TaskStepRow& row : zuld::kTaskSteps) {
    steps.push_back(row);
    if (strcmp(row.name, last) == 0) {
      found = true;
      break;
    }
  }
  EXPECT_TRUE(found) << "no step named " << last;
  if (probe != nullptr) steps.push_back({"probe", probe});
  return steps;
}

// SIGSTOP cannot be blocked or ignored, so this works whatever signal state the earlier steps
// left.
ZUL_CHILD_CODE long stop_here(const TaskExec&, ChildState&) {
  zuld::sys(SYS_kill, zuld::sys(SYS_getpid), SIGSTOP);
  return 0;
}

ZUL_CHILD_CODE int SetupChild::entry(void* self) {
  const SetupChild& c = *static_cast<const SetupChild*>(self);
  zuld::run_task_child(*c.plan_, c.rows_, c.count_);
}

SetupChild::SetupChild(TaskExec& plan, std::vector<TaskStepRow> steps)
    : plan_(&plan), steps_(std::move(steps)) {
  // Set before the clone, since entry reads both; steps_ must not change afterwards or rows_ would
  // dangle.
  rows_ = steps_.data();
  count_ = steps_.size();
  int report[2];
  // Close-on-exec makes a successful exec close the child's write end, which report() sees as end
  // of file.
  if (pipe2(report, O_CLOEXEC) != 0) {
    ADD_FAILURE() << "pipe2: " << strerror(errno);
    return;
  }
  report_ = report[0];
  plan.report = report[1];
  stack_ = mmap(nullptr, zuld::kTaskExecStack, PROT_READ | PROT_WRITE,
                MAP_PRIVATE | MAP_ANONYMOUS | MAP_STACK, -1, 0);
  if (stack_ == MAP_FAILED) {
    stack_ = nullptr;
    ADD_FAILURE() << "mmap: " << strerror(errno);
  } else {
    pid_ = zuld::clone_task_child(entry, this, stack_);
    if (pid_ < 0) ADD_FAILURE() << "clone: " << strerror(errno);
  }
  // As in the daemon: the child has the write end from its clone on (the plan keeps its
  // number, which the child may not have read yet).
  close(report[1]);
}

SetupChild::~SetupChild() {
  // An unreaped child still holds its pid, so the kill cannot hit another process.
  if (pid_ > 0 && !ended_) {
    kill(pid_, SIGKILL);
    while (waitpid(pid_, nullptr, 0) < 0 && errno == EINTR) {
    }
  }
  if (report_ >= 0) close(report_);
  // Only once the child is gone: it may have been running on this stack.
  if (stack_ != nullptr) munmap(stack_, zuld::kTaskExecStack);
}

bool SetupChild::wait_stopped(int timeout_ms) {
  if (pid_ <= 0 || ended_) return false;
  // Polled each millisecond: the wait takes at least timeout_ms, and not much more.
  for (int waited = 0; waited < timeout_ms; ++waited) {
    int status;
    // WUNTRACED makes waitpid tell of a stop as well as an end; a stopped child is not reaped and
    // stays for the destructor.
    const pid_t r = waitpid(pid_, &status, WNOHANG | WUNTRACED);
    if (r == pid_ && WIFSTOPPED(status)) return true;
    if (r == pid_) {
      ended_ = true;
      ADD_FAILURE() << "the child ended (status " << status << ") instead of stopping";
      return false;
    }
    usleep(1000);
  }
  ADD_FAILURE() << "the child did not stop in " << timeout_ms << " ms";
  return false;
}

int SetupChild::wait_end(int timeout_ms) {
  if (pid_ <= 0 || ended_) return -1;
  for (int waited = 0; waited < timeout_ms; ++waited) {
    int status;
    // Without WUNTRACED a stopped child counts as still running. The status is raw: exit code 127
    // comes back as 127 * 256 = 32512.
    if (waitpid(pid_, &status, WNOHANG) == pid_) {
      ended_ = true;
      return status;
    }
    usleep(1000);
  }
  return -1;
}

int SetupChild::report(int timeout_ms) {
  int error = 0;
  size_t got = 0;
  // A child writes its errno at most, then ends or execs: the few reads each wait at most
  // timeout_ms.
  for (;;) {
    pollfd p{report_, POLLIN, 0};
    const int ready = poll(&p, 1, timeout_ms);
    // The time limit applies to each poll, not to the whole call.
    if (ready == 0) return -1;
    if (ready < 0) continue;
    char buffer[16];
    const ssize_t n = read(report_, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    // Bytes may arrive in pieces; those beyond an int are read and dropped, and an incomplete int
    // yields 0.
    for (ssize_t i = 0; i < n && got < sizeof error; ++i, ++got)
      reinterpret_cast<char*>(&error)[got] = buffer[i];
  }
  return got == sizeof error ? error : 0;
}

std::set<int> open_descriptors(pid_t pid) {
  std::set<int> fds;
  std::error_code ec;
  // With ec, a directory that cannot be opened gives an empty set instead of an exception.
  for (const auto& e : std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/fd", ec))
    fds.insert(atoi(e.path().filename().c_str()));
  return fds;
}

long descriptor_flags(pid_t pid, int fd) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/fdinfo/" + std::to_string(fd));
  std::string key;
  while (in >> key) {
    if (key == "flags:") {
      std::string octal;
      in >> octal;
      // The kernel prints these flags in octal, hence base 8.
      return strtol(octal.c_str(), nullptr, 8);
    }
  }
  return -1;
}

std::string descriptor_target(pid_t pid, int fd) {
  char target[PATH_MAX];
  const std::string link = "/proc/" + std::to_string(pid) + "/fd/" + std::to_string(fd);
  // readlink adds no terminating null, so the string is built from the returned length.
  const ssize_t n = readlink(link.c_str(), target, sizeof target);
  return n < 0 ? "" : std::string(target, static_cast<size_t>(n));
}

uint64_t status_mask(pid_t pid, const std::string& field) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  // Skips the name and its colon; strtoull passes over the blank after them. Signal n is bit n -
  // 1, so signal 1 alone reads as 1.
  for (std::string line; std::getline(in, line);)
    if (line.starts_with(field + ":")) return strtoull(line.c_str() + field.size() + 1, nullptr, 16);
  ADD_FAILURE() << "no " << field << " in /proc/" << pid << "/status";
  return 0;
}

}  // namespace zul::test
