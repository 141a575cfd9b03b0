// The start-up limit counts only time in which a task could have reported: a job (or its
// daemon, or the task) stopped past the limit and resumed goes on, and a report that arrived
// while the daemon was stopped is read before the limit is judged.
#include <signal.h>
#include <unistd.h>

#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "job_procs.h"
#include "zul_run.h"

namespace zul::test {
namespace {

// The library's first two messages, written by a shell: the process id (type 26), and after
// a pause the start-up report (type 47, "4100").
constexpr const char kTask[] =
    "printf '\\022\\0\\0\\0\\032\\0\\0\\0\\376\\377\\0\\00012345\\0' >&6; echo began; sleep 0.4; "
    "printf '\\021\\0\\0\\0\\057\\0\\0\\0\\376\\377\\0\\0004100\\0' >&6; echo reported; sleep 0.5\n";

struct Stop {
  const char* name;
  bool daemon;
  bool task;
};

std::ostream& operator<<(std::ostream& os, const Stop& s) { return os << s.name; }

class StoppedPastTheLimit : public ::testing::TestWithParam<Stop> {};

TEST_P(StoppedPastTheLimit, TheTaskIsNotKilled) {
  const std::string dir = scratch_dir();
  std::ofstream(dir + "/task.sh") << kTask;
  ZulOptions o;
  o.args = {"-procs", "1", "sh", dir + "/task.sh"};
  o.env.push_back({"ZUL_STARTUP_LIMIT", "1"});
  const std::string mark = job_mark();
  mark_job(o, mark);
  ZulJob j(o);
  ASSERT_TRUE(j.start());
  ASSERT_TRUE(j.wait_stdout("began\n"));
  const std::vector<pid_t> daemon = children_of(j.pid());
  ASSERT_EQ(daemon.size(), 1u);
  const std::vector<pid_t> task = children_of(daemon[0]);
  ASSERT_EQ(task.size(), 1u);
  // The task leads a process group of its own: its sleep stops with it.
  if (GetParam().daemon) kill(daemon[0], SIGSTOP);
  if (GetParam().task) kill(-task[0], SIGSTOP);
  usleep(2200000);
  if (GetParam().daemon) kill(daemon[0], SIGCONT);
  if (GetParam().task) kill(-task[0], SIGCONT);
  ZulResult r;
  ASSERT_TRUE(j.finish(r));
  EXPECT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(r.out, "began\nreported\n");
  EXPECT_EQ(count_of(r.err, "start-up report"), 0) << r.err;
  EXPECT_TRUE(nothing_left(mark));
}

INSTANTIATE_TEST_SUITE_P(Ways, StoppedPastTheLimit,
                         ::testing::Values(Stop{"daemon", true, false}, Stop{"task", false, true},
                                           Stop{"job", true, true}),
                         [](const ::testing::TestParamInfo<Stop>& i) { return std::string(i.param.name); });

}  // namespace
}  // namespace zul::test
