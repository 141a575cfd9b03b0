// Whole jobs: the real zul starts the real zuld, which starts task programs linked with the
// real libzul.so (or plain programs); the cases check every output line, the exit status and
// what zul says, and that nothing of the job is left behind.
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "job_procs.h"
#include "zul_run.h"

namespace zul::test {
namespace {

// Everything but the arguments keeps the defaults of ZulOptions; a case that needs input, a
// working directory or variables sets them on the result.
ZulOptions job(std::vector<std::string> args) {
  ZulOptions o;
  o.args = std::move(args);
  return o;
}

std::string n(int v) { return std::to_string(v); }

// Every line of every task present, whole, and in order per task: lines of the form
// "[T: ]task T line I of N" with I running 0..N-1 for each task T.
void expect_task_lines(const std::string& out, int tasks, int per_task, bool labels,
                       const std::set<int>& shown) {
  std::map<int, int> next;
  for (const std::string& line : split_lines(out)) {
    int label = -1, t = -1, i = -1, total = -1;
    int consumed = 0;
    const char* p = line.c_str();
    if (labels) {
      // %n stores how many characters were read but does not count in the result, hence 1. For
      // "12: task 12 ..." consumed becomes 4, and p then points at "task".
      ASSERT_EQ(sscanf(p, "%d: %n", &label, &consumed), 1) << "unlabelled line: " << line;
      p += consumed;
    }
    ASSERT_EQ(sscanf(p, "task %d line %d of %d%n", &t, &i, &total, &consumed), 3)
        << "broken line: '" << line << "'";
    // Catches two lines run together, which the pattern alone would accept up to the end of the
    // first.
    ASSERT_EQ(p[consumed], '\0') << "line with more in it: '" << line << "'";
    if (labels) {
      ASSERT_EQ(label, t) << line;
    }
    ASSERT_TRUE(shown.count(t)) << "output of task " << t << " should not show: " << line;
    ASSERT_EQ(total, per_task);
    ASSERT_EQ(i, next[t]) << "task " << t << " out of order: " << line;
    next[t] = i + 1;
  }
  // Lines missing from the end leave no gap for the loop above to see, so the final count is
  // checked as well.
  for (int t : shown) EXPECT_EQ(next[t], per_task) << "task " << t << " lines missing";
  (void)tasks;
}

std::set<int> all_tasks(int n) {
  std::set<int> s;
  for (int t = 0; t < n; ++t) s.insert(t);
  return s;
}

// --- output ----------------------------------------------------------------------------------

struct OutputCase {
  int tasks;
  const char* mode;  // -stdoutmode
  bool labels;
  // Has to agree with mode by hand: a mode that is a task number, such as "2", goes with shown 2,
  // the two word modes with -1.
  int shown;         // -1: every task; else the one task shown
};

class Output : public ::testing::TestWithParam<OutputCase> {};

TEST_P(Output, EveryLineWholeAndInOrderPerTask) {
  const OutputCase c = GetParam();
  constexpr int kLines = 300;
  ZulResult r = run_zul(job({"-procs", n(c.tasks), "-stdoutmode", c.mode, "-labelio",
                             c.labels ? "yes" : "no", JOB_TASK, "lines", n(kLines)}));
  ASSERT_EQ(r.code, 0) << r.err;
  const std::set<int> shown = c.shown < 0 ? all_tasks(c.tasks) : std::set<int>{c.shown};
  expect_task_lines(r.out, c.tasks, kLines, c.labels, shown);
  // Standard error shows every task whatever the mode.
  for (int t = 0; t < c.tasks; ++t) {
    // A task writes kLines / 4 = 75 lines to standard error, numbered 0 to 74, so the last one is
    // "task 3 err 74", or "3: task 3 err 74" with labels. Finding it once stands for the rest.
    const std::string line = std::string(c.labels ? n(t) + ": " : "") + "task " + n(t) +
                             " err " + n(kLines / 4 - 1) + "\n";
    EXPECT_EQ(count_of(r.err, line), 1) << line << " in:\n" << r.err;
  }
  if (std::string(c.mode) == "ordered") {
    // Held and written in task order: each task's lines form one block.
    int last = -1;
    for (const std::string& line : split_lines(r.out)) {
      // With labels the line begins with the task number; without them the 5 skips "task ". The
      // numbers may never go down, so a task whose lines came in two pieces around another's would
      // fail.
      const int t = atoi(line.c_str() + (c.labels ? 0 : 5));
      ASSERT_GE(t, last) << line;
      last = t;
    }
  }
}

// The cases run from one task to sixteen, with and without labels. The last two name a task as the
// mode, and then no other task's standard output may appear.
INSTANTIATE_TEST_SUITE_P(
    Modes, Output,
    ::testing::Values(OutputCase{1, "unordered", false, -1}, OutputCase{4, "unordered", true, -1},
                      OutputCase{16, "unordered", true, -1}, OutputCase{16, "unordered", false, -1},
                      OutputCase{4, "ordered", true, -1}, OutputCase{16, "ordered", false, -1},
                      OutputCase{4, "2", true, 2}, OutputCase{4, "0", false, 0}));

TEST(Output, ModeChangesFlushAndQuery) {
  ZulResult r = run_zul(job({"-procs", "4", JOB_TASK, "modes"}));
  ASSERT_EQ(r.code, 0) << r.err;
  std::vector<std::string> lines = split_lines(r.out);
  // Four tasks give 3 ordered lines, one mode line and one unordered line each: 12 + 4 + 4 = 20.
  // The size is asserted first because the loops below index into the list.
  ASSERT_EQ(lines.size(), 4u * 3 + 4 + 4) << r.out;
  // Held while ordered, written in task order at the flush; the query answers "ordered".
  for (int t = 0; t < 4; ++t)
    for (int i = 0; i < 3; ++i) EXPECT_EQ(lines[static_cast<size_t>(t * 3 + i)], "ordered " + n(t) + " " + n(i));
  // The mode lines follow the 12 ordered ones, at 12 to 15. -2 is the value task 0 passed to
  // choose ordered mode.
  for (int t = 0; t < 4; ++t) EXPECT_EQ(lines[static_cast<size_t>(12 + t)], "mode " + n(t) + " -2");
  // After the switch back the tasks' lines may come in any order, so these are counted rather than
  // looked up by position.
  for (int t = 0; t < 4; ++t) EXPECT_EQ(count_of(r.out, "unordered " + n(t) + "\n"), 1);
}

TEST(Output, RelayedTextsGoToStandardErrorAndLookalikesStayOutput) {
  ZulResult r = run_zul(job({"-procs", "4", "-labelio", "yes", JOB_TASK, "relay"}));
  ASSERT_EQ(r.code, 0) << r.err;
  // The length must be given: the text holds NUL bytes, and without it the string would end after
  // the first byte. It is the same 11 bytes that the task writes.
  const std::string fake("\x20\0\0\0\x15\0\0\0xy\n", 11);
  for (int t = 0; t < 4; ++t) {
    EXPECT_EQ(count_of(r.err, n(t) + ": ERROR: relayed from " + n(t) + "\n"), 1) << r.err;
    // The bytes end in a newline, so they form a labelled line of their own and the plain text
    // after them gets its own label.
    EXPECT_EQ(count_of(r.out, n(t) + ": " + fake), 1);
    EXPECT_EQ(count_of(r.out, n(t) + ": plain " + n(t) + "\n"), 1);
  }
  EXPECT_EQ(r.out.find("relayed"), std::string::npos);
}

TEST(Output, FlushIsAnsweredOnlyOnceTheOutputIsWritten) {
  constexpr int kLines = 40000;  // about 1 MiB: far more than the pipe to the reader holds
  ZulJob j(job({"-procs", "2", JOB_TASK, "flushwait", n(kLines)}));
  // Reading is switched off before the start, so the pipe fills up and stays full until the test
  // switches reading on.
  j.read_stdout(false);
  ASSERT_TRUE(j.start());
  // With nobody reading zul's output, no flush can be complete.
  EXPECT_FALSE(j.wait_stderr("flushed", 1, Millis(800)));
  j.read_stdout(true);
  // Both tasks print "flushed" once their flush has returned, so two of them mean that both
  // flushes were answered.
  ASSERT_TRUE(j.wait_stderr("flushed", 2));
  ZulResult r;
  ASSERT_TRUE(j.finish(r));
  ASSERT_EQ(r.code, 0) << r.err;
  expect_task_lines(r.out, 2, kLines, false, all_tasks(2));
}

TEST(Output, AFlushAfterAnAnsweredOneStillWaitsForItsOutput) {
  // The first flush, behind one line the pipe to the reader takes, is answered; zul then tells
  // the node what it has written. The second comes behind far more than the pipe takes, and
  // the node must not answer it from that earlier word while nobody reads.
  constexpr int kLines = 40000;
  // The two numbers are the lines before the first flush and those before the second: one line,
  // then 40000.
  ZulJob j(job({"-procs", "1", JOB_TASK, "flushwait", "1", n(kLines)}));
  j.read_stdout(false);
  ASSERT_TRUE(j.start());
  // The newline matters: without it the text would also match "flushed 0 again", the answer to the
  // second flush.
  ASSERT_TRUE(j.wait_stderr("flushed 0\n"));
  // Passing means that the text did not come within 800 ms. An answer given too early would let
  // the task print it at once.
  EXPECT_FALSE(j.wait_stderr("flushed 0 again", 1, Millis(800)));
  j.read_stdout(true);
  ASSERT_TRUE(j.wait_stderr("flushed 0 again"));
  ZulResult r;
  ASSERT_TRUE(j.finish(r));
  ASSERT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(count_of(r.out, "task 0 more "), kLines);
}

TEST(Output, ExitWaitsUntilTheOutputIsWritten) {
  constexpr int kLines = 40000;
  ZulJob j(job({"-procs", "1", JOB_TASK, "lines", n(kLines)}));
  j.read_stdout(false);
  ASSERT_TRUE(j.start());
  // The task writes everything into zul's queue and then asks to exit; on a loaded machine
  // that takes a while, so the table is asked for again until it shows the task exiting.
  bool exiting = false;
  for (int tries = 0; tries < 60 && !exiting; ++tries) {
    usleep(200000);
    j.signal(SIGUSR1);
    exiting = j.wait_stderr("exiting, for ", 1, Millis(300));
  }
  ASSERT_TRUE(exiting) << "the table never showed the task exiting";
  ZulResult r;
  ASSERT_TRUE(j.finish(r));
  ASSERT_EQ(r.code, 0) << r.err;
  expect_task_lines(r.out, 1, kLines, false, all_tasks(1));
}

TEST(Output, LongLinesStayWhole) {
  constexpr int kLength = 300000;  // several reads and frames each
  ZulResult r = run_zul(job({"-procs", "4", "-labelio", "yes", JOB_TASK, "longline", n(kLength)}));
  ASSERT_EQ(r.code, 0) << r.err;
  const std::vector<std::string> lines = split_lines(r.out);
  ASSERT_EQ(lines.size(), 4u);
  for (int t = 0; t < 4; ++t) {
    // Each task repeats a letter of its own, 'a' for task 0 up to 'd' for task 3, so a piece of
    // another task's line or a label in the middle would spoil the comparison.
    const std::string line = n(t) + ": " + std::string(kLength, static_cast<char>('a' + t));
    EXPECT_EQ(std::count(lines.begin(), lines.end(), line), 1) << "task " << t;
  }
}

TEST(Output, ProgramsWithoutTheLibrary) {
  ZulResult r = run_zul(job({"-procs", "4", "-labelio", "yes", "hostname"}));
  ASSERT_EQ(r.code, 0) << r.err;
  char host[256] = {};
  // One byte less than the zeroed array, so the name stays terminated even if it is cut off.
  gethostname(host, sizeof host - 1);
  for (int t = 0; t < 4; ++t) EXPECT_EQ(count_of(r.out, n(t) + ": " + host + "\n"), 1) << r.out;
  EXPECT_EQ(r.err, "");
}

class Abrupt : public ::testing::TestWithParam<const char*> {};

TEST_P(Abrupt, NothingWrittenIsLost) {
  ZulResult r = run_zul(job({"-procs", "4", "-labelio", "yes", JOB_TASK, "abrupt", GetParam()}));
  const bool killed = std::string(GetParam()) == "kill";
  // A death by signal is reported as 128 plus its number, here 128 + 9 = 137.
  EXPECT_EQ(r.code, killed ? 128 + SIGKILL : 0) << r.err;
  std::string lines;
  // The partial last line does not have the form expect_task_lines demands, so it is taken out
  // here and counted by itself below. With labels it reads "2: tail 2".
  for (const std::string& line : split_lines(r.out))
    if (line.find(" tail ") == std::string::npos) lines += line + "\n";
  expect_task_lines(lines, 4, 500, true, all_tasks(4));
  // Counted without a newline, since the task wrote none after it.
  for (int t = 0; t < 4; ++t) EXPECT_EQ(count_of(r.out, n(t) + ": tail " + n(t)), 1) << r.out;
}

INSTANTIATE_TEST_SUITE_P(Ends, Abrupt, ::testing::Values("exit", "kill"));

// --- input and descriptors -------------------------------------------------------------------

struct InputCase {
  const char* mode;
  // Indexed by task number, so there must be three entries to match the three tasks started below.
  std::vector<int> counts;  // lines each of 3 tasks reads
};

class Input : public ::testing::TestWithParam<InputCase> {};

TEST_P(Input, ReachesTheChosenTasksAndEnds) {
  const InputCase c = GetParam();
  ZulOptions o = job({"-procs", "3", "-stdinmode", c.mode, JOB_TASK, "stdin"});
  // Three lines, so a task that gets the input counts 3 and one that does not counts 0. A count is
  // printed only at the end of input, so it also shows that the end arrived.
  o.input = "alpha\nbeta\ngamma\n";
  ZulResult r = run_zul(o);
  ASSERT_EQ(r.code, 0) << r.err;
  for (int t = 0; t < 3; ++t) {
    EXPECT_EQ(count_of(r.out, "count " + n(t) + " " + n(c.counts[static_cast<size_t>(t)]) + "\n"), 1)
        << r.out;
    // The middle line stands for the content; the count alone would not show that the text came
    // through unchanged.
    if (c.counts[static_cast<size_t>(t)] == 3) {
      EXPECT_EQ(count_of(r.out, "in " + n(t) + " beta\n"), 1);
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Modes, Input,
                         ::testing::Values(InputCase{"all", {3, 3, 3}}, InputCase{"1", {0, 3, 0}},
                                           InputCase{"none", {0, 0, 0}}));

TEST(Descriptors, TasksHoldOnlyTheirOwnAndTheyBlock) {
  // Without input, standard input is /dev/null; with it, a pipe whose other end zul closes.
  for (const char* mode : {"none", "all"}) {
    // No input is given in either round, so with "all" too the tasks must find standard input at
    // its end.
    ZulResult r = run_zul(job({"-procs", "2", "-stdinmode", mode, JOB_TASK, "fds"}));
    ASSERT_EQ(r.code, 0) << r.err;
    for (int t = 0; t < 2; ++t) {
      // 10 is the PMI socket.
      EXPECT_EQ(count_of(r.out, "fds " + n(t) + " 0 1 2 5 6 7 8 9 10 \n"), 1) << mode << r.out;
      // Nothing between the two blanks means that none of the descriptors the task looked at is
      // non-blocking.
      EXPECT_EQ(count_of(r.out, "nonblocking " + n(t) + " \n"), 1) << mode << r.out;
      // The 0 after the task number is what read returned: end of input, neither data (1) nor an
      // error (-1).
      EXPECT_EQ(count_of(r.out, "stdin " + n(t) + " 0\n"), 1) << mode << r.out;
    }
  }
}

// --- meetings --------------------------------------------------------------------------------

TEST(Meetings, FinalizeWaitsForTheLastTask) {
  // The tasks arrive a second apart.
  ZulResult r = run_zul(job({"-procs", "3", JOB_TASK, "finalize", "1000"}));
  ASSERT_EQ(r.code, 0) << r.err;
  std::vector<std::string> lines = split_lines(r.out);
  ASSERT_EQ(lines.size(), 6u) << r.out;
  // Which task prints first is left open; what counts is that no "after" comes before the last
  // "before".
  for (size_t i = 0; i < 3; ++i) EXPECT_EQ(lines[i].rfind("before ", 0), 0u) << r.out;
  for (size_t i = 3; i < 6; ++i) EXPECT_EQ(lines[i].rfind("after ", 0), 0u) << r.out;
  // Task t waits t * 1000 ms, so task 2 arrives after 2 seconds and nobody may get through
  // earlier.
  EXPECT_GE(r.seconds, 2.0);
}

TEST(Meetings, UdpAndDeviceRecordsInTaskOrder) {
  ZulResult r = run_zul(job({"-procs", "4", JOB_TASK, "udp"}));
  ASSERT_EQ(r.code, 0) << r.err;
  // The reply starts with the instance number, followed by one instance:address:port record per
  // task. Task t deposited port 1000 + t, so the ports show the order of the records.
  const std::string all = "0;0:127.0.0.1:1000;0:127.0.0.1:1001;0:127.0.0.1:1002;0:127.0.0.1:1003";
  for (int t = 0; t < 4; ++t) EXPECT_EQ(count_of(r.out, "udp " + n(t) + " " + all + "\n"), 1) << r.out;

  r = run_zul(job({"-procs", "3", JOB_TASK, "dev"}));
  ASSERT_EQ(r.code, 0) << r.err;
  // The task puts a comma after every record it unpacks, the last one included.
  for (int t = 0; t < 3; ++t) EXPECT_EQ(count_of(r.out, "dev " + n(t) + " dev0,dev1,dev2,\n"), 1) << r.out;
}

TEST(Meetings, RepliesReadByTheWrongThreadAreDeliveredAgain) {
  ZulResult r = run_zul(job({"-procs", "3", JOB_TASK, "resend"}));
  ASSERT_EQ(r.code, 0) << r.err;
  // Instance 0 must come first and instance 1 second, each in the variable of the thread that
  // asked for it. Instance 1 is deposited only after the reply for instance 0 is in, so the second
  // thread can be reading the control pipe when the first one's reply arrives.
  for (int t = 0; t < 3; ++t)
    EXPECT_EQ(count_of(r.out, "resend " + n(t) + " 0;0:a:0;0:a:1;0:a:2 1;1:b:0;1:b:1;1:b:2\n"), 1) << r.out;
}

TEST(Meetings, ExchangeThatCanNoLongerCompleteEndsTheJob) {
  // Task 1 is a plain program: it ends without depositing what task 0 waits for.
  const std::string dir = scratch_dir();
  // One command line per task: the first is for task 0, the second for task 1. The stream is a
  // temporary, so the file is written and closed by the end of this statement, before zul reads
  // it.
  std::ofstream(dir + "/cmds") << JOB_TASK << " udp\ntrue\n";
  ZulResult r = run_zul(job({"-procs", "2", "-pgmmodel", "mpmd", "-cmdfile", dir + "/cmds"}));
  EXPECT_EQ(r.code, 1) << r.err;
  EXPECT_EQ(count_of(r.err, "zul: task 1 ended without depositing its UDP address for instance 0"),
            1) << r.err;
  // The job has no time limit here, so a quick end means that zul saw for itself that the exchange
  // was hopeless.
  EXPECT_LT(r.seconds, 5.0);
}

TEST(Meetings, AdapterInformationNamesTheNode) {
  ZulResult r = run_zul(job({"-procs", "2", JOB_TASK, "info"}));
  ASSERT_EQ(r.code, 0) << r.err;
  char host[256] = {};
  gethostname(host, sizeof host - 1);
  // The reply ends with the node's name and the list of its tasks. Both tasks are on the same node
  // and print the same ending, hence 2.
  EXPECT_EQ(count_of(r.out, std::string(";") + host + ";0,1\n"), 2) << r.out;
}

TEST(Meetings, AdapterAddressesAndBinaryLayouts) {
  ZulResult r = run_zul(job({"-procs", "3", JOB_TASK, "info_all"}));
  ASSERT_EQ(r.code, 0) << r.err;
  for (int t = 0; t < 3; ++t) {
    EXPECT_EQ(count_of(r.out, "layout " + n(t) + " node 0 size 3 tasks 0,1,2\n"), 1) << r.out;
    // The text and the binary form list the same addresses, the loopback address last.
    std::string text, binary;
    for (const std::string& line : split_lines(r.out)) {
      // The search starts at 10, just past "addresses ", and so finds the blank after the task
      // number; the rest of the line is the list. For "binary " the same start is 7.
      if (line.rfind("addresses " + n(t) + " ", 0) == 0) text = line.substr(line.find(' ', 10) + 1);
      if (line.rfind("binary " + n(t) + " ", 0) == 0) binary = line.substr(line.find(' ', 7) + 1);
    }
    EXPECT_FALSE(text.empty()) << r.out;
    EXPECT_EQ(text, binary) << r.out;
    EXPECT_NE(text.find("127.0.0.1"), std::string::npos) << text;
    // The last address begins right after the last ';', or at 0 when there is only one. The last
    // "127." has to be at that very place.
    EXPECT_EQ(text.rfind("127."), text.rfind(';') == std::string::npos ? 0 : text.rfind(';') + 1)
        << "loopback not last: " << text;
  }
}

// --- how a job ends --------------------------------------------------------------------------

struct EndCase {
  std::vector<std::string> action;
  int status;
  // Matched as part of the line, so the process id that follows "(pid " can be anything.
  const char* said;  // in zul's one line about it; empty: zul says nothing
};

class Ending : public ::testing::TestWithParam<EndCase> {};

TEST_P(Ending, StatusAndWhichTaskEndedHow) {
  const EndCase c = GetParam();
  ZulOptions o = job({"-procs", "4", JOB_TASK});
  o.args.insert(o.args.end(), c.action.begin(), c.action.end());
  o.cwd = scratch_dir();
  ZulResult r = run_zul(o);
  EXPECT_EQ(r.code, c.status) << r.err;
  // A job that ends well must leave standard error free of any word from zul, and the checks below
  // do not apply to it.
  if (*c.said == '\0') {
    EXPECT_EQ(r.err.find("zul:"), std::string::npos) << r.err;
    return;
  }
  EXPECT_EQ(count_of(r.err, c.said), 1) << r.err;
  // One line says what ended the job, and only one.
  EXPECT_EQ(count_of(r.err, "zul: "), 1) << r.err;
  // In the "early" case the task leaves without printing a line, so there is nothing to count.
  if (c.action[0] != "early") {
    EXPECT_EQ(count_of(r.out, " ends the job\n"), 1) << r.out;
  }
  // The remaining tasks would sleep for up to 60 seconds or stay at the barrier if nobody ended
  // them.
  EXPECT_LT(r.seconds, 5.0) << "the others were not ended at once";
}

INSTANTIATE_TEST_SUITE_P(
    Table, Ending,
    ::testing::Values(EndCase{{"lines", "3"}, 0, ""},
                      EndCase{{"fail", "1", "3"}, 3, "task 1 (pid "},
                      EndCase{{"stopall", "2", "4"}, 4, "stopped the job with code 4"},
                      EndCase{{"early", "3"}, 1, "ended without reaching the finalize barrier"}));

TEST(Ending, FaultNamesTheCoreFileDirectory) {
#if defined(__SANITIZE_THREAD__)
  // The task raises SIGSEGV itself; the thread sanitizer takes over the delivery of a raised
  // signal, and the task does not end by it. Real faults are covered by the task-life tests.
  GTEST_SKIP() << "the thread sanitizer takes over the delivery of a raised SIGSEGV";
#endif
  ZulOptions o = job({"-procs", "2", JOB_TASK, "segv", "1"});
  o.cwd = scratch_dir();
  ZulResult r = run_zul(o);
  // SIGSEGV is 11, so the status is 139.
  EXPECT_EQ(r.code, 128 + SIGSEGV) << r.err;
  // The directory is named after the task number, here 1, and lies in the job's working directory.
  const std::string dir = o.cwd + "/coredir.1";
  struct stat st;
  ASSERT_EQ(stat(dir.c_str(), &st), 0) << r.err;
  EXPECT_EQ(count_of(r.err, "task 1 (pid "), 1) << r.err;
  EXPECT_EQ(count_of(r.err, "ended by signal 11"), 1) << r.err;
  EXPECT_EQ(count_of(r.err, "core-file directory is " + dir + "\n"), 1) << r.err;
}

TEST(Ending, TaskIgnoringSigtermIsKilledAfterTheGrace) {
  // Command lines are split at blanks, so the shell commands live in scripts.
  const std::string dir = scratch_dir();
  std::ofstream(dir + "/cmds") << "sh " << dir << "/fail.sh\n" << "sh " << dir << "/stubborn.sh\n";
  std::ofstream(dir + "/fail.sh") << "sleep 0.3; exit 3\n";
  // An ignored signal stays ignored across exec, so the sleep that replaces the shell does not
  // react to SIGTERM either.
  std::ofstream(dir + "/stubborn.sh") << "trap '' TERM; echo ready; exec sleep 30\n";
  ZulOptions o = job({"-procs", "2", "-pgmmodel", "mpmd", "-cmdfile", dir + "/cmds"});
  ZulResult r = run_zul(o);
  EXPECT_EQ(r.code, 3) << r.err;
  EXPECT_EQ(count_of(r.err, "exited with status 3"), 1) << r.err;
  EXPECT_EQ(count_of(r.err, "seconds after SIGTERM are killed"), 1) << r.err;
  // The lower bound shows that the stubborn task was given its grace, the upper one that it was
  // killed long before its 30 seconds of sleep were over.
  EXPECT_GE(r.seconds, 4.5);
  EXPECT_LT(r.seconds, 12.0);
}

class Forwarded : public ::testing::TestWithParam<int> {};

TEST_P(Forwarded, SignalReachesEveryTask) {
  ZulJob j(job({"-procs", "4", JOB_TASK, "wait"}));
  ASSERT_TRUE(j.start());
  // Waits for all four, so that the signal finds every task running its program and not still
  // starting.
  ASSERT_TRUE(j.wait_stdout("ready ", 4));
  j.signal(GetParam());
  ZulResult r;
  ASSERT_TRUE(j.finish(r));
  EXPECT_EQ(r.code, 128 + GetParam()) << r.err;
  // All four tasks end by the signal, yet one line about a task is enough: zul reports what ended
  // the job, not each end.
  EXPECT_EQ(count_of(r.err, "zul: task "), 1) << r.err;
  EXPECT_LT(r.seconds, 5.0);
}

INSTANTIATE_TEST_SUITE_P(Signals, Forwarded, ::testing::Values(SIGINT, SIGTERM, SIGHUP));

TEST(Signals, SecondSigintKills) {
  const std::string dir = scratch_dir();
  // The shell says "ready" after setting the trap, so from then on SIGINT is ignored, by the sleep
  // that takes the shell's place as well.
  std::ofstream(dir + "/deaf.sh") << "trap '' INT; echo ready; exec sleep 30\n";
  ZulJob j(job({"-procs", "2", "-pgmmodel", "mpmd", "-cmdfile", dir + "/cmds"}));
  // Building the job above only names this file; it has to exist by the time start runs zul.
  std::ofstream(dir + "/cmds") << "sh " << dir << "/deaf.sh\nsh " << dir << "/deaf.sh\n";
  ASSERT_TRUE(j.start());
  ASSERT_TRUE(j.wait_stdout("ready", 2));
  j.signal(SIGINT);
  // A signal that is already pending is not queued a second time, so without a pause the two could
  // arrive as one.
  usleep(300000);
  j.signal(SIGINT);
  ZulResult r;
  ASSERT_TRUE(j.finish(r));
  // The first SIGINT has no effect on the tasks, so they end by SIGKILL: 128 + 9 = 137.
  EXPECT_EQ(r.code, 128 + SIGKILL) << r.err;
  EXPECT_EQ(count_of(r.err, "zul: second SIGINT: killing every task"), 1) << r.err;
  EXPECT_LT(r.seconds, 4.0);
}

TEST(Signals, Sigusr1ShowsWhoEveryoneWaitsFor) {
  ZulJob j(job({"-procs", "2", JOB_TASK, "finalize", "1500"}));
  ASSERT_TRUE(j.start());
  ASSERT_TRUE(j.wait_stdout("before 0"));
  // The task prints "before 0" just ahead of its request to finalize; this leaves time for the
  // request to arrive. Task 1 comes only after 1.5 seconds, so task 0 is still alone then.
  usleep(200000);
  j.signal(SIGUSR1);
  ASSERT_TRUE(j.wait_stderr("waiting at finalize since "));
  ZulResult r;
  ASSERT_TRUE(j.finish(r));
  EXPECT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(count_of(r.err, "zul: job of 2 task(s)"), 1) << r.err;
  // Names the task that is missing from the barrier, not the one waiting there.
  EXPECT_EQ(count_of(r.err, " ago, for tasks 1\n"), 1) << r.err;
  EXPECT_EQ(count_of(r.err, " running, for "), 1) << r.err;
}

TEST(Signals, KilledZulLeavesNoProcessOfTheJob) {
  ZulJob j(job({"-procs", "4", JOB_TASK, "wait"}));
  ASSERT_TRUE(j.start());
  ASSERT_TRUE(j.wait_stdout("ready ", 4));
  // The process ids must be collected while zul lives: once it is killed its children get another
  // parent and can no longer be found through it.
  std::vector<pid_t> job_pids = children_of(j.pid());  // the daemon
  ASSERT_EQ(job_pids.size(), 1u);
  // The list of children is read once, before the loop adds to job_pids. One daemon and four tasks
  // make the 5 checked next.
  for (pid_t t : children_of(job_pids[0])) job_pids.push_back(t);
  ASSERT_EQ(job_pids.size(), 5u);
  // SIGKILL cannot be caught, so zul gets no chance to end anything itself.
  j.signal(SIGKILL);
  ZulResult r;
  ASSERT_TRUE(j.finish(r));
  // Up to 100 rounds of 50 ms, so 5 seconds at most, and less as soon as all five are gone.
  for (int i = 0; i < 100; ++i) {
    bool any = false;
    for (pid_t p : job_pids) any = any || running(p);
    if (!any) break;
    usleep(50000);
  }
  for (pid_t p : job_pids) EXPECT_FALSE(running(p)) << "pid " << p << " outlived its job";
}

TEST(Signals, WhatATaskStartedEndsWithTheJob) {
  // The shell leaves at once and prints the process id of the sleep it put in the background, so
  // the job's tasks are over while that process would run on for 30 seconds.
  ZulResult r = run_zul(job({"-procs", "2", "sh", "-c", "sleep 30 & echo $!"}));
  ASSERT_EQ(r.code, 0) << r.err;
  const std::vector<std::string> pids = split_lines(r.out);
  ASSERT_EQ(pids.size(), 2u) << r.out;
  for (const std::string& p : pids) {
    // Up to 40 * 50 ms = 2 seconds for each process, far less than the sleep would last by itself.
    for (int i = 0; i < 40 && running(atoi(p.c_str())); ++i) usleep(50000);
    EXPECT_FALSE(running(atoi(p.c_str()))) << "background pid " << p << " outlived its job";
  }
}

// --- starting jobs ---------------------------------------------------------------------------

TEST(Starting, ProgramStartedAloneRunsThroughZul) {
  ZulOptions o;
  o.program = JOB_TASK;
  o.args = {"lines", "2"};
  // The program is started directly, so the number of tasks and the labels come from variables
  // instead of options. The directory of zul goes to the front of PATH so that this build is the
  // one found there.
  o.env = {{"PATH", std::string(ZUL_BIN_DIR) + ":" + getenv("PATH")}, {"MP_PROCS", "2"},
           {"MP_LABELIO", "yes"}};
  ZulResult r = run_zul(o);
  ASSERT_EQ(r.code, 0) << r.err;
  expect_task_lines(r.out, 2, 2, true, all_tasks(2));

  // The library's own NLSPATH default travels with the re-execution; zul still gives the
  // tasks the catalog it was built with, so their diagnostics have their texts.
  o.args = {"diag"};
  o.env.push_back({"LANG", "en_US.UTF-8"});
  r = run_zul(o);
  ASSERT_EQ(r.code, 0) << r.err;
  // Once for each of the two tasks: MP_PROCS is still in the environment of the second run.
  EXPECT_EQ(count_of(r.err, "0031-692 Only standard output (descriptor 1) can be flushed"), 2)
      << r.err;
}

TEST(Starting, MpmdTakesOneCommandLinePerTask) {
  const std::string dir = scratch_dir();
  // The empty line between the first two commands does not count: "hostname" belongs to task 1 and
  // the last line to task 2.
  std::ofstream(dir + "/cmds") << JOB_TASK << " lines 2\n\nhostname\n" << JOB_TASK << " lines 1\n";
  ZulResult r = run_zul(job({"-procs", "3", "-pgmmodel", "mpmd", "-cmdfile", dir + "/cmds",
                             "-labelio", "yes"}));
  ASSERT_EQ(r.code, 0) << r.err;
  char host[256] = {};
  gethostname(host, sizeof host - 1);
  EXPECT_EQ(count_of(r.out, "0: task 0 line 1 of 2\n"), 1) << r.out;
  EXPECT_EQ(count_of(r.out, std::string("1: ") + host + "\n"), 1) << r.out;
  EXPECT_EQ(count_of(r.out, "2: task 2 line 0 of 1\n"), 1) << r.out;

  // The same file with one task more than it has commands. The number in the message shows again
  // that the empty line was left out.
  r = run_zul(job({"-procs", "4", "-pgmmodel", "mpmd", "-cmdfile", dir + "/cmds"}));
  EXPECT_EQ(r.code, 1);
  EXPECT_EQ(count_of(r.err, "has 3 command line(s) for 4 tasks"), 1) << r.err;
}

TEST(Starting, TaskLostBeforeItsStartupReportIsNamed) {
  // A process-id message on the control pipe, as a task's library sends first, then an end.
  ZulResult r = run_zul(job({"sh", "-c",
                             "printf '\\022\\0\\0\\0\\032\\0\\0\\0\\376\\377\\0\\00012345\\0' >&6; exit 1"}));
  EXPECT_EQ(r.code, 1);
  // The node's name stands between these two pieces of the same line, so they are looked for
  // separately.
  EXPECT_EQ(count_of(r.err, "zul: task 0 on node "), 1) << r.err;
  EXPECT_EQ(count_of(r.err, " ended before its start-up report\n"), 1) << r.err;
}

TEST(Starting, ZulWithoutItsDaemonSaysSo) {
  const std::string dir = scratch_dir();
  std::filesystem::copy_file(ZUL_BIN, dir + "/zul");
  ZulOptions o = job({"hostname"});
  o.program = dir + "/zul";
  ZulResult r = run_zul(o);
  EXPECT_EQ(r.code, 1);
  EXPECT_EQ(count_of(r.err, "zul: cannot run the node daemon " + dir + "/zuld: No such file"), 1)
      << r.err;
  // The node by its name (this machine's), not its place in the job.
  char host[256] = {};
  gethostname(host, sizeof host - 1);
  EXPECT_EQ(count_of(r.err, std::string("zul: the daemon of node ") + host + " ended before it started tasks 0\n"), 1)
      << r.err;
}

TEST(Starting, ClosedStandardDescriptorsTakeNothingOver) {
  // zul started with its standard input closed: its sockets must not take descriptor 0.
  ZulOptions o;
  o.program = "/bin/sh";
  // "<&-" closes descriptor 0 before exec puts zul in the shell's place, so the first descriptor
  // zul opens could get that number.
  o.args = {"-c", std::string("exec ") + ZUL_BIN + " -labelio yes sh -c 'echo out; cat; echo done' <&-"};
  ZulResult r = run_zul(o);
  EXPECT_EQ(r.code, 0) << r.err;
  // Nothing between the two lines means that cat found the end of its input at once instead of
  // failing or hanging.
  EXPECT_EQ(r.out, "0: out\n0: done\n") << r.err;
}

TEST(Starting, MissingProgramIsNamed) {
  ZulResult r = run_zul(job({"-procs", "2", "/nonexistent/prog"}));
  // 127 is also what a shell returns for a command it cannot find. Each of the two tasks reports
  // the failure, hence the count of 2 below.
  EXPECT_EQ(r.code, 127) << r.err;
  EXPECT_EQ(count_of(r.err, "cannot run '/nonexistent/prog': No such file or directory"), 2) << r.err;
}

TEST(Starting, TasksFindTheCatalogWhateverTheLanguage) {
  ZulOptions o = job({JOB_TASK, "diag"});
  o.env = {{"LANG", "en_US.UTF-8"}};
  ZulResult r = run_zul(o);
  ASSERT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(count_of(r.err, "0031-692 Only standard output (descriptor 1) can be flushed"), 1)
      << r.err;
  // The text above could also come from a built-in default, so the complaint about a missing
  // catalog is ruled out too.
  EXPECT_EQ(r.err.find("catalog not found"), std::string::npos) << r.err;
}

// --- zul's own options -----------------------------------------------------------------------

TEST(Options, HelpListsTheFlags) {
  ZulResult r = run_zul(job({"--help"}));
  EXPECT_EQ(r.code, 0);
  for (const char* flag : {"-procs", "-stdoutmode", "-stdinmode", "-labelio", "-cmdfile",
                           "--trace", "--timeout"})
    EXPECT_NE(r.out.find(flag), std::string::npos) << flag;
}

TEST(Options, TraceWritesBothDirections) {
  const std::string file = scratch_dir() + "/trace";
  ZulResult r = run_zul(job({"--trace", file, "-procs", "2", JOB_TASK, "finalize", "0"}));
  ASSERT_EQ(r.code, 0) << r.err;
  // A second file, so that the trace of the first run is still there to be read further down.
  r = run_zul(job({"--trace", file + ".relay", "-procs", "1", JOB_TASK, "relay"}));
  std::ifstream relayed(file + ".relay");
  std::stringstream relay_text;
  relay_text << relayed.rdbuf();
  EXPECT_EQ(count_of(relay_text.str(), "task 0 task->daemon SSM_TEXT subtype 0 third -1 payload "
                                       "\"ERROR: relayed from 0\\0\""), 1) << relay_text.str();
  ASSERT_EQ(r.code, 0) << r.err;
  std::ifstream f(file);
  std::stringstream text;
  text << f.rdbuf();
  for (int t = 0; t < 2; ++t) {
    // The subtype of a start-up message is the task's own number, so the two tasks need different
    // lines.
    EXPECT_EQ(count_of(text.str(), "task " + n(t) + " task->daemon SSM_STARTUP subtype " + n(t) +
                                       " third -2 payload \"4100\\0\""), 1) << text.str();
    EXPECT_EQ(count_of(text.str(), "task " + n(t) + " task->daemon SSM_FINALIZE_REQ"), 1);
    // The reply is the one entry checked in the direction from daemon to task; the other three go
    // the opposite way.
    EXPECT_EQ(count_of(text.str(), "task " + n(t) + " daemon->task SSM_FINALIZE_REPLY"), 1);
    EXPECT_EQ(count_of(text.str(), "task " + n(t) + " task->daemon SSM_EXIT_REQ"), 1);
  }
}

TEST(Options, TimeoutPrintsWhereTheJobIsStuck) {
  // Task t waits t * 4000 ms. When the limit of 1 second is reached only task 0 is at the barrier,
  // so tasks 1 and 2 are the ones to be named.
  ZulResult r = run_zul(job({"--timeout", "1", "-procs", "3", JOB_TASK, "finalize", "4000"}));
  // The same status that the timeout command gives when time runs out.
  EXPECT_EQ(r.code, 124) << r.err;
  EXPECT_EQ(count_of(r.err, "zul: job of 3 task(s)"), 1) << r.err;
  EXPECT_EQ(count_of(r.err, "waiting at finalize since"), 1) << r.err;
  EXPECT_EQ(count_of(r.err, " ago, for tasks 1,2\n"), 1) << r.err;
  EXPECT_EQ(count_of(r.err, "did not end within its time limit of 1 seconds"), 1) << r.err;
  // Less than 4 seconds, so the job was stopped before task 1 could even arrive.
  EXPECT_LT(r.seconds, 4.0);

  // An exchange names the tasks whose records are missing.
  const std::string dir = scratch_dir();
  // Task 0 deposits its address and waits for the others; task 1 only sleeps, and it stays alive
  // past the limit, so the exchange is still open when time runs out.
  std::ofstream(dir + "/cmds") << JOB_TASK << " udp\nsleep 20\n";
  r = run_zul(job({"--timeout", "1", "-procs", "2", "-pgmmodel", "mpmd", "-cmdfile", dir + "/cmds"}));
  EXPECT_EQ(r.code, 124) << r.err;
  EXPECT_EQ(count_of(r.err, "waiting in an exchange since "), 1) << r.err;
  EXPECT_EQ(count_of(r.err, " ago: UDP instance 0, records missing from tasks 1\n"), 1) << r.err;
}

TEST(Options, BadCommandLinesAreRefusedWithAReason) {
  const struct {
    std::vector<std::string> args;
    const char* said;
  } cases[] = {
      {{"--bogus", "hostname"}, "zul: unknown option --bogus"},
      {{"--timeout", "soon", "hostname"}, "zul: --timeout needs a number of seconds above 0"},
      {{"--trace"}, "zul: --trace needs a value"},
      {{"-procs", "2"}, "zul: no program to run"},
      {{"-pgmmodel", "mpmd"}, "zul: an MPMD job needs a command file"},
  };
  // Each command line has one thing wrong with it, and the reason must appear once, with status 1.
  // The failure message carries the expected text to tell the cases apart.
  for (const auto& c : cases) {
    ZulResult r = run_zul(job(c.args));
    EXPECT_EQ(r.code, 1) << c.said;
    EXPECT_EQ(count_of(r.err, c.said), 1) << r.err;
  }
}

}  // namespace
}  // namespace zul::test
