/*
 * Plays the daemon's part against service code running in the same process and captures the
 * diagnostics that code prints. A DaemonSide swaps two fresh pipes into mp_cntl_pipe_in and
 * mp_cntl_pipe_out, and the test exchanges frames on the opposite ends until the destructor puts
 * the old descriptors back. The wrapped message routines append to one mutex-guarded list, which a
 * new DaemonSide empties and the numbered and debug views read by copy. A Child runs a body in
 * another process: at exit it writes its own list as text down a pipe, and wait turns that text
 * back into Said records.
 */
#include "daemon_side.h"

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/ioctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <mutex>
#include <set>
#include <thread>

#include "zul/channel.h"
#include "zul/messages.h"
#include "zul/services.h"

namespace zul::test {
namespace {

// A test process is a task to the library (the header-less text test of the frame reader
// looks at MP_CHILD), and a write to a closed pipe must fail with EPIPE, not end the tests.
const bool g_process_set_up = [] {
  // The last argument 0 keeps a value that is already in the environment.
  setenv("MP_CHILD", "0", 0);
  signal(SIGPIPE, SIG_IGN);
  return true;
}();

std::mutex g_said_mutex;
std::vector<Said> g_said;

void record(Said s) {
  std::lock_guard<std::mutex> lock(g_said_mutex);
  g_said.push_back(std::move(s));
}

// Integer arguments of the diagnostics the services print; the rest carry one.
int int_args(int number) {
  // The count must match what the caller passes, because reading a variadic argument that was not
  // passed is undefined behaviour. A message with a different number of integers needs its own
  // line here.
  if (number == ZUL_MSG_0031_681 || number == ZUL_MSG_0031_332) return 2;
  if (number == ZUL_MSG_0031_000) return 0;
  return 1;
}

}  // namespace
}  // namespace zul::test

// Linked in place of the message routines (--wrap), so every diagnostic and debug line the
// library code prints is seen here, whatever the message and debug levels.
extern "C" int __wrap__sayMessage_noX(int severity, zul_catalog*, int number, ...) {
  zul::test::Said s;
  s.severity = severity;
  s.number = number;
  va_list ap;
  va_start(ap, number);
  for (int i = 0; i < zul::test::int_args(number); ++i) s.args.push_back(va_arg(ap, int));
  va_end(ap);
  zul::test::record(std::move(s));
  return 0;
}

extern "C" void __wrap__sayDebug_noX(int level, const char* format, ...) {
  zul::test::Said s;
  s.debug = true;
  s.severity = level;
  // vsnprintf cuts longer lines to 1023 characters and a terminator, so a comparison on a very
  // long debug line sees just its start.
  char line[1024];
  va_list ap;
  va_start(ap, format);
  vsnprintf(line, sizeof line, format, ap);
  va_end(ap);
  s.text = line;
  zul::test::record(std::move(s));
}

namespace zul::test {

namespace {
// The daemon's ends of every open DaemonSide. A child closes its copies, so that the parent
// closing its own is seen by the child as end of file or a broken pipe.
std::mutex g_ends_mutex;
std::set<int> g_daemon_ends;
void track(int fd) {
  std::lock_guard<std::mutex> lock(g_ends_mutex);
  g_daemon_ends.insert(fd);
}
void untrack(int fd) {
  std::lock_guard<std::mutex> lock(g_ends_mutex);
  g_daemon_ends.erase(fd);
}
}  // namespace

DaemonSide::DaemonSide() {
  if (pipe(to_task_) != 0 || pipe(from_task_) != 0) abort();
  // Just the daemon's two ends are tracked: a forked child closes those and keeps the task's ends,
  // which its service calls still use.
  track(to_task_[1]);
  track(from_task_[0]);
  saved_in_ = mp_cntl_pipe_in;
  saved_out_ = mp_cntl_pipe_out;
  mp_cntl_pipe_in = to_task_[0];
  mp_cntl_pipe_out = from_task_[1];
  clear_said();
}

// Descriptors are untracked before they are closed, so a number the system hands out again is not
// closed by mistake in a later child. An end that was closed early is -1 here and is skipped.
DaemonSide::~DaemonSide() {
  untrack(to_task_[1]);
  untrack(from_task_[0]);
  for (int fd : {to_task_[0], to_task_[1], from_task_[0], from_task_[1]}) {
    if (fd >= 0) close(fd);
  }
  mp_cntl_pipe_in = saved_in_;
  mp_cntl_pipe_out = saved_out_;
}

::testing::AssertionResult DaemonSide::read_frame(Frame& out, int timeout_ms) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
  for (;;) {
    // Decoding comes before polling because one read can bring several frames. If 40 bytes arrive
    // holding frames of 14 and 26, this call returns the first and erases 14 bytes, and the next
    // call finds the other 26 without touching the pipe. A result of 0 means more bytes are
    // needed.
    const long used = decode_frame(buffered_, out);
    if (used < 0) {
      uint32_t length = 0;
      memcpy(&length, buffered_.data(), 4);
      return ::testing::AssertionFailure() << "length field " << length;
    }
    if (used > 0) {
      buffered_.erase(0, static_cast<size_t>(used));
      return ::testing::AssertionSuccess();
    }
    // The time left is worked out again on each pass, so a frame that trickles in cannot stretch
    // the time-out. The cast rounds down: less than one millisecond left counts as none.
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) {
      return ::testing::AssertionFailure()
             << "no whole frame within " << timeout_ms << " ms (" << buffered_.size()
             << " bytes)";
    }
    pollfd p{from_task_[0], POLLIN, 0};
    const int r = poll(&p, 1, static_cast<int>(left.count()));
    if (r < 0 && errno == EINTR) continue;
    // A poll that timed out goes round once more, and the deadline check above then reports the
    // failure with the byte count.
    if (r <= 0) continue;
    char chunk[4096];
    const ssize_t n = read(from_task_[0], chunk, sizeof chunk);
    if (n == 0) return ::testing::AssertionFailure() << "end of file from the task";
    if (n < 0) {
      if (errno == EINTR) continue;
      return ::testing::AssertionFailure() << "read: " << strerror(errno);
    }
    buffered_.append(chunk, static_cast<size_t>(n));
  }
}

::testing::AssertionResult DaemonSide::expect(int type, int third, std::string_view payload,
                                              int timeout_ms) {
  Frame f;
  if (auto r = read_frame(f, timeout_ms); !r) return r;
  // The length field counts 12 bytes besides the payload, so a two-byte payload must come with
  // length 14.
  if (f.type != type || f.third != third || f.payload != payload ||
      f.length != 12 + payload.size()) {
    return ::testing::AssertionFailure()
           << "got type " << f.type << " third " << f.third << " length " << f.length
           << " payload \"" << ::testing::PrintToString(f.payload) << "\"";
  }
  return ::testing::AssertionSuccess();
}

::testing::AssertionResult DaemonSide::quiet(int quiet_ms) {
  // Bytes left over from an earlier read are no longer in the pipe, where poll could see them, so
  // they have to be checked first.
  if (!buffered_.empty()) return ::testing::AssertionFailure() << buffered_.size() << " bytes";
  pollfd p{from_task_[0], POLLIN, 0};
  const int r = poll(&p, 1, quiet_ms);
  if (r > 0) return ::testing::AssertionFailure() << "the task wrote something";
  return ::testing::AssertionSuccess();
}

::testing::AssertionResult DaemonSide::send(int type, std::string_view payload, int subtype,
                                            int third) {
  return send_raw(encode_frame(type, subtype, third, payload));
}

::testing::AssertionResult DaemonSide::send_raw(std::string_view bytes) {
  // A write may accept part of the data, so the loop drops what was taken and sends the rest.
  while (!bytes.empty()) {
    const ssize_t n = write(to_task_[1], bytes.data(), bytes.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return ::testing::AssertionFailure() << "write: " << strerror(errno);
    bytes.remove_prefix(static_cast<size_t>(n));
  }
  return ::testing::AssertionSuccess();
}

int DaemonSide::unread_by_task() const {
  // FIONREAD counts the waiting bytes without consuming them, so the task can still read them
  // afterwards.
  int n = 0;
  ioctl(to_task_[0], FIONREAD, &n);
  return n;
}

// Bytes already in the pipe stay readable, and the task meets end of file after them. Setting -1
// keeps the destructor from closing a number that may belong to another file by then.
void DaemonSide::close_to_task() {
  untrack(to_task_[1]);
  close(to_task_[1]);
  to_task_[1] = -1;
}

// Frames already in buffered_ can still be read afterwards. Beyond those, read_frame runs to its
// deadline, since poll ignores a negative descriptor.
void DaemonSide::close_from_task() {
  untrack(from_task_[0]);
  close(from_task_[0]);
  from_task_[0] = -1;
}

// Returns a copy made under the lock, so callers can walk it while other threads go on recording.
std::vector<Said> said() {
  std::lock_guard<std::mutex> lock(g_said_mutex);
  return g_said;
}

void clear_said() {
  std::lock_guard<std::mutex> lock(g_said_mutex);
  g_said.clear();
}

// The colon is there even without arguments: "0031-681" with 3 and 5 gives "0031-681:3,5", and
// "0031-000" with none gives "0031-000:".
std::string numbered_entry(const char* id, std::vector<int> args) {
  std::string s = id;
  s += ':';
  for (size_t i = 0; i < args.size(); ++i) s += (i ? "," : "") + std::to_string(args[i]);
  return s;
}

namespace {
std::string id_of(int number) {
  // The ids these tests meet, by number; anything else shows as its number.
  struct Known {
    int number;
    const char* id;
  };
  static const Known kKnown[] = {
      {ZUL_MSG_0031_332, "0031-332"}, {ZUL_MSG_0031_674, "0031-674"},
      {ZUL_MSG_0031_675, "0031-675"}, {ZUL_MSG_0031_677, "0031-677"},
      {ZUL_MSG_0031_681, "0031-681"}, {ZUL_MSG_0031_687, "0031-687"},
      {ZUL_MSG_0031_688, "0031-688"}, {ZUL_MSG_0031_689, "0031-689"},
      {ZUL_MSG_0031_692, "0031-692"}, {ZUL_MSG_0031_696, "0031-696"},
      {ZUL_MSG_0031_000, "0031-000"},
  };
  for (const Known& k : kKnown) {
    if (k.number == number) return k.id;
  }
  return "#" + std::to_string(number);
}
}  // namespace

namespace {
std::vector<std::string> numbered_of(const std::vector<Said>& all) {
  std::vector<std::string> out;
  for (const Said& s : all) {
    if (!s.debug) out.push_back(numbered_entry(id_of(s.number).c_str(), s.args));
  }
  return out;
}

}  // namespace

std::vector<std::string> numbered() { return numbered_of(said()); }
std::vector<std::string> numbered(const std::vector<Said>& all) { return numbered_of(all); }

std::vector<std::string> debug_lines() {
  std::vector<std::string> out;
  for (const Said& s : said()) {
    // Level 2 with the text "abc" becomes "D2 abc".
    if (s.debug) out.push_back("D" + std::to_string(s.severity) + " " + s.text);
  }
  return out;
}

// --- children --------------------------------------------------------------------------------

namespace {

// An atexit handler takes no arguments, so the descriptor reaches report_said through this global.
int g_report_fd = -1;

// Runs at the child's exit, however the library ends it: one line per message printed.
void report_said() {
  std::string out;
  for (const Said& s : said()) {
    // The field order is a contract with parse_report: kind, severity, number, argument count,
    // arguments, text. Severity 1, number 45 and arguments 3 and 5 give "M 1 45 2 3 5 " with empty
    // text after the last space.
    out += s.debug ? "D " : "M ";
    out += std::to_string(s.severity) + " " + std::to_string(s.number) + " " +
           std::to_string(s.args.size());
    for (int a : s.args) out += " " + std::to_string(a);
    out += " " + s.text + "\n";
  }
  const char* p = out.data();
  size_t left = out.size();
  while (left > 0) {
    const ssize_t n = write(g_report_fd, p, left);
    if (n <= 0) break;
    p += n;
    left -= static_cast<size_t>(n);
  }
  close(g_report_fd);
}

std::vector<Said> parse_report(const std::string& text) {
  std::vector<Said> out;
  size_t at = 0;
  while (at < text.size()) {
    const size_t nl = text.find('\n', at);
    const std::string line = text.substr(at, nl - at);
    at = nl == std::string::npos ? text.size() : nl + 1;
    Said s;
    s.debug = line[0] == 'D';
    size_t pos = 2;
    // Takes the number at pos and steps past the space behind it, so the calls below must follow
    // the order in which report_said writes the fields.
    auto next = [&] {
      const size_t sp = line.find(' ', pos);
      const int v = atoi(line.substr(pos, sp - pos).c_str());
      pos = sp == std::string::npos ? line.size() : sp + 1;
      return v;
    };
    s.severity = next();
    s.number = next();
    const int n = next();
    for (int i = 0; i < n; ++i) s.args.push_back(next());
    // The text is the whole rest of the line, which is why it comes last: it may contain spaces of
    // its own.
    s.text = pos < line.size() ? line.substr(pos) : "";
    out.push_back(s);
  }
  return out;
}

}  // namespace

Child::Child(const std::function<void()>& body) {
  int report[2];
  if (pipe(report) != 0) abort();
  child_ = std::make_unique<ForkedChild>(
      [&]() -> int {
        close(report[0]);
        for (int fd : g_daemon_ends) close(fd);
        g_report_fd = report[1];
        clear_said();
        // Handlers run in reverse order of registration, so messages printed by handlers that body
        // registers later still get into the report. An end by _exit or a signal skips this one
        // and leaves the report empty.
        atexit(report_said);
        body();
        exit(0);
      },
      ChildOutput::kInherit);
  // The parent must drop its copy of the write end, or its reads would not meet end of file once
  // the child is gone.
  close(report[1]);
  report_fd_ = report[0];
}

Child::~Child() {
  child_.reset();
  if (report_fd_ >= 0) close(report_fd_);
}

pid_t Child::pid() const { return child_->pid(); }
bool Child::running() { return child_->running(); }
void Child::kill_now() { child_->kill_now(); }

// Reading drains the pipe, so the messages are delivered once: a second call would return an empty
// said.
ChildEnd Child::wait(int timeout_ms) {
  ChildEnd end;
  const ChildResult r = child_->wait(timeout_ms);
  end.finished = !r.timed_out;
  end.status = r.status;
  // The report is complete once the child has ended: its end of the pipe is closed.
  std::string text;
  // Without blocking, the loop below ends even if some other process still holds the write end
  // open.
  fcntl(report_fd_, F_SETFL, O_NONBLOCK);
  char chunk[4096];
  ssize_t n;
  while ((n = read(report_fd_, chunk, sizeof chunk)) > 0) text.append(chunk, static_cast<size_t>(n));
  end.said = parse_report(text);
  return end;
}

void stuck() {
  // What the test reported before this goes out with it: _exit flushes nothing.
  fflush(stdout);
  fprintf(stderr, "a service call did not return within the time-out\n");
  fflush(stderr);
  // Unlike exit, _exit runs no exit handlers or static destructors, which could themselves wait on
  // the thread that is stuck.
  _exit(99);
}

bool lock_is_free(int timeout_ms) {
  // The flag is shared with the detached thread because that thread may outlive this call. If the
  // lock is held past the time-out, the thread stays blocked, then takes and releases the lock and
  // sets the flag after this function has returned.
  auto done = std::make_shared<std::atomic<bool>>(false);
  std::thread([done] {
    zul_lock();
    zul_unlock();
    done->store(true);
  }).detach();
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
  while (!done->load() && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return done->load();
}

}  // namespace zul::test
