// Signals to zul as users send them: each signal zul passes on reaches every task and ends the
// job with the task's status, also when zul was started with signals ignored (a job run with &
// from a script); Ctrl-Z at a job-control shell's terminal stops every task and zul, and `fg`
// resumes them, the stopped time outside the job's time limit.
#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <stdlib.h>
#include <string.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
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

// The process state letter of /proc/PID/stat ('T' stopped), or 0 when there is none.
char state_of(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  const size_t close_paren = text.rfind(')');
  if (close_paren == std::string::npos || close_paren + 2 >= text.size()) return 0;
  return text[close_paren + 2];
}

std::string states(const std::vector<pid_t>& pids) {
  std::string s;
  for (pid_t p : pids) s += std::to_string(p) + ":" + (state_of(p) ? std::string(1, state_of(p)) : "gone") + " ";
  return s;
}

bool all_in_state(const std::vector<pid_t>& pids, bool stopped) {
  for (pid_t p : pids)
    if ((state_of(p) == 'T') != stopped) return false;
  return true;
}

// An interactive shell with job control on a pseudo-terminal: the test types at it and reads
// what the terminal shows, every read bounded.
class TerminalShell {
 public:
  ~TerminalShell() {
    if (pid_ > 0) {
      kill(-pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
    if (master_ >= 0) close(master_);
  }

  ::testing::AssertionResult start(const std::string& mark) {
    std::vector<std::string> env = environment_without([](std::string_view e) {
      return e.starts_with("MP_") || e.starts_with("NLSPATH=") || e.starts_with("LANG=") ||
             e.starts_with("LC_") || e.starts_with("PS1=") || e.starts_with("TERM=");
    });
    env.insert(env.end(), {"PS1=$ ", "TERM=dumb", "HISTFILE=/dev/null",
                           std::string(kMarkVariable) + "=" + mark});
    std::vector<char*> envp;
    for (std::string& e : env) envp.push_back(e.data());
    envp.push_back(nullptr);
    pid_ = forkpty(&master_, nullptr, nullptr, nullptr);
    if (pid_ < 0) return ::testing::AssertionFailure() << "forkpty: " << strerror(errno);
    if (pid_ == 0) {
      const char* argv[] = {"bash", "--norc", "--noprofile", "--noediting", "-i", nullptr};
      execve("/bin/bash", const_cast<char**>(argv), envp.data());
      _exit(127);
    }
    fcntl(master_, F_SETFL, fcntl(master_, F_GETFL) | O_NONBLOCK);
    return wait_for("$ ", 1, Millis(10000));
  }

  pid_t pid() const { return pid_; }

  void type(const std::string& text) {
    for (size_t done = 0; done < text.size();) {
      const ssize_t w = write(master_, text.data() + done, text.size() - done);
      if (w > 0) done += static_cast<size_t>(w);
      else if (w < 0 && errno != EAGAIN && errno != EINTR) return;
      else pump(10);
    }
  }

  // Waits until the terminal has shown text `count` times.
  ::testing::AssertionResult wait_for(const std::string& text, int count, Millis timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (count_of(shown_, text) < count) {
      const int left = ms_until(deadline);
      if (left == 0)
        return ::testing::AssertionFailure() << "the terminal did not show '" << text << "' "
                                             << count << " times; it shows:\n" << shown_;
      pump(left);
    }
    return ::testing::AssertionSuccess();
  }

  const std::string& shown() {
    pump(0);
    return shown_;
  }

 private:
  void pump(int wait_ms) {
    pollfd p{master_, POLLIN, 0};
    if (poll(&p, 1, wait_ms) <= 0) return;
    char buf[4096];
    for (ssize_t n; (n = read(master_, buf, sizeof buf)) > 0;) shown_.append(buf, static_cast<size_t>(n));
  }

  pid_t pid_ = -1;
  int master_ = -1;
  std::string shown_;
};

// The pids the tasks printed as "ready PID".
std::vector<pid_t> ready_pids(const std::string& shown) {
  std::vector<pid_t> pids;
  for (size_t at = 0; (at = shown.find("ready ", at)) != std::string::npos; at += 6) {
    const long pid = strtol(shown.c_str() + at + 6, nullptr, 10);
    if (pid > 0) pids.push_back(static_cast<pid_t>(pid));
  }
  return pids;
}

TEST(Suspend, CtrlZStopsEveryTaskAndZulAndFgResumesThem) {
  const std::string dir = scratch_dir();
  // About 2 s of running in small steps, so the stopped time shows; the job's time limit is
  // 6 s, and it is stopped for 5 s. bash, not sh: dash starts its commands with vfork, and a
  // shell whose child was stopped before its exec waits for it in state D, not T.
  std::ofstream(dir + "/ticks.sh") << "echo \"ready $$\"\n"
                                      "i=0; while [ $i -lt 20 ]; do sleep 0.1; i=$((i+1)); done\n"
                                      "echo \"done $$\"\n";
  const std::string mark = job_mark();
  TerminalShell sh;
  ASSERT_TRUE(sh.start(mark));
  sh.type(std::string(ZUL_BIN) + " --timeout 6 -procs 3 bash " + dir + "/ticks.sh\n");
  ASSERT_TRUE(sh.wait_for("ready ", 3, Millis(10000)));
  const std::vector<pid_t> tasks = ready_pids(sh.shown());
  ASSERT_EQ(tasks.size(), 3u) << sh.shown();
  const std::vector<pid_t> zul = children_of(sh.pid());
  ASSERT_EQ(zul.size(), 1u);

  sh.type("\x1a");
  ASSERT_TRUE(sh.wait_for("Stopped", 1, Millis(5000)));
  EXPECT_EQ(state_of(zul[0]), 'T');
  EXPECT_TRUE(wait_until([&] { return all_in_state(tasks, true); }, Millis(5000)))
      << "tasks not stopped: " << states(tasks);
  usleep(5000000);
  EXPECT_TRUE(all_in_state(tasks, true)) << "tasks went on while the job was stopped: " << states(tasks);
  EXPECT_EQ(count_of(sh.shown(), "done "), 0) << sh.shown();

  sh.type("fg\n");
  EXPECT_TRUE(wait_until([&] { return state_of(zul[0]) != 'T' && all_in_state(tasks, false); },
                         Millis(5000)))
      << "not resumed: " << states(tasks);
  ASSERT_TRUE(sh.wait_for("done ", 3, Millis(10000)));
  ASSERT_TRUE(wait_until([&] { return !running(zul[0]); }, Millis(10000))) << sh.shown();
  sh.type("echo \"status=$?\"\n");
  ASSERT_TRUE(sh.wait_for("status=0", 1, Millis(5000)));
  for (pid_t t : tasks) EXPECT_EQ(count_of(sh.shown(), "done " + std::to_string(t)), 1) << sh.shown();
  EXPECT_EQ(count_of(sh.shown(), "time limit"), 0) << sh.shown();
  for (const char* report : {"Sanitizer", "runtime error:"})
    EXPECT_EQ(count_of(sh.shown(), report), 0) << sh.shown();
  sh.type("exit\n");
  EXPECT_TRUE(nothing_left(mark));
}

}  // namespace
}  // namespace zul::test
