// A real task (reliability_task.cpp) run under valgrind memcheck by the scripted daemon peer:
// start-up, the strict requests, a returning wait and the exit, and the error paths of a
// daemon that goes away. A memcheck report makes the task exit with status 1 instead of its
// own, so the status check is the memcheck check; the report itself is in standard error.
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "reliability_task.h"
#include "request_answers.h"
#include "zul/channel.h"

namespace zul::test {
namespace {

using namespace std::string_literals;

constexpr int kTask = 0;

PeerOptions under_memcheck(std::vector<std::string> args) {
  PeerOptions o = reliability_task(std::move(args), kTask);
  o.front = {VALGRIND, MEMCHECK_FLAGS};
  o.timeout = Millis(60000);  // valgrind takes seconds to start
  return o;
}

TEST(Memcheck, RequestsAReturningWaitAndTheExit) {
  Peer p(under_memcheck({"steps", "flush", "query", "finalize", "udp", "flush", "exit", "0"}));
  ASSERT_TRUE(p.start());
  ASSERT_TRUE(expect_startup(p));
  ASSERT_TRUE(p.expect_frame(SSM_CONTROL, kTask, -1, "3\0"s));
  ASSERT_TRUE(p.send_frame(SSM_CONTROL, 0, -1, "5\0"s));
  ASSERT_TRUE(p.expect_frame(SSM_CONTROL, kTask, -1, "12\n1\0"s));
  ASSERT_TRUE(p.send_frame(SSM_CONTROL, 0, -1, "13\n-2\0"s));
  ASSERT_TRUE(p.expect_frame(SSM_FINALIZE_REQ, kTask, -1, ""s));
  ASSERT_TRUE(p.send_frame(SSM_FINALIZE_REPLY, 0, -1));
  ASSERT_TRUE(p.expect_frame(SSM_UDP_INFO_REQ, kTask, -1, "3:0\0"s));
  ASSERT_TRUE(p.send_frame(SSM_UDP_INFO, 0, -1, "1;other\0"s));  // another instance's
  ASSERT_TRUE(p.expect_frame(SSM_RESEND, kTask, -2, "\x5e"s + "1;other\0"s));
  ASSERT_TRUE(p.send_frame(SSM_UDP_INFO, 0, -1, "3;mine\0"s));
  AnsweredRequests answered;
  ASSERT_TRUE(answer_requests(p, answered));
  ASSERT_TRUE(p.expect_exit(0)) << p.stderr_text();
  EXPECT_EQ(p.stdout_text(), "flush=0\nquery=0\nmode=-2\nfinalize=0\nudp=0\nflush=0\n");
  EXPECT_EQ(p.stderr_text(), "");
}

// The failure paths: a reply that never comes, an exit request that cannot be sent.
TEST(Memcheck, TheDaemonGoesAwayDuringAFlush) {
  Peer p(under_memcheck({"steps", "flush", "query", "exit", "0"}));
  ASSERT_TRUE(p.start());
  ASSERT_TRUE(expect_startup(p));
  ASSERT_TRUE(p.expect_frame(SSM_CONTROL, kTask, -1, "3\0"s));
  p.close_control_out();
  p.close_control_in();
  ASSERT_TRUE(p.expect_exit(0)) << p.stderr_text();
  EXPECT_EQ(p.stdout_text(), "flush=-1\nquery=-1\nmode=99\n");
  EXPECT_EQ(p.stderr_text().find("=="), std::string::npos) << p.stderr_text();
}

}  // namespace
}  // namespace zul::test
