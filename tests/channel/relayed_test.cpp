// Relayed texts: the severity filter, the prefixes, and the one frame on descriptor 1. The
// frame is checked as the bytes the protocol fixes (type 21), not through zul/channel.h's names.
#include <fcntl.h>
#include <stdio.h>
#include <unistd.h>

#include <string>

#include <gtest/gtest.h>

#include "daemon_side.h"
#include "zul/channel.h"
#include "zul/settings.h"

namespace zul::test {
namespace {

using namespace std::string_literals;

// Runs saySSMMessage with descriptor 1 on a pipe and returns what it wrote.
std::string relayed(int subtype, int severity, const char* text, int infolevel, int* result) {
  int out[2];
  EXPECT_EQ(pipe(out), 0);
  // Text still buffered in stdout has to reach the real descriptor 1 now; flushed after the swap,
  // it would mix with the captured frame.
  fflush(stdout);
  const int saved_stdout = dup(1);
  dup2(out[1], 1);
  const int saved_level = mp_infolevel;
  mp_infolevel = infolevel;
  *result = saySSMMessage(subtype, severity, text);
  mp_infolevel = saved_level;
  // Restoring descriptor 1 also drops its copy of the pipe's write end, so closing out[1] below
  // leaves this process no writer and the read loop can reach end of file.
  dup2(saved_stdout, 1);
  close(saved_stdout);
  close(out[1]);
  std::string bytes;
  // If some other process still holds the write end, the last read fails with EAGAIN instead of
  // blocking.
  fcntl(out[0], F_SETFL, O_NONBLOCK);
  char chunk[4096];
  ssize_t n;
  while ((n = read(out[0], chunk, sizeof chunk)) > 0) bytes.append(chunk, static_cast<size_t>(n));
  close(out[0]);
  return bytes;
}

TEST(Relayed, FilterAndPrefixes) {
  struct Case {
    int severity;
    int infolevel;
    const char* text;
    const char* sent;  // null: filtered out
  };
  // Severity 0 needs level 2 and severity 1 needs level 1, while 2 and 3 pass even at 0. Values
  // outside 0 to 3 pass without a prefix.
  const Case cases[] = {
      {2, 1, "disk full", "ERROR: disk full"},
      {0, 1, "hello", nullptr},
      {0, 2, "hello", "INFO: hello"},
      {1, 0, "careful", nullptr},
      {1, 1, "careful", "WARNING: careful"},
      {2, 0, "e", "ERROR: e"},
      {3, 0, "s", "SEVERE: s"},
      {3, 9, "", "SEVERE: "},
      {7, 0, "plain", "plain"},
      {-1, 0, "plain", "plain"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.severity) + " at level " + std::to_string(c.infolevel));
    // Starting at -1 proves the 0 came from the call, which reports success for filtered texts
    // too.
    int result = -1;
    const std::string bytes = relayed(4, c.severity, c.text, c.infolevel, &result);
    EXPECT_EQ(result, 0);
    if (c.sent == nullptr) {
      EXPECT_EQ(bytes, "");
      continue;
    }
    EXPECT_EQ(bytes, encode_frame(21, 4, -1, std::string(c.sent) + '\0'));
  }
}

TEST(Relayed, FrameOfLength29AndSubtypeBits) {
  int result = -1;
  // Only the low 16 bits of the subtype fit: 0x12345 becomes 0x2345, sent as 45 23. The length is
  // 12 + 16 characters + NUL = 29, or 0x1d.
  const std::string bytes = relayed(0x12345, 2, "disk full", 1, &result);
  ASSERT_EQ(bytes.size(), 29u);
  EXPECT_EQ(bytes.substr(0, 12), "\x1d\0\0\0\x15\0\x45\x23\xff\xff\0\0"s);
  EXPECT_EQ(bytes.substr(12), "ERROR: disk full\0"s);
}

TEST(Relayed, FailedWriteGivesTheErrno) {
  int out[2];
  ASSERT_EQ(pipe(out), 0);
  close(out[0]);
  fflush(stdout);
  const int saved_stdout = dup(1);
  dup2(out[1], 1);
  // Severity 3 passes at level 0, so the write is attempted without setting mp_infolevel.
  const int result = saySSMMessage(0, 3, "x");
  dup2(saved_stdout, 1);
  close(saved_stdout);
  close(out[1]);
  EXPECT_EQ(result, EPIPE);
}

}  // namespace
}  // namespace zul::test
