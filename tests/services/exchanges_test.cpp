// The information exchanges: UDP, adapter and device. The request payloads, the returning
// wait (foreign messages and other instances go back as SSM_RESEND, the reply ends the call),
// the result handed to the caller, the debug and timing lines, and the paths that end the
// process (in children).
#include <errno.h>
#include <fcntl.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <regex>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "daemon_side.h"
#include "zul/channel.h"
#include "zul/services.h"
#include "zul/task.h"

namespace zul::test {
namespace {

using namespace std::string_literals;

// Each test plays both ends of the channel: the fixture's DaemonSide reads what the service call
// sent and answers it, while the call runs directly, in an Async when it has to wait for a reply,
// or in a Child when it is expected to end or block its process. SetUp fixes the task number at 6
// in both places that hold it, which is where the subtype 6 in the checks comes from. Results come
// back as malloc'ed memory through an out parameter, so take, take_text or free must release them.
// Several tests compare the complete debug output, so an added or reworded message breaks them.
class Exchanges : public ::testing::Test {
 protected:
  void SetUp() override {
    mp_env[1] = 6;
    setenv("MP_CHILD", "6", 1);
    // These three variables would change what the calls do if the test run inherited them: a sleep
    // before the read, timing lines on standard error, and extra debug lines that would upset the
    // exact comparisons. Tests that want one set it themselves.
    unsetenv("UDP_SLEEP");
    unsetenv("MP_S_US_INFO_TIMES");
    unsetenv("MP_S_GLOBAL_DATA");
  }
  // The variable is put back to 0 rather than unset, so later tests in the process still find a
  // number there. mp_env[1] keeps its 6, which is why a fixture that depends on it has to set its
  // own value.
  void TearDown() override { setenv("MP_CHILD", "0", 1); }

  // A message the task returned: type 95, subtype the task, third -2, the type byte first.
  void expect_returned(int type, const std::string& payload, int subtype = 6) {
    Frame f;
    // An ASSERT in a helper leaves only the helper. The calling test goes on after a failed read
    // here, so later failures in the same test may just follow from this one.
    ASSERT_TRUE(daemon.read_frame(f));
    EXPECT_EQ(f.type, SSM_RESEND);
    EXPECT_EQ(f.subtype, subtype);
    EXPECT_EQ(f.third, -2);
    // The header counts 12 bytes and the original type takes one more in front of the payload. An
    // empty message therefore comes back with length 13, and "5\0" with length 15.
    EXPECT_EQ(f.length, 12 + 1 + payload.size());
    EXPECT_EQ(f.payload, std::string(1, static_cast<char>(type)) + payload);
  }
  DaemonSide daemon;
};

// Takes ownership of a result and returns its text or bytes.
std::string take(char* p, size_t n) {
  // Copying by length rather than up to a NUL keeps binary replies whole. The copy has to be made
  // before the free.
  std::string s(p, n);
  free(p);
  return s;
}
// Works only on results that end in a NUL. Binary replies go through take with the size the test
// sent.
std::string take_text(char* p) { return take(p, strlen(p)); }

// --- UDP ------------------------------------------------------------------------------------

TEST_F(Exchanges, UdpInitPayload) {
  EXPECT_EQ(_udp_init(1, "abc", 77), 0);
  ASSERT_TRUE(daemon.expect(SSM_UDP_INIT, -1, "1:abc:77\0"s));
  // The smallest int is written as a subtraction because 2147483648 does not fit an int before the
  // minus sign is applied. With the empty text the case also shows that both colons stay when
  // nothing is between them.
  EXPECT_EQ(_udp_init(-2147483647 - 1, "", -5), 0);
  ASSERT_TRUE(daemon.expect(SSM_UDP_INIT, -1, "-2147483648::-5\0"s));
  // Exactly 64 bytes with the NUL still fit the request buffer.
  const std::string longest(64 - 1 - 4, 'x');
  // The text is 59 characters: "1:" and ":2" add 4 and the NUL one more, which makes 64.
  EXPECT_EQ(_udp_init(1, longest.c_str(), 2), 0);
  ASSERT_TRUE(daemon.expect(SSM_UDP_INIT, -1, "1:" + longest + ":2\0"s));
  EXPECT_TRUE(numbered().empty());
}

TEST_F(Exchanges, UdpInitRefusesTextsLongerThanItsBuffer) {
  const std::string text(64 - 4, 'x');  // one byte too many
  // Here 60 characters plus 4 plus the NUL make 65 bytes. The call ends its process, so it must
  // run in a child or it would take the test program with it.
  Child child([&text] { _udp_init(1, text.c_str(), 2); });
  const ChildEnd end = child.wait();
  EXPECT_TRUE(end.exited_with(1)) << end.status;
  EXPECT_EQ(numbered(end.said), (std::vector<std::string>{"0031-674:" + std::to_string(EMSGSIZE)}));
  // The length is checked before anything is written: the daemon must not see even a shortened
  // request.
  EXPECT_TRUE(daemon.quiet(0));
}

TEST_F(Exchanges, UdpInitSendFailureEndsTheTask) {
  // The reading end is closed before the child starts, so its first write already fails. The
  // expected EPIPE also shows that the failure arrives as an error number and not as a fatal
  // SIGPIPE.
  daemon.close_from_task();
  Child child([] { _udp_init(1, "a", 2); });
  const ChildEnd end = child.wait();
  EXPECT_TRUE(end.exited_with(1)) << end.status;
  EXPECT_EQ(numbered(end.said), (std::vector<std::string>{"0031-674:" + std::to_string(EPIPE)}));
}

TEST_F(Exchanges, UdpInfoReturnsForeignMessagesUntilItsOwnReply) {
  char* reply = nullptr;
  // The call blocks until its own reply arrives, so it runs beside the test, which acts as the
  // daemon meanwhile. The variable reply may be read only once finished() has succeeded.
  Async<int> call([&reply] { return _udp_info(3, 0, &reply); });
  ASSERT_TRUE(daemon.expect(SSM_UDP_INFO_REQ, -1, "3:0\0"s));
  // The right type but another instance: the 4 before the semicolon does not match the requested
  // 3, so the message must go back whole, its NUL included.
  const std::string other = "4;1.2.3.4:5\0"s;
  ASSERT_TRUE(daemon.send(SSM_UDP_INFO, other));
  expect_returned(SSM_UDP_INFO, other);
  ASSERT_TRUE(daemon.send(SSM_US_INFO_1, "adapter\0"s));
  expect_returned(SSM_US_INFO_1, "adapter\0"s);
  ASSERT_TRUE(daemon.send(SSM_CONTROL, ""));
  expect_returned(SSM_CONTROL, "");  // just the type byte
  // Replies without an instance are never taken for one: not even for instance 0 or 3.
  for (const std::string& nameless : {""s, ";;\0"s, "\0"s, "x;3\0"s, ";;;"s}) {
    // In "x;3" the first field decides, and it is not a number; the later 3 does not count. The
    // others have no first field at all, and reading that as 0 would hand them to a caller waiting
    // for instance 0.
    ASSERT_TRUE(daemon.send(SSM_UDP_INFO, nameless));
    expect_returned(SSM_UDP_INFO, nameless);
  }
  ASSERT_TRUE(daemon.send(SSM_UDP_INFO, "3;x\0trailing"s));
  ASSERT_TRUE(call.finished());
  EXPECT_EQ(call.result(), 0);
  // The text result stops at the first NUL, so "trailing" is not part of what the caller sees.
  EXPECT_EQ(take_text(reply), "3;x");
  EXPECT_TRUE(daemon.quiet(0));
  EXPECT_TRUE(numbered().empty());
  const auto lines = debug_lines();
  // Three foreign messages and five nameless ones give eight lines. The size is asserted first
  // because the indexing below would otherwise run past the end. Only a message with a readable
  // instance gets the longer wording with "for instance".
  ASSERT_EQ(lines.size(), 8u);
  EXPECT_EQ(lines[0], "D2 _udp_info resending SSM message type 94 for instance 4");
  EXPECT_EQ(lines[1], "D2 _udp_info resending message type 88");
  EXPECT_EQ(lines[2], "D2 _udp_info resending message type 5");
  EXPECT_EQ(lines[3], "D2 _udp_info resending message type 94");
}

TEST_F(Exchanges, UdpInfoInstanceMatching) {
  struct Case {
    int instance;
    std::string reply;
  };
  // Leading semicolons are skipped, so ";;3;" names instance 3, and the number may have a blank or
  // a sign in front. "12" has neither semicolon nor NUL, so the number has to end with the
  // payload. "0;" is a real instance 0, unlike the nameless replies of the previous test.
  const Case cases[] = {
      {3, ";;3;"s},        {3, " 3;a\0"s},   {-2, "-2;b\0"s}, {3, "+3;c"s},
      {0, "0;\0"s},        {12, "12"s},      {7, ";7\0"s},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.reply));
    char* reply = nullptr;
    const int instance = c.instance;
    Async<int> call([&reply, instance] { return _udp_info(instance, 9, &reply); });
    ASSERT_TRUE(daemon.expect(SSM_UDP_INFO_REQ, -1, std::to_string(c.instance) + ":9\0"s));
    ASSERT_TRUE(daemon.send(SSM_UDP_INFO, c.reply));
    ASSERT_TRUE(call.finished());
    // The expected text is the payload up to its first NUL, or all of it if there is none; strnlen
    // keeps the search inside the string. For ";;3;" the result still has its semicolons, so
    // finding the instance must not alter the text given to the caller.
    EXPECT_EQ(take_text(reply), c.reply.substr(0, strnlen(c.reply.data(), c.reply.size())));
  }
  EXPECT_TRUE(daemon.quiet(0));
}

TEST_F(Exchanges, UdpSleepOnlyForInstanceFour) {
  // An empty value is enough: the variable's presence switches the sleep on.
  setenv("UDP_SLEEP", "", 1);
  {
    char* reply = nullptr;
    Async<int> call([&reply] { return _udp_info(3, 0, &reply); });
    ASSERT_TRUE(daemon.expect(SSM_UDP_INFO_REQ, -1, "3:0\0"s));
    ASSERT_TRUE(daemon.send(SSM_UDP_INFO, "3;\0"s));
    // The variable is set here too, so finishing within this limit shows that instance 3 does not
    // sleep.
    ASSERT_TRUE(call.finished(2000));
    free(reply);
  }
  // Instance 4 sleeps before it reads: the reply is still unread a second later. The child is
  // ended there rather than waited for.
  Child child([] {
    char* reply = nullptr;
    _udp_info(4, 0, &reply);
  });
  ASSERT_TRUE(daemon.expect(SSM_UDP_INFO_REQ, -1, "4:0\0"s));
  ASSERT_TRUE(daemon.send(SSM_UDP_INFO, "4;\0"s));
  std::this_thread::sleep_for(std::chrono::seconds(1));
  EXPECT_TRUE(child.running());
  // The whole reply is still in the channel: 12 header bytes and the 3 bytes of "4;\0". A task
  // that was merely slow after reading would leave fewer.
  EXPECT_EQ(daemon.unread_by_task(), 12 + 3);
  child.kill_now();
}

TEST_F(Exchanges, ReturningWaitFailuresEndTheTask) {
  struct Case {
    const char* what;
    std::function<void(DaemonSide&)> daemon_does;
    // The second and third expected messages carry the type of the last header read: 5 after a
    // returned control message, 94 when only the payload was cut short. With no header read at all
    // it is 0.
    std::vector<std::string> said;
  };
  const Case cases[] = {
      {"end of file", [](DaemonSide& d) { d.close_to_task(); }, {"0031-332:0,-1"}},
      {"end of file after a message",
       [](DaemonSide& d) {
         ASSERT_TRUE(d.send(SSM_CONTROL, "x"));
         Frame f;
         // Waiting for the returned message before closing makes sure the task has dealt with it,
         // so the end of file meets the next read.
         ASSERT_TRUE(d.read_frame(f));
         d.close_to_task();
       },
       {"0031-332:5,-1"}},
      {"a cut payload",
       [](DaemonSide& d) {
         // 14 bytes are the 12-byte header and 2 of the 5 payload bytes, so the read fails after
         // the type is already known.
         ASSERT_TRUE(d.send_raw(encode_frame(SSM_UDP_INFO, 0, -1, "3;abc").substr(0, 14)));
         d.close_to_task();
       },
       {"0031-332:94,-1"}},
      {"the resend fails",
       [](DaemonSide& d) {
         // This end must close before the message is sent. In the other order the task could
         // return the message successfully before the close.
         d.close_from_task();
         ASSERT_TRUE(d.send(SSM_CONTROL, "x"));
       },
       {"0031-674:" + std::to_string(EPIPE)}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Every case closes an end of its channel, so none can be reused. It has to exist before the
    // child is started, so that the child talks to this one and not to the fixture's.
    DaemonSide d;
    Child child([] {
      char* reply = nullptr;
      _udp_info(3, 0, &reply);
    });
    ASSERT_TRUE(d.expect(SSM_UDP_INFO_REQ, -1, "3:0\0"s));
    c.daemon_does(d);
    const ChildEnd end = child.wait();
    EXPECT_TRUE(end.exited_with(1)) << end.status;
    EXPECT_EQ(numbered(end.said), c.said);
  }
}

// --- adapter information ----------------------------------------------------------------------

TEST_F(Exchanges, UsInfoSelectors) {
  struct Case {
    int selector;
    bool binary;  // through _us_info_binary
    int type;
    std::string reply;
    std::string result;
  };
  // The plain entry maps selectors 1 to 4 to the four types in order, while the binary entry maps
  // 1 and 2 to types 3 and 4. Types 1 and 2 yield text cut at the NUL, with a terminator supplied
  // when the payload has none; types 3 and 4 yield every byte.
  const Case cases[] = {
      {1, false, SSM_US_INFO_1, "en0:1\0after"s, "en0:1"},
      {2, false, SSM_US_INFO_2, "adapter text\0"s, "adapter text"},
      {2, false, SSM_US_INFO_2, "no terminator"s, "no terminator"},
      {3, false, SSM_US_INFO_3, "\x01\0\xff\0raw"s, "\x01\0\xff\0raw"s},
      {4, false, SSM_US_INFO_4, "\0\0\0"s, "\0\0\0"s},
      {1, true, SSM_US_INFO_3, "\0zero first"s, "\0zero first"s},
      {2, true, SSM_US_INFO_4, "\x80\x81"s, "\x80\x81"s},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.selector) + (c.binary ? " binary" : ""));
    char* reply = nullptr;
    Async<int> call([&reply, &c] {
      return c.binary ? _us_info_binary(c.selector, &reply) : _us_info(c.selector, &reply);
    });
    Frame f;
    ASSERT_TRUE(daemon.read_frame(f));
    EXPECT_EQ(f.length, 12u);
    EXPECT_EQ(f.type, c.type);
    EXPECT_EQ(f.subtype, 6);
    // Adapter requests go out with third -2, the same value that returned messages carry.
    EXPECT_EQ(f.third, -2);
    ASSERT_TRUE(daemon.send(c.type, c.reply));
    ASSERT_TRUE(call.finished());
    EXPECT_EQ(call.result(), 0);
    const bool raw = c.type == SSM_US_INFO_3 || c.type == SSM_US_INFO_4;
    // The call reports no length, so for the raw types the test uses the size it sent; strlen
    // would stop at the embedded NULs.
    EXPECT_EQ(raw ? take(reply, c.reply.size()) : take_text(reply), c.result);
  }
  EXPECT_TRUE(daemon.quiet(0));
}

TEST_F(Exchanges, UsInfoSubtypeIsMpChild) {
  // Only the environment variable changes; mp_env[1] is still 6. Seeing 11 in the frame shows that
  // the subtype comes from MP_CHILD, read no earlier than this call.
  setenv("MP_CHILD", "11", 1);
  char* reply = nullptr;
  Async<int> call([&reply] { return _us_info(3, &reply); });
  Frame f;
  ASSERT_TRUE(daemon.read_frame(f));
  EXPECT_EQ(f.subtype, 11);
  ASSERT_TRUE(daemon.send(SSM_CONTROL, "5"));
  expect_returned(SSM_CONTROL, "5", 11);  // the returned message carries the same subtype
  // An empty payload is still a valid reply and ends the wait.
  ASSERT_TRUE(daemon.send(SSM_US_INFO_3, ""));
  ASSERT_TRUE(call.finished());
  free(reply);
}

TEST_F(Exchanges, UsInfoReturnsOtherTypesUnchanged) {
  // One text selector and one raw selector, since the handling of the reply differs between them.
  for (int selector : {1, 3}) {
    SCOPED_TRACE(selector);
    // Lines from the first pass would otherwise be counted in the second, which expects exactly
    // two.
    clear_said();
    char* reply = nullptr;
    Async<int> call([&reply, selector] { return _us_info(selector, &reply); });
    Frame f;
    ASSERT_TRUE(daemon.read_frame(f));
    const std::string udp = "4;x\0\x01\x02"s;
    ASSERT_TRUE(daemon.send(SSM_UDP_INFO, udp));
    expect_returned(SSM_UDP_INFO, udp);
    // A 10-byte payload goes back in a frame of 23 bytes beginning with 0x58.
    const std::string ten = "0123456789"s;
    // The other type must differ from the awaited one, or the call would accept it as its reply
    // and end.
    const int other = selector == 1 ? SSM_US_INFO_2 : SSM_US_INFO_1;
    ASSERT_TRUE(daemon.send(other, ten));
    expect_returned(other, ten);
    ASSERT_TRUE(daemon.send(f.type, "ok\0"s));
    ASSERT_TRUE(call.finished());
    free(reply);
    const auto lines = debug_lines();
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[0], "D2 _us_info resending message type 94");
  }
}

TEST_F(Exchanges, UsInfoGlobalDataLines) {
  setenv("MP_S_GLOBAL_DATA", "", 1);
  char* reply = nullptr;
  Async<int> call([&reply] { return _us_info(1, &reply); });
  Frame f;
  ASSERT_TRUE(daemon.read_frame(f));
  ASSERT_TRUE(daemon.send(SSM_CONTROL, "5\0"s));
  // In the debug lines this message has length 2 for the payload with its NUL and length 1 for the
  // text. The reply below gives 7 and 3 in the same way, as "abc" ends at the NUL.
  expect_returned(SSM_CONTROL, "5\0"s);
  // The text is shown up to its NUL or the payload's end, never beyond.
  ASSERT_TRUE(daemon.send(SSM_US_INFO_1, "abc\0def"s));
  ASSERT_TRUE(call.finished());
  free(reply);
  EXPECT_EQ(debug_lines(),
            (std::vector<std::string>{
                "D2 _us_info after SSM_read, SSM_read_buf: 5, length: 2 ; locbuf: 5, length: 1",
                "D2 _us_info resending message type 5",
                "D2 _us_info after SSM_read, SSM_read_buf: abc, length: 7 ; locbuf: abc, length: 3",
                "D2 Global Data for task 6: abc"}));
}

TEST_F(Exchanges, UsInfoTimingLines) {
  // Three lines on standard error: before the request, after each of the two reads.
  int err[2];
  ASSERT_EQ(pipe(err), 0);
  Child child([&err] {
    // Standard error is redirected, and the variable set, only in the child, so the test program's
    // own output and environment stay as they were.
    dup2(err[1], 2);
    setenv("MP_S_US_INFO_TIMES", "1", 1);
    char* reply = nullptr;
    _us_info(2, &reply);
    free(reply);
  });
  // The parent's copy of the writing end must go, or the read loop below would never see end of
  // file.
  close(err[1]);
  Frame f;
  ASSERT_TRUE(daemon.read_frame(f));
  ASSERT_TRUE(daemon.send(SSM_UDP_INFO, "1;"));
  expect_returned(SSM_UDP_INFO, "1;");
  ASSERT_TRUE(daemon.send(SSM_US_INFO_2, "x\0"s));
  // The output is read only after the child has ended. That works because three short lines fit in
  // the pipe; much more output would block the child and this wait with it.
  const ChildEnd end = child.wait();
  EXPECT_TRUE(end.exited_with(0));
  std::string text;
  char chunk[1024];
  ssize_t n;
  while ((n = read(err[0], chunk, sizeof chunk)) > 0) text.append(chunk, static_cast<size_t>(n));
  close(err[0]);
  const std::regex line(
      R"(\d\d/\d\d \d\d:\d\d:\d\d\.\d{6} : _us_info sending request to ZUL\n)"
      R"((\d\d/\d\d \d\d:\d\d:\d\d\.\d{6} : _us_info\(\) received response from ZUL\n){2})");
  // regex_match has to cover the whole text, so an extra or missing line fails as well as a
  // malformed one.
  EXPECT_TRUE(std::regex_match(text, line)) << text;
}

TEST_F(Exchanges, UndefinedSelectorsSendNothing) {
  struct Case {
    int selector;
    bool binary;
  };
  // Selector 3 is refused only by the binary entry, which knows 1 and 2; the plain entry accepts
  // it.
  for (const Case c : {Case{0, false}, Case{5, false}, Case{-1, false}, Case{3, true},
                       Case{0, true}}) {
    SCOPED_TRACE(std::to_string(c.selector) + (c.binary ? " binary" : ""));
    Child child([c] {
      char* reply = nullptr;
      if (c.binary) {
        _us_info_binary(c.selector, &reply);
      } else {
        _us_info(c.selector, &reply);
      }
    });
    const ChildEnd end = child.wait();
    EXPECT_TRUE(end.exited_with(1)) << end.status;
    EXPECT_EQ(numbered(end.said), (std::vector<std::string>{"0031-674:" + std::to_string(EINVAL)}));
    EXPECT_TRUE(daemon.quiet(0));
  }
}

// --- device information -----------------------------------------------------------------------

TEST_F(Exchanges, DevInitPayloads) {
  EXPECT_EQ(_vo_dev_init(2, "\0\x01\xff", 3), 0);
  // The data follows the decimal length and a colon as raw bytes, without a closing NUL: 3 data
  // bytes after "2:3:" make a payload of 7. The length is what tells the receiver where the data
  // ends.
  ASSERT_TRUE(daemon.expect(SSM_DEV_INIT, -1, "2:3:\0\x01\xff"s));
  // A null pointer is accepted when the length is 0.
  EXPECT_EQ(_vo_dev_init(12, nullptr, 0), 0);
  ASSERT_TRUE(daemon.expect(SSM_DEV_INIT, -1, "12:0:"s));
  EXPECT_EQ(debug_lines(), (std::vector<std::string>{"D2 _vo_dev_init: handle: 2, data length passed 3",
                                                      "D2 _vo_dev_init: handle: 12, data length passed 0"}));
  EXPECT_TRUE(numbered().empty());
}

TEST_F(Exchanges, DevInitRefusesANegativeLength) {
  Child child([] { _vo_dev_init(2, "abc", -1); });
  const ChildEnd end = child.wait();
  EXPECT_TRUE(end.exited_with(1)) << end.status;
  EXPECT_EQ(numbered(end.said), (std::vector<std::string>{"0031-674:" + std::to_string(EINVAL)}));
  // The refusal comes before the send, so no request with a bad length reaches the daemon.
  EXPECT_TRUE(daemon.quiet(0));
}

TEST_F(Exchanges, DevInfoWaitsForItsHandle) {
  char* reply = nullptr;
  Async<int> call([&reply] { return _vo_dev_info(5, 1, &reply); });
  ASSERT_TRUE(daemon.expect(SSM_DEV_INFO_REQ, -1, "5:1\0"s));
  ASSERT_TRUE(daemon.send(SSM_VO_INFO, "6;other"s));
  expect_returned(SSM_VO_INFO, "6;other"s);
  // The number matches the awaited handle but the type does not. The type is checked first, so the
  // message goes back.
  ASSERT_TRUE(daemon.send(SSM_UDP_INFO, "5;\0"s));
  expect_returned(SSM_UDP_INFO, "5;\0"s);
  ASSERT_TRUE(daemon.send(SSM_VO_INFO, ";;"s));
  expect_returned(SSM_VO_INFO, ";;"s);
  // The handle is read from the text before the NUL, yet the caller receives all 6 bytes,
  // including those after it.
  const std::string mine = "5;\0\x01\x02\xfe"s;
  ASSERT_TRUE(daemon.send(SSM_VO_INFO, mine));
  ASSERT_TRUE(call.finished());
  EXPECT_EQ(call.result(), 0);
  EXPECT_EQ(take(reply, mine.size()), mine);
  EXPECT_TRUE(daemon.quiet(0));
  // Each returned message leaves its own trail, depending on where it was turned away: other
  // handle, other type, or no handle, where the "rec_handle" line is absent. In the "for instance
  // 5" line the number is the awaited handle, not the 6 that was received; _udp_info names the
  // received one instead.
  EXPECT_EQ(debug_lines(),
            (std::vector<std::string>{
                "D2 _vo_dev_info: message type read 100",
                "D2 _vo_dev_info SSM_VO_INFO rec'd, SSM_read_buf: 6;other",
                "D2 _vo_dev_info SSM_VO_INFO rec'd, handle: 5, rec_handle 6",
                "D2 _vo_dev_info resending SSM message type 100 for instance 5",
                "D2 _vo_dev_info about to do ressend at bottom",
                "D2 _vo_dev_info: message type read 94",
                "D2 _vo_dev_info: did not receive expected VO INFO;  message type read 94",
                "D2 _vo_dev_info resending message type 94",
                "D2 _vo_dev_info about to do ressend at bottom",
                "D2 _vo_dev_info: message type read 100",
                "D2 _vo_dev_info SSM_VO_INFO rec'd, SSM_read_buf: ;;",
                "D2 _vo_dev_info resending message type 100",
                "D2 _vo_dev_info about to do ressend at bottom",
                "D2 _vo_dev_info: message type read 100",
                "D2 _vo_dev_info SSM_VO_INFO rec'd, SSM_read_buf: 5;",
                "D2 _vo_dev_info SSM_VO_INFO rec'd, handle: 5, rec_handle 5",
            }));
}

}  // namespace
}  // namespace zul::test
