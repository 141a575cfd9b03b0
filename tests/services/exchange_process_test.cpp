// Exchanges that meet another thread, a cancellation or a daemon that went away, in a real task
// (tests/services/exchange_task.cpp, linked with libzul.so) under the scripted daemon peer.
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include <gtest/gtest.h>

#include "exchange_task.h"

namespace zul::test {
namespace {

using namespace std::string_literals;

constexpr int kTask = kExchangeTask;

// --- a strict wait beside a returning wait ---------------------------------------------------

struct Strict {
  const char* name;
  int request_type;
  std::string request;
  int reply_type;
  std::string reply;
  std::string printed;  // what main prints once the exchange is over
};

struct Returning {
  const char* name;
  int request_type;
  int request_third;
  std::string request;
  int reply_type;
  std::string reply;
  std::string printed;
};

const Strict kStrict[] = {
    {"flush", SSM_CONTROL, "3\0"s, SSM_CONTROL, "5\0"s, "strict=0\n"},
    {"query", SSM_CONTROL, "12\n1\0"s, SSM_CONTROL, "13\n-2\0"s, "strict=0\nmode=-2\n"},
    {"finalize", SSM_FINALIZE_REQ, ""s, SSM_FINALIZE_REPLY, ""s, "strict=0\n"},
    {"exit", SSM_EXIT_REQ, "0\0"s, SSM_CONTROL, "0\0"s, ""},
};

const Returning kReturning[] = {
    {"udp", SSM_UDP_INFO_REQ, -1, "3:0\0"s, SSM_UDP_INFO, "3;udp\0"s, "returning=3;udp\n"},
    {"us1", SSM_US_INFO_1, -2, ""s, SSM_US_INFO_1, "one\0"s, "returning=one\n"},
    {"us2", SSM_US_INFO_2, -2, ""s, SSM_US_INFO_2, "two\0"s, "returning=two\n"},
    {"us3", SSM_US_INFO_3, -2, ""s, SSM_US_INFO_3, "\x01\x00\xfe"s, "returning=0100fe\n"},
    {"us4", SSM_US_INFO_4, -2, ""s, SSM_US_INFO_4, "\x02\x00\xfd"s, "returning=0200fd\n"},
    {"dev", SSM_DEV_INFO_REQ, -1, "5:0\0"s, SSM_VO_INFO, "5;dev"s, "returning=5;dev\n"},
};

class StrictBesideReturning
    : public ::testing::TestWithParam<std::tuple<const Strict*, const Returning*>> {};

// The daemon redelivers whatever comes back. First the returning wait's reply arrives while
// only the strict waiter reads, which must hand it back and go on waiting; then both wait and
// the reply goes round until its own thread has it; only then comes the strict reply.
TEST_P(StrictBesideReturning, RepliesOfTheReturningWaitGoBackAndTheStrictWaitGoesOn) {
  const Strict& s = *std::get<0>(GetParam());
  const Returning& r = *std::get<1>(GetParam());
  Peer p(exchange_task({"pair", s.name, r.name}));
  ASSERT_TRUE(p.start());
  ASSERT_TRUE(expect_startup(p));
  ASSERT_TRUE(p.expect_frame(s.request_type, kTask, -1, s.request));

  const std::string handed_back = std::string(1, static_cast<char>(r.reply_type)) + r.reply;
  ASSERT_TRUE(p.send_frame(r.reply_type, 0, -1, r.reply));
  ASSERT_TRUE(p.expect_frame(SSM_RESEND, kTask, -2, handed_back));

  ASSERT_TRUE(p.write_stdin("go\n"));
  ASSERT_TRUE(p.expect_frame(r.request_type, kTask, r.request_third, r.request));
  ASSERT_TRUE(p.send_frame(r.reply_type, 0, -1, r.reply));
  const auto deadline = std::chrono::steady_clock::now() + p.options().timeout;
  while (p.stdout_text().find("returning=") == std::string::npos) {
    ASSERT_LT(std::chrono::steady_clock::now(), deadline) << p.stdout_text();
    Frame f;
    if (!p.read_frame(f, Millis(20))) continue;
    ASSERT_EQ(f.raw, encode_frame(SSM_RESEND, kTask, -2, handed_back));
    ASSERT_TRUE(p.send_frame(r.reply_type, 0, -1, r.reply));
  }

  ASSERT_TRUE(p.send_frame(s.reply_type, 0, -1, s.reply));
  if (s.request_type != SSM_EXIT_REQ) {
    ASSERT_TRUE(answer_exit_request(p));
  }
  ASSERT_TRUE(p.expect_exit(0));
  const std::string out = p.stdout_text();
  EXPECT_NE(out.find(r.printed), std::string::npos) << out;
  EXPECT_NE(out.find(s.printed), std::string::npos) << out;
  EXPECT_EQ(ids_in(p.stderr_text()), std::vector<std::string>{}) << p.stderr_text();
}

std::vector<const Strict*> strict_cases() {
  std::vector<const Strict*> v;
  for (const Strict& s : kStrict) v.push_back(&s);
  return v;
}
std::vector<const Returning*> returning_cases() {
  std::vector<const Returning*> v;
  for (const Returning& r : kReturning) v.push_back(&r);
  return v;
}

INSTANTIATE_TEST_SUITE_P(
    EveryPairing, StrictBesideReturning,
    ::testing::Combine(::testing::ValuesIn(strict_cases()), ::testing::ValuesIn(returning_cases())),
    [](const auto& pairing) {
      return std::string(std::get<0>(pairing.param)->name) + "_" + std::get<1>(pairing.param)->name;
    });

// Any other type is still no reply: the strict wait fails with it and hands nothing back.
TEST(StrictWait, OtherWrongTypesStillFail) {
  for (int type : {SSM_FINALIZE_REPLY, SSM_RESEND, SSM_UDP_INFO_REQ, SSM_TEXT}) {
    SCOPED_TRACE(type);
    Peer p(exchange_task({"pair", "flush", "udp"}));
    ASSERT_TRUE(p.start());
    ASSERT_TRUE(expect_startup(p));
    ASSERT_TRUE(p.expect_frame(SSM_CONTROL, kTask, -1, "3\0"s));
    ASSERT_TRUE(p.send_frame(type, 0, -1, "5\0"s));
    ASSERT_TRUE(p.wait_stdout("strict=-1\n"));
    ASSERT_TRUE(p.write_stdin("go\n"));
    ASSERT_TRUE(p.expect_frame(SSM_UDP_INFO_REQ, kTask, -1, "3:0\0"s));
    ASSERT_TRUE(p.send_frame(SSM_UDP_INFO, 0, -1, "3;x\0"s));
    ASSERT_TRUE(answer_exit_request(p));
    ASSERT_TRUE(p.expect_exit(0));
    EXPECT_EQ(ids_in(p.stderr_text()), (std::vector<std::string>{"0031-687", "0031-696"}));
  }
}

// A reply owed to the other thread that cannot go back (the daemon has closed its end) fails
// the strict wait as a failed send: the flush with "0031-674", the exit request likewise, and
// the exit goes on with its own status.
TEST(StrictWait, AHandBackThatCannotBeSentIsAFailedSend) {
  struct Case {
    const char* strict;
    int request_type;
    std::string request;
    bool then_go;  // the returning thread is started and fails to send its own request
    int status;
    std::vector<std::string> ids;
  };
  const Case cases[] = {
      {"flush", SSM_CONTROL, "3\0"s, true, 1, {"0031-674", "0031-696", "0031-674"}},
      {"exit", SSM_EXIT_REQ, "0\0"s, false, 0, {"0031-674"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.strict);
    Peer p(exchange_task({"pair", c.strict, "udp"}));
    ASSERT_TRUE(p.start());
    ASSERT_TRUE(expect_startup(p));
    ASSERT_TRUE(p.expect_frame(c.request_type, kTask, -1, c.request));
    p.close_control_out();
    ASSERT_TRUE(p.send_frame(SSM_UDP_INFO, 0, -1, "3;udp\0"s));
    if (c.then_go) {
      ASSERT_TRUE(p.wait_stdout("strict=-1\n")) << p.stderr_text();
      ASSERT_TRUE(p.write_stdin("go\n"));
    }
    ASSERT_TRUE(p.expect_exit(c.status));
    EXPECT_EQ(ids_in(p.stderr_text()), c.ids) << p.stderr_text();
    EXPECT_NE(p.stderr_text().find("(result 32)"), std::string::npos) << p.stderr_text();
  }
}

// --- cancellation ----------------------------------------------------------------------------

// A thread cancelled while it waits in the library leaves no lock behind: another thread's
// flush goes through.
TEST(Cancellation, InsideAnExchangeLeavesNoLockHeld) {
  struct Case {
    const char* command;
    bool sends_request;  // the cancelled thread was in a flush
  };
  for (const Case c : {Case{"cancel-flush", true}, Case{"cancel-read", false}}) {
    SCOPED_TRACE(c.command);
    Peer p(exchange_task({c.command}));
    ASSERT_TRUE(p.start());
    ASSERT_TRUE(expect_startup(p));
    if (c.sends_request) {
      ASSERT_TRUE(p.expect_frame(SSM_CONTROL, kTask, -1, "3\0"s));
    } else {
      // The reader is waiting (or about to) for a header; a cancellation before it reads
      // acts at the read all the same.
      std::this_thread::sleep_for(Millis(50));
    }
    ASSERT_TRUE(p.write_stdin("go\n"));
    ASSERT_TRUE(p.wait_stdout("joined=1\nowned=0\nread_lock=0\n")) << p.stderr_text();
    ASSERT_TRUE(p.expect_frame(SSM_CONTROL, kTask, -1, "3\0"s));
    // The cancelled flush is answered too, as a daemon answers every request; its answer is
    // not taken for the next flush's.
    if (c.sends_request) {
      ASSERT_TRUE(p.send_frame(SSM_CONTROL, 0, -1, "5\0"s));
    }
    ASSERT_TRUE(p.send_frame(SSM_CONTROL, 0, -1, "5\0"s));
    ASSERT_TRUE(answer_exit_request(p));
    ASSERT_TRUE(p.expect_exit(0));
    EXPECT_EQ(p.stdout_text(), "joined=1\nowned=0\nread_lock=0\nflush=0\n");
    EXPECT_EQ(p.stderr_text(), "");
  }
}

}  // namespace
}  // namespace zul::test
