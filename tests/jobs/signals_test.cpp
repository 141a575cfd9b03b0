// Signals to zul as users send them: each signal zul passes on reaches every task and ends the
// job with the task's status, also when zul was started with signals ignored (a job run with &
// from a script).
#include <signal.h>

#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "job_procs.h"
#include "zul_run.h"

namespace zul::test {
namespace {

// A task that is a plain program, without the library: whatever it inherited stays.
std::string plain_task(const std::string& dir) {
  std::ofstream(dir + "/plain.sh") << "echo \"ready $$\"; exec sleep 30\n";
  return dir + "/plain.sh";
}

struct ForwardCase {
  const char* name;
  int sig;
  std::vector<const char*> ignored;  // signals zul is started with ignored
  bool plain;           // the tasks are plain programs (else the library's task program)
  const char* said;     // what zul says on standard error, or ""
};

class Forward : public ::testing::TestWithParam<ForwardCase> {};

TEST_P(Forward, EveryTaskEndsByTheSignal) {
  const ForwardCase c = GetParam();
  const std::string dir = scratch_dir();
  ZulOptions o;
  o.args = {"-procs", "3"};
  if (c.plain) {
    o.args.insert(o.args.end(), {"sh", plain_task(dir)});
  } else {
    o.args.insert(o.args.end(), {JOB_TASK, "wait"});
  }
  // In front: no core files are left, and env(1) sets up what zul inherits ignored (a shell's
  // trap cannot ignore SIGCHLD).
  o.front = {"/bin/sh", "-c", "ulimit -c 0; exec \"$@\"", "sh", "env"};
  for (const char* sig : c.ignored) o.front.push_back(std::string("--ignore-signal=") + sig);
  const std::string mark = job_mark();
  mark_job(o, mark);
  ZulJob j(o);
  ASSERT_TRUE(j.start());
  ASSERT_TRUE(j.wait_stdout("ready ", 3));
  j.signal(c.sig);
  ZulResult r;
  ASSERT_TRUE(j.finish(r));
  EXPECT_EQ(r.code, 128 + c.sig) << r.err;
  // The first task's end is named (a plain program dies of the signal, the library ends the
  // task with the status the signal gives); the others were brought down with the job.
  EXPECT_EQ(count_of(r.err, "zul: task "), 1) << r.err;
  EXPECT_EQ(count_of(r.err, " ended by signal " + std::to_string(c.sig) + " ") +
                count_of(r.err, " exited with status " + std::to_string(128 + c.sig) + "\n"),
            1)
      << r.err;
  if (*c.said != '\0') {
    EXPECT_EQ(count_of(r.err, c.said), 1) << r.err;
  }
  // No task waited for the kill after the grace.
  EXPECT_EQ(count_of(r.err, "seconds after SIGTERM are killed"), 0) << r.err;
  EXPECT_LT(r.seconds, 5.0);
  EXPECT_TRUE(nothing_left(mark));
}

// What a script's & job inherits, and more: SIGCHLD ignored would leave zuld no children to
// reap.
const std::vector<const char*> kScriptJob = {"INT", "QUIT", "CHLD", "USR2"};

constexpr char kInterruptNote[] =
    "zul: interrupt: ending the job (press Ctrl-C again within 5 seconds to kill it)\n";

INSTANTIATE_TEST_SUITE_P(
    Signals, Forward,
    ::testing::Values(ForwardCase{"sigint_says_how_to_kill", SIGINT, {}, false, kInterruptNote},
                      ForwardCase{"sigquit", SIGQUIT, {}, false, ""},
                      ForwardCase{"sigusr2", SIGUSR2, {}, false, ""},
                      ForwardCase{"sigquit_plain", SIGQUIT, {}, true, ""},
                      ForwardCase{"sigusr2_plain", SIGUSR2, {}, true, ""},
                      ForwardCase{"sigint_started_ignoring", SIGINT, kScriptJob, true,
                                  kInterruptNote},
                      ForwardCase{"sigquit_started_ignoring", SIGQUIT, kScriptJob, true, ""},
                      ForwardCase{"sigusr2_started_ignoring", SIGUSR2, kScriptJob, false,
                                  ""}),
    [](const auto& p) { return std::string(p.param.name); });

}  // namespace
}  // namespace zul::test
