// The control pipe at its edges, in a real task (tests/services/exchange_task.cpp, linked with
// libzul.so) under the scripted daemon peer: a daemon that closed its end, and a reply whose
// header is no frame's, with a large payload behind it.
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "exchange_task.h"

namespace zul::test {
namespace {

using namespace std::string_literals;

constexpr int kTask = kExchangeTask;

// Sends that fail because the daemon has gone raise no SIGPIPE: the flush reports them, the
// program's own blocked and pending SIGPIPE stays pending, its handler and its own writes are
// untouched, and the exit still tells its status and keeps what stdout had buffered.
TEST(ClosedControlPipe, SendsFailWithoutSigpipe) {
  Peer p(exchange_task({"closed-pipe"}));
  ASSERT_TRUE(p.start());
  ASSERT_TRUE(expect_startup(p));
  p.close_control_out();
  ASSERT_TRUE(p.write_stdin("go\n"));
  ASSERT_TRUE(p.expect_exit(3));
  EXPECT_EQ(p.stdout_text(),
            "flush=-1\nflush=-1\npending=1\nblocked=1\nsigpipes=1\nsigpipes=2\nkept");
  const std::string err = p.stderr_text();
  EXPECT_EQ(ids_in(err), (std::vector<std::string>{"0031-674", "0031-696", "0031-674", "0031-696",
                                                   "0031-338", "0031-619"}))
      << err;
  EXPECT_NE(err.find("(result 32)"), std::string::npos) << err;  // EPIPE
  EXPECT_NE(err.find("Broken pipe"), std::string::npos) << err;
}

// A reply whose length field is below 12 fails the flush; the ~900 KB behind it, whose first
// bytes would read as the header of a frame longer than everything sent, are not taken as a
// frame: the exit wait fails at once and the task ends with its own status.
TEST(RefusedHeader, TheBytesBehindItAreNoFrame) {
  Peer p(exchange_task({"bad-reply"}));
  ASSERT_TRUE(p.start());
  ASSERT_TRUE(expect_startup(p));
  ASSERT_TRUE(p.expect_frame(SSM_CONTROL, kTask, -1, "3\0"s));

  std::string bad = encode_frame(SSM_CONTROL, 0, -1);
  bad[0] = 5;
  std::string behind = encode_frame(SSM_CONTROL, 0, -1);
  const uint32_t endless = 2'000'000;
  behind.replace(0, 4, reinterpret_cast<const char*>(&endless), 4);
  behind += std::string(900'000, 'j');
  // The task reads none of it, so the writer gives up when the task has gone.
  std::thread writer([&p, bytes = bad + behind] { (void)p.send_raw(bytes); });

  EXPECT_TRUE(p.expect_frame(SSM_EXIT_REQ, kTask, -1, "0\0"s));
  EXPECT_TRUE(p.expect_exit(0));
  writer.join();
  EXPECT_EQ(p.stdout_text(), "flush=-1\nSubtype is -1\n");
  EXPECT_EQ(ids_in(p.stderr_text()),
            (std::vector<std::string>{"0031-687", "0031-696", "0031-335"}))
      << p.stderr_text();
}

}  // namespace
}  // namespace zul::test
