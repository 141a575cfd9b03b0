// The process runner every test starts its processes with: both streams read without
// deadlock, descriptors where they are asked for, a failed exec reported, and every wait
// bounded, with a child that overruns killed together with what it started.
#include "process.h"
#include "job_procs.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>

namespace zul::test {
namespace {

ProcessOptions shell(const std::string& script) {
  ProcessOptions o;
  o.program = "/bin/sh";
  o.args = {"-c", script};
  return o;
}

TEST(Process, BothStreamsFloodedAtOnceArriveWhole) {
  for (const bool thread : {false, true}) {
    SCOPED_TRACE(thread ? "reader thread" : "read while waiting");
    ProcessOptions o = shell("head -c 1000000 /dev/zero & head -c 700000 /dev/zero >&2; wait");
    o.reader_thread = thread;
    const ProcessResult r = run_process(o, Millis(20000));
    EXPECT_TRUE(r.exited_with(0)) << r.describe().substr(0, 200);
    EXPECT_EQ(r.out.size(), 1000000u);
    EXPECT_EQ(r.err.size(), 700000u);
  }
}

TEST(Process, StatusesOfProgramsAndBodies) {
  ProcessOptions sh = shell("kill -TERM $$");
  ProcessResult r = run_process(sh, Millis(5000));
  EXPECT_TRUE(r.killed_by(SIGTERM)) << r.describe();
  EXPECT_EQ(r.code(), 128 + SIGTERM);

  ProcessOptions body;
  body.body = [] {
    printf("from the body\n");  // flushed before the child exits
    return 3;
  };
  r = run_process(body, Millis(5000));
  EXPECT_TRUE(r.exited_with(3)) << r.describe();
  EXPECT_EQ(r.out, "from the body\n");
}

TEST(Process, AProgramThatCannotRunFailsTheStart) {
  ProcessOptions o;
  o.program = "/nonexistent/program";
  Process p(o);
  const auto started = p.start();
  EXPECT_FALSE(started);
  EXPECT_NE(std::string(started.message()).find("No such file or directory"), std::string::npos)
      << started.message();
}

TEST(Process, DescriptorsEnvironmentAndDirectory) {
  int side[2];
  ASSERT_EQ(pipe2(side, O_CLOEXEC), 0);
  ProcessOptions o = shell("echo five >&5; echo eight >&8; echo \"$ZUL_X\"; pwd; echo err >&2");
  o.fds = {{side[1], 5}};
  o.copies = {{1, 8}};
  o.env = std::vector<std::string>{"ZUL_X=value"};
  o.cwd = "/";
  o.err = Stdio::kToOutput;
  const ProcessResult r = run_process(o, Millis(5000));
  close(side[1]);
  char buf[16] = {};
  EXPECT_EQ(read(side[0], buf, sizeof buf - 1), 5);
  close(side[0]);
  EXPECT_STREQ(buf, "five\n");
  EXPECT_EQ(r.out, "eight\nvalue\n/\nerr\n");
  EXPECT_EQ(r.err, "");
}

TEST(Process, ACommandInFrontGetsTheProgramAndItsArguments) {
  ProcessOptions o;
  o.front = {"/bin/sh", "-c", "echo in front of \"$0\" \"$@\""};
  o.program = "/bin/true";
  o.args = {"a b", "c"};
  const ProcessResult r = run_process(o, Millis(5000));
  EXPECT_TRUE(r.exited_with(0)) << r.describe();
  EXPECT_EQ(r.out, "in front of /bin/true a b c\n");
}

TEST(Process, InputIsWrittenAndEnds) {
  ProcessOptions o;
  o.program = "/bin/cat";
  o.in = Stdio::kCapture;
  Process p(o);
  ASSERT_TRUE(p.start());
  ASSERT_TRUE(p.write_input("line\n", Millis(1000)));
  ASSERT_TRUE(p.wait_out("line\n", 1, Millis(5000)));
  p.close_input();
  const ProcessResult r = p.wait(Millis(5000));
  EXPECT_TRUE(r.exited_with(0)) << r.describe();
  EXPECT_EQ(r.out, "line\n");
}

// A child that overruns is killed with its group: what it started in the background goes too.
TEST(Process, TimeOutKillsTheWholeGroup) {
  Process p(shell("sleep 30 & echo $!; wait"));
  ASSERT_TRUE(p.start());
  ASSERT_TRUE(p.wait_out("\n", 1, Millis(5000)));
  const pid_t background = std::stoi(p.out());
  const ProcessResult r = p.wait(Millis(200));
  EXPECT_TRUE(r.timed_out);
  EXPECT_FALSE(r.exited_with(0));
  EXPECT_TRUE(wait_until([&] { return !running(background); }, Millis(5000)))
      << "the background sleep survived";
}

// A background process keeps the pipes open after the child's end: each drain takes that its
// own way, and none waits past the time-out.
TEST(Process, OutputHeldOpenAfterTheEnd) {
  struct Case {
    Drain drain;
    bool timed_out;
    double at_least, below;  // seconds the wait takes
  };
  for (const Case c : {Case{Drain::kReady, false, 0, 1.5}, Case{Drain::kDeadline, false, 0.6, 1.5},
                       Case{Drain::kClosed, true, 0.6, 1.5}}) {
    SCOPED_TRACE(static_cast<int>(c.drain));
    ProcessOptions o = shell("echo start; sleep 5 & exit 0");
    o.drain = c.drain;
    Process p(o);
    ASSERT_TRUE(p.start());
    ASSERT_TRUE(p.wait_out("start\n", 1, Millis(5000)));
    const ProcessResult r = p.wait(Millis(700));
    EXPECT_EQ(r.timed_out, c.timed_out);
    EXPECT_EQ(r.out, "start\n");
    EXPECT_GE(r.seconds, c.at_least);
    EXPECT_LT(r.seconds, c.below);
  }
}

}  // namespace
}  // namespace zul::test
