// The zul runner for whole-job tests (see zul_run.h).
#include "zul_run.h"

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <string.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>

extern char** environ;

namespace zul::test {
namespace {

using Clock = std::chrono::steady_clock;

bool dropped(const std::string& e) {
  static const char* const kNames[] = {"NLSPATH=", "LANG=", "LC_ALL=", "LC_MESSAGES=",
                                       "MP_", "DEBUG_LEVEL=", "MESSAGE_LEVEL="};
  for (const char* n : kNames)
    if (e.rfind(n, 0) == 0) return true;
  return false;
}

std::vector<std::string> environment(const ZulOptions& o) {
  std::vector<std::string> env;
  for (char** e = environ; *e != nullptr; ++e)
    if (!dropped(*e)) env.emplace_back(*e);
  for (const auto& [name, value] : o.env) {
    std::erase_if(env, [&](const std::string& e) { return e.rfind(name + "=", 0) == 0; });
    env.push_back(name + "=" + value);
  }
  return env;
}

}  // namespace

ZulJob::ZulJob(ZulOptions o) : opts_(std::move(o)) { ::signal(SIGPIPE, SIG_IGN); }

ZulJob::~ZulJob() {
  if (pid_ > 0 && !reaped_) {
    kill(pid_, SIGKILL);
    waitpid(pid_, nullptr, 0);
  }
  for (int fd : {in_, out_fd_, err_fd_})
    if (fd >= 0) close(fd);
}

::testing::AssertionResult ZulJob::start() {
  int in[2], out[2], err[2];
  if (pipe2(in, O_CLOEXEC) != 0 || pipe2(out, O_CLOEXEC) != 0 || pipe2(err, O_CLOEXEC) != 0)
    return ::testing::AssertionFailure() << "pipe2: " << strerror(errno);
  std::vector<std::string> args = {opts_.program.empty() ? ZUL_BIN : opts_.program};
  args.insert(args.end(), opts_.args.begin(), opts_.args.end());
  std::vector<std::string> env = environment(opts_);
  std::vector<char*> argv, envp;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  for (auto& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);
  started_ = Clock::now();
  pid_ = fork();
  if (pid_ < 0) return ::testing::AssertionFailure() << "fork: " << strerror(errno);
  if (pid_ == 0) {
    setpgid(0, 0);
    dup2(in[0], 0);
    dup2(out[1], 1);
    dup2(err[1], 2);
    if (!opts_.cwd.empty() && chdir(opts_.cwd.c_str()) != 0) _exit(126);
    execve(argv[0], argv.data(), envp.data());
    _exit(127);
  }
  close(in[0]);
  close(out[1]);
  close(err[1]);
  in_ = in[1];
  out_fd_ = out[0];
  err_fd_ = err[0];
  // The input is small in every case: it fits the pipe, and then the input ends.
  if (!opts_.input.empty()) (void)!write(in_, opts_.input.data(), opts_.input.size());
  close(in_);
  in_ = -1;
  return ::testing::AssertionSuccess();
}

bool ZulJob::pump(int ms) {
  pollfd p[2];
  int n = 0;
  for (int fd : {out_fd_, err_fd_})
    if (fd >= 0 && (fd == out_fd_ ? read_stdout_ : read_stderr_)) p[n++] = {fd, POLLIN, 0};
  if (n == 0) {
    usleep(static_cast<useconds_t>(ms) * 1000u);
    return out_fd_ >= 0 || err_fd_ >= 0;
  }
  if (poll(p, static_cast<nfds_t>(n), ms) <= 0) return true;
  for (int i = 0; i < n; ++i) {
    if (p[i].revents == 0) continue;
    char buf[65536];
    const ssize_t r = read(p[i].fd, buf, sizeof buf);
    const bool is_out = p[i].fd == out_fd_;
    if (r > 0) {
      (is_out ? out_ : err_).append(buf, static_cast<size_t>(r));
    } else if (r == 0 || errno != EINTR) {
      close(p[i].fd);
      (is_out ? out_fd_ : err_fd_) = -1;
    }
  }
  return true;
}

::testing::AssertionResult ZulJob::wait_for(const std::string& stream, const char* name,
                                            const std::string& text, int count, Millis timeout) {
  const auto deadline = Clock::now() + timeout;
  while (count_of(stream, text) < count) {
    if (Clock::now() >= deadline || !pump(50)) {
      if (count_of(stream, text) >= count) break;
      return ::testing::AssertionFailure()
             << name << " never held " << count << " x '" << text << "'; output:\n"
             << out_ << "\nstandard error:\n" << err_;
    }
  }
  return ::testing::AssertionSuccess();
}

::testing::AssertionResult ZulJob::wait_stdout(const std::string& text, int count, Millis timeout) {
  return wait_for(out_, "standard output", text, count, timeout);
}

::testing::AssertionResult ZulJob::wait_stderr(const std::string& text, int count, Millis timeout) {
  return wait_for(err_, "standard error", text, count, timeout);
}

void ZulJob::signal(int sig) { kill(pid_, sig); }

::testing::AssertionResult ZulJob::finish(ZulResult& r) {
  const auto deadline = started_ + opts_.timeout;
  bool timed_out = false;
  read_stdout_ = true;
  read_stderr_ = true;
  while (!reaped_ || out_fd_ >= 0 || err_fd_ >= 0) {
    if (Clock::now() >= deadline) {
      timed_out = true;
      kill(-pid_, SIGKILL);
      kill(pid_, SIGKILL);
    }
    if (!reaped_) {
      const pid_t w = waitpid(pid_, &status_, WNOHANG);
      if (w == pid_) reaped_ = true;
    }
    if (!pump(20) && !reaped_) usleep(20000);
    if (timed_out && reaped_) break;
  }
  r.out = out_;
  r.err = err_;
  r.exited = WIFEXITED(status_);
  r.code = WIFEXITED(status_) ? WEXITSTATUS(status_) : 128 + WTERMSIG(status_);
  r.seconds = std::chrono::duration<double>(Clock::now() - started_).count();
  if (timed_out)
    return ::testing::AssertionFailure() << "zul did not end within its time; output:\n"
                                         << out_ << "\nstandard error:\n" << err_;
  for (const char* report : {"Sanitizer", "runtime error:", "LeakSanitizer"}) {
    if (err_.find(report) != std::string::npos)
      return ::testing::AssertionFailure() << "a sanitizer report:\n" << err_;
  }
  return ::testing::AssertionSuccess();
}

ZulResult run_zul(ZulOptions o) {
  ZulJob job(std::move(o));
  ZulResult r;
  EXPECT_TRUE(job.start());
  EXPECT_TRUE(job.finish(r));
  return r;
}

std::vector<std::string> split_lines(const std::string& text) {
  std::vector<std::string> out;
  size_t at = 0;
  while (at < text.size()) {
    size_t nl = text.find('\n', at);
    if (nl == std::string::npos) nl = text.size();
    out.push_back(text.substr(at, nl - at));
    at = nl + 1;
  }
  return out;
}

int count_of(const std::string& text, const std::string& needle) {
  int n = 0;
  for (size_t at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1)) ++n;
  return n;
}

std::string scratch_dir() {
  struct Made {
    std::vector<std::string> dirs;
    ~Made() {
      for (const std::string& d : dirs) std::filesystem::remove_all(d);
    }
  };
  static Made made;
  char path[] = "/tmp/zul_jobs_XXXXXX";
  if (mkdtemp(path) == nullptr) return "/tmp";
  made.dirs.push_back(path);
  return path;
}

}  // namespace zul::test
