// The scripted daemon peer (see peer.h).
#include "peer.h"
#include "sanitizer_check.h"

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <string.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>

extern char** environ;

namespace zul::test {
namespace {

using Clock = std::chrono::steady_clock;
using ::testing::AssertionFailure;
using ::testing::AssertionResult;
using ::testing::AssertionSuccess;

// Frames larger than this are taken as a corrupt length field rather than waited for.
constexpr uint32_t kMaxFrame = 64u << 20;

// Descriptors in the child are first moved at or above this, out of the way of the targets.
constexpr int kHighFd = 200;

// Clamped at 0 because poll takes a negative time-out as "wait for ever"; a deadline already past
// thus gives one last look without blocking.
int remaining_ms(Clock::time_point deadline) {
  const auto left = std::chrono::duration_cast<Millis>(deadline - Clock::now()).count();
  return left < 0 ? 0 : static_cast<int>(left);
}

// Makes raw bytes printable for failure messages. The limit counts input bytes, not output
// characters: a header with length 12 starts as \x0c\0\0\0, four bytes of the limit but ten
// characters of text.
std::string escape(std::string_view bytes, size_t limit = 200) {
  std::string out;
  for (size_t i = 0; i < bytes.size() && i < limit; ++i) {
    const unsigned char c = static_cast<unsigned char>(bytes[i]);
    if (c == '\n') {
      out += "\\n";
    } else if (c == '\0') {
      out += "\\0";
    } else if (c == '\\' || c == '"') {
      out += '\\';
      out += static_cast<char>(c);
    } else if (c >= 0x20 && c < 0x7f) {
      out += static_cast<char>(c);
    } else {
      char hex[8];
      snprintf(hex, sizeof hex, "\\x%02x", c);
      out += hex;
    }
  }
  if (bytes.size() > limit) out += "...";
  return out;
}

std::string describe_frame(const Frame& f) {
  return "type " + std::to_string(f.type) + ", subtype " + std::to_string(f.subtype) +
         ", third " + std::to_string(f.third) + ", reserved " + std::to_string(f.reserved) +
         ", payload \"" + escape(f.payload) + "\" (" + std::to_string(f.payload.size()) +
         " bytes)";
}


// Adds the flag to those already set. The two ends of a pipe carry separate flags, so doing this
// to the peer's end leaves the task's end blocking.
void set_nonblocking(int fd) { fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK); }

// Takes the descriptor by reference and leaves -1 behind. That value means "closed" throughout
// Peer, so a second close does nothing and cannot hit a number that has been reused since.
void close_fd(int& fd) {
  if (fd >= 0) close(fd);
  fd = -1;
}

// The variables a task reads at start-up or later; inherited values would make tests depend on
// the shell they run from.
bool inherited_setting(std::string_view entry) {
  // Each entry ends in '=', so only the exact name matches: LANG=de is dropped but LANGUAGE=de is
  // kept.
  static constexpr std::string_view kDropped[] = {
      "NLSPATH=",     "LANG=",           "LC_ALL=",     "LC_MESSAGES=", "DEBUG_LEVEL=",
      "MESSAGE_LEVEL=", "CHKPT_STATE=",  "UDP_SLEEP=",  "QJOBSBATCH="};
  if (entry.substr(0, 3) == "MP_") return true;
  for (std::string_view d : kDropped)
    if (entry.substr(0, d.size()) == d) return true;
  return false;
}

void set_env(std::vector<std::string>& env, std::string_view name, std::string_view value) {
  std::string entry = std::string(name) + "=" + std::string(value);
  for (std::string& e : env) {
    // The '=' must follow the name directly, so setting LANG does not overwrite LANGUAGE; the size
    // test comes first to keep the index within the entry.
    if (e.size() > name.size() && e.compare(0, name.size(), name) == 0 && e[name.size()] == '=') {
      e = std::move(entry);
      return;
    }
  }
  env.push_back(std::move(entry));
}

void unset_env(std::vector<std::string>& env, std::string_view name) {
  std::erase_if(env, [&](const std::string& e) {
    return e.size() > name.size() && e.compare(0, name.size(), name) == 0 && e[name.size()] == '=';
  });
}

// Exactly one of code and signal carries the result of an ended task: exit status 3 gives code 3
// and signal 0, death by signal 9 gives code -1 and signal 9.
ExitStatus from_wait_status(int st) {
  ExitStatus s;
  s.exited = WIFEXITED(st);
  s.code = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
  s.signal = WIFSIGNALED(st) ? WTERMSIG(st) : 0;
  s.core = WIFSIGNALED(st) && WCOREDUMP(st);
  return s;
}

}  // namespace

std::string ExitStatus::describe() const {
  if (exited) return "exited with status " + std::to_string(code);
  if (signal != 0) {
    return "ended by signal " + std::to_string(signal) + " (" + strsignal(signal) + ")" +
           (core ? ", core dumped" : "");
  }
  return "still running or never started";
}

std::string catalog_nlspath() { return ZUL_PEER_BUILD_DIR "/share/locale/C/%N"; }

// The environment can override the 5000 ms default, for instance on a slow machine. An empty,
// zero, negative or non-numeric value falls back to the default; trailing text after a number is
// ignored, so "250x" gives 250.
Millis default_timeout() {
  const char* v = getenv("ZUL_PEER_TIMEOUT_MS");
  if (v != nullptr && *v != '\0') {
    const long ms = strtol(v, nullptr, 10);
    if (ms > 0) return Millis(ms);
  }
  return Millis(5000);
}

Peer::Peer(PeerOptions options) : opts_(std::move(options)) {
  // A write to a task that has gone must fail with EPIPE, not end the test.
  signal(SIGPIPE, SIG_IGN);
}

// The order matters: the task is killed first, then stop_pump joins the reader thread, and only
// after that may err_.text be read here without holding mu_.
Peer::~Peer() {
  kill_and_reap();
  close_fd(ctl_to_task_);
  close_fd(ctl_from_task_);
  close_fd(stdin_w_);
  stop_pump();
  expect_no_sanitizer_report("the task " + opts_.program, err_.text);
}

// Forks and execs the task with its pipes in place, then waits until exec has succeeded or failed.
// pid_ stays set even after a failed exec, so a Peer can be started only once.
AssertionResult Peer::start() {
  if (pid_ > 0) return AssertionFailure() << "the task was already started";
  // [0] read end, [1] write end, all close-on-exec until moved into place in the child.
  int ctl_in[2], ctl_out[2], in[2], out[2], err[2], exec_err[2];
  int* pipes[] = {ctl_in, ctl_out, in, out, err, exec_err};
  for (int* p : pipes) {
    if (pipe2(p, O_CLOEXEC) != 0) return AssertionFailure() << "pipe2: " << strerror(errno);
  }
  if (pipe2(wake_, O_CLOEXEC) != 0) return AssertionFailure() << "pipe2: " << strerror(errno);

  std::vector<std::string> args;
  args.push_back(opts_.argv0.empty() ? opts_.program : opts_.argv0);
  args.insert(args.end(), opts_.args.begin(), opts_.args.end());

  std::vector<std::string> env;
  // Starts from the test's own environment without the dropped variables. Later steps win over
  // earlier ones: fixed settings, then opts_.env, and last opts_.unset, which can remove even an
  // MP_ variable set here.
  for (char** e = environ; *e != nullptr; ++e)
    if (!inherited_setting(*e)) env.emplace_back(*e);
  set_env(env, "LANG", "C");
  set_env(env, "NLSPATH", catalog_nlspath());
  set_env(env, "MP_CHILD", std::to_string(opts_.task));
  set_env(env, "MP_PIPE_IN", std::to_string(opts_.pipe_in_fd));
  set_env(env, "MP_PIPE_OUT", std::to_string(opts_.pipe_out_fd));
  set_env(env, "MP_STDIN_DESC", std::to_string(opts_.stdin_copy_fd));
  set_env(env, "MP_STDOUT_DESC", std::to_string(opts_.stdout_copy_fd));
  set_env(env, "MP_STDERR_DESC", std::to_string(opts_.stderr_copy_fd));
  for (const auto& [name, value] : opts_.env) set_env(env, name, value);
  for (const std::string& name : opts_.unset) unset_env(env, name);

  // Everything the child needs is built before fork: after it, only async-signal-safe calls.
  std::vector<char*> argv, envp;
  // argv and envp hold pointers into the strings of args and env, so neither vector may be changed
  // from here until the exec.
  for (std::string& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  for (std::string& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);
  const char* program = opts_.program.c_str();
  const char* cwd = opts_.cwd.empty() ? nullptr : opts_.cwd.c_str();
  // Source descriptor in the parent, target number in the task.
  const std::pair<int, int> moves[] = {
      {in[0], 0},
      {out[1], 1},
      {err[1], 2},
      {in[0], opts_.stdin_copy_fd},
      {out[1], opts_.stdout_copy_fd},
      {err[1], opts_.stderr_copy_fd},
      {ctl_in[0], opts_.pipe_in_fd},
      {ctl_out[1], opts_.pipe_out_fd},
  };

  // Taken before the fork so that the child can tell whether its parent is still the same process.
  const pid_t parent = getpid();
  const pid_t pid = fork();
  if (pid < 0) return AssertionFailure() << "fork: " << strerror(errno);
  if (pid == 0) {
    const int report = exec_err[1];
    auto fail = [report](int code) {
      (void)!write(report, &code, sizeof code);
      // _exit rather than exit: the child holds a copy of the test's stdio buffers and exit
      // handlers, which must not be flushed or run a second time.
      _exit(127);
    };
    // Puts the task in a process group of its own, so kill_and_reap can reach its descendants too
    // without hitting the test process.
    setpgid(0, 0);
    // Should the test process die without running the destructor, the task goes with it.
    prctl(PR_SET_PDEATHSIG, SIGKILL);
    // The parent may have died before prctl took effect, in which case no death signal would come;
    // a changed parent id shows that.
    if (getppid() != parent) _exit(127);
    struct sigaction dfl {};
    dfl.sa_handler = SIG_DFL;
    // Ignored signals stay ignored across exec, so without this the task would inherit the SIG_IGN
    // that the constructor set for SIGPIPE. The calls for SIGKILL and SIGSTOP fail, which does no
    // harm.
    for (int s = 1; s < NSIG; ++s) sigaction(s, &dfl, nullptr);
    sigset_t none;
    sigemptyset(&none);
    // The signal mask survives exec as well, so anything blocked in the forking thread would
    // otherwise stay blocked in the task.
    sigprocmask(SIG_SETMASK, &none, nullptr);
    umask(opts_.umask_value);
    // A negative limit leaves the inherited one in place; 0 or more sets both the soft and the
    // hard limit, so the task cannot raise it again without privilege.
    if (opts_.core_limit >= 0) {
      rlimit lim{static_cast<rlim_t>(opts_.core_limit), static_cast<rlim_t>(opts_.core_limit)};
      if (setrlimit(RLIMIT_CORE, &lim) != 0) fail(errno);
    }
    // Lift every source clear of the target numbers, then place them; dup2 drops the
    // close-on-exec flag on the copies the task keeps, everything else closes at exec.
    int lifted[8];
    for (int i = 0; i < 8; ++i) {
      // Without the lift, placing one descriptor could overwrite a source still needed: if
      // ctl_in[0] were 1, the dup2 for standard output would destroy it. The target numbers must
      // stay below kHighFd for the same reason.
      lifted[i] = fcntl(moves[i].first, F_DUPFD_CLOEXEC, kHighFd);
      if (lifted[i] < 0) fail(errno);
    }
    for (int i = 0; i < 8; ++i)
      if (dup2(lifted[i], moves[i].second) < 0) fail(errno);
    // Done before the exec, so a relative program path is resolved against the new directory.
    // execve does not search PATH either.
    if (cwd != nullptr && chdir(cwd) != 0) fail(errno);
    execve(program, argv.data(), envp.data());
    fail(errno);
  }
  pid_ = pid;
  setpgid(pid, pid);  // also from this side, so a kill of the group cannot race the child

  // The parent gives up the task's ends. If it kept out[1] or err[1], the pump would never see end
  // of file, even after the task had gone.
  close(ctl_in[0]);
  close(ctl_out[1]);
  close(in[0]);
  close(out[1]);
  close(err[1]);
  close(exec_err[1]);
  ctl_to_task_ = ctl_in[1];
  ctl_from_task_ = ctl_out[0];
  stdin_w_ = in[1];
  out_.fd = out[0];
  err_.fd = err[0];
  set_nonblocking(ctl_to_task_);
  set_nonblocking(ctl_from_task_);
  set_nonblocking(stdin_w_);
  set_nonblocking(out_.fd);
  set_nonblocking(err_.fd);

  // The exec-error pipe closes on a successful exec; a code in it says why the exec failed.
  int code = 0;
  pollfd p{exec_err[0], POLLIN, 0};
  const int ready = poll(&p, 1, static_cast<int>(opts_.timeout.count()));
  ssize_t got = 0;
  // A successful exec closes the last write end and read returns 0; a failed one delivers the
  // whole int, the errno value the child passed to fail.
  if (ready > 0) got = read(exec_err[0], &code, sizeof code);
  close(exec_err[0]);
  // Started after the fork, and before the failure returns below, so that output is drained in
  // those cases too and stop_pump has a thread to join.
  pump_thread_ = std::thread([this] { pump(); });
  if (ready <= 0) {
    return AssertionFailure() << "the task did not reach exec within "
                              << opts_.timeout.count() << " ms";
  }
  if (got == static_cast<ssize_t>(sizeof code)) {
    // Collects the child that has left through _exit(127), so that no zombie remains and the
    // destructor finds nothing more to reap.
    kill_and_reap();
    return AssertionFailure() << "cannot start " << opts_.program << ": " << strerror(code);
  }
  return AssertionSuccess();
}

// Body of the reader thread: drains standard output and error into out_ and err_, so a task that
// writes a lot does not block on a full pipe while the test does something else. mu_ guards text
// and eof, and is not held during poll or read.
void Peer::pump() {
  // Runs with every signal blocked, so signals meant for the test process go elsewhere.
  sigset_t all;
  sigfillset(&all);
  pthread_sigmask(SIG_BLOCK, &all, nullptr);
  char buf[65536];
  for (;;) {
    // poll skips entries with a negative descriptor. A stream at end of file stays at -1, since
    // its hang-up would otherwise make every poll return at once and the loop would spin.
    pollfd fds[3] = {{wake_[0], POLLIN, 0}, {-1, POLLIN, 0}, {-1, POLLIN, 0}};
    {
      std::lock_guard lock(mu_);
      if (out_.eof && err_.eof) return;
      if (!out_.eof) fds[1].fd = out_.fd;
      if (!err_.eof) fds[2].fd = err_.fd;
    }
    if (poll(fds, 3, -1) < 0) {
      if (errno == EINTR) continue;
      return;
    }
    // The wake-up byte from stop_pump takes precedence over output that is ready at the same
    // moment.
    if (fds[0].revents != 0) return;
    Stream* streams[] = {&out_, &err_};
    for (int i = 0; i < 2; ++i) {
      // Any event leads to a read, not just POLLIN: when the writers have gone poll may report
      // only POLLHUP, and the read then returns 0 for end of file.
      if (fds[i + 1].revents == 0) continue;
      const ssize_t n = read(fds[i + 1].fd, buf, sizeof buf);
      if (n < 0 && (errno == EAGAIN || errno == EINTR)) continue;
      std::lock_guard lock(mu_);
      // A read error counts as end of file too, so that waiters are released instead of sitting
      // out their time-out.
      if (n <= 0) {
        streams[i]->eof = true;
      } else {
        streams[i]->text.append(buf, static_cast<size_t>(n));
      }
      // Wakes wait_stream and wait_exit after new text as well as after end of file; both check
      // their own condition again.
      cv_.notify_all();
    }
  }
}

// Wakes the pump, joins it and only then closes the descriptors, because the thread may still be
// polling or reading them. Without a running thread it just closes what is open.
void Peer::stop_pump() {
  if (pump_thread_.joinable()) {
    (void)!write(wake_[1], "x", 1);
    pump_thread_.join();
  }
  close_fd(wake_[0]);
  close_fd(wake_[1]);
  close_fd(out_.fd);
  close_fd(err_.fd);
}

void Peer::kill_and_reap() {
  // Once the task is reaped its process id may be given to another process, so no signal may be
  // sent to it any more.
  if (pid_ <= 0 || reaped_) return;
  kill(-pid_, SIGKILL);
  // Sent to the process itself as well, in case no group with that id could be signalled.
  kill(pid_, SIGKILL);
  int st = 0;
  while (waitpid(pid_, &st, 0) < 0 && errno == EINTR) {
  }
  reaped_ = true;
  status_ = from_wait_status(st);
}

// Reads until ctl_buf_ holds at least want bytes. It may take in more, such as the start of the
// next frame, and the surplus stays buffered for later calls. *eof separates end of file from the
// other failures, which expect_control_eof relies on.
AssertionResult Peer::fill_control(size_t want, Millis timeout, bool* eof) {
  *eof = false;
  if (ctl_from_task_ < 0) return AssertionFailure() << "the control pipe from the task is closed";
  const auto deadline = Clock::now() + timeout;
  char buf[65536];
  // Bytes already buffered count, so a frame that arrived together with the previous one is
  // delivered without polling, even with a time-out of 0.
  while (ctl_buf_.size() < want) {
    pollfd p{ctl_from_task_, POLLIN, 0};
    const int ready = poll(&p, 1, remaining_ms(deadline));
    if (ready < 0 && errno == EINTR) continue;
    if (ready == 0) {
      return AssertionFailure() << "timed out after " << timeout.count()
                                << " ms on the control pipe: have " << ctl_buf_.size() << " of "
                                << want << " bytes \"" << escape(ctl_buf_) << "\"";
    }
    // A small control_read_max forces frames to be put together from several short reads; 0, or a
    // value at or above the buffer size, means the full 64 KiB.
    const size_t ask = opts_.control_read_max < sizeof buf && opts_.control_read_max > 0
                           ? opts_.control_read_max
                           : sizeof buf;
    const ssize_t n = read(ctl_from_task_, buf, ask);
    if (n < 0) {
      if (errno == EAGAIN || errno == EINTR) continue;
      return AssertionFailure() << "read from the control pipe: " << strerror(errno);
    }
    if (n == 0) {
      *eof = true;
      return AssertionFailure() << "end of file on the control pipe with " << ctl_buf_.size()
                                << " of " << want << " bytes \"" << escape(ctl_buf_) << "\"";
    }
    ctl_buf_.append(buf, static_cast<size_t>(n));
  }
  return AssertionSuccess();
}

// Reads in two stages, since the size is known only from the header. For a frame with payload
// "abc" it first waits for 12 bytes, finds length 15, and then waits for 15.
AssertionResult Peer::read_frame(Frame& out, std::optional<Millis> timeout) {
  const auto deadline = Clock::now() + bound(timeout);
  bool eof = false;
  if (auto r = fill_control(kFrameHeader, bound(timeout), &eof); !r) return r;
  uint32_t length;
  memcpy(&length, ctl_buf_.data(), 4);
  // Checked before the second wait: a corrupt length would otherwise show up as a misleading
  // time-out, or fill memory.
  if (length < kFrameHeader || length > kMaxFrame) {
    return AssertionFailure() << "impossible length field " << length << " in header \""
                              << escape(std::string_view(ctl_buf_).substr(0, kFrameHeader))
                              << "\"";
  }
  // The payload gets only what the header left of the time-out, so both stages share one deadline.
  // A payload that is already buffered succeeds even with 0 left.
  const auto left = std::chrono::duration_cast<Millis>(deadline - Clock::now());
  if (auto r = fill_control(length, left < Millis(0) ? Millis(0) : left, &eof); !r) return r;
  decode_frame(ctl_buf_, out);
  // Removes just this frame; bytes of a following one stay at the front of the buffer for the next
  // call.
  ctl_buf_.erase(0, length);
  return AssertionSuccess();
}

// Reads one frame and gathers every difference before failing, so one message shows them all. A
// header field given as kAny and an absent payload are not checked.
AssertionResult Peer::expect_frame(int type, int subtype, int third,
                                   std::optional<std::string_view> payload, Frame* out,
                                   std::optional<Millis> timeout) {
  Frame f;
  if (auto r = read_frame(f, timeout); !r) {
    return AssertionFailure() << "expected a frame of type " << type << ": " << r.message();
  }
  std::string wrong;
  // Adds to wrong rather than returning: wanting type 51 and getting 50 appends " type 50 (want
  // 51);".
  auto check = [&wrong](const char* what, int want, int have) {
    if (want != kAny && want != have)
      wrong += std::string(" ") + what + " " + std::to_string(have) + " (want " +
               std::to_string(want) + ");";
  };
  check("type", type, f.type);
  check("subtype", subtype, f.subtype);
  // Decoded fields are signed 16-bit values, so a third field sent as ffff must be expected as -1,
  // not 65535.
  check("third", third, f.third);
  check("reserved", 0, f.reserved);
  // Compares the exact bytes and length: "eof" with a terminating NUL has 4 bytes and does not
  // match a wanted "eof".
  if (payload && *payload != f.payload)
    wrong += " payload \"" + escape(f.payload) + "\" (want \"" + escape(*payload) + "\");";
  // Filled before the verdict, so the caller can look at a frame that differs; it is untouched
  // only when no frame could be read.
  if (out != nullptr) *out = f;
  if (!wrong.empty()) return AssertionFailure() << "frame differs:" << wrong << " got "
                                                << describe_frame(f);
  return AssertionSuccess();
}

// Fails on any byte that arrives during the quiet time, not just on a whole frame. A closed pipe,
// or one at end of file, passes.
AssertionResult Peer::expect_no_frame(Millis quiet) {
  if (!ctl_buf_.empty()) {
    return AssertionFailure() << "bytes are waiting on the control pipe: \"" << escape(ctl_buf_)
                              << "\"";
  }
  if (ctl_from_task_ < 0) return AssertionSuccess();
  pollfd p{ctl_from_task_, POLLIN, 0};
  if (poll(&p, 1, static_cast<int>(quiet.count())) <= 0) return AssertionSuccess();
  char buf[4096];
  const ssize_t n = read(ctl_from_task_, buf, sizeof buf);
  if (n <= 0) return AssertionSuccess();  // end of file carries no frame
  // Kept in the buffer rather than thrown away, so the unexpected bytes can still be read by a
  // later read_frame.
  ctl_buf_.append(buf, static_cast<size_t>(n));
  Frame f;
  if (decode_frame(ctl_buf_, f) > 0)
    return AssertionFailure() << "unexpected frame: " << describe_frame(f);
  return AssertionFailure() << "unexpected bytes on the control pipe: \"" << escape(ctl_buf_)
                            << "\"";
}

AssertionResult Peer::expect_control_eof(std::optional<Millis> timeout) {
  if (!ctl_buf_.empty()) {
    return AssertionFailure() << "bytes before end of file: \"" << escape(ctl_buf_) << "\"";
  }
  bool eof = false;
  // Asks for a single byte: getting it means data came where end of file was due, so success of
  // this call is failure of the check.
  auto r = fill_control(1, bound(timeout), &eof);
  if (eof) return AssertionSuccess();
  if (r) {
    Frame f;
    // Let the rest of a frame arrive, to show it whole.
    fill_control(kFrameHeader, Millis(100), &eof);
    if (decode_frame(ctl_buf_, f) > 0)
      return AssertionFailure() << "expected end of file, got a frame: " << describe_frame(f);
    return AssertionFailure() << "expected end of file, got bytes \"" << escape(ctl_buf_) << "\"";
  }
  return AssertionFailure() << "expected end of file: " << r.message();
}

// The pipe is non-blocking, so one write may take only part of the bytes; the loop drops what was
// taken and polls for room until the deadline. If the task has closed its end, poll returns at
// once and write reports EPIPE.
AssertionResult Peer::write_all(std::string_view bytes, Millis timeout) {
  const auto deadline = Clock::now() + timeout;
  while (!bytes.empty()) {
    pollfd p{ctl_to_task_, POLLOUT, 0};
    const int ready = poll(&p, 1, remaining_ms(deadline));
    if (ready < 0 && errno == EINTR) continue;
    if (ready == 0) {
      return AssertionFailure() << "timed out after " << timeout.count() << " ms writing with "
                                << bytes.size() << " bytes left";
    }
    const ssize_t n = write(ctl_to_task_, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EAGAIN || errno == EINTR) continue;
      return AssertionFailure() << "write to the control pipe: " << strerror(errno);
    }
    bytes.remove_prefix(static_cast<size_t>(n));
  }
  return AssertionSuccess();
}

AssertionResult Peer::send_frame(int type, int subtype, int third, std::string_view payload) {
  return send_raw(encode_frame(type, subtype, third, payload));
}

// Sends the bytes unchecked, which lets a test send partial frames or headers with an impossible
// length.
AssertionResult Peer::send_raw(std::string_view bytes) {
  if (ctl_to_task_ < 0) return AssertionFailure() << "the control pipe to the task is closed";
  return write_all(bytes, opts_.timeout);
}

// Writes one byte at a time, so that a task reading faster than the gap sees the frame in pieces.
// Every byte has the full time-out to itself, and no pause follows the last: 15 bytes make 14
// gaps.
AssertionResult Peer::send_dribbled(std::string_view bytes, Millis gap) {
  if (ctl_to_task_ < 0) return AssertionFailure() << "the control pipe to the task is closed";
  for (size_t i = 0; i < bytes.size(); ++i) {
    if (auto r = write_all(bytes.substr(i, 1), opts_.timeout); !r) return r;
    if (i + 1 < bytes.size()) std::this_thread::sleep_for(gap);
  }
  return AssertionSuccess();
}

// Closes the peer's write end, which gives the task end of file once it has read what is still in
// the pipe; send_frame, send_raw and send_dribbled fail from then on.
void Peer::close_control_in() { close_fd(ctl_to_task_); }
void Peer::close_control_out() {
  close_fd(ctl_from_task_);
  // Bytes not yet consumed are dropped too, so expect_no_frame does not report data from a pipe
  // the test has given up.
  ctl_buf_.clear();
}

AssertionResult Peer::write_stdin(std::string_view text) {
  if (stdin_w_ < 0) return AssertionFailure() << "the task's standard input is closed";
  const auto deadline = Clock::now() + opts_.timeout;
  while (!text.empty()) {
    pollfd p{stdin_w_, POLLOUT, 0};
    if (poll(&p, 1, remaining_ms(deadline)) == 0)
      return AssertionFailure() << "timed out writing standard input";
    const ssize_t n = write(stdin_w_, text.data(), text.size());
    if (n < 0) {
      if (errno == EAGAIN || errno == EINTR) continue;
      return AssertionFailure() << "write to standard input: " << strerror(errno);
    }
    text.remove_prefix(static_cast<size_t>(n));
  }
  return AssertionSuccess();
}

// Tasks that read standard input to its end finish reading only after this call; write_stdin fails
// from then on.
void Peer::close_stdin() { close_fd(stdin_w_); }

std::string Peer::stdout_text() {
  // The pump may be appending at this moment, so the text is copied under the lock.
  std::lock_guard lock(mu_);
  return out_.text;
}

std::string Peer::stderr_text() {
  std::lock_guard lock(mu_);
  return err_.text;
}

// Waits until text appears anywhere in what the stream has produced so far. Nothing is consumed,
// so the same text is found again by a second call, also when it was written before the first.
AssertionResult Peer::wait_stream(Stream& s, const char* name, std::string_view text,
                                  Millis timeout) {
  std::unique_lock lock(mu_);
  const bool found = cv_.wait_for(lock, timeout, [&] {
    // End of file ends the wait as well, as no more text can come. That is why the text is
    // searched for again below, and found only selects the wording of the failure.
    return s.text.find(text) != std::string::npos || s.eof;
  });
  if (s.text.find(text) != std::string::npos) return AssertionSuccess();
  return AssertionFailure() << "\"" << escape(text) << "\" not on " << name
                            << (found ? " before end of file" : " within the time-out")
                            << "; it holds \"" << escape(s.text, 2000) << "\"";
}

AssertionResult Peer::wait_stdout(std::string_view text, std::optional<Millis> timeout) {
  return wait_stream(out_, "standard output", text, bound(timeout));
}

AssertionResult Peer::wait_stderr(std::string_view text, std::optional<Millis> timeout) {
  return wait_stream(err_, "standard error", text, bound(timeout));
}

AssertionResult Peer::send_signal(int sig) {
  if (!running()) return AssertionFailure() << "no task to signal";
  // Goes to the task alone, unlike kill_and_reap, which signals the whole group.
  if (kill(pid_, sig) != 0) return AssertionFailure() << "kill: " << strerror(errno);
  return AssertionSuccess();
}

// Waits for the end of the task and then for its remaining output. The status is stored in
// status_, since a process can be reaped only once; later calls return the stored value.
AssertionResult Peer::wait_exit(ExitStatus& out, std::optional<Millis> timeout) {
  if (pid_ <= 0) return AssertionFailure() << "the task was never started";
  const Millis limit = bound(timeout);
  const auto deadline = Clock::now() + limit;
  if (!reaped_) {
    int st = 0;
    for (;;) {
      // waitpid has no time-out, so it is polled without blocking, with a pause of 1 ms between
      // tries.
      const pid_t r = waitpid(pid_, &st, WNOHANG);
      if (r == pid_) break;
      if (r < 0 && errno != EINTR) return AssertionFailure() << "waitpid: " << strerror(errno);
      if (Clock::now() >= deadline) {
        kill_and_reap();
        // out is set on this failure too and normally shows signal 9, from the kill just made.
        out = status_;
        return AssertionFailure() << "the task did not end within " << limit.count()
                                  << " ms and was killed; standard error \""
                                  << escape(stderr_text(), 2000) << "\"";
      }
      std::this_thread::sleep_for(Millis(1));
    }
    reaped_ = true;
    status_ = from_wait_status(st);
  }
  // The output is complete once both streams reach end of file; a descendant that keeps them
  // open only costs the rest of the time-out.
  {
    std::unique_lock lock(mu_);
    // Grants at least 200 ms even when the deadline is near: with a limit of 5000 ms and a task
    // that ends after 4990, only 10 ms would be left for the pump to catch up. Running out of time
    // here is no failure.
    cv_.wait_until(lock, std::max(deadline, Clock::now() + Millis(200)),
                   [&] { return out_.eof && err_.eof; });
  }
  out = status_;
  return AssertionSuccess();
}

AssertionResult Peer::expect_exit(int code, std::optional<Millis> timeout) {
  ExitStatus st;
  if (auto r = wait_exit(st, timeout); !r) return r;
  // A task ended by a signal fails here for any code, because exited is false.
  if (st.exited && st.code == code) return AssertionSuccess();
  return AssertionFailure() << "expected exit status " << code << ", the task " << st.describe()
                            << "; standard error \"" << escape(stderr_text(), 2000) << "\"";
}

AssertionResult Peer::expect_signal(int sig, std::optional<bool> core,
                                    std::optional<Millis> timeout) {
  ExitStatus st;
  if (auto r = wait_exit(st, timeout); !r) return r;
  // With core left empty, a death by the right signal passes with or without a core dump.
  if (st.signal == sig && (!core || *core == st.core)) return AssertionSuccess();
  return AssertionFailure() << "expected the task to end by signal " << sig
                            << (core ? (*core ? " with a core" : " without a core") : "")
                            << ", the task " << st.describe() << "; standard error \""
                            << escape(stderr_text(), 2000) << "\"";
}

}  // namespace zul::test
