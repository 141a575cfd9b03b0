// Ordered output past the memory bound of held output: it goes to an unnamed file in TMPDIR and
// comes out whole, in task order; where no such file can be made, zul says so once and the
// output still comes out whole. Either way nothing is left in TMPDIR.
#include <filesystem>
#include <string>

#include <gtest/gtest.h>

#include "zul_run.h"

namespace zul::test {
namespace {

namespace fs = std::filesystem;

constexpr int kTasks = 4;
constexpr int kLines = 30000;  // about 1 MiB of stdout per task, over a bound of 1 MiB

// What `job_task lines N` writes on standard output, task after task.
std::string ordered_output() {
  std::string want;
  for (int t = 0; t < kTasks; ++t)
    for (int i = 0; i < kLines; ++i)
      want += "task " + std::to_string(t) + " line " + std::to_string(i) + " of " +
              std::to_string(kLines) + "\n";
  return want;
}

struct Case {
  const char* name;
  bool tmpdir_usable;
};

class HeldPastTheBound : public ::testing::TestWithParam<Case> {};

TEST_P(HeldPastTheBound, ComesOutWholeInTaskOrder) {
  const std::string dir = scratch_dir();
  const std::string tmpdir = GetParam().tmpdir_usable ? dir : dir + "/missing";
  ZulOptions o;
  o.args = {"-procs", std::to_string(kTasks), "-stdoutmode", "ordered", JOB_TASK, "lines",
            std::to_string(kLines)};
  o.env = {{"ZUL_HELD_MEMORY", "1"}, {"TMPDIR", tmpdir}};
  o.timeout = Millis(60000);
  const ZulResult r = run_zul(o);
  EXPECT_EQ(r.code, 0) << r.err;
  EXPECT_TRUE(r.out == ordered_output()) << "stdout differs (" << r.out.size() << " bytes)";
  const int said = count_of(r.err, "zul: ordered output past 1 MiB cannot go to a file in " +
                                       tmpdir + ": No such file or directory; it waits in memory");
  EXPECT_EQ(said, GetParam().tmpdir_usable ? 0 : 1) << r.err;
  EXPECT_TRUE(fs::is_empty(dir)) << "held output left a file in " << dir;
}

INSTANTIATE_TEST_SUITE_P(Tmpdir, HeldPastTheBound,
                         ::testing::Values(Case{"usable", true}, Case{"missing", false}),
                         [](const ::testing::TestParamInfo<Case>& p) { return std::string(p.param.name); });

}  // namespace
}  // namespace zul::test
