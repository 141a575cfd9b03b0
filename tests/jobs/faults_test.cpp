// The launcher when things go wrong around the job: its own streams closed or full, a daemon
// killed, tasks that close their output, flood their error output, never finish their start-up
// or cannot be run at all. Each case ends with zul's message, a defined status, the output that
// could be kept, and no process of the job left (every process carries the job's mark).
#include <signal.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "job_procs.h"
#include "zul_run.h"

namespace zul::test {
namespace {

std::string n(int v) { return std::to_string(v); }

std::string host_name() {
  char host[256] = {};
  gethostname(host, sizeof host - 1);
  return host;
}

// A job with its mark.
ZulOptions marked(std::vector<std::string> args, std::string& mark) {
  ZulOptions o;
  o.args = std::move(args);
  mark = job_mark();
  mark_job(o, mark);
  return o;
}

// zul run by the shell with the rest of a command line: "ZUL ARGS... REDIRECTIONS".
ZulOptions through_shell(const std::string& line, std::string& mark) {
  ZulOptions o = marked({"-c", line}, mark);
  o.program = "/bin/sh";
  return o;
}

// A command file of one line per task, in a fresh directory.
std::string command_file(const std::vector<std::string>& lines) {
  const std::string file = scratch_dir() + "/cmds";
  std::ofstream f(file);
  for (const std::string& l : lines) f << l << "\n";
  return file;
}

// --- zul's own streams -------------------------------------------------------------------------

TEST(OwnStreams, ReaderThatGoesAwayEndsTheJobAtOnce) {
  std::string mark;
  ZulResult r = run_zul(through_shell(std::string("{ ") + ZUL_BIN + " -procs 4 " + FAULT_TASK +
                                          " flood; echo \"zul $?\" >&2; } | head -1",
                                      mark));
  EXPECT_EQ(r.code, 0) << r.err;  // head's
  EXPECT_EQ(split_lines(r.out).size(), 1u) << r.out;
  EXPECT_EQ(r.out.rfind("flood ", 0), 0u) << r.out;
  EXPECT_EQ(count_of(r.err, "zul: cannot write standard output: Broken pipe; ending the job\n"), 1)
      << r.err;
  EXPECT_EQ(count_of(r.err, "zul " + n(128 + SIGPIPE) + "\n"), 1) << r.err;
  EXPECT_LT(r.seconds, 5.0);
  EXPECT_TRUE(nothing_left(mark));
}

TEST(OwnStreams, FullDeviceIsReportedAndTheRestOfTheJobKept) {
  std::string mark;
  ZulResult r = run_zul(through_shell(
      std::string("exec ") + ZUL_BIN + " -procs 2 -labelio yes " + JOB_TASK + " lines 40 >/dev/full",
      mark));
  EXPECT_EQ(r.code, 1) << r.err;
  EXPECT_EQ(count_of(r.err, "zul: cannot write standard output: No space left on device; the "
                            "job's output to it is lost\n"), 1) << r.err;
  // Standard error still works and keeps every task's lines.
  for (int t = 0; t < 2; ++t)
    for (int i = 0; i < 10; ++i) EXPECT_EQ(count_of(r.err, n(t) + ": task " + n(t) + " err " + n(i) + "\n"), 1);
  EXPECT_TRUE(nothing_left(mark));

  // A task's own failure keeps its status; the lost output is still said.
  r = run_zul(through_shell(
      std::string("exec ") + ZUL_BIN + " -procs 2 " + JOB_TASK + " fail 1 3 >/dev/full", mark));
  EXPECT_EQ(r.code, 3) << r.err;
  EXPECT_EQ(count_of(r.err, "zul: cannot write standard output: No space left on device"), 1) << r.err;
  EXPECT_EQ(count_of(r.err, "exited with status 3"), 1) << r.err;
}

TEST(OwnStreams, StalledErrorReaderHoldsTheTasksBackNotZulsMemory) {
  constexpr long kBytes = 50000000;  // per task, whole lines of 100 bytes
  std::string mark;
  ZulJob j(marked({"-procs", "2", FAULT_TASK, "errflood", std::to_string(kBytes)}, mark));
  j.read_stderr(false);
  ASSERT_TRUE(j.start());
  // Time for a zul that takes in what nobody reads to grow past the bound: the tasks write
  // far more than that in it.
  usleep(1500000);
  const long kib = resident_kib(j.pid());
  EXPECT_GT(kib, 0);
  EXPECT_LT(kib, kResidentBoundKib) << "zul took in the error output nobody read";
  j.read_stderr(true);
  ZulResult r;
  ASSERT_TRUE(j.finish(r));
  EXPECT_EQ(r.code, 0);
  EXPECT_EQ(static_cast<long>(r.err.size()), 2 * kBytes) << "error output lost or added";
  for (int t = 0; t < 2; ++t) {
    EXPECT_EQ(count_of(r.out, "done " + n(t) + "\n"), 1) << r.out;
    const std::string last = "task " + n(t) + " err " + std::to_string(kBytes / 100 - 1) + " ";
    EXPECT_EQ(count_of(r.err, last), 1) << "task " << t << " lines missing";
  }
  EXPECT_TRUE(nothing_left(mark));
}

// Plain programs end without waiting for their output to be written, so once they are gone
// what they wrote may still wait in zul for its reader. The job is over for zul once the
// daemon has ended and zul has closed its link (then only the output is left).
::testing::AssertionResult wait_until_the_daemon_ended(ZulJob& j) {
  const bool ended = wait_until(
      [&] {
        const std::vector<pid_t> daemon = children_of(j.pid());
        return !daemon.empty() && !running(daemon[0]) && !holds_a_socket(j.pid());
      },
      Millis(10000));
  if (ended) return ::testing::AssertionSuccess();
  return ::testing::AssertionFailure() << "the daemon did not end, or zul kept its link";
}

TEST(OwnStreams, SlowReaderAfterTheJobLosesNothing) {
  std::string mark;
  ZulJob j(marked({"-procs", "2", "seq", "200000"}, mark));
  j.read_stdout(false);
  ASSERT_TRUE(j.start());
  ASSERT_TRUE(wait_until_the_daemon_ended(j));
  // Longer than a reader ever used to get: a pager the user takes time over.
  usleep(11000000);
  ZulResult r;
  ASSERT_TRUE(j.finish(r));
  EXPECT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(split_lines(r.out).size(), 400000u);
  EXPECT_EQ(count_of(r.out, "\n200000\n"), 2);
  EXPECT_TRUE(nothing_left(mark));

  // The user can still give up on such a reader.
  ZulJob k(marked({"-procs", "2", "seq", "200000"}, mark));
  k.read_stdout(false);
  ASSERT_TRUE(k.start());
  ASSERT_TRUE(wait_until_the_daemon_ended(k));
  k.signal(SIGTERM);
  // zul ends without its reader; only then is the output read.
  EXPECT_TRUE(wait_until([&] { return !running(k.pid()); }, Millis(5000)))
      << "zul went on waiting for its reader";
  ASSERT_TRUE(k.finish(r));
  EXPECT_EQ(r.code, 128 + SIGTERM) << r.err;
  EXPECT_LT(r.out.size(), 2u * 1288895u) << "all the output, though zul was told to give up";
  EXPECT_LT(r.seconds, 5.0);
  EXPECT_TRUE(nothing_left(mark));
}

// A reader that stalls while the job runs holds its output up, and with it the tasks' ends: a
// SIGTERM to zul reaches the tasks, but zul cannot learn that they ended. A second SIGTERM ends
// zul at once, with the signal's status, whatever still waits for the reader.
TEST(OwnStreams, ASecondSigtermEndsAJobHeldUpByItsReader) {
  std::string mark;
  ZulJob j(marked({"-procs", "2", "seq", "100000000"}, mark));
  j.read_stdout(false);
  ASSERT_TRUE(j.start());
  // Both tasks blocked writing: zuld stopped reading them because zul stopped reading it.
  ASSERT_TRUE(wait_until(
      [&] {
        const std::vector<pid_t> daemon = children_of(j.pid());
        if (daemon.empty()) return false;
        const std::vector<pid_t> tasks = children_of(daemon[0]);
        if (tasks.size() != 2) return false;
        for (pid_t t : tasks)
          if (!sleeps_in(t, "pipe_write")) return false;
        return true;
      },
      Millis(15000)))
      << "the tasks never blocked on their output";
  j.signal(SIGTERM);
  ASSERT_TRUE(wait_until([&] { return marked_processes(mark).size() <= 2; }, Millis(5000)))
      << "the first SIGTERM did not reach the tasks";
  EXPECT_TRUE(running(j.pid())) << "zul ended before its reader read anything";
  j.signal(SIGTERM);
  EXPECT_TRUE(wait_until([&] { return !running(j.pid()); }, Millis(5000)))
      << "a second SIGTERM left zul waiting for its reader";
  ZulResult r;
  ASSERT_TRUE(j.finish(r));
  EXPECT_EQ(r.code, 128 + SIGTERM) << r.err;
  EXPECT_TRUE(nothing_left(mark));
}

// --- a daemon killed mid-job ---------------------------------------------------------------------

// --- a daemon that ends while zul still has something for it -------------------------------------

// Every task ends at once while zul is still copying endless input to them: writing to
// the daemon fails once it has ended, and what it sent before that (the tasks' output and
// their ends) must still be read, not thrown away with the link.
TEST(DaemonEnded, InputStillOnItsWayLosesNoOutputAndNoEnd) {
  for (int round = 0; round < 20; ++round) {
    std::string mark;
    ZulResult r = run_zul(through_shell(std::string("yes | ") + ZUL_BIN + " -procs 4 -labelio yes head -c 2", mark));
    ASSERT_EQ(r.code, 0) << "round " << round << ": " << r.err;
    for (int t = 0; t < 4; ++t) EXPECT_EQ(count_of(r.out, n(t) + ": y\n"), 1) << r.out;
    ASSERT_TRUE(nothing_left(mark));
  }
}

TEST(DaemonKilled, TasksAndWhatTheyStartedEndAndTheNodeIsNamed) {
  const std::string dir = scratch_dir();
  std::ofstream(dir + "/bg.sh") << "sleep 60 & echo ready; wait\n";
  std::string mark;
  ZulOptions o = marked({"-procs", "3", "-pgmmodel", "mpmd", "-cmdfile",
                         command_file({std::string(JOB_TASK) + " wait", "sh " + dir + "/bg.sh",
                                       "sh " + dir + "/bg.sh"})},
                        mark);
  ZulJob j(o);
  ASSERT_TRUE(j.start());
  ASSERT_TRUE(j.wait_stdout("ready", 3));
  const std::vector<pid_t> daemon = children_of(j.pid());
  ASSERT_EQ(daemon.size(), 1u);
  ASSERT_EQ(children_of(daemon[0]).size(), 3u);
  kill(daemon[0], SIGKILL);
  ZulResult r;
  ASSERT_TRUE(j.finish(r));
  EXPECT_EQ(r.code, 1) << r.err;
  EXPECT_EQ(count_of(r.err, "zul: the link to node " + host_name() +
                                " ended while tasks 0,1,2 were still running\n"), 1) << r.err;
  EXPECT_EQ(count_of(r.out, "ready"), 3) << r.out;
  EXPECT_LT(r.seconds, 5.0);
  EXPECT_TRUE(nothing_left(mark));
}

// --- tasks that close their output ---------------------------------------------------------------

class ClosedOutput : public ::testing::TestWithParam<const char*> {};

TEST_P(ClosedOutput, TheTaskGoesOnAndEndsNormally) {
  std::string mark;
  const std::string how = GetParam();
  ZulOptions o = how == "plain"
                     ? marked({"-procs", "2", "-labelio", "yes", "sh", "-c",
                               // A task that goes on for a while with its output closed.
                               "echo before; exec >&- 8>&-; sleep 0.2; echo after >&2"}, mark)
                     : marked({"-procs", "2", "-labelio", "yes", FAULT_TASK, "closeout", how}, mark);
  ZulResult r = run_zul(o);
  EXPECT_EQ(r.code, 0) << r.err;
  for (int t = 0; t < 2; ++t) {
    EXPECT_EQ(count_of(r.out, n(t) + ": before"), 1) << r.out;
    EXPECT_EQ(count_of(r.err, n(t) + ": after"), 1) << r.err;
  }
  EXPECT_EQ(r.err.find("zul:"), std::string::npos) << r.err;
  EXPECT_TRUE(nothing_left(mark));
}

INSTANTIATE_TEST_SUITE_P(Ways, ClosedOutput, ::testing::Values("one", "all", "plain"));

// --- the start-up report -------------------------------------------------------------------------

// What a task's library sends first: the process-id message (type 26, third field -2).
constexpr const char kPidMessage[] = "printf '\\022\\0\\0\\0\\032\\0\\0\\0\\376\\377\\0\\00012345\\0' >&6";

TEST(StartupReport, TaskThatBeganItsStartUpAndNeverReportsIsKilled) {
  const std::string dir = scratch_dir();
  std::ofstream(dir + "/hung.sh") << kPidMessage << "; echo hung; exec sleep 30\n";
  std::string mark;
  ZulOptions o = marked({"-procs", "2", "-pgmmodel", "mpmd", "-cmdfile",
                         command_file({std::string(JOB_TASK) + " lines 4", "sh " + dir + "/hung.sh"})},
                        mark);
  o.env.push_back({"ZUL_STARTUP_LIMIT", "1"});
  ZulResult r = run_zul(o);
  EXPECT_EQ(r.code, 128 + SIGKILL) << r.err;
  EXPECT_EQ(count_of(r.err, "zul: task 1 on node " + host_name() +
                                " sent no start-up report within 1 seconds of its process id; it "
                                "is killed\n"), 1) << r.err;
  EXPECT_EQ(count_of(r.err, "ended before its start-up report"), 0) << r.err;
  EXPECT_EQ(count_of(r.out, "task 0 line 3 of 4\n"), 1) << r.out;
  EXPECT_EQ(count_of(r.out, "hung\n"), 1) << r.out;
  EXPECT_GE(r.seconds, 1.0);
  EXPECT_LT(r.seconds, 5.0);
  EXPECT_TRUE(nothing_left(mark));
}

TEST(StartupReport, PlainProgramNeverReportsAndEndsWithTheJob) {
  std::string mark;
  // Task 1 runs without the library; task 0 fails, which ends the job and with it task 1.
  ZulOptions o = marked({"-procs", "2", "-pgmmodel", "mpmd", "-cmdfile",
                         command_file({std::string(JOB_TASK) + " fail 0 3", "sleep 30"})},
                        mark);
  ZulResult r = run_zul(o);
  EXPECT_EQ(r.code, 3) << r.err;
  EXPECT_EQ(count_of(r.err, "zul: task 0 (pid "), 1) << r.err;
  EXPECT_EQ(count_of(r.err, "start-up report"), 0) << r.err;
  EXPECT_LT(r.seconds, 5.0);
  EXPECT_TRUE(nothing_left(mark));

  // Without a failure it is simply the job's program, done when it is done: here later than
  // the start-up limit.
  o = marked({"-procs", "2", "sh", "-c", "sleep 1.2; echo slept"}, mark);
  o.env.push_back({"ZUL_STARTUP_LIMIT", "1"});
  r = run_zul(o);
  EXPECT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(r.out, "slept\nslept\n");
  EXPECT_TRUE(nothing_left(mark));
}

// --- programs that cannot be run -----------------------------------------------------------------

struct Unrunnable {
  const char* name;  // in the scratch directory, or a path of its own
  const char* reason;
};

class CannotRun : public ::testing::TestWithParam<Unrunnable> {};

TEST_P(CannotRun, IsNamedWithTheReasonAndEndsTheJob) {
  const std::string dir = scratch_dir();
  std::ofstream(dir + "/plain-file") << "echo never\n";
  mkdir((dir + "/a-directory").c_str(), 0755);
  const std::string prog = GetParam().name[0] == '/' ? GetParam().name : dir + "/" + GetParam().name;
  std::string mark;
  // Task 0 runs and waits to be ended; the program of task 1 cannot run.
  ZulOptions o = marked({"-procs", "2", "-pgmmodel", "mpmd", "-cmdfile",
                         command_file({std::string(JOB_TASK) + " wait", prog})},
                        mark);
  ZulResult r = run_zul(o);
  EXPECT_EQ(r.code, 127) << r.err;
  EXPECT_EQ(count_of(r.err, "zul: task 1 on node " + host_name() + ": cannot run '" + prog + "': " +
                                GetParam().reason + "\n"), 1) << r.err;
  EXPECT_EQ(count_of(r.err, "zul: task 1 on node " + host_name() + " exited with status 127\n"), 1)
      << r.err;
  EXPECT_LT(r.seconds, 5.0);
  EXPECT_TRUE(nothing_left(mark));
}

INSTANTIATE_TEST_SUITE_P(Programs, CannotRun,
                         ::testing::Values(Unrunnable{"/nonexistent/prog", "No such file or directory"},
                                           Unrunnable{"plain-file", "Permission denied"},
                                           Unrunnable{"a-directory", "Permission denied"}));

}  // namespace
}  // namespace zul::test
