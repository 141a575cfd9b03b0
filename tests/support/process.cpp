// The tests' process runner (see process.h).
#include "process.h"

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <string.h>
#include <dirent.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>

// Starts a child by fork, with or without exec, feeds its input, collects its output and reports
// how it ended. start() prepares pipes and argument arrays, forks, places descriptors in the child
// and waits for news of the exec. From then on output reaches the two sinks through read_ready(),
// called either by the test's own thread inside the waits or by a reader thread, not by both. The
// mutex guards the sinks, and the condition variable announces new text or end of file. wait()
// joins the child's end with the draining of its pipes.
extern char** environ;

namespace zul::test {
namespace {

using Clock = std::chrono::steady_clock;
using ::testing::AssertionFailure;
using ::testing::AssertionResult;
using ::testing::AssertionSuccess;

// Descriptors in the child are first lifted at or above this, out of the way of the targets.
constexpr int kHighFd = 200;
// Bounds the fixed arrays used in start(). The child fills one of them after fork, where
// allocating memory is not allowed for an exec child.
constexpr int kMaxMoves = 64;

// The '=' must follow the name directly: "PATH" matches "PATH=/bin" but not "PATHX=1". The size
// test comes first so that the index is in range.
bool named(std::string_view entry, std::string_view name) {
  return entry.size() > name.size() && entry.compare(0, name.size(), name) == 0 &&
         entry[name.size()] == '=';
}

}  // namespace

// Clamped at 0 because poll takes a negative time-out as no limit at all. Fractions are cut, so
// 0.6 ms left gives 0.
int ms_until(std::chrono::steady_clock::time_point deadline) {
  const auto left = std::chrono::duration_cast<Millis>(deadline - Clock::now()).count();
  return left < 0 ? 0 : static_cast<int>(left);
}

void close_fd(int& fd) {
  if (fd >= 0) close(fd);
  fd = -1;
}

void set_nonblocking(int fd) { fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK); }

// Looks at each thread's wchan entry under /proc. A thread that ends during the scan fails to open
// and is skipped; a process that is gone gives false.
bool sleeps_in(pid_t pid, const char* kernel_function) {
  const std::string tasks = "/proc/" + std::to_string(pid) + "/task";
  DIR* d = opendir(tasks.c_str());
  if (d == nullptr) return false;
  bool blocked = false;
  while (dirent* e = readdir(d)) {
    if (e->d_name[0] == '.') continue;
    char where[128] = {};
    const int fd = open((tasks + "/" + e->d_name + "/wchan").c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) continue;
    // One byte is held back so that the zeroed buffer stays terminated for strstr.
    const ssize_t n = read(fd, where, sizeof where - 1);
    close(fd);
    if (n > 0 && strstr(where, kernel_function) != nullptr) blocked = true;
  }
  closedir(d);
  return blocked;
}

bool wait_until(const std::function<bool()>& pred, Millis timeout) {
  const auto deadline = Clock::now() + timeout;
  while (!pred()) {
    // One more look after the deadline, in case the condition came true while this thread slept.
    if (Clock::now() >= deadline) return pred();
    std::this_thread::sleep_for(Millis(1));
  }
  return true;
}

// The deadline covers the whole of bytes, not each write. fd must be non-blocking: a blocking
// write larger than the room in the pipe would sleep past the deadline. With 100000 bytes and an
// empty 64 KiB pipe, the first write takes 65536 and the loop polls again for the other 34464.
AssertionResult write_within(int fd, std::string_view bytes, Millis timeout, const char* what) {
  const auto deadline = Clock::now() + timeout;
  while (!bytes.empty()) {
    pollfd p{fd, POLLOUT, 0};
    const int ready = poll(&p, 1, ms_until(deadline));
    if (ready < 0 && errno == EINTR) continue;
    if (ready == 0) {
      return AssertionFailure() << "timed out after " << timeout.count() << " ms writing "
                                << what << " with " << bytes.size() << " bytes left";
    }
    const ssize_t n = write(fd, bytes.data(), bytes.size());
    if (n < 0) {
      // EAGAIN means the room was gone after all; the next poll waits for it within the same
      // deadline.
      if (errno == EAGAIN || errno == EINTR) continue;
      return AssertionFailure() << "write to " << what << ": " << strerror(errno);
    }
    bytes.remove_prefix(static_cast<size_t>(n));
  }
  return AssertionSuccess();
}

// A run that timed out matches no exit code here and no signal in killed_by(), since its SIGKILL
// came from the runner and says nothing about the child.
bool ProcessResult::exited_with(int code) const {
  return !timed_out && WIFEXITED(status) && WEXITSTATUS(status) == code;
}

bool ProcessResult::killed_by(int sig) const {
  return !timed_out && WIFSIGNALED(status) && WTERMSIG(status) == sig;
}

// SIGKILL gives 128 + 9 = 137, the shell's convention, so an exit with 137 looks the same. The
// initial status -1 is neither kind and gives -1.
int ProcessResult::code() const {
  if (WIFEXITED(status)) return WEXITSTATUS(status);
  if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
  return -1;
}

std::string ProcessResult::describe() const {
  std::string s = timed_out ? "timed out" : "status " + std::to_string(status);
  if (!timed_out && WIFEXITED(status)) s += " (exit " + std::to_string(WEXITSTATUS(status)) + ")";
  if (!timed_out && WIFSIGNALED(status)) s += " (signal " + std::to_string(WTERMSIG(status)) + ")";
  return s + "\n--- stdout:\n" + out + "\n--- stderr:\n" + err;
}

Process::Process(ProcessOptions options) : opts_(std::move(options)) {
  // A write to the input of a child that has gone must fail with EPIPE, not end the test. Only
  // then: the disposition is inherited, and a body child may be about SIGPIPE.
  if (opts_.in == Stdio::kCapture) ::signal(SIGPIPE, SIG_IGN);
}

// The order matters: the reader thread must have stopped before the descriptors it polls are
// closed.
Process::~Process() {
  kill_now();
  stop_reader();
  close_all();
}

void Process::close_all() {
  close_fd(in_fd_);
  close_fd(out_.fd);
  close_fd(err_.fd);
}

AssertionResult Process::start() {
  if (pid_ > 0) return AssertionFailure() << "the process was already started";
  const bool exec_mode = !opts_.body;
  if (exec_mode && opts_.program.empty()) return AssertionFailure() << "nothing to run";

  // [0] read end, [1] write end; every descriptor the runner makes is close-on-exec until it
  // is placed in the child.
  int in[2] = {-1, -1}, out[2] = {-1, -1}, err[2] = {-1, -1}, report[2] = {-1, -1};
  int null_fd = -1;
  // errno is saved first, since the close calls may change it before the message is built.
  auto fail = [&](const char* what) {
    const int e = errno;
    for (int fd : {in[0], in[1], out[0], out[1], err[0], err[1], report[0], report[1], null_fd})
      if (fd >= 0) close(fd);
    return AssertionFailure() << what << ": " << strerror(e);
  };
  if (opts_.in == Stdio::kCapture && pipe2(in, O_CLOEXEC) != 0) return fail("pipe2");
  if (opts_.out == Stdio::kCapture && pipe2(out, O_CLOEXEC) != 0) return fail("pipe2");
  if (opts_.err == Stdio::kCapture && pipe2(err, O_CLOEXEC) != 0) return fail("pipe2");
  if (exec_mode && pipe2(report, O_CLOEXEC) != 0) return fail("pipe2");
  if (opts_.in == Stdio::kNull || opts_.out == Stdio::kNull || opts_.err == Stdio::kNull) {
    // Opened for reading and writing so that one descriptor serves input and both outputs.
    null_fd = open("/dev/null", O_RDWR | O_CLOEXEC);
    if (null_fd < 0) return fail("/dev/null");
  }

  // Everything the child needs is built before fork: after it, an exec child makes only
  // async-signal-safe calls.
  std::pair<int, int> moves[kMaxMoves];
  int n_moves = 0;
  // An inherited stream gives -1 and gets no move, so the child keeps the test's descriptor there.
  auto source_of = [&](Stdio how, int pipe_end) {
    return how == Stdio::kCapture ? pipe_end : how == Stdio::kNull ? null_fd : -1;
  };
  if (int s = source_of(opts_.in, in[0]); s >= 0) moves[n_moves++] = {s, 0};
  if (int s = source_of(opts_.out, out[1]); s >= 0) moves[n_moves++] = {s, 1};
  int err_source = source_of(opts_.err, err[1]);
  if (opts_.err == Stdio::kToOutput) err_source = source_of(opts_.out, out[1]);
  if (err_source >= 0) moves[n_moves++] = {err_source, 2};
  for (const auto& m : opts_.fds) {
    if (n_moves == kMaxMoves) return fail("too many descriptors");
    moves[n_moves++] = m;
  }
  std::vector<std::pair<int, int>> copies = opts_.copies;
  // Error follows an inherited output. The pair goes first among the copies, which run after the
  // moves, so 2 gets whatever opts_.fds placed at 1, and later copies of 2 see it.
  if (opts_.err == Stdio::kToOutput && err_source < 0) copies.insert(copies.begin(), {1, 2});
  // The write end of the report pipe is left out on purpose: the child needs it until exec to send
  // an error.
  const int made[] = {in[0], in[1], out[0], out[1], err[0], err[1], report[0], null_fd};

  std::vector<std::string> args = opts_.front;
  // With front {"/usr/bin/valgrind", "-q"}, program "/bin/x" and args {"a"}, the vector is
  // /usr/bin/valgrind -q /bin/x a and front[0] is executed. argv0 takes the program's place only
  // when front is empty.
  args.push_back(opts_.argv0.empty() || !opts_.front.empty() ? opts_.program : opts_.argv0);
  args.insert(args.end(), opts_.args.begin(), opts_.args.end());
  const std::string& executed = opts_.front.empty() ? opts_.program : opts_.front[0];
  std::vector<char*> argv, envp;
  // The pointers refer into args, so that vector must not change from here on.
  for (std::string& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  std::vector<std::string> env_copy;
  if (opts_.env) env_copy = *opts_.env;
  for (std::string& e : env_copy) envp.push_back(e.data());
  envp.push_back(nullptr);
  char* const* child_env = opts_.env ? envp.data() : environ;
  const char* program = executed.c_str();
  const char* cwd = opts_.cwd.empty() ? nullptr : opts_.cwd.c_str();

  const pid_t parent = getpid();
  // Text still buffered in stdio would be copied by fork and written a second time when a body
  // child flushes.
  fflush(nullptr);
  started_ = Clock::now();
  const pid_t pid = fork();
  if (pid < 0) return fail("fork");
  if (pid == 0) {
    const int to_parent = report[1];
    // Sends errno to the parent as one int. A body child has no report pipe, so there the exit
    // status 127 is the only sign.
    auto die = [to_parent](int code) {
      if (to_parent >= 0) (void)!write(to_parent, &code, sizeof code);
      _exit(127);
    };
    if (opts_.own_group) setpgid(0, 0);
    if (opts_.die_with_parent) {
      prctl(PR_SET_PDEATHSIG, SIGKILL);
      // The death signal is not sent for a parent that was gone before prctl ran; a changed parent
      // pid reveals that case.
      if (getppid() != parent) _exit(127);
    }
    if (opts_.default_signals) {
      struct sigaction dfl {};
      dfl.sa_handler = SIG_DFL;
      // SIGKILL and SIGSTOP refuse a new action; that failure is ignored, as they are at their
      // default anyway.
      for (int s = 1; s < NSIG; ++s) sigaction(s, &dfl, nullptr);
      sigset_t none;
      sigemptyset(&none);
      sigprocmask(SIG_SETMASK, &none, nullptr);
    }
    if (opts_.umask) umask(*opts_.umask);
    if (opts_.core_limit) {
      const rlimit lim{static_cast<rlim_t>(*opts_.core_limit),
                       static_cast<rlim_t>(*opts_.core_limit)};
      if (setrlimit(RLIMIT_CORE, &lim) != 0) die(errno);
    }
    // Lift every source clear of the target numbers, close what the runner made, then place
    // them; dup2 drops the close-on-exec flag on the copies the child keeps.
    int lifted[kMaxMoves];
    // With moves {5, 6} and {6, 5}, placing directly would overwrite 6 before it was copied.
    // Lifting both above 200 first lets sources and targets overlap in any order.
    for (int i = 0; i < n_moves; ++i) {
      lifted[i] = fcntl(moves[i].first, F_DUPFD_CLOEXEC, kHighFd);
      if (lifted[i] < 0) die(errno);
    }
    for (int fd : made)
      if (fd >= 0) close(fd);
    for (int i = 0; i < n_moves; ++i)
      if (dup2(lifted[i], moves[i].second) < 0) die(errno);
    for (const auto& [from, to] : copies)
      if (dup2(from, to) < 0) die(errno);
    // A body child does not exec, so close-on-exec would not drop these copies for it.
    for (int i = 0; i < n_moves; ++i) close(lifted[i]);
    // Comes before execve, so a relative program path is looked up in the new directory. execve
    // does not search PATH.
    if (cwd != nullptr && chdir(cwd) != 0) die(errno);
    if (!exec_mode) {
      const int code = opts_.body();
      // _exit skips the exit handlers and static destructors inherited from the test, and with
      // them the flushing of stdio, which is therefore done by hand.
      fflush(nullptr);
      _exit(code);
    }
    execve(program, argv.data(), child_env);
    die(errno);
  }
  pid_ = pid;
  // Also from this side, so a kill of the group cannot race the child.
  if (opts_.own_group) setpgid(pid, pid);

  // The parent has to drop its copies of the child's ends. An open write end here would hold back
  // end of file on the output, and on the report pipe it would make every successful exec look
  // like a time-out.
  for (int fd : {in[0], out[1], err[1], report[1], null_fd})
    if (fd >= 0) close(fd);
  in_fd_ = in[1];
  out_.fd = out[0];
  err_.fd = err[0];
  // Only the parent's ends change; the child's ends are separate open files and stay blocking, as
  // programs expect.
  for (int fd : {in_fd_, out_.fd, err_.fd})
    if (fd >= 0) set_nonblocking(fd);
  if (opts_.reader_thread) {
    if (pipe2(wake_, O_CLOEXEC) != 0) return fail("pipe2");
    reader_ = std::thread([this] { reader(); });
  }
  if (!exec_mode) return AssertionSuccess();

  // The report pipe closes on a successful exec; a code in it says why the exec failed.
  int code = 0;
  pollfd p{report[0], POLLIN, 0};
  int ready;
  while ((ready = poll(&p, 1, static_cast<int>(opts_.exec_timeout.count()))) < 0 &&
         errno == EINTR) {
  }
  ssize_t got = 0;
  // A successful exec closes the pipe, so poll wakes and read returns 0. A missing program sends
  // ENOENT, and got is then the size of an int.
  if (ready > 0) got = read(report[0], &code, sizeof code);
  close(report[0]);
  if (ready <= 0) {
    return AssertionFailure() << executed << " did not reach exec within "
                              << opts_.exec_timeout.count() << " ms";
  }
  if (got == static_cast<ssize_t>(sizeof code)) {
    kill_now();
    return AssertionFailure() << "cannot start " << executed << ": " << strerror(code);
  }
  return AssertionSuccess();
}

// After a successful waitpid the pid may be given to another process, so reaped_ stops any further
// wait on it.
bool Process::try_reap() {
  if (reaped_ || pid_ <= 0) return reaped_;
  if (waitpid(pid_, &status_, WNOHANG) == pid_) reaped_ = true;
  return reaped_;
}

bool Process::running() { return pid_ > 0 && !try_reap(); }

// Refused once the child is reaped, when the pid may name some other process.
bool Process::signal(int sig) { return pid_ > 0 && !reaped_ && kill(pid_, sig) == 0; }

// The group is signalled while the child is still unreaped, which keeps its pid from being reused.
// SIGKILL cannot be blocked or ignored, so the wait without a time limit follows. Does nothing
// after an earlier reap.
void Process::kill_now() {
  if (reaped_ || pid_ <= 0) return;
  if (opts_.own_group) kill(-pid_, SIGKILL);
  kill(pid_, SIGKILL);
  while (waitpid(pid_, &status_, 0) < 0 && errno == EINTR) {
  }
  reaped_ = true;
}

AssertionResult Process::write_input(std::string_view bytes, Millis timeout) {
  if (in_fd_ < 0) return AssertionFailure() << "the standard input of the process is closed";
  return write_within(in_fd_, bytes, timeout, "standard input");
}

void Process::close_input() { close_fd(in_fd_); }

// One round of reading, on the test's thread or the reader thread: waits at most wait_ms for
// a stream that may be read, takes one chunk from each that is ready. False once no stream
// is open.
bool Process::read_ready(int wait_ms) {
  pollfd fds[3];
  Sink* sinks[3] = {nullptr, nullptr, nullptr};
  nfds_t n = 0;
  bool open;
  {
    // Held just to pick the descriptors. Polling under the lock would block out() and err() for as
    // long as the child is silent.
    std::lock_guard lock(mu_);
    open = out_.fd >= 0 || err_.fd >= 0;
    if (out_.fd >= 0 && (opts_.reader_thread || read_out_)) {
      sinks[n] = &out_;
      fds[n++] = {out_.fd, POLLIN, 0};
    }
    if (err_.fd >= 0 && (opts_.reader_thread || read_err_)) {
      sinks[n] = &err_;
      fds[n++] = {err_.fd, POLLIN, 0};
    }
  }
  // Has no sink, so the loop below passes over it and its byte stays unread for reader() to find.
  if (opts_.reader_thread) fds[n++] = {wake_[0], POLLIN, 0};
  if (n == 0) {
    // Both streams are closed or switched off. Sleeping keeps a caller that loops until its
    // deadline from spinning.
    if (wait_ms > 0) std::this_thread::sleep_for(Millis(wait_ms));
    return open;
  }
  const int ready = poll(fds, n, wait_ms);
  if (ready <= 0) return open;
  char buf[65536];
  for (nfds_t i = 0; i < n; ++i) {
    if (sinks[i] == nullptr || fds[i].revents == 0) continue;
    const ssize_t got = read(fds[i].fd, buf, sizeof buf);
    if (got < 0 && (errno == EAGAIN || errno == EINTR)) continue;
    std::lock_guard lock(mu_);
    if (got > 0) {
      sinks[i]->text.append(buf, static_cast<size_t>(got));
    } else {
      // Zero bytes is end of file; a read error other than the two above ends the stream the same
      // way.
      close_fd(sinks[i]->fd);
    }
    cv_.notify_all();
  }
  std::lock_guard lock(mu_);
  return out_.fd >= 0 || err_.fd >= 0;
}

void Process::reader() {
  // Runs with every signal blocked, so signals meant for the test process go elsewhere.
  sigset_t all;
  sigfillset(&all);
  pthread_sigmask(SIG_BLOCK, &all, nullptr);
  for (;;) {
    pollfd w{wake_[0], POLLIN, 0};
    // The byte from stop_reader() is left in the pipe, so it is seen here even if it arrived while
    // output was being read.
    if (poll(&w, 1, 0) > 0) return;
    if (!read_ready(-1)) return;
  }
}

// Waiting for end of file would not do, because a process started by the child can hold the pipes
// open after the child is killed. The wake pipe is closed after the join, as the thread polls it
// until then.
void Process::stop_reader() {
  if (reader_.joinable()) {
    (void)!write(wake_[1], "x", 1);
    reader_.join();
  }
  close_fd(wake_[0]);
  close_fd(wake_[1]);
}

// With a reader thread this only waits for its news, and may return early or with nothing new;
// callers check their condition again.
bool Process::pump(Millis wait) {
  if (!opts_.reader_thread) return read_ready(static_cast<int>(wait.count()));
  std::unique_lock lock(mu_);
  cv_.wait_for(lock, wait);
  return out_.fd >= 0 || err_.fd >= 0;
}

size_t Process::collected() {
  std::lock_guard lock(mu_);
  return out_.text.size() + err_.text.size();
}

std::string Process::out() {
  std::lock_guard lock(mu_);
  return out_.text;
}

std::string Process::err() {
  std::lock_guard lock(mu_);
  return err_.text;
}

namespace {

// Matches may overlap: "aa" is found twice in "aaa".
int count_in(const std::string& text, std::string_view needle) {
  int n = 0;
  for (size_t at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1)) ++n;
  return n;
}

}  // namespace

AssertionResult Process::wait_text(Sink& s, const char* name, std::string_view text, int count,
                                   Millis timeout) {
  const auto deadline = Clock::now() + timeout;
  for (;;) {
    {
      std::unique_lock lock(mu_);
      // Tested before end of file and deadline, so text that came with the last chunk still
      // counts.
      if (count_in(s.text, text) >= count) return AssertionSuccess();
      const bool ended = s.fd < 0;
      if (ended || Clock::now() >= deadline) {
        return AssertionFailure() << name << " never held " << count << " x \"" << text << "\""
                                  << (ended ? " before end of file" : " within the time-out")
                                  << "; it holds:\n" << s.text.substr(0, 4000)
                                  << (&s == &out_ ? "\nstandard error:\n" + err_.text.substr(0, 4000)
                                                  : "");
      }
      if (opts_.reader_thread) {
        // Gives up the lock while it waits and takes it again on waking, so no notice from the
        // reader falls between test and wait.
        cv_.wait_until(lock, deadline);
        continue;
      }
    }
    // Runs after the lock is released, since read_ready() takes the same mutex. It reads both
    // streams unless one is switched off, so a child blocked on a full error pipe cannot stall a
    // wait for its output.
    read_ready(std::min(50, ms_until(deadline)));
  }
}

AssertionResult Process::wait_out(std::string_view text, int count, Millis timeout) {
  return wait_text(out_, "standard output", text, count, timeout);
}

AssertionResult Process::wait_err(std::string_view text, int count, Millis timeout) {
  return wait_text(err_, "standard error", text, count, timeout);
}

ProcessResult Process::wait(Millis timeout) {
  ProcessResult r;
  const auto deadline = Clock::now() + timeout;
  // A stream left switched off could keep the child blocked on a full pipe until the deadline.
  read_out_ = read_err_ = true;
  auto streams_open = [this] {
    std::lock_guard lock(mu_);
    return out_.fd >= 0 || err_.fd >= 0;
  };
  std::optional<Clock::time_point> ended_at;
  for (;;) {
    if (!ended_at && try_reap()) ended_at = Clock::now();
    const bool late = Clock::now() >= deadline;
    if (ended_at) {
      if (!streams_open()) break;
      if (opts_.drain == Drain::kReady) {
        // What the child left is taken; a process it started may hold the pipes for longer.
        if (opts_.reader_thread) {
          // The reader thread gives no sign that the pipes are empty, so it gets 100 ms after the
          // child's end to take what is left.
          if (Clock::now() >= *ended_at + Millis(100)) break;
        } else {
          size_t before;
          do {
            before = collected();
          } while (read_ready(0) && collected() != before);
          break;
        }
      } else if (opts_.drain == Drain::kDeadline) {
        // With a 1000 ms time-out and a child that ends at 950 ms, reading goes on until 1150 ms.
        if (Clock::now() >= std::max(deadline, *ended_at + Millis(200))) break;
      } else if (late) {
        // The child itself has ended, but open pipes count as a time-out in this mode.
        r.timed_out = true;
        if (opts_.own_group) kill(-pid_, SIGKILL);
        break;
      }
    } else if (late) {
      r.timed_out = true;
      kill_now();
      if (!opts_.reader_thread) read_ready(0);
      break;
    }
    // Short slices of 1 to 5 ms, because the child's end does not wake the poll on its pipes;
    // try_reap() has to look for it each round.
    pump(Millis(std::max(1, std::min(5, ms_until(deadline)))));
  }
  r.status = status_;
  r.out = out();
  r.err = err();
  r.seconds = std::chrono::duration<double>(Clock::now() - started_).count();
  return r;
}

ProcessResult run_process(ProcessOptions options, Millis timeout) {
  Process p(std::move(options));
  if (auto started = p.start(); !started) {
    ADD_FAILURE() << started.message();
    return {};
  }
  return p.wait(timeout);
}

std::vector<std::string> environment_without(const std::function<bool(std::string_view)>& drop) {
  std::vector<std::string> env;
  // drop is given the whole "NAME=value" entry, not just the name.
  for (char** e = environ; *e != nullptr; ++e)
    if (!drop(*e)) env.emplace_back(*e);
  return env;
}

void set_variable(std::vector<std::string>& env, std::string_view name, std::string_view value) {
  std::string entry = std::string(name) + "=" + std::string(value);
  for (std::string& e : env) {
    // Replaced in place, so the entry keeps its position; a new name goes to the end.
    if (named(e, name)) {
      e = std::move(entry);
      return;
    }
  }
  env.push_back(std::move(entry));
}

void unset_variable(std::vector<std::string>& env, std::string_view name) {
  std::erase_if(env, [&](const std::string& e) { return named(e, name); });
}

}  // namespace zul::test
