// The scripted daemon peer (see peer.h).
#include "peer.h"
#include "sanitizer_check.h"

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <string.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>

namespace zul::test {
namespace {

using Clock = std::chrono::steady_clock;
using ::testing::AssertionFailure;
using ::testing::AssertionResult;
using ::testing::AssertionSuccess;

// Frames larger than this are taken as a corrupt length field rather than waited for.
constexpr uint32_t kMaxFrame = 64u << 20;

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

Peer::~Peer() {
  kill_and_reap();
  close_fd(ctl_to_task_);
  close_fd(ctl_from_task_);
  if (task_) expect_no_sanitizer_report("the task " + opts_.program, task_->err());
}

AssertionResult Peer::start() {
  if (task_) return AssertionFailure() << "the task was already started";
  // [0] read end, [1] write end, close-on-exec until placed in the child.
  int ctl_in[2], ctl_out[2];
  if (pipe2(ctl_in, O_CLOEXEC) != 0) return AssertionFailure() << "pipe2: " << strerror(errno);
  if (pipe2(ctl_out, O_CLOEXEC) != 0) {
    close(ctl_in[0]);
    close(ctl_in[1]);
    return AssertionFailure() << "pipe2: " << strerror(errno);
  }

  std::vector<std::string> env = environment_without(inherited_setting);
  set_variable(env, "LANG", "C");
  set_variable(env, "NLSPATH", catalog_nlspath());
  set_variable(env, "MP_CHILD", std::to_string(opts_.task));
  set_variable(env, "MP_PIPE_IN", std::to_string(opts_.pipe_in_fd));
  set_variable(env, "MP_PIPE_OUT", std::to_string(opts_.pipe_out_fd));
  set_variable(env, "MP_STDIN_DESC", std::to_string(opts_.stdin_copy_fd));
  set_variable(env, "MP_STDOUT_DESC", std::to_string(opts_.stdout_copy_fd));
  set_variable(env, "MP_STDERR_DESC", std::to_string(opts_.stderr_copy_fd));
  for (const auto& [name, value] : opts_.env) set_variable(env, name, value);
  for (const std::string& name : opts_.unset) unset_variable(env, name);

  ProcessOptions p;
  p.program = opts_.program;
  p.argv0 = opts_.argv0;
  p.front = opts_.front;
  p.args = opts_.args;
  p.env = std::move(env);
  p.cwd = opts_.cwd;
  p.in = p.out = p.err = Stdio::kCapture;
  p.fds = {{ctl_in[0], opts_.pipe_in_fd}, {ctl_out[1], opts_.pipe_out_fd}};
  p.copies = {{0, opts_.stdin_copy_fd}, {1, opts_.stdout_copy_fd}, {2, opts_.stderr_copy_fd}};
  // Should the test process die without running the destructor, the task goes with it.
  p.die_with_parent = true;
  p.default_signals = true;
  p.umask = opts_.umask_value;
  if (opts_.core_limit >= 0) p.core_limit = opts_.core_limit;
  // The test blocks on the control pipe while the task writes its streams.
  p.reader_thread = true;
  p.drain = Drain::kDeadline;
  p.exec_timeout = opts_.timeout;
  task_.emplace(std::move(p));
  AssertionResult started = task_->start();
  close(ctl_in[0]);
  close(ctl_out[1]);
  ctl_to_task_ = ctl_in[1];
  ctl_from_task_ = ctl_out[0];
  set_nonblocking(ctl_to_task_);
  set_nonblocking(ctl_from_task_);
  pid_ = task_->pid();
  if (!started && task_->reaped()) status_ = from_wait_status(task_->status());
  return started;
}

void Peer::kill_and_reap() {
  if (!task_ || task_->reaped() || pid_ <= 0) return;
  task_->kill_now();
  status_ = from_wait_status(task_->status());
}

AssertionResult Peer::fill_control(size_t want, Millis timeout, bool* eof) {
  *eof = false;
  if (ctl_from_task_ < 0) return AssertionFailure() << "the control pipe from the task is closed";
  const auto deadline = Clock::now() + timeout;
  char buf[65536];
  while (ctl_buf_.size() < want) {
    pollfd p{ctl_from_task_, POLLIN, 0};
    const int ready = poll(&p, 1, ms_until(deadline));
    if (ready < 0 && errno == EINTR) continue;
    if (ready == 0) {
      return AssertionFailure() << "timed out after " << timeout.count()
                                << " ms on the control pipe: have " << ctl_buf_.size() << " of "
                                << want << " bytes \"" << escape(ctl_buf_) << "\"";
    }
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

AssertionResult Peer::write_all(std::string_view bytes, Millis timeout) {
  return write_within(ctl_to_task_, bytes, timeout, "the control pipe");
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
  if (!task_) return AssertionFailure() << "the task was never started";
  return task_->write_input(text, opts_.timeout);
}

void Peer::close_stdin() {
  if (task_) task_->close_input();
}

std::string Peer::stdout_text() { return task_ ? task_->out() : std::string(); }

std::string Peer::stderr_text() { return task_ ? task_->err() : std::string(); }

AssertionResult Peer::wait_stdout(std::string_view text, std::optional<Millis> timeout) {
  if (!task_) return AssertionFailure() << "the task was never started";
  return task_->wait_out(text, 1, bound(timeout));
}

AssertionResult Peer::wait_stderr(std::string_view text, std::optional<Millis> timeout) {
  if (!task_) return AssertionFailure() << "the task was never started";
  return task_->wait_err(text, 1, bound(timeout));
}

AssertionResult Peer::send_signal(int sig) {
  if (!running()) return AssertionFailure() << "no task to signal";
  if (!task_->signal(sig)) return AssertionFailure() << "kill: " << strerror(errno);
  return AssertionSuccess();
}

AssertionResult Peer::wait_exit(ExitStatus& out, std::optional<Millis> timeout) {
  if (!task_ || pid_ <= 0) return AssertionFailure() << "the task was never started";
  const Millis limit = bound(timeout);
  // The output is complete once both streams reach end of file; a descendant that keeps them
  // open only costs the rest of the time-out.
  const ProcessResult r = task_->wait(limit);
  status_ = from_wait_status(r.status);
  out = status_;
  if (r.timed_out) {
    return AssertionFailure() << "the task did not end within " << limit.count()
                              << " ms and was killed; standard error \""
                              << escape(r.err, 2000) << "\"";
  }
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
