// Whole jobs through the real zul and zuld with tasks linked with the real libzul.so: relayed
// texts of every size, replies read by the wrong thread, and what start-up leaves in its
// exported globals.
#include <errno.h>

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "channel/relayed.h"
#include "zul_run.h"

namespace zul::test {
namespace {

std::string n(long v) { return std::to_string(v); }

TEST(RelayedTexts, EverySizeReachesStandardErrorAndLargerOnesAreRefused) {
  // "ERROR: ", the text and its NUL: the largest text that fits, and one more.
  const size_t largest = relayed::kMaxPayload - 8;
  const std::vector<size_t> sizes = {16, 100 * 1000, largest, largest + 1};
  ZulOptions o;
  o.args = {"-procs", "4", "-labelio", "yes", RELAY_TASK, "say"};
  for (size_t s : sizes) o.args.push_back(n(static_cast<long>(s)));
  ZulResult r = run_zul(o);
  ASSERT_EQ(r.code, 0) << r.err.substr(0, 2000);
  std::string expected_err;
  for (int t = 0; t < 4; ++t) {
    const std::string text(sizes[static_cast<size_t>(t)], static_cast<char>('a' + t));
    const bool refused = t == 3;
    EXPECT_EQ(count_of(r.out, n(t) + ": said " + n(t) + " " + n(refused ? EMSGSIZE : 0) + "\n"), 1)
        << r.out.substr(0, 2000);
    if (!refused) {
      EXPECT_EQ(count_of(r.err, n(t) + ": ERROR: " + text + "\n"), 1) << "task " << t;
      expected_err += n(t) + ": ERROR: " + text + "\n";
    }
  }
  // Nothing else on either stream: no frame bytes, no piece of a text among the output.
  EXPECT_EQ(r.err.size(), expected_err.size());
  std::vector<std::string> lines = split_lines(r.out);
  EXPECT_EQ(lines.size(), 8u) << r.out.substr(0, 2000);
  for (const std::string& line : lines)
    EXPECT_TRUE(line.find(": before ") != std::string::npos || line.find(": said ") != std::string::npos)
        << line.substr(0, 200);
}

std::string read_file(const std::string& path) {
  std::ifstream in(path);
  std::stringstream all;
  all << in.rdbuf();
  return all.str();
}

TEST(ReturnedReplies, EveryReplyReachesItsThread) {
  // One thread of each task flushes while another waits in UDP exchanges: each reads the
  // other's replies from the same pipe and hands them back.
  constexpr int kRounds = 200;
  ZulOptions o;
  o.args = {"-procs", "2", RELAY_TASK, "bounce", n(kRounds)};
  ZulResult r = run_zul(o);
  ASSERT_EQ(r.code, 0) << r.err;
  for (int t = 0; t < 2; ++t)
    EXPECT_EQ(count_of(r.out, "bounced " + n(t) + " flushes failed 0 replies wrong 0\n"), 1) << r.out;
}

TEST(ReturnedReplies, AReplyNobodyWaitsForDoesNotCircle) {
  // Task 0 waits 300 ms in an exchange while a reply that no thread of it waits for is at its
  // pipe: it hands it back each time it reads it. Offered again at once, the reply went round
  // every few tens of microseconds; waiting to be offered again, a few hundred times at most.
  constexpr int kWaitMs = 300;
  const std::string file = scratch_dir() + "/trace";
  ZulOptions o;
  o.args = {"--trace", file, "-procs", "2", RELAY_TASK, "orphan", n(kWaitMs)};
  ZulResult r = run_zul(o);
  ASSERT_EQ(r.code, 0) << r.err;
  for (int t = 0; t < 2; ++t)
    EXPECT_EQ(count_of(r.out, "orphan " + n(t) + " 0;0:h:0;0:h:1\n"), 1) << r.out;
  const std::string trace = read_file(file);
  const int returns = count_of(trace, "task 0 task->daemon SSM_RESEND subtype 0 third -2 payload \"^7;orphan\\0\"");
  EXPECT_GE(returns, 2) << trace.substr(0, 4000);
  EXPECT_LE(returns, kWaitMs) << returns << " returns in " << kWaitMs << " ms";
}

TEST(StartupGlobals, TimeoutHoldsTheReadinessWaitsDeadline) {
  ZulOptions o;
  o.args = {"-procs", "2", RELAY_TASK, "deadline"};
  ZulResult r = run_zul(o);
  ASSERT_EQ(r.code, 0) << r.err;
  for (int t = 0; t < 2; ++t) {
    // 30 seconds from the wait, read moments later in main.
    const bool near = count_of(r.out, "deadline " + n(t) + " 30 0\n") +
                          count_of(r.out, "deadline " + n(t) + " 29 0\n") == 1;
    EXPECT_TRUE(near) << r.out;
  }
}

}  // namespace
}  // namespace zul::test
