// Output mode and flush: the payloads on the wire, the reply handling of the strict wait, the
// diagnostics of inner routine and binding in their order, and the library lock afterwards.
#include <errno.h>
#include <limits.h>
#include <unistd.h>

#include <chrono>
#include <string>

#include <gtest/gtest.h>

#include "daemon_side.h"
#include "zul/channel.h"
#include "zul/services.h"
#include "zul/task.h"

namespace zul::test {
namespace {

using namespace std::string_literals;
using Clock = std::chrono::steady_clock;

// Calls the mode, flush and query services in the test process itself and plays the daemon at the
// far end of the control channel. A mode call waits for no reply, so it runs straight through and
// its frame is read afterwards; flush and query block for one, so where a reply is due they run in
// an Async while the test body reads the request and answers it. Diagnostics gather as "id:number"
// strings until they are cleared, and an inner routine's line comes before its binding's. The
// library lock must be free again after each test, whatever path the call took.
class OutputMode : public ::testing::Test {
 protected:
  // The 3 comes back as the subtype that expect_request demands.
  void SetUp() override { mp_env[1] = 3; }
  // GoogleTest runs this after a fatal assertion too, so a test that returns early still has its
  // lock checked.
  void TearDown() override { EXPECT_TRUE(lock_is_free()) << "the library lock stayed held"; }
  // Reads the request frame of a strict exchange and checks its header.
  void expect_request(std::string_view payload) {
    Frame f;
    // A fatal failure returns from this helper only; the calling test goes on with its next step.
    ASSERT_TRUE(daemon.read_frame(f));
    EXPECT_EQ(f.type, SSM_CONTROL);
    EXPECT_EQ(f.subtype, 3);
    EXPECT_EQ(f.third, -1);
    EXPECT_EQ(f.payload, payload);
  }
  // Each test gets a new fixture object, so one may close an end of the channel without spoiling
  // the next.
  DaemonSide daemon;
};

// --- setting the mode -------------------------------------------------------------------------

TEST_F(OutputMode, ModePayloadsAndHalfSecondPause) {
  struct Case {
    int mode;
    std::string payload;
  };
  // The s suffix keeps the closing NUL, so "1\0"s is two bytes. A mode of 0 or more is sent as a
  // number after "0\n1\n"; -2 and -3 have payloads of their own without one.
  const Case cases[] = {
      {5, "0\n1\n5\0"s}, {0, "0\n1\n0\0"s}, {-2, "1\0"s}, {-3, "2\n1\0"s}, {123456, "0\n1\n123456\0"s}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.mode);
    const auto start = Clock::now();
    EXPECT_EQ(_mp_stdout_mode(c.mode), 0);
    // The bound lies 10 ms under the half second, and the five rows together take at least 2.45
    // seconds.
    EXPECT_GE(Clock::now() - start, std::chrono::milliseconds(490));
    expect_request(c.payload);
  }
  EXPECT_TRUE(numbered().empty());
}

// Both mp_ spellings must read the mode through the pointer, while mpc_ takes it by value; the
// payload shows which number arrived.
TEST_F(OutputMode, ByAddressBindingPassesTheValue) {
  int mode = -2;
  mp_stdout_mode(&mode);
  expect_request("1\0"s);
  mode = 7;
  mp_stdout_mode_(&mode);
  expect_request("0\n1\n7\0"s);
  EXPECT_EQ(mpc_stdout_mode(-3), 0);
  expect_request("2\n1\0"s);
}

TEST_F(OutputMode, InvalidModeSendsNothing) {
  EXPECT_EQ(_mp_stdout_mode(-1), -1);
  EXPECT_EQ(numbered(), (std::vector<std::string>{"0031-675:-1"}));
  clear_said();
  EXPECT_EQ(mpc_stdout_mode(-4), -1);
  // The inner line names the refused mode, the binding's line the -1 that the inner routine
  // returned.
  EXPECT_EQ(numbered(), (std::vector<std::string>{"0031-675:-4", "0031-677:-1"}));
  clear_said();
  int mode = INT_MIN;
  mp_stdout_mode(&mode);
  EXPECT_EQ(numbered(), (std::vector<std::string>{"0031-675:" + std::to_string(INT_MIN), "0031-677:-1"}));
  // One look covers all three calls, since a frame from any of them would still be waiting here.
  EXPECT_TRUE(daemon.quiet(50));
}

TEST_F(OutputMode, ModeSendFailure) {
  // With the reading end gone the write fails with EPIPE, and that errno becomes the number in the
  // inner line.
  daemon.close_from_task();
  EXPECT_EQ(mpc_stdout_mode(-2), -1);
  EXPECT_EQ(numbered(), (std::vector<std::string>{"0031-674:" + std::to_string(EPIPE), "0031-677:-1"}));
}

// --- flush --------------------------------------------------------------------------------------

TEST_F(OutputMode, FlushSucceedsOnCodeFive) {
  // The code is the text's leading number: any leading white space, not only blanks and line
  // feeds, comes before it.
  for (const std::string& reply : {"5\0"s, "5"s, " 5\n"s, "5\n0\0"s, "\t 5\0"s, "\r\n5"s}) {
    SCOPED_TRACE(::testing::PrintToString(reply));
    Async<int> call([] { return mpc_flush(1); });
    expect_request("3\0"s);
    ASSERT_TRUE(daemon.send(SSM_CONTROL, reply));
    ASSERT_TRUE(call.finished());
    EXPECT_EQ(call.result(), 0);
  }
  EXPECT_TRUE(numbered().empty());
}

// Every failure of the flush, with the diagnostics of _mp_flush and then of mpc_flush.
TEST_F(OutputMode, FlushFailures) {
  struct Case {
    const char* what;
    int type;
    std::string payload;
    std::vector<std::string> said;
  };
  // 0031-688 carries the code that was read, or -1 if there was none: "13 2" gives 13, "ok" gives
  // -1. The "5" in the wrong-type row would be a success in a control frame, so the type alone
  // refuses it.
  const Case cases[] = {
      {"query answer", SSM_CONTROL, "13 2\0"s, {"0031-688:13", "0031-696:-1"}},
      {"wrong type", SSM_FINALIZE_REPLY, "5\0"s, {"0031-687:0", "0031-696:-1"}},
      {"empty payload", SSM_CONTROL, ""s, {"0031-688:-1", "0031-696:-1"}},
      {"no number", SSM_CONTROL, "ok\0"s, {"0031-688:-1", "0031-696:-1"}},
      {"only a sign", SSM_CONTROL, "-\0"s, {"0031-688:-1", "0031-696:-1"}},
      {"number too large", SSM_CONTROL, "99999999999\0"s, {"0031-688:-1", "0031-696:-1"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    clear_said();
    Async<int> call([] { return mpc_flush(1); });
    expect_request("3\0"s);
    ASSERT_TRUE(daemon.send(c.type, c.payload));
    ASSERT_TRUE(call.finished());
    EXPECT_EQ(call.result(), -1);
    EXPECT_EQ(numbered(), c.said);
    // The strict wait consumes a reply it cannot use instead of handing it back. The call is over
    // by now, so no waiting time is needed.
    EXPECT_TRUE(daemon.quiet(0)) << "the reply went back to the daemon";
  }
}

TEST_F(OutputMode, FlushOfAnotherDescriptorSendsNothing) {
  EXPECT_EQ(_mp_flush(2), -1);
  EXPECT_EQ(numbered(), (std::vector<std::string>{"0031-692:2"}));
  clear_said();
  int fd = 0;
  mp_flush_(&fd);
  EXPECT_EQ(numbered(), (std::vector<std::string>{"0031-692:0", "0031-696:-1"}));
  EXPECT_TRUE(daemon.quiet(50));
}

TEST_F(OutputMode, FlushSendFailure) {
  daemon.close_from_task();
  int fd = 1;
  mp_flush(&fd);
  EXPECT_EQ(numbered(), (std::vector<std::string>{"0031-674:" + std::to_string(EPIPE), "0031-696:-1"}));
}

TEST_F(OutputMode, FlushReadFailures) {
  {
    SCOPED_TRACE("end of file");
    Async<int> call([] { return mpc_flush(1); });
    expect_request("3\0"s);
    // This end stays closed for the rest of the test, so the case that needs a live exchange comes
    // first.
    daemon.close_to_task();
    ASSERT_TRUE(call.finished());
    EXPECT_EQ(call.result(), -1);
    EXPECT_EQ(numbered(), (std::vector<std::string>{"0031-687:-1", "0031-696:-1"}));
  }
  {
    SCOPED_TRACE("the wait fails");
    clear_said();
    // A pipe opened and closed at once yields a descriptor number that is known to be closed, on
    // which a wait fails immediately; hence no Async below.
    int gone[2];
    ASSERT_EQ(pipe(gone), 0);
    close(gone[0]);
    close(gone[1]);
    const int saved = mp_cntl_pipe_in;
    mp_cntl_pipe_in = gone[0];
    EXPECT_EQ(mpc_flush(1), -1);
    // Put back before anything is asserted, so a failure cannot leave the global on a closed
    // descriptor.
    mp_cntl_pipe_in = saved;
    // pm_cntl_pipe_select reports the failed wait; the flush adds only its binding's line.
    const auto all = numbered();
    ASSERT_EQ(all.size(), 2u);
    EXPECT_EQ(all[0].substr(0, 9), "0031-681:");
    EXPECT_EQ(all[1], "0031-696:-1");
  }
}

TEST_F(OutputMode, FlushFrameTooShortIsReadFailure) {
  Async<int> call([] { return _mp_flush(1); });
  expect_request("3\0"s);
  std::string bad = encode_frame(SSM_CONTROL, 0, -1, "");
  bad[0] = 4;  // a length field below the header's own size
  ASSERT_TRUE(daemon.send_raw(bad));
  ASSERT_TRUE(call.finished());
  EXPECT_EQ(call.result(), -1);
  // The number is 1 here, against -1 at end of file and 0 for a wrong type. The inner routine was
  // called directly, so no binding line follows.
  EXPECT_EQ(numbered(), (std::vector<std::string>{"0031-687:1"}));
}

// --- query --------------------------------------------------------------------------------------

TEST_F(OutputMode, QueryAnswers) {
  struct Case {
    std::string reply;
    int mode;
  };
  const Case cases[] = {{"13\n-2\0"s, -2}, {"13 7\0"s, 7}, {"13\n-3"s, -3}, {"  13 \n\n 0 \0"s, 0}};
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.reply));
    // No row expects 99, so a query that stored nothing would show.
    int mode = 99;
    Async<int> call([&mode] { return mpc_stdoutmode_query(&mode); });
    expect_request("12\n1\0"s);
    ASSERT_TRUE(daemon.send(SSM_CONTROL, c.reply));
    ASSERT_TRUE(call.finished());
    EXPECT_EQ(call.result(), 0);
    EXPECT_EQ(mode, c.mode);
  }
  EXPECT_TRUE(numbered().empty());
}

TEST_F(OutputMode, QueryWrongCodesStoreNothing) {
  struct Case {
    std::string reply;
    std::vector<std::string> said;
  };
  // A wrong first number is reported itself, as 14 is; when the 13 is right but no mode can be
  // read after it, the number is -1.
  const Case cases[] = {
      {"14 0\0"s, {"0031-688:14", "0031-689:-1"}},
      {"5\0"s, {"0031-688:5", "0031-689:-1"}},
      {"13\0"s, {"0031-688:-1", "0031-689:-1"}},
      {"13 x\0"s, {"0031-688:-1", "0031-689:-1"}},
      {""s, {"0031-688:-1", "0031-689:-1"}},
      // The second number is not read past the payload, even without a NUL.
      {"13 "s, {"0031-688:-1", "0031-689:-1"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.reply));
    clear_said();
    int mode = 99;
    Async<int> call([&mode] {
      int* p = &mode;
      mp_stdoutmode_query_(p);
      // The by-address form is judged by the variable and the diagnostics; the 0 only gives
      // Async<int> a value.
      return 0;
    });
    expect_request("12\n1\0"s);
    ASSERT_TRUE(daemon.send(SSM_CONTROL, c.reply));
    ASSERT_TRUE(call.finished());
    EXPECT_EQ(mode, 99);
    EXPECT_EQ(numbered(), c.said);
  }
}

TEST_F(OutputMode, QueryWrongTypeAndEof) {
  int mode = 99;
  {
    Async<int> call([&mode] { return _mp_stdoutmode_query(&mode); });
    expect_request("12\n1\0"s);
    // The text would be a good answer in a control frame, so storing 1 would mean that the type
    // went unchecked.
    ASSERT_TRUE(daemon.send(SSM_FINALIZE_REPLY, "13 1"s));
    ASSERT_TRUE(call.finished());
    EXPECT_EQ(call.result(), -1);
  }
  {
    Async<int> call([&mode] { return mpc_stdoutmode_query(&mode); });
    expect_request("12\n1\0"s);
    daemon.close_to_task();
    ASSERT_TRUE(call.finished());
    EXPECT_EQ(call.result(), -1);
  }
  EXPECT_EQ(mode, 99);
  // Both calls are covered in one list: the first used the inner routine and has one line, the
  // second went through the binding and has two.
  EXPECT_EQ(numbered(), (std::vector<std::string>{"0031-687:0", "0031-687:-1", "0031-689:-1"}));
}

}  // namespace
}  // namespace zul::test
