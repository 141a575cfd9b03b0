// Relayed-text frames among plain output on a task's standard output: what is a frame, what
// stays output, and what waits for more bytes.
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "relayed_scan.h"

namespace zul::zuld {
namespace {

std::string frame(const std::string& text, int subtype = 3) {
  std::string f(12, '\0');
  const uint32_t len = static_cast<uint32_t>(12 + text.size() + 1);
  memcpy(f.data(), &len, 4);
  f[4] = 21;
  f[6] = static_cast<char>(subtype);
  f[8] = '\xff';
  f[9] = '\xff';
  return f + text + std::string(1, '\0');
}

struct Seen {
  std::string plain;
  std::vector<std::string> texts;
};

// Feeds the pieces one after the other (all but the last as reads that filled their buffer
// when `full` is set), then ends the stream when `end` is set.
Seen scan(const std::vector<std::string>& pieces, bool full = false, bool end = true) {
  RelayedScan s;
  Seen seen;
  auto plain = [&](std::string_view b) { seen.plain.append(b); };
  auto text = [&](int sub, std::string_view t) { seen.texts.push_back(std::to_string(sub) + ":" + std::string(t)); };
  for (size_t i = 0; i < pieces.size(); ++i) s.feed(pieces[i], full && i + 1 < pieces.size(), false, plain, text);
  if (end) s.feed({}, false, true, plain, text);
  return seen;
}

TEST(RelayedScan, FramesComeOutOfThePlainBytes) {
  Seen s = scan({"a\n" + frame("ERROR: x") + "b\n"});
  EXPECT_EQ(s.plain, "a\nb\n");
  ASSERT_EQ(s.texts.size(), 1u);
  EXPECT_EQ(s.texts[0], "3:ERROR: x");
}

TEST(RelayedScan, LookalikesStayOutputByteForByte) {
  const std::string f = frame("text");
  struct Case {
    const char* why;
    std::string bytes;
  } cases[] = {
      {"third field not -1", [&] { std::string b = f; b[8] = 0; return b; }()},
      {"reserved bytes set", [&] { std::string b = f; b[10] = 1; return b; }()},
      {"payload without its NUL", [&] { std::string b = f; b.back() = 'z'; return b; }()},
      {"NUL inside the text", [&] { std::string b = f; b[13] = '\0'; return b; }()},
      {"length below 13", std::string("\x0c\0\0\0\x15\0\0\0\xff\xff\0\0", 12)},
      {"type byte among text", std::string("abcd\x15 efgh ijkl\n")},
  };
  for (const Case& c : cases) {
    Seen s = scan({c.bytes});
    EXPECT_EQ(s.plain, c.bytes) << c.why;
    EXPECT_TRUE(s.texts.empty()) << c.why;
  }
}

TEST(RelayedScan, WaitsOnlyWhereMoreCanFollow) {
  const std::string f = frame("split");
  // A read that filled its buffer may end inside a header: the rest completes the frame.
  Seen s = scan({"x" + f.substr(0, 7), f.substr(7) + "y"}, /*full=*/true);
  EXPECT_EQ(s.plain, "xy");
  ASSERT_EQ(s.texts.size(), 1u);
  // Bytes that only begin like a header at the end of a read that emptied the pipe are output
  // at once, without waiting for the stream's end.
  s = scan({"ready 0\n"}, false, /*end=*/false);
  EXPECT_EQ(s.plain, "ready 0\n");
  // A frame whose payload is still coming waits for it.
  s = scan({f.substr(0, 14), f.substr(14)});
  EXPECT_EQ(s.plain, "");
  ASSERT_EQ(s.texts.size(), 1u);
  // A stream that ends inside a frame leaves its bytes as output.
  s = scan({f.substr(0, 14)});
  EXPECT_EQ(s.plain, f.substr(0, 14));
}

TEST(RelayedScan, EverySizeTheLibrarySendsIsOneText) {
  // Far more than a pipe holds: it arrives in reads that filled their buffer.
  const std::string big(100 * 1000, 'b');
  const std::string f = frame(big);
  Seen s = scan({"a\n" + f.substr(0, 65536), f.substr(65536, 30000), f.substr(95536) + "z\n"},
                /*full=*/true);
  EXPECT_EQ(s.plain, "a\nz\n");
  ASSERT_EQ(s.texts.size(), 1u);
  EXPECT_EQ(s.texts[0], "3:" + big);
  // The largest frame there is, and one byte more, which is no frame.
  const std::string largest = frame(std::string(kMaxRelayedFrame - 13, 'x'));
  s = scan({largest});
  EXPECT_TRUE(s.plain.empty());
  EXPECT_EQ(s.texts.size(), 1u);
  const std::string over = frame(std::string(kMaxRelayedFrame - 12, 'x'));
  s = scan({over});
  EXPECT_EQ(s.plain, over);
  EXPECT_TRUE(s.texts.empty());
}

TEST(RelayedScan, ALookalikeClaimingALongTextIsOutputOnceANulShows) {
  // A header claiming a megabyte, then plain bytes with a NUL among them: nothing waits for
  // the rest of the claimed length, nor for the stream's end.
  std::string f = frame(std::string(kMaxRelayedFrame - 13, 'x'));
  const std::string bytes = f.substr(0, 12) + "out\n" + std::string(1, '\0') + "more\n";
  Seen s = scan({bytes}, false, /*end=*/false);
  EXPECT_EQ(s.plain, bytes);
  EXPECT_TRUE(s.texts.empty());
}

}  // namespace
}  // namespace zul::zuld
