// Task life in real processes: a task program linked with libzul.so, started by the scripted
// daemon peer, checked frame by frame, by its output and by how it ended.
#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "peer.h"
#include "temp_dir.h"

namespace zul::test {
namespace {

namespace fs = std::filesystem;

constexpr int kPidType = 26;
constexpr int kStartupType = 47;
constexpr int kExitReqType = 17;
constexpr int kControlType = 5;

std::string nul_text(const std::string& text) { return text + std::string(1, '\0'); }

using ScratchDir = zul::test::TempDir;

PeerOptions task(std::vector<std::string> args, int task_number = 0) {
  PeerOptions o;
  o.program = TASK_PROG;
  o.args = std::move(args);
  o.task = task_number;
  return o;
}

// The two start-up frames, in their order: the process id from the signal thread, then the
// start-up report.
::testing::AssertionResult expect_startup(Peer& peer) {
  auto pid =
      peer.expect_frame(kPidType, peer.options().task, -2, nul_text(std::to_string(peer.pid())));
  if (!pid) return pid;
  return peer.expect_frame(kStartupType, peer.options().task, -2, nul_text("4100"));
}

bool has(const std::string& text, const std::string& part) {
  return text.find(part) != std::string::npos;
}

TEST(StartupTest, FramesInOrderThenExitRequestAndItsWait) {
  PeerOptions o = task({"state", "print", "unflushed", "exit", "0"}, 2);
  o.env = {{"MP_PROCS", "4"}};
  Peer peer(o);
  ASSERT_TRUE(peer.start());
  ASSERT_TRUE(expect_startup(peer));
  ASSERT_TRUE(peer.expect_frame(kExitReqType, 2, -1, nul_text("0")));
  // The task does not finish its exit until the daemon answers.
  ASSERT_TRUE(peer.expect_no_frame(Millis(300)));
  EXPECT_TRUE(peer.running());
  ASSERT_TRUE(peer.send_frame(kControlType, 0, -1, nul_text("0")));
  ASSERT_TRUE(peer.expect_exit(0));
  const std::string out = peer.stdout_text();
  EXPECT_TRUE(has(out, "exit_signal=0 taskid=2 env=4,2,-999,-999,-999,-999,0,1,0 ")) << out;
  // The asynchronous signals are blocked in main's thread too; stdout is line-buffered.
  EXPECT_TRUE(has(out, "term_blocked=1 int_blocked=1 in_always=1,1 line_buffered=1")) << out;
  // Output still in the buffer at exit is flushed before the exit request.
  EXPECT_TRUE(has(out, "unflushed")) << out;
  EXPECT_FALSE(has(peer.stderr_text(), "0031-306")) << peer.stderr_text();
}

TEST(StartupTest, ExitLineShownWhenInfoMessagesAreOn) {
  PeerOptions o = task({"exit", "3"});
  o.env = {{"MP_INFOLEVEL", "2"}};
  Peer peer(o);
  ASSERT_TRUE(peer.start());
  ASSERT_TRUE(expect_startup(peer));
  ASSERT_TRUE(peer.expect_frame(kExitReqType, 0, -1, nul_text("0")));
  ASSERT_TRUE(peer.send_frame(kControlType, 0, -1, nul_text("0")));
  ASSERT_TRUE(peer.expect_exit(3));
  EXPECT_TRUE(has(peer.stderr_text(), "0031-306")) << peer.stderr_text();
}

TEST(ExitTest, StatusOneAndAbove127EndAtOnceWithoutRequest) {
  for (const char* status : {"1", "200"}) {
    SCOPED_TRACE(status);
    Peer peer(task({"print", "kept", "exit", status}));
    ASSERT_TRUE(peer.start());
    ASSERT_TRUE(expect_startup(peer));
    ASSERT_TRUE(peer.expect_control_eof());
    ASSERT_TRUE(peer.expect_exit(atoi(status)));
    EXPECT_TRUE(has(peer.stdout_text(), "kept"));
  }
}

TEST(ExitTest, StandardDescriptorsArePutBackBeforeTheLastFlush) {
  // Descriptor 1 was moved away by the program; what is still buffered at exit goes to the
  // descriptor the daemon gave the task.
  Peer peer(task({"hide-stdout", "print", "back", "exit", "1"}));
  ASSERT_TRUE(peer.start());
  ASSERT_TRUE(expect_startup(peer));
  ASSERT_TRUE(peer.expect_exit(1));
  EXPECT_EQ(peer.stdout_text(), "back");
}

TEST(ExitTest, WrongReplyTypeIsReportedAndTheStatusStays) {
  Peer peer(task({"exit", "5"}));
  ASSERT_TRUE(peer.start());
  ASSERT_TRUE(expect_startup(peer));
  ASSERT_TRUE(peer.expect_frame(kExitReqType, 0, -1, nul_text("0")));
  ASSERT_TRUE(peer.send_frame(4, 0, -1, nul_text("0")));
  ASSERT_TRUE(peer.expect_exit(5));
  EXPECT_TRUE(has(peer.stdout_text(), "Subtype is 4\n")) << peer.stdout_text();
  EXPECT_TRUE(has(peer.stderr_text(), "0031-335")) << peer.stderr_text();
}

TEST(ExitTest, DaemonGoneWhileWaitingForTheReply) {
  Peer peer(task({"return", "0"}));
  ASSERT_TRUE(peer.start());
  ASSERT_TRUE(expect_startup(peer));
  ASSERT_TRUE(peer.expect_frame(kExitReqType, 0, -1, nul_text("0")));
  peer.close_control_in();
  ASSERT_TRUE(peer.expect_exit(0));
  EXPECT_TRUE(has(peer.stdout_text(), "Subtype is -1\n")) << peer.stdout_text();
  EXPECT_TRUE(has(peer.stderr_text(), "0031-335")) << peer.stderr_text();
}

TEST(ExitTest, SigtermWhileWaitingForTheReplyEndsAtOnce) {
  Peer peer(task({"exit", "0"}));
  ASSERT_TRUE(peer.start());
  ASSERT_TRUE(expect_startup(peer));
  ASSERT_TRUE(peer.expect_frame(kExitReqType, 0, -1, nul_text("0")));
  ASSERT_TRUE(peer.send_signal(SIGTERM));
  ASSERT_TRUE(peer.expect_exit(143, Millis(2000)));
}

TEST(ExitTest, CheckpointRestartNeverCompletesStartup) {
  struct Case {
    const char* value;
    bool restart;
  };
  for (const Case c : {Case{"restart", true}, Case{"RESTART", false}, Case{"restarted", false}}) {
    SCOPED_TRACE(c.value);
    PeerOptions o = task({"exit", "0"});
    o.env = {{"CHKPT_STATE", c.value}};
    Peer peer(o);
    ASSERT_TRUE(peer.start());
    ASSERT_TRUE(expect_startup(peer));
    if (c.restart) {
      ASSERT_TRUE(peer.expect_control_eof());
      ASSERT_TRUE(peer.expect_exit(255));
    } else {
      ASSERT_TRUE(peer.expect_frame(kExitReqType, 0, -1, nul_text("0")));
      ASSERT_TRUE(peer.send_frame(kControlType, 0, -1, nul_text("0")));
      ASSERT_TRUE(peer.expect_exit(0));
    }
  }
}

TEST(StartupTest, MissingDescriptorVariableEndsWith255) {
  PeerOptions o = task({"exit", "0"});
  o.unset = {"MP_STDOUT_DESC"};
  Peer peer(o);
  ASSERT_TRUE(peer.start());
  ASSERT_TRUE(peer.expect_control_eof());
  ASSERT_TRUE(peer.expect_exit(255));
  const std::string err = peer.stderr_text();
  EXPECT_TRUE(has(err, "0031-330")) << err;
  EXPECT_TRUE(has(err, "MP_STDOUT_DESC")) << err;
}

TEST(StartupTest, SignalThreadThatCannotStartEndsTheTask) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  GTEST_SKIP() << "the sanitizer run-time must be the first library loaded";
#endif
  PeerOptions o = task({"exit", "0"});
  o.env = {{"LD_PRELOAD", NO_THREAD_LIB}};
  Peer peer(o);
  ASSERT_TRUE(peer.start());
  ASSERT_TRUE(peer.expect_control_eof());
  ASSERT_TRUE(peer.expect_exit(255));
  EXPECT_TRUE(has(peer.stderr_text(), "0031-619")) << peer.stderr_text();
}

TEST(StartupTest, SleepRequestIsAnnouncedFirst) {
  PeerOptions o = task({"exit", "1"});
  o.env = {{"MP_CHILD_SLEEP", "1"}};
  Peer peer(o);
  ASSERT_TRUE(peer.start());
  ASSERT_TRUE(peer.wait_stderr("User program about to sleep in mp_main() for 1 seconds...\n"));
  ASSERT_TRUE(expect_startup(peer));
  ASSERT_TRUE(peer.expect_exit(1));
}

TEST(StartupTest, ReenteredStartupReportsAgainAndExitsTwice) {
  // The second run skips the settings and the signal set-up but reports again and registers
  // the exit handler again: its first run sends the exit request, its second ends with 128.
  Peer peer(task({"reenter", "exit", "0"}, 1));
  ASSERT_TRUE(peer.start());
  ASSERT_TRUE(expect_startup(peer));
  ASSERT_TRUE(peer.expect_frame(kStartupType, 1, -2, nul_text("4100")));
  ASSERT_TRUE(peer.expect_frame(kExitReqType, 1, -1, nul_text("0")));
  ASSERT_TRUE(peer.send_frame(kControlType, 0, -1, nul_text("0")));
  ASSERT_TRUE(peer.expect_exit(128));
}

// ---- not started by a daemon -----------------------------------------------------------------

// A launcher stand-in that records what it was given.
void write_fake_launcher(const std::string& dir, int status) {
  const std::string path = dir + "/zul";
  std::ofstream script(path);
  script << "#!/bin/sh\n"
         << "{ for a in \"$@\"; do echo \"arg=$a\"; done; echo \"LANG=$LANG\";"
         << " echo \"NLSPATH=$NLSPATH\"; } > \"" << dir << "/launched\"\n"
         << "exit " << status << "\n";
  script.close();
  chmod(path.c_str(), 0755);
}

TEST(ReexecTest, ProgramWithoutDaemonIsRunThroughTheLauncher) {
  ScratchDir dir;
  write_fake_launcher(dir.path(), 7);
  PeerOptions o = task({"-procs", "2", "args"});
  o.argv0 = "myprog";
  o.env = {{"PATH", dir.path() + ":/usr/bin:/bin"}};
  o.unset = {"MP_CHILD", "LANG", "NLSPATH"};
  Peer peer(o);
  ASSERT_TRUE(peer.start());
  ASSERT_TRUE(peer.expect_exit(7));
  std::ifstream in(dir.path() + "/launched");
  std::stringstream got;
  got << in.rdbuf();
  EXPECT_EQ(got.str(),
            "arg=myprog\narg=-procs\narg=2\narg=args\nLANG=C\nNLSPATH=/usr/share/locale/%L/%N\n");
}

TEST(ReexecTest, NoLauncherRunsThePlainProgram) {
  PeerOptions o = task({"print", "plain", "args", "return", "0"});
  o.env = {{"PATH", "/nonexistent"}};
  o.unset = {"MP_CHILD"};
  Peer peer(o);
  ASSERT_TRUE(peer.start());
  ASSERT_TRUE(peer.expect_exit(255));
  EXPECT_TRUE(has(peer.stdout_text(), "plain")) << peer.stdout_text();
  EXPECT_EQ(peer.stderr_text(), "");
}

// ---- signals ---------------------------------------------------------------------------------

TEST(SignalTest, AsynchronousSignalsEndTheTaskWithoutExitRequest) {
  struct Case {
    int sig;
    int status;
  };
  for (const Case c : {Case{SIGTERM, 143}, Case{SIGHUP, 129}, Case{SIGINT, 130}}) {
    SCOPED_TRACE(c.sig);
    Peer peer(task({"wait"}));
    ASSERT_TRUE(peer.start());
    ASSERT_TRUE(expect_startup(peer));
    ASSERT_TRUE(peer.send_signal(c.sig));
    ASSERT_TRUE(peer.expect_control_eof());
    ASSERT_TRUE(peer.expect_exit(c.status));
  }
}

TEST(SignalTest, InterruptNoticeFollowsTheMessageLevel) {
  for (const char* level : {"1", "2"}) {
    SCOPED_TRACE(level);
    PeerOptions o = task({"wait"});
    o.env = {{"MP_INFOLEVEL", level}};
    Peer peer(o);
    ASSERT_TRUE(peer.start());
    ASSERT_TRUE(expect_startup(peer));
    ASSERT_TRUE(peer.send_signal(SIGINT));
    ASSERT_TRUE(peer.expect_exit(130));
    EXPECT_EQ(has(peer.stderr_text(), "0031-032"), std::string(level) == "2") << peer.stderr_text();
  }
}

TEST(SignalTest, HandlerEntryLineAtInfoLevelThree) {
  PeerOptions o = task({"wait"}, 4);
  o.env = {{"MP_INFOLEVEL", "3"}};
  Peer peer(o);
  ASSERT_TRUE(peer.start());
  ASSERT_TRUE(expect_startup(peer));
  ASSERT_TRUE(peer.send_signal(SIGTERM));
  ASSERT_TRUE(peer.expect_exit(143));
  EXPECT_TRUE(has(peer.stderr_text(), "D1<L1>: In pm_child_sig_handler, signal=15, task=4\n"))
      << peer.stderr_text();
}

// Whether the kernel writes "core" files into the current directory here.
[[maybe_unused]] bool plain_core_pattern() {
  std::ifstream in("/proc/sys/kernel/core_pattern");
  std::string pattern;
  std::getline(in, pattern);
  return pattern == "core" || pattern == "core.%p";
}

TEST(SignalTest, FaultDiesInItsCoreDirectory) {
#if defined(__SANITIZE_THREAD__)
  GTEST_SKIP() << "the thread sanitizer's exit does not survive the jump back out of it";
#endif
  struct Case {
    std::vector<std::string> args;
    int sig;
  };
  const Case cases[] = {
      {{"cwd-hook", "segv"}, SIGSEGV},
      {{"cwd-hook", "thread-segv"}, SIGSEGV},
      {{"cwd-hook", "abort"}, SIGABRT},
      {{"cwd-hook", "kill", "3"}, SIGQUIT},  // through the signal thread
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args[1]);
    ScratchDir dir;
    PeerOptions o = task(c.args, 3);
    o.cwd = dir.path();
    o.core_limit = 64L << 20;
    o.umask_value = 022;
    Peer peer(o);
    ASSERT_TRUE(peer.start());
    ASSERT_TRUE(expect_startup(peer));
    ExitStatus st;
    ASSERT_TRUE(peer.wait_exit(st));
    ASSERT_FALSE(st.exited) << st.describe();
    EXPECT_EQ(st.signal, c.sig) << st.describe();
    const std::string coredir = dir.path() + "/coredir.3";
    EXPECT_TRUE(has(peer.stderr_text(), "cwd=" + coredir + "\n")) << peer.stderr_text();
    struct stat sb {};
    ASSERT_EQ(stat(coredir.c_str(), &sb), 0);
    EXPECT_EQ(sb.st_mode & 0777, 0755u);
    // The sanitizers turn core dumps off in the programs they build.
#if !defined(__SANITIZE_ADDRESS__) && !defined(__SANITIZE_THREAD__)
    if (plain_core_pattern()) {
      EXPECT_TRUE(st.core) << st.describe();
      bool found = false;
      for (const auto& e : fs::directory_iterator(coredir))
        found = found || e.path().filename().string().rfind("core", 0) == 0;
      EXPECT_TRUE(found) << "no core file in " << coredir;
    }
#endif
  }
}

TEST(SignalTest, FaultWhileASignalEndsTheTaskStillEndsIt) {
#if defined(__SANITIZE_THREAD__)
  GTEST_SKIP() << "the thread sanitizer's exit does not survive the jump back out of it";
#endif
  // SIGTERM's exit runs the program's exit hooks on the signal thread, which holds the signal
  // lock; a fault in a hook must end the task, not wait on that lock for ever.
  struct Case {
    std::vector<std::string> args;
    int first;  // sent to the task; 0: it faults on its own
  };
  // The program says "hooked" once its hook is in place, so the signal cannot overtake it.
  const Case cases[] = {
      {{"crash-hook", "print", "hooked\n", "wait"}, SIGTERM},
      {{"crash-hook", "abort"}, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args.back());
    ScratchDir dir;
    PeerOptions o = task(c.args);
    o.cwd = dir.path();
    Peer peer(o);
    ASSERT_TRUE(peer.start());
    ASSERT_TRUE(expect_startup(peer));
    if (c.first != 0) {
      ASSERT_TRUE(peer.wait_stdout("hooked"));
      ASSERT_TRUE(peer.send_signal(c.first));
    }
    ASSERT_TRUE(peer.expect_signal(SIGSEGV, {}, Millis(3000)));
  }
}

TEST(SignalTest, FaultUnderACoreFileFormatStillEndsTheTask) {
#if defined(__SANITIZE_THREAD__)
  GTEST_SKIP() << "the thread sanitizer's exit does not survive the jump back out of it";
#endif
  // Nobody took over SIGSEGV for the format: the fault must not come back to the library's
  // handler for ever.
  ScratchDir dir;
  PeerOptions o = task({"corefile-format", "STDERR", "segv"}, 2);
  o.cwd = dir.path();
  Peer peer(o);
  ASSERT_TRUE(peer.start());
  ASSERT_TRUE(expect_startup(peer));
  ASSERT_TRUE(peer.expect_signal(SIGSEGV));
  EXPECT_FALSE(fs::exists(dir.path() + "/coredir.2"));
}

TEST(SignalTest, NocatchLeavesSignalsToTheProgram) {
  // SIGSEGV and SIGILL are named among empty items: the fault keeps its default action and no
  // directory is made; SIGTERM keeps being taken.
  ScratchDir dir;
  PeerOptions o = task({"state", "segv"}, 1);
  o.cwd = dir.path();
  o.env = {{"MP_S_NOCATCH", ",,11,,4,"}};
  Peer peer(o);
  ASSERT_TRUE(peer.start());
  ASSERT_TRUE(expect_startup(peer));
  ASSERT_TRUE(peer.expect_signal(SIGSEGV));
  EXPECT_FALSE(fs::exists(dir.path() + "/coredir.1"));
  EXPECT_TRUE(has(peer.stdout_text(), "term_blocked=1")) << peer.stdout_text();

  // A signal left to the program is neither blocked nor waited for.
  PeerOptions o2 = task({"state", "exit", "1"});
  o2.env = {{"MP_S_NOCATCH", "15,2"}};
  Peer peer2(o2);
  ASSERT_TRUE(peer2.start());
  ASSERT_TRUE(expect_startup(peer2));
  ASSERT_TRUE(peer2.expect_exit(1));
  EXPECT_TRUE(has(peer2.stdout_text(), "term_blocked=0 int_blocked=0 in_always=0,0"))
      << peer2.stdout_text();
}

TEST(SignalTest, IgnoreSigabrtDiesByTheDefaultActionWhereItIs) {
  ScratchDir dir;
  PeerOptions o = task({"abort"});
  o.cwd = dir.path();
  o.env = {{"MP_IGNORE_SIGABRT", ""}};
  Peer peer(o);
  ASSERT_TRUE(peer.start());
  ASSERT_TRUE(expect_startup(peer));
  ASSERT_TRUE(peer.expect_control_eof());
  ASSERT_TRUE(peer.expect_signal(SIGABRT));
  EXPECT_FALSE(fs::exists(dir.path() + "/coredir.0"));
}

TEST(SignalTest, HandlerInstalledBeforeTheLibraryRunsOnTheSignalThread) {
  PeerOptions o = task({"wait"});
  o.program = TASK_PROG_PRE;
  Peer peer(o);
  ASSERT_TRUE(peer.start());
  ASSERT_TRUE(expect_startup(peer));
  ASSERT_TRUE(peer.send_signal(SIGTERM));
  ASSERT_TRUE(peer.wait_stderr("pre-handler signal=15 on-main-thread=0\n"));
  // The library did not end the task: it is still there for the next signal.
  ASSERT_TRUE(peer.expect_no_frame(Millis(200)));
  EXPECT_TRUE(peer.running());
  ASSERT_TRUE(peer.send_signal(SIGINT));
  ASSERT_TRUE(peer.expect_exit(130));
}

TEST(SignalTest, SignalsThatDoNotEndTheTask) {
  struct Case {
    const char* name;
    int sig;
    bool ignore_first;  // set to the ignore action before the library starts
  };
  for (const Case c :
       {Case{"hangup ignored before start", SIGHUP, true}, Case{"power failure", SIGPWR, false}}) {
    SCOPED_TRACE(c.name);
    PeerOptions o = task({"wait"});
    if (c.ignore_first) {
      o.program = "/bin/sh";
      o.args = {"-c", "trap '' HUP; exec \"$0\" wait", TASK_PROG};
    }
    Peer peer(o);
    ASSERT_TRUE(peer.start());
    ASSERT_TRUE(expect_startup(peer));
    ASSERT_TRUE(peer.send_signal(c.sig));
    ASSERT_TRUE(peer.expect_no_frame(Millis(300)));
    EXPECT_TRUE(peer.running());
    ASSERT_TRUE(peer.send_signal(SIGTERM));
    ASSERT_TRUE(peer.expect_exit(143));
  }
}

TEST(SignalTest, ForkedHelperCanStillBeTerminated) {
  Peer peer(task({"fork-term", "exit", "1"}));
  ASSERT_TRUE(peer.start());
  ASSERT_TRUE(expect_startup(peer));
  ASSERT_TRUE(peer.expect_exit(1));
  EXPECT_TRUE(has(peer.stdout_text(), "child-signal=15\n")) << peer.stdout_text();
}

TEST(SignalTest, ForkedChildExitLeavesTheDaemonToTheTask) {
  // The child's exit speaks neither for the task nor takes its messages: the only exit
  // request is the task's own.
  Peer peer(task({"fork-exit", "exit", "0"}));
  ASSERT_TRUE(peer.start());
  ASSERT_TRUE(expect_startup(peer));
  ASSERT_TRUE(peer.wait_stdout("child-exit=0\n"));
  ASSERT_TRUE(peer.expect_frame(kExitReqType, 0, -1, nul_text("0")));
  ASSERT_TRUE(peer.send_frame(kControlType, 0, -1, nul_text("0")));
  ASSERT_TRUE(peer.expect_exit(0));
}

}  // namespace
}  // namespace zul::test
