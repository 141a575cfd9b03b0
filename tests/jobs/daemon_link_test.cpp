// zuld on its own, driven over its link by the test: what it does with a hello it cannot
// accept and with a link that ends, and which of a task's flushes it answers itself.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "frame_stream.h"
#include "link_protocol.h"
#include "zul/channel.h"
#include "zuld_driver.h"

namespace zul::link {
namespace {

using test::Daemon;

TEST(DaemonLink, HelloOfAnotherVersionIsRefusedWithAReason) {
  Daemon d;
  ASSERT_TRUE(d.start());
  const std::string hello = encode(kHello, 0, 0, encode_strings({"zul-link 99", "0", "1", "1"}));
  ASSERT_EQ(write(d.fd, hello.data(), hello.size()), static_cast<ssize_t>(hello.size()));
  const std::vector<Frame> frames = d.frames_until_end();
  ASSERT_EQ(frames.size(), 1u);
  EXPECT_EQ(frames[0].type, kTrouble);
  EXPECT_NE(frames[0].payload.find("link version 'zul-link 99'"), std::string::npos)
      << frames[0].payload;
  EXPECT_EQ(d.exit_status(), 1);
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
  int allow_at_start;  // kFlushHere after the hello back: -1 none, else its third field
  int allow_after_first;  // kFlushHere "1" with the first flush's reply: -1 none, else third
  int forwarded;       // flushes that must reach zul
};

void PrintTo(const FlushCase& c, std::ostream* os) { *os << c.name; }

class DaemonFlush : public ::testing::TestWithParam<FlushCase> {};

std::string text(const std::string& s) { return s + std::string(1, '\0'); }

// One task of job_task "flushes"; the test plays zul: it answers every flush and the exit
// request as zul does, and says (kWritten) that every output frame it has taken is written,
// with the flush's reply, as zul does once its streams are empty.
TEST_P(DaemonFlush, OnlyFlushesWithNothingInFlightAreAnsweredHere) {
  const FlushCase& c = GetParam();
  Daemon d;
  ASSERT_TRUE(d.start());
  std::vector<std::string> task = {JOB_TASK, "flushes", std::to_string(c.lines), std::to_string(c.flushes)};
  if (*c.mode) task.push_back(c.mode);
  std::vector<std::string> hello = {std::string(kLinkName) + " " + std::to_string(kLinkVersion),
                                    "secret", "0", "1", "1", "0", "coredir", "-9", "1", "0",
                                    std::to_string(task.size())};
  hello.insert(hello.end(), task.begin(), task.end());
  hello.insert(hello.end(), {"2", "PATH=/usr/bin:/bin", std::string("NLSPATH=") + ZUL_CATALOG_DIR + "/%N"});
  ASSERT_TRUE(d.send(kHello, 0, 0, encode_strings(hello)));
  uint64_t output_frames = 0;
  int forwarded = 0, mode_requests = 0;
  std::string out, err;
  std::vector<std::string> ended;
  Frame f;
  while (ended.empty()) {
    ASSERT_TRUE(d.next(f, 10000)) << "zuld went quiet; stderr so far: " << err;
    switch (f.type) {
      case kHelloBack:
        if (c.allow_at_start >= 0) {
          ASSERT_TRUE(d.send(kFlushHere, 0, c.allow_at_start, text("0")));
        }
        break;
      case kOutput:
        ++output_frames;
        (f.third == kStdout ? out : err) += f.payload;
        break;
      case kRequest: {
        if (f.third == SSM_EXIT_REQ) {
          ASSERT_TRUE(d.send(kDeliver, 0, SSM_CONTROL, text("0")));
          break;
        }
        ASSERT_EQ(f.third, SSM_CONTROL);
        if (f.payload[0] != '0' + SSM_CTL_FLUSH) {
          ++mode_requests;
          break;
        }
        if (forwarded++ == 0 && c.allow_after_first >= 0) {
          ASSERT_TRUE(d.send(kFlushHere, 0, c.allow_after_first, text(std::to_string(mode_requests))));
        }
        // As zul sends them, in one write: what is written, then the reply.
        const std::string both = encode(kWritten, 0, 0, text(std::to_string(output_frames))) +
                                 encode(kDeliver, 0, SSM_CONTROL, text("5"));
        ASSERT_EQ(write(d.fd, both.data(), both.size()), static_cast<ssize_t>(both.size()));
        break;
      }
      case kEnded:
        ended = decode_strings(f.payload);
        break;
      default:
        break;
    }
  }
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

}  // namespace
}  // namespace zul::link
