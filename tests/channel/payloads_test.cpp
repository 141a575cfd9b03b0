// The payload encoders: every message a task sends, byte for byte on the wire. The message
// types and third fields are written as the numbers the protocol fixes, not by their names in
// zul/channel.h: the numbers are the point, so a wrong constant there fails here.
#include <limits.h>

#include <string>

#include "channel/payloads.h"
#include "pipes.h"

namespace {

using zul::ssm::Outgoing;
using Bytes = std::vector<unsigned char>;

// Builds an expected payload from text. The terminating NUL counts as payload by default; pass
// false where the encoder sends none, as with "2:0:" for an empty dev init.
Bytes text(const std::string& s, bool nul = true) {
  Bytes b(s.begin(), s.end());
  if (nul) b.push_back(0);
  return b;
}

// The payload an encoder produced, read back from a real frame.
struct Sent {
  int result;
  Bytes header;
  Bytes payload;
};

// Writing and reading happen in one thread, so the whole frame has to fit in the pipe's buffer or
// the send would block. The longest frame here carries a little over 300 bytes.
Sent send_and_read(const Outgoing& m, int subtype) {
  zul_test::Pipe p;
  Sent s{zul::ssm::send(p.out(), m, subtype), {}, {}};
  // With the write end closed, read_exactly stops at end of file instead of waiting out its
  // time-out for the 65536 bytes it asks for.
  p.close_out();
  Bytes all = zul_test::read_exactly(p.in(), (1 << 16));
  // Output shorter than a header leaves both vectors empty, which is what the refused cases check
  // for.
  if (all.size() >= 12) {
    s.header.assign(all.begin(), all.begin() + 12);
    s.payload.assign(all.begin() + 12, all.end());
  }
  return s;
}

// A zero byte, a high byte and a colon: the data must be carried by its length, not cut at a NUL
// or confused with the ':' separators.
constexpr unsigned char kData[] = {0x00, 0xFF, 0x3A};

TEST(Payloads, EveryMessageOnTheWire) {
  const std::string long_text(300, 'h');
  struct Case {
    const char* what;
    Outgoing m;
    int type;
    int third;
    Bytes payload;
  };
  // The resend rows show that the first argument becomes a single leading byte: 88 is sent as 'X',
  // and 0x1FF keeps only its low eight bits, 0xFF.
  const Case cases[] = {
      {"start-up report", zul::ssm::startup_report(), 47, -2, text("4100")},
      {"pid", zul::ssm::pid_message(31337), 26, -2, text("31337")},
      {"exit request", zul::ssm::exit_request(0), 17, -1, text("0")},
      {"stdout task 5", zul::ssm::stdout_task_request(5), 5, -1, text("0\n1\n5")},
      {"ordered", zul::ssm::stdout_ordered_request(), 5, -1, text("1")},
      {"unordered", zul::ssm::stdout_unordered_request(), 5, -1, text("2\n1")},
      {"flush", zul::ssm::flush_request(), 5, -1, text("3")},
      {"stopall", zul::ssm::stopall_request(-12), 5, -1, text("7\n-12")},
      {"mode query", zul::ssm::stdout_mode_query(), 5, -1, text("12\n1")},
      {"finalize", zul::ssm::finalize_request(), 62, -1, {}},
      {"us info 3", zul::ssm::us_info_request(3), 96, -2, {}},
      {"udp init", zul::ssm::udp_init(4, "10.0.0.1", 5000), 23, -1, text("4:10.0.0.1:5000")},
      {"udp init, long text", zul::ssm::udp_init(1, long_text.c_str(), 2), 23, -1,
       text("1:" + long_text + ":2")},
      {"udp init, null text", zul::ssm::udp_init(1, nullptr, 2), 23, -1, text("1:(null):2")},
      {"udp info", zul::ssm::udp_info_request(INT_MIN, INT_MAX), 93, -1,
       text("-2147483648:2147483647")},
      {"dev init", zul::ssm::dev_init(2, kData, 3), 98, -1, {'2', ':', '3', ':', 0x00, 0xFF, 0x3A}},
      {"dev init, no data", zul::ssm::dev_init(2, nullptr, 0), 98, -1, text("2:0:", false)},
      {"dev info", zul::ssm::dev_info_request(7, 0), 99, -1, text("7:0")},
      {"resend 88", zul::ssm::resend(88, "0123456789", 10), 95, -2, text("X0123456789", false)},
      {"resend, empty", zul::ssm::resend(0x1FF, nullptr, 0), 95, -2, {0xFF}},
  };
  for (const Case& c : cases) {
    const Sent s = send_and_read(c.m, 9);
    EXPECT_EQ(s.result, 0) << c.what;
    // The length field counts the 12 header bytes too: "4100" with its NUL is 5 bytes, so that
    // frame says 17. A third of -2 is compared as the 16-bit value 0xFFFE.
    EXPECT_EQ(s.header, zul_test::header_bytes(static_cast<uint32_t>(12 + c.payload.size()),
                                               static_cast<uint16_t>(c.type), 9,
                                               static_cast<uint16_t>(c.third)))
        << c.what;
    EXPECT_EQ(s.payload, c.payload) << c.what;
    EXPECT_EQ(c.m.payload_size(), c.payload.size()) << c.what;
  }
}

TEST(Payloads, RefusedInputsSendNothing) {
  // A negative size, a null pointer with a nonzero size, and a us info number of 5 are refused.
  // Null with size 0 is valid, as the table above shows.
  const Outgoing refused[] = {zul::ssm::dev_init(1, kData, -1), zul::ssm::dev_init(1, nullptr, 3),
                              zul::ssm::resend(5, kData, -2), zul::ssm::us_info_request(5)};
  for (const Outgoing& m : refused) {
    const Sent s = send_and_read(m, 0);
    EXPECT_EQ(s.result, EINVAL);
    EXPECT_TRUE(s.header.empty());
  }
}

// The encoders are constant expressions: fixed payloads cost nothing at run time.
static_assert(zul::ssm::startup_report().head.length == 5);
static_assert(zul::ssm::flush_request().head.bytes[0] == '3');
// INT_MIN prints as 11 characters, the longest an int can need, and the NUL makes 12.
static_assert(zul::ssm::pid_message(INT_MIN).head.length == 12);

}  // namespace
