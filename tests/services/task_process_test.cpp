// The services in a task process against the scripted daemon peer: what the daemon sees on
// the control pipe, what the task prints (diagnostics from the catalog, in their order) and
// how it ends.
#include <string>

#include <gtest/gtest.h>

#include "peer.h"
#include "zul/channel.h"

namespace zul::test {
namespace {

using namespace std::string_literals;

// Runs the service program as a separate task, once per scenario, and plays the daemon on its
// control pipes. Each test names the service, starts the peer, then walks through the frames in
// the order the task must send them, answering in between. Output and diagnostics are compared
// after the exit, when they are complete. The task number chosen here comes back as the subtype of
// the frames the task sends on the control pipe.
PeerOptions task(const char* what, int number = 4) {
  PeerOptions o;
  o.program = SERVICES_TASK;
  o.args = {what};
  o.task = number;
  return o;
}

// The ids in the text, in the order they appear.
std::vector<std::string> ids_in(const std::string& text) {
  std::vector<std::string> ids;
  // Each id is eight characters, as in 0031-688. Repeats are kept, so the result shows the count
  // as well as the order.
  for (size_t at = text.find("0031-"); at != std::string::npos; at = text.find("0031-", at + 1)) {
    ids.push_back(text.substr(at, 8));
  }
  return ids;
}

TEST(TaskProcess, FlushFailureThenSuccess) {
  Peer p(task("flush"));
  ASSERT_TRUE(p.start());
  ASSERT_TRUE(p.expect_frame(SSM_CONTROL, 4, -1, "3\0"s));
  ASSERT_TRUE(p.send_frame(SSM_CONTROL, 0, -1, "13 2\0"s));
  ASSERT_TRUE(p.expect_frame(SSM_CONTROL, 4, -1, "3\0"s));
  ASSERT_TRUE(p.send_frame(SSM_CONTROL, 0, -1, "5\0"s));
  ASSERT_TRUE(p.expect_exit(0));
  EXPECT_EQ(p.stdout_text(), "result=-1\nresult=0\n");
  // The failed flush accounts for both ids, one from the inner routine and one from the binding;
  // the good one adds nothing.
  EXPECT_EQ(ids_in(p.stderr_text()), (std::vector<std::string>{"0031-688", "0031-696"}));
  EXPECT_NE(p.stderr_text().find("ERROR: 0031-688"), std::string::npos) << p.stderr_text();
}

TEST(TaskProcess, QueryAndFinalize) {
  {
    Peer p(task("query"));
    ASSERT_TRUE(p.start());
    ASSERT_TRUE(p.expect_frame(SSM_CONTROL, 4, -1, "12\n1\0"s));
    ASSERT_TRUE(p.send_frame(SSM_CONTROL, 0, -1, "13\n-2\0"s));
    ASSERT_TRUE(p.expect_exit(0));
    EXPECT_EQ(p.stdout_text(), "result=0\nmode=-2\n");
  }
  {
    Peer p(task("finalize"));
    ASSERT_TRUE(p.start());
    Frame f;
    ASSERT_TRUE(p.expect_frame(SSM_FINALIZE_REQ, 4, -1, ""s, &f));
    // Twelve bytes are the bare frame header, so the request has no payload at all.
    EXPECT_EQ(f.raw.size(), 12u);
    ASSERT_TRUE(p.send_frame(SSM_CONTROL, 0, -1, "5\0"s));
    ASSERT_TRUE(p.expect_exit(0));
    EXPECT_EQ(p.stdout_text(), "result=-1\n");
    EXPECT_EQ(ids_in(p.stderr_text()), (std::vector<std::string>{"0031-687"}));
  }
}

TEST(TaskProcess, StopallEndsWithTheCodeWhenItCannotSend) {
  Peer p(task("stopall"));
  ASSERT_TRUE(p.start());
  // Must come before the go frame: the task sends once it has read that, and the read end has to
  // be gone by then.
  p.close_control_out();
  ASSERT_TRUE(p.send_frame(SSM_CONTROL, 0, -1, "go"s));
  ASSERT_TRUE(p.expect_exit(3));
  EXPECT_EQ(ids_in(p.stderr_text()), (std::vector<std::string>{"0031-674"}));
}

TEST(TaskProcess, UdpInfoReturnsWhatIsNotItsReply) {
  Peer p(task("udp"));
  ASSERT_TRUE(p.start());
  ASSERT_TRUE(p.expect_frame(SSM_UDP_INFO_REQ, 4, -1, "3:0\0"s));
  ASSERT_TRUE(p.send_frame(SSM_UDP_INFO, 0, -1, "4;a\0"s));
  // A hand-back is the type's low byte followed by the untouched payload. The literal is split
  // because a hex escape takes in every hex digit after it, here the 4.
  ASSERT_TRUE(p.expect_frame(SSM_RESEND, 4, -2, "\x5e" "4;a\0"s));
  ASSERT_TRUE(p.send_frame(SSM_US_INFO_1, 0, -1, "0123456789"s));
  Frame f;
  ASSERT_TRUE(p.expect_frame(SSM_RESEND, 4, -2, "\x58" "0123456789"s, &f));
  // 12 header bytes, 1 type byte and the 10 digits.
  EXPECT_EQ(f.raw.size(), 23u);
  // The empty fields before the 3 do not hide the match, and they stay in the reply.
  ASSERT_TRUE(p.send_frame(SSM_UDP_INFO, 0, -1, ";;3;x\0"s));
  ASSERT_TRUE(p.expect_exit(0));
  EXPECT_EQ(p.stdout_text(), "reply=;;3;x\n");
}

TEST(TaskProcess, UdpInfoEndOfFileEndsTheTask) {
  Peer p(task("udp"));
  ASSERT_TRUE(p.start());
  ASSERT_TRUE(p.expect_frame(SSM_UDP_INFO_REQ, 4, -1, "3:0\0"s));
  p.close_control_in();
  // Unlike a flush, which returns -1 at end of file, this wait ends the whole task.
  ASSERT_TRUE(p.expect_exit(1));
  EXPECT_EQ(ids_in(p.stderr_text()), (std::vector<std::string>{"0031-332"}));
}

TEST(TaskProcess, UsInfoTimingLines) {
  PeerOptions o = task("usinfo", 7);
  o.env = {{"MP_S_US_INFO_TIMES", "yes"}};
  Peer p(o);
  ASSERT_TRUE(p.start());
  ASSERT_TRUE(p.expect_frame(SSM_US_INFO_2, 7, -2, ""s));
  ASSERT_TRUE(p.send_frame(SSM_CONTROL, 0, -1, "5\0"s));
  ASSERT_TRUE(p.expect_frame(SSM_RESEND, 7, -2, "\x05" "5\0"s));
  ASSERT_TRUE(p.send_frame(SSM_US_INFO_2, 0, -1, "text\0more"s));
  ASSERT_TRUE(p.expect_exit(0));
  // The reply is printed as a C string, so it stops at the NUL before "more".
  EXPECT_EQ(p.stdout_text(), "reply=text\n");
  const std::string err = p.stderr_text();
  size_t lines = 0;
  for (char c : err) lines += c == '\n';
  EXPECT_EQ(lines, 3u) << err;
  EXPECT_NE(err.find(": _us_info sending request to ZUL\n"), std::string::npos) << err;
  EXPECT_NE(err.find(": _us_info() received response from ZUL\n"), std::string::npos) << err;
}

TEST(TaskProcess, RelayedTextIsOneFrameOnStandardOutput) {
  Peer p(task("relay"));
  ASSERT_TRUE(p.start());
  ASSERT_TRUE(p.expect_exit(0));
  EXPECT_EQ(p.stdout_text(), encode_frame(SSM_TEXT, 0, -1, "ERROR: disk full\0"s));
  // 12 header bytes and 17 of text: "ERROR: disk full" is 16, plus its NUL.
  EXPECT_EQ(p.stdout_text().size(), 29u);
  EXPECT_EQ(p.stderr_text(), "result=0\n");
}

}  // namespace
}  // namespace zul::test
