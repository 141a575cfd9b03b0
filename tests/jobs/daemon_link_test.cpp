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

namespace zul::link {
namespace {

struct Daemon {
  pid_t pid = -1;
  int fd = -1;
  ~Daemon() {
    if (fd >= 0) close(fd);
    if (pid > 0) {
      kill(pid, SIGKILL);
      waitpid(pid, nullptr, 0);
    }
  }
  bool start() {
    int sv[2];
    if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv) != 0) return false;
    pid = fork();
    if (pid == 0) {
      dup2(sv[1], 0);
      dup2(sv[1], 1);
      execl(ZULD_BIN, ZULD_BIN, static_cast<char*>(nullptr));
      _exit(127);
    }
    close(sv[1]);
    fd = sv[0];
    return pid > 0;
  }
  // Everything zuld sends until it closes the link (bounded by 5 s).
  std::vector<Frame> frames_until_end() {
    FrameReader r;
    std::vector<Frame> out;
    for (int i = 0; i < 100; ++i) {
      pollfd p{fd, POLLIN, 0};
      if (poll(&p, 1, 50) <= 0) continue;
      const FrameReader::Fill f = r.fill(fd);
      Frame frame;
      while (r.next(frame, kMaxLinkFrame) == FrameReader::Next::Got) out.push_back(frame);
      if (f == FrameReader::Fill::Eof || f == FrameReader::Fill::Error) break;
    }
    return out;
  }
  int exit_status() {
    int st = 0;
    for (int i = 0; i < 100; ++i) {
      if (waitpid(pid, &st, WNOHANG) == pid) {
        pid = -1;
        return WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
      }
      usleep(50000);
    }
    return -1;
  }
};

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
