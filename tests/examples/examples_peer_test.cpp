// The examples as tasks of a job whose daemon the test plays: every request each example makes
// is checked as it arrives and answered the way the node daemon answers it. Several peers make
// a job of several tasks, so the ring really passes its token between processes.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "peer.h"

namespace zul::test {
namespace {

constexpr int kControlType = 5;
constexpr int kExitReqType = 17;
constexpr int kUdpInitType = 23;
constexpr int kPidType = 26;
constexpr int kStartupType = 47;
constexpr int kFinalizeReqType = 62;
constexpr int kFinalizeReplyType = 63;
constexpr int kUdpInfoReqType = 93;
constexpr int kUdpInfoType = 94;

std::string nul_text(const std::string& text) { return text + std::string(1, '\0'); }
std::string without_nul(const std::string& payload) {
  return payload.empty() || payload.back() != '\0' ? payload : payload.substr(0, payload.size() - 1);
}

std::unique_ptr<Peer> start_task(const char* program, int task, int ntasks,
                                 std::vector<std::string> args = {}) {
  PeerOptions o;
  o.program = program;
  o.args = std::move(args);
  o.task = task;
  o.env = {{"MP_PROCS", std::to_string(ntasks)}};
  auto peer = std::make_unique<Peer>(o);
  EXPECT_TRUE(peer->start());
  EXPECT_TRUE(peer->expect_frame(kPidType, task, -2, nul_text(std::to_string(peer->pid()))));
  EXPECT_TRUE(peer->expect_frame(kStartupType, task, -2, nul_text("4100")));
  return peer;
}

// The exit request, its answer once "the output is written", and a clean end.
void finish(Peer& peer, int task) {
  ASSERT_TRUE(peer.expect_frame(kExitReqType, task, -1, nul_text("0")));
  ASSERT_TRUE(peer.send_frame(kControlType, 0, -1, nul_text("0")));
  ASSERT_TRUE(peer.expect_exit(0));
  EXPECT_EQ(peer.stderr_text(), "");
}

TEST(ExamplesTest, HelloPrintsItsTaskNumberAndTheJobSize) {
  auto peer = start_task(EXAMPLE_HELLO, 2, 3);
  finish(*peer, 2);
  EXPECT_EQ(peer->stdout_text(), "hello from task 2 of 3\n");
}

TEST(ExamplesTest, RingPassesTheTokenThroughEveryTask) {
  constexpr int kTasks = 3;
  std::vector<std::unique_ptr<Peer>> tasks;
  for (int t = 0; t < kTasks; ++t) tasks.push_back(start_task(EXAMPLE_RING, t, kTasks, {"2"}));

  // Gather every deposit, then answer each request with them all in task order.
  std::string records = "1";
  for (int t = 0; t < kTasks; ++t) {
    Frame deposit;
    ASSERT_TRUE(tasks[t]->expect_frame(kUdpInitType, t, -1, {}, &deposit));
    EXPECT_EQ(without_nul(deposit.payload).rfind("1:127.0.0.1:", 0), 0u) << deposit.payload;
    records += ";" + without_nul(deposit.payload);
  }
  for (int t = 0; t < kTasks; ++t) {
    ASSERT_TRUE(tasks[t]->expect_frame(kUdpInfoReqType, t, -1, nul_text("1:0")));
    ASSERT_TRUE(tasks[t]->send_frame(kUdpInfoType, t, -1, nul_text(records)));
  }

  // The barrier: nobody is let go before everybody has asked.
  for (int t = 0; t < kTasks; ++t)
    ASSERT_TRUE(tasks[t]->expect_frame(kFinalizeReqType, t, -1, ""));
  for (int t = 0; t < kTasks; ++t) {
    ASSERT_TRUE(tasks[t]->send_frame(kFinalizeReplyType, t, -1));
    finish(*tasks[t], t);
  }

  const std::string first = tasks[0]->stdout_text();
  EXPECT_NE(first.find("round 1: the token came back after 3 hops\n"), std::string::npos) << first;
  EXPECT_NE(first.find("round 2: the token came back after 3 hops\n"), std::string::npos) << first;
  for (int t = 0; t < kTasks; ++t) {
    const std::string out = tasks[t]->stdout_text();
    const std::string listens = "task " + std::to_string(t) + " of 3 listens on port ";
    EXPECT_NE(out.find(listens), std::string::npos) << out;
    EXPECT_NE(out.find("task " + std::to_string(t) + " passed the token on 2 times\n"),
              std::string::npos)
        << out;
  }
}

TEST(ExamplesTest, RingRefusesAReplyWithoutEveryTasksRecord) {
  auto peer = start_task(EXAMPLE_RING, 0, 2);
  ASSERT_TRUE(peer->expect_frame(kUdpInitType, 0, -1));
  ASSERT_TRUE(peer->expect_frame(kUdpInfoReqType, 0, -1));
  ASSERT_TRUE(peer->send_frame(kUdpInfoType, 0, -1, nul_text("1;1:127.0.0.1:4000")));
  ASSERT_TRUE(peer->expect_exit(1));
  const std::string err = peer->stderr_text();
  EXPECT_NE(err.find("cannot read 2 ports"), std::string::npos) << err;
  EXPECT_EQ(err.find("Sanitizer"), std::string::npos) << err;
  EXPECT_EQ(err.find("runtime error:"), std::string::npos) << err;
}

#ifdef EXAMPLE_HELLO_FORTRAN
TEST(ExamplesTest, FortranHelloCallsTheByReferenceBindings) {
  auto peer = start_task(EXAMPLE_HELLO_FORTRAN, 1, 2, {"-pmlights", "7"});
  ASSERT_TRUE(peer->expect_frame(kControlType, 1, -1, nul_text("12\n1")));  // mode query
  ASSERT_TRUE(peer->send_frame(kControlType, 1, -1, nul_text("13\n-3")));
  ASSERT_TRUE(peer->expect_frame(kControlType, 1, -1, nul_text("3")));      // flush
  // The flush waits for its answer, and what the task wrote before it is already out.
  ASSERT_TRUE(peer->wait_stdout("hello from Fortran task 1 of 2: output mode -3, lights 7\n"));
  ASSERT_TRUE(peer->send_frame(kControlType, 1, -1, nul_text("5")));
  ASSERT_TRUE(peer->expect_frame(kControlType, 1, -1, nul_text("1")));      // ordered
  ASSERT_TRUE(peer->expect_frame(kControlType, 1, -1, nul_text("12\n1")));
  ASSERT_TRUE(peer->send_frame(kControlType, 1, -1, nul_text("13\n-2")));
  finish(*peer, 1);
  EXPECT_EQ(peer->stdout_text(),
            "hello from Fortran task 1 of 2: output mode -3, lights 7\n"
            "Fortran task 1 now in output mode -2\n");
}
#endif

}  // namespace
}  // namespace zul::test
