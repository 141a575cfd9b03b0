// zuld on its own, driven over its link by the test: what it does with a hello it cannot
// accept and with a link that ends, and which of a task's flushes and exit requests it answers
// itself.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "frame_stream.h"
#include "hello.h"
#include "link_protocol.h"
#include "zul/channel.h"
#include "zuld_driver.h"

namespace zul::link {
namespace {

using test::Daemon;

// A zul of another version hears which version this daemon speaks, in a hello back any version
// can read, and why it ends; a hello of this version that cannot be used is refused with its
// fault. Nothing of either is taken: no task starts.
TEST(DaemonLink, HelloOfAnotherVersionOrUnusableIsRefusedWithAReason) {
  Hello good;
  good.secret = "s";
  good.tasks.push_back({0, {"/bin/true"}, 0, {}, {}});
  const std::string fields = encode_hello(good).substr(encode_hello(good).find('\0'));
  struct Case {
    const char* name;
    std::string payload;
    bool hello_back;     // a hello back naming this daemon's version comes first
    std::string trouble;
  } cases[] = {
      {"older", "zul-link 2" + fields, true, "zul speaks link version 2, zuld at "},
      {"newer", "zul-link 99" + fields, true, "zul speaks link version 99, zuld at "},
      {"no version", std::string("hello\0", 6), true,
       "zul's hello names no link version; zuld speaks " + std::to_string(kLinkVersion)},
      {"no secret", encode_hello(Hello{}), false, "the hello has a bad 'secret'"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Daemon d;
    ASSERT_TRUE(d.start());
    ASSERT_TRUE(d.send(kHello, 0, 0, c.payload));
    const std::vector<Frame> frames = d.frames_until_end();
    ASSERT_EQ(frames.size(), c.hello_back ? 2u : 1u);
    if (c.hello_back) {
      EXPECT_EQ(frames[0].type, kHelloBack);
      EXPECT_EQ(hello_version(frames[0].payload), kLinkVersion);
    }
    EXPECT_EQ(frames.back().type, kTrouble);
    EXPECT_NE(frames.back().payload.find(c.trouble), std::string::npos) << frames.back().payload;
    EXPECT_EQ(d.exit_status(), 1);
  }
}

TEST(DaemonLink, MalformedFrameOrEndOfLinkEndsTheDaemon) {
  {
    Daemon d;
    ASSERT_TRUE(d.start());
    const char bad[12] = {4, 0, 0, 0};  // a length below the header's own
    ASSERT_EQ(write(d.fd, bad, sizeof bad), 12);
    EXPECT_TRUE(d.frames_until_end().empty());
    EXPECT_EQ(d.exit_status(), 1);
  }
  {
    Daemon d;
    ASSERT_TRUE(d.start());
    shutdown(d.fd, SHUT_WR);
    EXPECT_EQ(d.exit_status(), 1);
  }
}

// --- flushes answered by the daemon ---------------------------------------------------------

struct FlushCase {
  const char* name;
  int lines;           // written before the flushes
  int flushes;         // one after another, nothing written between them
  const char* mode;    // an output-mode request before the flushes, or ""
  int allow_at_start;  // kFlushHere with the hello: -1 none, else its third field
  int allow_after_first;  // kFlushHere "1" with the first flush's reply: -1 none, else third
  int forwarded;       // flushes that must reach zul
};

void PrintTo(const FlushCase& c, std::ostream* os) { *os << c.name; }

class DaemonFlush : public ::testing::TestWithParam<FlushCase> {};

std::string text(const std::string& s) { return s + std::string(1, '\0'); }

// The hello of a one-task node running `task` (program and arguments), without input.
std::string one_task_hello(const std::vector<std::string>& task) {
  Hello h;
  h.secret = "secret";
  h.stdin_mode = -9;
  h.tasks.push_back({0, task, 0, {}, {}});
  h.env = {"PATH=/usr/bin:/bin", std::string("NLSPATH=") + ZUL_CATALOG_DIR + "/%N"};
  return encode_hello(h);
}

// The hello, and with it in the same write whether the node may answer flushes (kFlushHere
// with allow_at_start, none when negative). zul says so once the hello back is in; sent with the
// hello, it is in force before the task's first request whatever the machine's load, so the
// cases do not depend on which of the two reaches zuld first.
bool start_node(Daemon& d, const std::string& hello, int allow_at_start) {
  std::string both = encode(kHello, 0, 0, hello);
  if (allow_at_start >= 0) both += encode(kFlushHere, 0, allow_at_start, text("0"));
  return write(d.fd, both.data(), both.size()) == static_cast<ssize_t>(both.size());
}

// Plays zul for a one-task node until the task's end is reported: collects the task's output,
// and hands every other frame to on_frame, which returns false when it could not answer.
// Returns the end's strings, or nothing when zuld went quiet.
std::vector<std::string> play_zul(Daemon& d, std::string& out, std::string& err, uint64_t& output_frames,
                                  const std::function<bool(const Frame&)>& on_frame) {
  Frame f;
  for (;;) {
    if (!d.next(f, 10000)) {
      ADD_FAILURE() << "zuld went quiet; stderr so far: " << err;
      return {};
    }
    switch (f.type) {
      case kHelloBack:
        break;
      case kOutput:
        ++output_frames;
        (f.third == kStdout ? out : err) += f.payload;
        break;
      case kEnded:
        return decode_strings(f.payload);
      default:
        if (!on_frame(f)) return {};
    }
  }
}

// One task of job_task "flushes"; the test plays zul: it answers every flush and the exit
// request as zul does, and says (kWritten) that every output frame it has taken is written,
// with the flush's reply, as zul does once its streams are empty.
TEST_P(DaemonFlush, OnlyFlushesWithNothingInFlightAreAnsweredHere) {
  const FlushCase& c = GetParam();
  Daemon d;
  ASSERT_TRUE(d.start());
  std::vector<std::string> task = {JOB_TASK, "flushes", std::to_string(c.lines), std::to_string(c.flushes)};
  if (*c.mode) task.push_back(c.mode);
  ASSERT_TRUE(start_node(d, one_task_hello(task), c.allow_at_start));
  uint64_t output_frames = 0;
  int forwarded = 0, mode_requests = 0;
  std::string out, err;
  const std::vector<std::string> ended = play_zul(d, out, err, output_frames, [&](const Frame& f) {
    if (f.type != kRequest) return true;
    if (f.third == SSM_EXIT_REQ) return d.send(kDeliver, 0, SSM_CONTROL, text("0"));
    EXPECT_EQ(f.third, SSM_CONTROL);
    if (f.payload[0] != '0' + SSM_CTL_FLUSH) {
      ++mode_requests;
      return true;
    }
    if (forwarded++ == 0 && c.allow_after_first >= 0 &&
        !d.send(kFlushHere, 0, c.allow_after_first, text(std::to_string(mode_requests))))
      return false;
    // As zul sends them, in one write: what is written, then the reply.
    const std::string both = encode(kWritten, 0, 0, text(std::to_string(output_frames))) +
                             encode(kDeliver, 0, SSM_CONTROL, text("5"));
    return write(d.fd, both.data(), both.size()) == static_cast<ssize_t>(both.size());
  });
  EXPECT_EQ(ended, (std::vector<std::string>{"exit", "0", "", ""})) << err;
  EXPECT_EQ(err.rfind("flushed 0 " + std::to_string(c.flushes) + "\n", 0), 0u) << err;
  EXPECT_EQ(std::count(out.begin(), out.end(), '\n'), c.lines);
  EXPECT_EQ(forwarded, c.forwarded);
  EXPECT_EQ(d.exit_status(), 0);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, DaemonFlush,
    ::testing::Values(
        FlushCase{"NothingWrittenAndAllowed", 0, 3, "", 1, -1, 0},
        FlushCase{"UntilZulAllowsEveryFlushGoesToZul", 0, 2, "", -1, -1, 2},
        FlushCase{"OrderedModeEveryFlushGoesToZul", 0, 2, "", 0, -1, 2},
        // The first flush follows output zul has not yet written; once zul says it has, the
        // others are answered here.
        FlushCase{"OutputInFlightGoesToZulFirst", 3, 3, "", 1, -1, 1},
        // A mode request zul has not answered holds flushes back, whatever zul said before.
        FlushCase{"ModeRequestInFlight", 0, 3, "unordered", 1, 1, 1},
        FlushCase{"ModeRequestTurnedOrdered", 0, 2, "ordered", 1, 0, 2}),
    [](const ::testing::TestParamInfo<FlushCase>& i) { return std::string(i.param.name); });

// --- the exit request answered by the daemon ------------------------------------------------

struct ExitCase {
  const char* name;
  int lines;           // job_task "lines": written before the exit request, never flushed
  int allow_at_start;  // kFlushHere with the hello: -1 none, else its third field
  bool answered_here;  // else the request must reach zul
};

void PrintTo(const ExitCase& c, std::ostream* os) { *os << c.name; }

class DaemonExit : public ::testing::TestWithParam<ExitCase> {};

// The test plays zul and answers an exit request that reaches it. zul never says that the
// task's output is written (it does so only for tasks that flushed), so only a task with no
// output at all can have its exit answered by the node, and only where zul allows it.
TEST_P(DaemonExit, OnlyAnExitWithNothingInFlightIsAnsweredHere) {
  const ExitCase& c = GetParam();
  Daemon d;
  ASSERT_TRUE(d.start());
  ASSERT_TRUE(start_node(d, one_task_hello({JOB_TASK, "lines", std::to_string(c.lines)}), c.allow_at_start));
  int forwarded = 0, exiting = 0;
  uint64_t output_frames = 0;
  std::string out, err;
  const std::vector<std::string> ended = play_zul(d, out, err, output_frames, [&](const Frame& f) {
    if (f.type == kExiting) {
      EXPECT_EQ(f.subtype, 0);
      ++exiting;
    }
    if (f.type != kRequest) return true;
    EXPECT_EQ(f.third, SSM_EXIT_REQ);
    ++forwarded;
    return d.send(kDeliver, 0, SSM_CONTROL, text("0"));
  });
  EXPECT_EQ(ended, (std::vector<std::string>{"exit", "0", "", ""}));
  EXPECT_EQ(std::count(out.begin(), out.end(), '\n') + std::count(err.begin(), err.end(), '\n'),
            c.lines + c.lines / 4);
  EXPECT_EQ(forwarded, c.answered_here ? 0 : 1);
  EXPECT_EQ(exiting, c.answered_here ? 1 : 0);
  EXPECT_EQ(d.exit_status(), 0);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, DaemonExit,
    ::testing::Values(ExitCase{"NothingWrittenAndAllowed", 0, 1, true},
                      ExitCase{"UntilZulAllowsItGoesToZul", 0, -1, false},
                      ExitCase{"OrderedModeGoesToZul", 0, 0, false},
                      ExitCase{"OutputZulHasNotWrittenGoesToZul", 8, 1, false}),
    [](const ::testing::TestParamInfo<ExitCase>& i) { return std::string(i.param.name); });

}  // namespace
}  // namespace zul::link
