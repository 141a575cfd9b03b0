// Jobs whose messages between zul and zuld are longer than one frame on the link: each runs
// to its end with every byte right, and --trace does not change that.
#include <sys/stat.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "zul_run.h"

namespace zul::test {
namespace {

constexpr size_t kMiB = 1u << 20;

// These jobs move hundreds of MiB between the processes: more time than the usual job.
ZulResult run_large(std::vector<std::string> args) {
  ZulOptions o;
  o.args = std::move(args);
  o.timeout = Millis(180000);
  return run_zul(o);
}

TEST(LargeFrames, TheLargestDeviceExchangeReachesEveryTask) {
  // Four records of 8 MiB are the 32 MiB zul holds of one kind: every task gets all of them.
  const ZulResult r = run_large({"-procs", "4", JOB_TASK, "bigdev", std::to_string(8 * kMiB)});
  EXPECT_EQ(r.code, 0) << r.err.substr(0, 2000);
  const std::string reply = std::to_string(2 + 4 * (8 + 8 * kMiB));
  for (int t = 0; t < 4; ++t)
    EXPECT_EQ(count_of(r.out, "bigdev " + std::to_string(t) + " ok " + reply + "\n"), 1) << r.out;
}

TEST(LargeFrames, APmiBarrierWithMoreThan64MiBOfPutsOnOneNode) {
  // Two tasks of 34 MiB of values each: the node's entry and the release are ~72 MiB.
  const ZulResult r = run_large({"-procs", "2", PMI_RAW_CLIENT, "bulk", std::to_string(34 * kMiB)});
  EXPECT_EQ(r.code, 0) << r.err.substr(0, 2000);
  EXPECT_EQ(count_of(r.out, "bulk 0 ok\n"), 1) << r.out;
  EXPECT_EQ(count_of(r.out, "bulk 1 ok\n"), 1) << r.out;
}

TEST(LargeFrames, AControlMessageOfTheLargestSizeUnderTraceLeavesTheJobRunning) {
  // 64 MiB with its header, the most zuld takes from a task: its trace is cut and says so.
  // zul refuses the deposit itself (past the job's 32 MiB of device records), naming the task.
  const size_t data = 64 * kMiB - 12 - std::string("5:67108834:").size();
  const std::string file = scratch_dir() + "/trace";
  const ZulResult r =
      run_large({"--trace", file, "-procs", "2", JOB_TASK, "bigdeposit", std::to_string(data)});
  EXPECT_EQ(r.code, 0) << r.err.substr(0, 2000);
  EXPECT_EQ(count_of(r.out, "deposited\n"), 1) << r.out;
  EXPECT_EQ(count_of(r.out, "idle 1\n"), 1) << r.out;
  EXPECT_EQ(count_of(r.err, "zul: task 0 (pid "), 1) << r.err.substr(0, 2000);
  // With the deposit's size and the total it would make: the only records, so the same.
  const std::string size = std::to_string(data);
  EXPECT_EQ(count_of(r.err, "deposited more than the job's 32 MiB of device records; refused its deposit of " +
                                size + " bytes for device handle 5, which would make " + size + " bytes\n"),
            1)
      << r.err.substr(0, 2000);
  // The trace line of the deposit: its payload cut to what one link frame holds.
  FILE* f = fopen(file.c_str(), "r");
  ASSERT_NE(f, nullptr);
  std::string line;
  int cut_lines = 0;
  for (int c; (c = fgetc(f)) != EOF;) {
    if (c != '\n') {
      line += static_cast<char>(c);
      continue;
    }
    if (line.find("task->daemon SSM_DEV_INIT subtype 0") != std::string::npos) {
      ++cut_lines;
      EXPECT_TRUE(line.ends_with("\" (cut: the first " + std::to_string(64 * kMiB - 24) + " of " +
                                 std::to_string(64 * kMiB - 12) + " payload bytes)"))
          << line.substr(line.size() - 200);
    }
    line.clear();
  }
  fclose(f);
  EXPECT_EQ(cut_lines, 1);
}

TEST(LargeFrames, AControlMessagePastWhatZuldTakesIsNamedWithItsSize) {
  // One byte more than the largest: the task is ended, and the user hears why.
  const size_t data = 64 * kMiB - 12 - std::string("5:67108834:").size() + 1;
  const ZulResult r = run_large({"-procs", "2", JOB_TASK, "bigdeposit", std::to_string(data)});
  EXPECT_NE(r.code, 0);
  EXPECT_EQ(count_of(r.err, "task 0 on node "), 1) << r.err.substr(0, 2000);
  EXPECT_EQ(count_of(r.err, " sent a control message of " + std::to_string(64 * kMiB + 1) +
                                " bytes, more than the " + std::to_string(64 * kMiB) +
                                " zuld takes; it is ended"),
            1)
      << r.err.substr(0, 2000);
}

}  // namespace
}  // namespace zul::test
