// Task life in real processes: a task program linked with libzul.so, started by the scripted
// daemon peer, checked frame by frame, by its output and by how it ended.
#include <errno.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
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

// The wire values, written out here so that the test checks them rather than trusts the
// library's own header.
constexpr int kPidType = 26;       // the process-id message
constexpr int kStartupType = 47;   // the start-up report
constexpr int kExitReqType = 17;   // the exit request
constexpr int kControlType = 5;    // the daemon's control reply
constexpr int kWrongReplyType = 4; // a type no request of the task is answered with
// Third header field: of a notice (no reply awaited), of a request and of the daemon's reply.
constexpr int kNotice = -2;
constexpr int kRequest = -1;
constexpr int kReply = -1;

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
      peer.expect_frame(kPidType, peer.options().task, kNotice, nul_text(std::to_string(peer.pid())));
  if (!pid) return pid;
  return peer.expect_frame(kStartupType, peer.options().task, kNotice, nul_text("4100"));
}

// The rest of an ordinary task life: the exit request, the daemon's answer, the end with status.
::testing::AssertionResult answered_exit(Peer& peer, int status) {
  auto request = peer.expect_frame(kExitReqType, peer.options().task, kRequest, nul_text("0"));
  if (!request) return request;
  if (auto sent = peer.send_frame(kControlType, 0, kReply, nul_text("0")); !sent) return sent;
  return peer.expect_exit(status);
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
  ASSERT_TRUE(peer.expect_frame(kExitReqType, 2, kRequest, nul_text("0")));
  // The task does not finish its exit until the daemon answers.
  ASSERT_TRUE(peer.expect_no_frame(Millis(300)));
  EXPECT_TRUE(peer.running());
  ASSERT_TRUE(peer.send_frame(kControlType, 0, kReply, nul_text("0")));
  ASSERT_TRUE(peer.expect_exit(0));
  const std::string out = peer.stdout_text();
  EXPECT_TRUE(has(out, "exit_signal=0 taskid=2 env=4,2,-999,-999,-999,-999,0,1,0 ")) << out;
  // The asynchronous signals are blocked in main's thread too; stdout is line-buffered.
  EXPECT_TRUE(has(out, "term_blocked=1 int_blocked=1 in_always=1,1 line_buffered=1")) << out;
  // Output still in the buffer at exit is flushed before the exit request.
  EXPECT_TRUE(has(out, "unflushed")) << out;
  EXPECT_FALSE(has(peer.stderr_text(), "0031-306")) << peer.stderr_text();
}

TEST(StartupTest, SignalThreadMayRunWhereverTheProgramMay) {
  // It starts beside the thread that creates it, and is free again before main begins.
  Peer peer(task({"affinity"}));
  ASSERT_TRUE(peer.start());
  ASSERT_TRUE(expect_startup(peer));
  ASSERT_TRUE(answered_exit(peer, 0));
  const std::string out = peer.stdout_text();
  int threads = 0, differing = -1;
  ASSERT_EQ(sscanf(out.c_str(), "threads=%d differing=%d", &threads, &differing), 2) << out;
  // The program's thread and the signal thread, and a sanitizer's own where there is one.
  EXPECT_GE(threads, 2) << out;
  EXPECT_EQ(differing, 0) << out;
}

TEST(StartupTest, ExitLineShownWhenInfoMessagesAreOn) {
  PeerOptions o = task({"exit", "3"});
  o.env = {{"MP_INFOLEVEL", "2"}};
  Peer peer(o);
  ASSERT_TRUE(peer.start());
  ASSERT_TRUE(expect_startup(peer));
  ASSERT_TRUE(answered_exit(peer, 3));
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
  ASSERT_TRUE(peer.expect_frame(kExitReqType, 0, kRequest, nul_text("0")));
  ASSERT_TRUE(peer.send_frame(kWrongReplyType, 0, kReply, nul_text("0")));
  ASSERT_TRUE(peer.expect_exit(5));
  EXPECT_TRUE(has(peer.stdout_text(), "Subtype is 4\n")) << peer.stdout_text();
  EXPECT_TRUE(has(peer.stderr_text(), "0031-335")) << peer.stderr_text();
}

TEST(ExitTest, DaemonGoneWhileWaitingForTheReply) {
  Peer peer(task({"return", "0"}));
  ASSERT_TRUE(peer.start());
  ASSERT_TRUE(expect_startup(peer));
  ASSERT_TRUE(peer.expect_frame(kExitReqType, 0, kRequest, nul_text("0")));
  peer.close_control_in();
  ASSERT_TRUE(peer.expect_exit(0));
  EXPECT_TRUE(has(peer.stdout_text(), "Subtype is -1\n")) << peer.stdout_text();
  EXPECT_TRUE(has(peer.stderr_text(), "0031-335")) << peer.stderr_text();
}

TEST(ExitTest, SigtermWhileWaitingForTheReplyEndsAtOnce) {
  Peer peer(task({"exit", "0"}));
  ASSERT_TRUE(peer.start());
  ASSERT_TRUE(expect_startup(peer));
  ASSERT_TRUE(peer.expect_frame(kExitReqType, 0, kRequest, nul_text("0")));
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
      ASSERT_TRUE(answered_exit(peer, 0));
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
  ASSERT_TRUE(peer.expect_frame(kStartupType, 1, kNotice, nul_text("4100")));
  ASSERT_TRUE(peer.expect_frame(kExitReqType, 1, kRequest, nul_text("0")));
  ASSERT_TRUE(peer.send_frame(kControlType, 0, kReply, nul_text("0")));
  ASSERT_TRUE(peer.expect_exit(128));
}

// ---- the program's own streams at the end -------------------------------------------------------

std::string file_text(const std::string& path) {
  std::ifstream in(path);
  std::stringstream got;
  got << in.rdbuf();
  return got.str();
}

TEST(StreamTest, ProgramsOwnFileIsWrittenOutOnEveryWayOfEnding) {
  // A file opened with fopen, written and never closed: what its buffer holds must reach the
  // file however the task ends.
  enum class Then { kNothing, kAnswer, kSignalWhenReady, kSignalDuringRequest };
  struct Case {
    const char* name;
    std::vector<std::string> commands;  // after the file is written
    Then then;
    int sig;
    int status;
    std::vector<std::pair<std::string, std::string>> env;
    bool plain = false;  // not started by a daemon, and no launcher to be found
  };
  const std::vector<std::string> wait = {"print", "ready\n", "wait"};
  const Case cases[] = {
      {"exit request", {"exit", "0"}, Then::kAnswer, 0, 0, {}},
      {"status 1", {"exit", "1"}, Then::kNothing, 0, 1, {}},
      {"status 200", {"exit", "200"}, Then::kNothing, 0, 200, {}},
      {"SIGTERM", wait, Then::kSignalWhenReady, SIGTERM, 143, {}},
      {"SIGINT", wait, Then::kSignalWhenReady, SIGINT, 130, {}},
      {"SIGHUP", wait, Then::kSignalWhenReady, SIGHUP, 129, {}},
      {"SIGTERM during the exit request", {"exit", "0"}, Then::kSignalDuringRequest, SIGTERM, 143,
       {}},
      {"checkpoint restart", {"exit", "0"}, Then::kNothing, 0, 255, {{"CHKPT_STATE", "restart"}}},
      {"plain process", {"return", "0"}, Then::kNothing, 0, 255, {{"PATH", "/nonexistent"}}, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ScratchDir dir;
    const std::string path = dir.path() + "/own";
    std::vector<std::string> args = {"file", path, "kept"};
    args.insert(args.end(), c.commands.begin(), c.commands.end());
    PeerOptions o = task(args);
    o.env = c.env;
    if (c.plain) o.unset = {"MP_CHILD"};
    Peer peer(o);
    ASSERT_TRUE(peer.start());
    if (!c.plain) {
      ASSERT_TRUE(expect_startup(peer));
    }
    switch (c.then) {
      case Then::kNothing:
        break;
      case Then::kAnswer:
        ASSERT_TRUE(peer.expect_frame(kExitReqType, 0, kRequest, nul_text("0")));
        ASSERT_TRUE(peer.send_frame(kControlType, 0, kReply, nul_text("0")));
        break;
      case Then::kSignalWhenReady:
        ASSERT_TRUE(peer.wait_stdout("ready\n"));
        ASSERT_TRUE(peer.send_signal(c.sig));
        break;
      case Then::kSignalDuringRequest:
        ASSERT_TRUE(peer.expect_frame(kExitReqType, 0, kRequest, nul_text("0")));
        ASSERT_TRUE(peer.send_signal(c.sig));
        break;
    }
    ASSERT_TRUE(peer.expect_exit(c.status));
    EXPECT_EQ(file_text(path), "kept");
  }
}

TEST(StreamTest, SigtermEndsATaskBlockedOnAFullStandardOutput) {
#if defined(__SANITIZE_THREAD__)
  GTEST_SKIP() << "the thread sanitizer's own _exit flushes standard output under its lock";
#endif
  // The main thread sits in a write to a pipe nobody reads, holding standard output's lock.
  // SIGTERM still ends the task at once; what was already written, and the program's file,
  // are not lost.
  ScratchDir dir;
  const std::string path = dir.path() + "/own";
  Peer peer(task({"file", path, "kept", "print", "flushed\n", "stuck-stdout"}));
  ASSERT_TRUE(peer.start());
  ASSERT_TRUE(expect_startup(peer));
  ASSERT_TRUE(peer.wait_stderr("stuck\n"));
  ASSERT_TRUE(peer.expect_no_frame(Millis(100)));  // time to fill the pipe and block
  ASSERT_TRUE(peer.send_signal(SIGTERM));
  ASSERT_TRUE(peer.expect_control_eof(Millis(2000)));
  ASSERT_TRUE(peer.expect_exit(143, Millis(2000)));
  EXPECT_EQ(peer.stdout_text(), "flushed\n");
  EXPECT_EQ(file_text(path), "kept");
}

// ---- the out-of-memory rule ----------------------------------------------------------------------

TEST(OutOfMemoryTest, TwoThreadsFailingAtOnceEndTheTaskOnce) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  GTEST_SKIP() << "the sanitizers reserve more address space than the limit the program sets";
#endif
  // One report, status 1 without an exit request, and the program's exit function runs once,
  // to its end. Repeated, since the race is the point.
  for (int round = 0; round < 10; ++round) {
    SCOPED_TRACE(round);
    Peer peer(task({"oom-race"}));
    ASSERT_TRUE(peer.start());
    ASSERT_TRUE(expect_startup(peer));
    ASSERT_TRUE(peer.expect_control_eof());
    ASSERT_TRUE(peer.expect_exit(1));
    const std::string err = peer.stderr_text();
    const size_t report = err.find("0031-000");
    ASSERT_NE(report, std::string::npos) << err;
    EXPECT_EQ(err.find("0031-000", report + 1), std::string::npos) << err;
    const size_t done = err.find("exit function done\n");
    ASSERT_NE(done, std::string::npos) << err;
    EXPECT_EQ(err.find("exit function done\n", done + 1), std::string::npos) << err;
  }
}

// ---- a profiled program ---------------------------------------------------------------------

// Runs the profiled task program in dir and answers its exit request when reply is set.
::testing::AssertionResult run_profiled(PeerOptions o, const std::string& dir, int sig,
                                        bool reply, int status) {
  o.program = TASK_PROG_PG;
  o.cwd = dir;
  Peer peer(o);
  if (auto r = peer.start(); !r) return r;
  if (auto r = expect_startup(peer); !r) return r;
  if (sig != 0) {
    // The profiling run-time starts in the program's own start code, after the library's
    // start-up report: a signal before main could end the task before there is a profile.
    if (auto r = peer.wait_stdout("in main\n"); !r) return r;
    if (auto r = peer.send_signal(sig); !r) return r;
  }
  return reply ? answered_exit(peer, status) : peer.expect_exit(status);
}

std::uintmax_t size_of(const std::string& path) {
  std::error_code ec;
  const std::uintmax_t size = fs::file_size(path, ec);
  return ec ? 0 : size;
}

TEST(ProfileTest, EveryWayOfEndingWritesTheProfileInTheProfilingDirectory) {
  // The program's own start code starts the profiling run-time after the library's start-up,
  // as it does in every profiled program.
  struct Case {
    const char* name;
    std::vector<std::string> args;
    int sig;     // sent once the task is up; 0: none
    bool reply;  // the exit request is answered
    int status;
  };
  const Case cases[] = {
      {"exit request", {"exit", "0"}, 0, true, 0},
      {"status 1", {"exit", "1"}, 0, false, 1},
      {"status 200", {"exit", "200"}, 0, false, 200},
      {"SIGTERM", {"print", "in main\n", "flush", "wait"}, SIGTERM, false, 143},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
#if defined(__SANITIZE_THREAD__)
    // The thread sanitizer runs the program's exit functions in the order they were
    // registered, after the exit handler, which on these paths ends the process first.
    if (!c.reply) continue;
#endif
    ScratchDir dir;
    ASSERT_TRUE(run_profiled(task(c.args, 3), dir.path(), c.sig, c.reply, c.status));
    EXPECT_GT(size_of(dir.path() + "/profdir.3/gmon.out"), 0u);
    EXPECT_FALSE(fs::exists(dir.path() + "/gmon.out"));
  }
}

TEST(ProfileTest, SettingUmaskAndAnExistingDirectory) {
  struct Case {
    const char* name;
    const char* setting;  // MP_PROFDIR, "@" for the scratch directory; null: not set
    int task;
    mode_t mask;
    bool made_before;  // the directory exists already (mode 0700)
    const char* dir;   // below the scratch directory
    mode_t mode;
  };
  const Case cases[] = {
      {"default", nullptr, 3, 022, false, "profdir.3", 0755},
      {"umask", nullptr, 3, 027, false, "profdir.3", 0750},
      {"absolute, runs of slashes", "/@//sub//prof", 0, 022, false, "sub/prof.0", 0755},
      {"reused", nullptr, 2, 022, true, "profdir.2", 0700},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ScratchDir dir;
    const std::string made = dir.path() + "/" + c.dir;
    if (c.made_before) {
      ASSERT_EQ(mkdir(made.c_str(), 0700), 0);
    }
    PeerOptions o = task({"exit", "0"}, c.task);
    o.umask_value = c.mask;
    if (c.setting != nullptr) {
      std::string setting = c.setting;
      setting.replace(setting.find('@'), 1, dir.path());
      o.env = {{"MP_PROFDIR", setting}};
    }
    ASSERT_TRUE(run_profiled(o, dir.path(), 0, true, 0));
    EXPECT_GT(size_of(made + "/gmon.out"), 0u);
    struct stat sb {};
    ASSERT_EQ(stat(made.c_str(), &sb), 0);
    EXPECT_EQ(sb.st_mode & 0777, c.mode);
    // The directory keeps its mode; the profile is the user's alone.
    ASSERT_EQ(stat((made + "/gmon.out").c_str(), &sb), 0);
    EXPECT_EQ(sb.st_mode & 0777, 0600u);
  }
}

// ---- what main receives ------------------------------------------------------------------------

TEST(ArgumentTest, MainSeesTheCountOfTheShortenedVector) {
  const std::string loader = sizeof(void*) == 8 ? "/lib64/ld-linux-x86-64.so.2" : "/lib/ld-linux.so.2";
  for (const bool through_loader : {false, true}) {
    SCOPED_TRACE(through_loader ? "loader run as a command" : "program run directly");
    PeerOptions o = task({"-procs", "2", "-infolevel", "1", "args", "-x"});
    if (through_loader) {
      o.args.insert(o.args.begin(), TASK_PROG);
      o.program = loader;
    }
    Peer peer(o);
    ASSERT_TRUE(peer.start());
    ASSERT_TRUE(expect_startup(peer));
    ASSERT_TRUE(answered_exit(peer, 0));
    const std::string out = peer.stdout_text();
    const std::string kept = "arg1=args\narg2=-x\n";
    if (!through_loader) {
      EXPECT_EQ(out, "argc=3\narg0=" TASK_PROG "\n" + kept);
    } else {
      // Where the count cannot be proven to be the loader's, it stays as it was and the
      // removed entries read as null.
      EXPECT_TRUE(out == "argc=3\narg0=" TASK_PROG "\n" + kept ||
                  out == "argc=7\narg0=" TASK_PROG "\n" + kept +
                             "arg3=(null)\narg4=(null)\narg5=(null)\narg6=(null)\n")
          << out;
    }
  }
}

TEST(ArgumentTest, VersionRequestEndsWithZero) {
  // The version command is not installed here: whatever it did, the task ends with 0, and
  // before its start-up was complete, so the daemon hears nothing.
  Peer peer(task({"-v"}));
  ASSERT_TRUE(peer.start());
  ASSERT_TRUE(peer.expect_control_eof());
  ASSERT_TRUE(peer.expect_exit(0));
}

// ---- not started by a daemon -----------------------------------------------------------------

// A launcher stand-in that records what it was given, after using some processor time (as
// a launcher does while its job runs).
void write_fake_launcher(const std::string& dir, int status) {
  const std::string path = dir + "/zul";
  std::ofstream script(path);
  script << "#!/bin/sh\n"
         << "i=0; while [ $i -lt 100000 ]; do i=$((i+1)); done\n"
         << "{ for a in \"$@\"; do echo \"arg=$a\"; done; echo \"LANG=$LANG\";"
         << " echo \"NLSPATH=$NLSPATH\"; } > \"" << dir << "/launched\"\n"
         << "exit " << status << "\n";
  script.close();
  chmod(path.c_str(), 0755);
}

TEST(ReexecTest, ProgramWithoutDaemonIsRunThroughTheLauncher) {
  // A profiled program has its profiling timer running before it starts; the launcher that
  // replaces it must not inherit the timer, whose signal would kill it.
  for (const char* program : {TASK_PROG, TASK_PROG_PG}) {
    SCOPED_TRACE(program);
    ScratchDir dir;
    write_fake_launcher(dir.path(), 7);
    PeerOptions o = task({"-procs", "2", "args"});
    o.program = program;
    o.argv0 = "myprog";
    o.env = {{"PATH", dir.path() + ":/usr/bin:/bin"}};
    o.unset = {"MP_CHILD", "LANG", "NLSPATH"};
    Peer peer(o);
    ASSERT_TRUE(peer.start());
    ASSERT_TRUE(peer.expect_exit(7));
    EXPECT_EQ(file_text(dir.path() + "/launched"),
              "arg=myprog\narg=-procs\narg=2\narg=args\nLANG=C\n"
              "NLSPATH=/usr/share/locale/%L/%N\n");
  }
}

TEST(ReexecTest, NoLauncherRunsThePlainProgramAndSaysWhy) {
  // A profiled plain program keeps its profile: the profiling timer runs on after the failed
  // exec, and the profile is written where the program is. The one line on standard error
  // says why the program is not a job and why it ends with 255.
  const std::string not_run = "myprog: not run as a job: the launcher zul ";
  const std::string runs_alone = "; the program runs on its own and ends with status 255\n";
  struct Case {
    const char* name;
    bool launcher_not_executable;  // a "zul" on the PATH that cannot be run
    std::string says;
  };
  const Case cases[] = {
      {"no zul on the PATH", false, not_run + "is not on the PATH" + runs_alone},
      {"a zul that cannot be run", true,
       not_run + "cannot be run (" + strerror(EACCES) + ")" + runs_alone},
  };
  for (const Case& c : cases) {
    for (const char* program : {TASK_PROG, TASK_PROG_PG}) {
      SCOPED_TRACE(std::string(c.name) + " " + program);
      ScratchDir dir;
      if (c.launcher_not_executable) dir.write_file("bin/zul", "#!/bin/sh\nexit 0\n");
      PeerOptions o = task({"print", "plain", "args", "return", "0"});
      o.program = program;
      o.argv0 = "myprog";
      o.cwd = dir.path();
      o.env = {{"PATH", dir.path() + "/bin"}};
      o.unset = {"MP_CHILD"};
      Peer peer(o);
      ASSERT_TRUE(peer.start());
      ASSERT_TRUE(peer.expect_exit(255));
      EXPECT_TRUE(has(peer.stdout_text(), "plain")) << peer.stdout_text();
      EXPECT_EQ(peer.stderr_text(), c.says);
#if !defined(__SANITIZE_THREAD__)  // which runs the profile's writer after the exit handler
      EXPECT_EQ(fs::exists(dir.path() + "/gmon.out"), std::string(program) == TASK_PROG_PG);
#endif
    }
  }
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

TEST(SignalTest, SignalTheHandlerDoesNotKnowIsReportedAndTheTaskGoesOn) {
  // Another component hands the common handler a signal it has no rule for: a notice, and the
  // handler returns with everything as it was, so the task still ends in the ordinary way.
  for (const char* level : {"2", "3"}) {
    SCOPED_TRACE(level);
    PeerOptions o = task({"unknown-signal", "exit", "0"}, 6);
    o.env = {{"MP_INFOLEVEL", level}};
    Peer peer(o);
    ASSERT_TRUE(peer.start());
    ASSERT_TRUE(expect_startup(peer));
    ASSERT_TRUE(answered_exit(peer, 0));
    EXPECT_TRUE(has(peer.stdout_text(), "after exit_signal=0 lock=0\n")) << peer.stdout_text();
    const std::string err = peer.stderr_text();
    const size_t entry = err.find("D1<L1>: In pm_child_sig_handler, signal=10, task=6\n");
    const size_t notice = err.find("0031-034");
    const size_t leaving = err.find("D1<L1>: In pm_child_sig_handler, clear lock, task=6\n");
    EXPECT_NE(notice, std::string::npos) << err;
    EXPECT_TRUE(has(err, "Task 6 ")) << err;
    if (std::string(level) == "3") {
      EXPECT_LT(entry, notice) << err;
      EXPECT_LT(notice, leaving) << err;
      EXPECT_NE(leaving, std::string::npos) << err;
    } else {
      EXPECT_FALSE(has(err, "pm_child_sig_handler")) << err;
    }
  }
}

TEST(SignalTest, TerminationRemovesAnEmptyCoreDirectory) {
  // A core-file directory made earlier in the task's life (by a component that handles core
  // files) is removed when SIGTERM or SIGHUP ends the task, if nothing was left in it.
  struct Case {
    const char* name;
    std::vector<std::string> args;
    int sig;
    int status;
    bool removed;
  };
  const Case cases[] = {
      {"SIGTERM, empty", {"coredir", "print", "ready\n", "wait"}, SIGTERM, 143, true},
      {"SIGHUP, empty", {"coredir", "print", "ready\n", "wait"}, SIGHUP, 129, true},
      {"SIGTERM, a file in it", {"coredir", "file", "note", "x", "print", "ready\n", "wait"},
       SIGTERM, 143, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ScratchDir dir;
    PeerOptions o = task(c.args, 5);
    o.cwd = dir.path();
    Peer peer(o);
    ASSERT_TRUE(peer.start());
    ASSERT_TRUE(expect_startup(peer));
    ASSERT_TRUE(peer.wait_stdout("ready\n"));
    EXPECT_TRUE(fs::is_directory(dir.path() + "/coredir.5"));
    ASSERT_TRUE(peer.send_signal(c.sig));
    ASSERT_TRUE(peer.expect_exit(c.status));
    EXPECT_EQ(fs::exists(dir.path() + "/coredir.5"), !c.removed);
  }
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

TEST(SignalTest, WritingOutAStreamWhoseReaderIsGoneKeepsTheSignalsStatus) {
  // The signal thread writes the program's streams out as it ends the task: a write that
  // finds no reader fails there instead of ending the task by SIGPIPE.
  Peer peer(task({"readerless-file", "wait"}));
  ASSERT_TRUE(peer.start());
  ASSERT_TRUE(expect_startup(peer));
  ASSERT_TRUE(peer.send_signal(SIGTERM));
  ASSERT_TRUE(peer.expect_exit(143));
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

TEST(SignalTest, HelperStartedWithForkOrAFreedSpawnMaskCanBeTerminated) {
  // posix_spawn as the README shows it, with a mask that leaves the library's signals out.
  for (const char* how : {"fork-term", "spawn-term"}) {
    SCOPED_TRACE(how);
    Peer peer(task({how, "exit", "1"}));
    ASSERT_TRUE(peer.start());
    ASSERT_TRUE(expect_startup(peer));
    ASSERT_TRUE(peer.expect_exit(1));
    EXPECT_TRUE(has(peer.stdout_text(), "child-signal=15\n")) << peer.stdout_text();
  }
}

TEST(SignalTest, ForkedChildExitLeavesTheDaemonToTheTask) {
  // The child's exit speaks neither for the task nor takes its messages: the only exit
  // request is the task's own.
  Peer peer(task({"fork-exit", "exit", "0"}));
  ASSERT_TRUE(peer.start());
  ASSERT_TRUE(expect_startup(peer));
  ASSERT_TRUE(peer.wait_stdout("child-exit=0\n"));
  ASSERT_TRUE(answered_exit(peer, 0));
}

}  // namespace
}  // namespace zul::test
