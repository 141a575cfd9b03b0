// The job's processes in /proc (see job_procs.h).
#include "job_procs.h"

#include <dirent.h>
#include <signal.h>
#include <stdlib.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>

namespace zul::test {

std::string job_mark() {
  // The counter separates jobs within one process and the pid separates concurrent test programs;
  // atomic, so threads cannot draw the same number.
  static std::atomic<int> next{0};
  return std::to_string(getpid()) + "-" + std::to_string(next++);
}

void mark_job(ZulOptions& o, const std::string& mark) { o.env.push_back({kMarkVariable, mark}); }

std::vector<pid_t> marked_processes(const std::string& mark) {
  // Whole entries only: mark 1-1 must not find the processes of 1-10.
  std::string entry = std::string(kMarkVariable) + "=" + mark;
  entry.push_back('\0');
  std::vector<pid_t> out;
  DIR* d = opendir("/proc");
  if (d == nullptr) return out;
  for (dirent* e; (e = readdir(d)) != nullptr;) {
    // atoi gives 0 for names that do not start with a number, such as "self" or "meminfo", which
    // leaves the process directories.
    const pid_t pid = atoi(e->d_name);
    if (pid <= 0) continue;
    std::ifstream f(std::string("/proc/") + e->d_name + "/environ", std::ios::binary);
    const std::string env{std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>()};
    // An entry starts the block or follows a NUL; without that check a variable whose name merely
    // ends in kMarkVariable would match too.
    if (env.rfind(entry, 0) == 0 || env.find(std::string(1, '\0') + entry) != std::string::npos) {
      if (running(pid)) out.push_back(pid);
    }
  }
  closedir(d);
  return out;
}

::testing::AssertionResult nothing_left(const std::string& mark, Millis wait) {
  // A steady clock keeps the limit right when the system time is changed. The scan runs once
  // before the deadline is looked at, so a wait of zero still checks.
  const auto deadline = std::chrono::steady_clock::now() + wait;
  std::vector<pid_t> left = marked_processes(mark);
  while (!left.empty() && std::chrono::steady_clock::now() < deadline) {
    usleep(20000);
    left = marked_processes(mark);
  }
  if (left.empty()) return ::testing::AssertionSuccess();
  auto failure = ::testing::AssertionFailure();
  failure << "processes of the job outlived it:";
  for (pid_t p : left) {
    std::ifstream f("/proc/" + std::to_string(p) + "/cmdline", std::ios::binary);
    std::string cmd{std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>()};
    // The arguments in cmdline are separated by NULs; spaces make them one readable line.
    for (char& c : cmd)
      if (c == '\0') c = ' ';
    failure << "\n  " << p << " " << cmd;
    kill(p, SIGKILL);  // not left to disturb the tests that follow
  }
  return failure;
}

std::vector<pid_t> children_of(pid_t parent) {
  std::vector<pid_t> out;
  // The main thread's id equals the pid, hence the number twice. If the file cannot be read, the
  // list stays empty.
  std::ifstream f("/proc/" + std::to_string(parent) + "/task/" + std::to_string(parent) + "/children");
  for (pid_t p; f >> p;) out.push_back(p);
  return out;
}

bool running(pid_t pid) {
  std::ifstream f("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  if (!std::getline(f, line)) return false;
  // The second field is the command name in parentheses, which may itself hold spaces and ')'. The
  // state letter is therefore sought from the last ')': in "12 (a) b) S 1" it is the S two places
  // after it.
  const size_t close = line.rfind(')');
  return close != std::string::npos && close + 2 < line.size() && line[close + 2] != 'Z';
}

bool holds_a_socket(pid_t pid) {
  const std::string dir = "/proc/" + std::to_string(pid) + "/fd";
  // With an error code, a process that is gone or whose directory cannot be opened gives an empty
  // range, and so false, instead of an exception.
  std::error_code ec;
  for (const auto& e : std::filesystem::directory_iterator(dir, ec)) {
    std::error_code link_ec;
    const std::string target = std::filesystem::read_symlink(e.path(), link_ec).string();
    if (target.rfind("socket:", 0) == 0) return true;
  }
  return false;
}

long resident_kib(pid_t pid) {
  std::ifstream f("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(f, line);)
    if (line.rfind("VmRSS:", 0) == 0) return atol(line.c_str() + 6);
  return -1;
}

}  // namespace zul::test
