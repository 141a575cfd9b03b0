// zuld on its own, driven over its link by the test: what it does with a hello it cannot
// accept and with a link that ends.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>

#include <gtest/gtest.h>

#include "frame_stream.h"
#include "link_protocol.h"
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

}  // namespace
}  // namespace zul::link
