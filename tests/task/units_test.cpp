// The task-life pieces that can run without the loader. Cases that change process state
// (signal actions, exit, the working directory) run in a forked child with a time-out. The
// cases that set start-up state by hand each have a counterpart in a real task
// (task_life_test), except the exit racing a core signal's handling in another thread, which
// a real task cannot be held in.
#include <gtest/gtest.h>
#include <limits.h>
#include <signal.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <functional>
#include <string>
#include <vector>

#include "child_process.h"
#include "zul/messages.h"
#include "zul/settings.h"
#include "zul/task.h"

// The children end through exit with statuses of their own; what the process keeps until then
// is not a leak.
extern "C" const char* __asan_default_options() { return "detect_leaks=0"; }

namespace {

using zul::test::ChildResult;

// Runs body in a forked child, which ends with _exit(0) when body returns.
ChildResult run_in_child(const std::function<void()>& body, int timeout_ms = 5000) {
  return zul::test::run_child(
      [&] {
        body();
        return 0;
      },
      timeout_ms);
}

TEST(ItoaTest, WritesDecimalTextOfAnyInt) {
  struct Case {
    int value;
    const char* text;
  };
  const Case cases[] = {{0, "0"},
                        {7, "7"},
                        {-7, "-7"},
                        {4100, "4100"},
                        {-120, "-120"},
                        {INT_MAX, "2147483647"},
                        {INT_MIN, "-2147483648"}};
  for (const Case& c : cases) {
    char buf[12];
    memset(buf, 'x', sizeof buf);
    itoa(c.value, buf);
    EXPECT_STREQ(buf, c.text);
  }
}

TEST(NocatchTest, ParsesSignalNumbersBetweenCommas) {
  struct Case {
    const char* value;  // null: MP_S_NOCATCH not set
    std::vector<int> marked;
  };
  const Case cases[] = {
      {nullptr, {}},
      {",,11,,4,", {4, 11}},
      {"0,65,SIGTERM,-3", {}},
      {"15", {15}},
      {"64,1", {1, 64}},
      {"3x,2", {2, 3}},
      {"", {}},
      {"99999999999999999999,5", {5}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.value ? c.value : "(unset)");
    if (c.value) {
      setenv("MP_S_NOCATCH", c.value, 1);
    } else {
      unsetenv("MP_S_NOCATCH");
    }
    char table[65];
    memset(table, 7, sizeof table);
    EXPECT_EQ(mp_setup_nocatch(table), 0);
    std::vector<int> marked;
    for (int s = 0; s < 65; ++s) {
      if (table[s] == 1) marked.push_back(s);
      EXPECT_TRUE(table[s] == 0 || table[s] == 1) << s;
    }
    EXPECT_EQ(marked, c.marked);
  }
  unsetenv("MP_S_NOCATCH");
}

TEST(AddargTest, PutsTheTextInFrontOfACopiedVector) {
  char a[] = "prog", b[] = "x";
  char* old[] = {a, b, nullptr};
  int argc = 2;
  char** argv = old;
  pm_addarg(&argc, &argv, "zul");
  ASSERT_EQ(argc, 3);
  ASSERT_NE(argv, old);
  EXPECT_STREQ(argv[0], "zul");
  EXPECT_EQ(argv[1], a);
  EXPECT_EQ(argv[2], b);
  EXPECT_EQ(argv[3], nullptr);
  EXPECT_EQ(old[0], a);  // the old vector is left as it was
}

// Opens the build's message catalog, as start-up does, and lets INFO diagnostics through.
void open_catalog() {
  setenv("NLSPATH", ZUL_CATALOG_DIR "/%N", 1);
  zul_cat = initMessage_noX(catname, 1, zul_msgtbl);
  setMessageLevel_noX(0);
}

bool has(const std::string& text, const std::string& part) {
  return text.find(part) != std::string::npos;
}

TEST(HandlerTest, UnknownSignalIsReportedAndTheHandlerReturns) {
  const ChildResult r = run_in_child([] {
    open_catalog();
    setenv("MP_CHILD", "6", 1);
    mp_env[1] = 6;
    mp_infolevel = 3;
    exit_signal = 0;
    pm_child_sig_handler(SIGUSR1, nullptr, nullptr);
    if (exit_signal != 0 || mp_sig_lock_atomic != 0) _exit(3);
  });
  ASSERT_FALSE(r.timed_out);
  EXPECT_TRUE(WIFEXITED(r.status) && WEXITSTATUS(r.status) == 0) << r.status;
  const size_t entry = r.err.find("D1<L1>: In pm_child_sig_handler, signal=10, task=6\n");
  const size_t notice = r.err.find("0031-034");
  const size_t leaving = r.err.find("D1<L1>: In pm_child_sig_handler, clear lock, task=6\n");
  EXPECT_EQ(entry, 0u) << r.err;
  EXPECT_NE(notice, std::string::npos) << r.err;
  EXPECT_TRUE(has(r.err, "Task 6 ")) << r.err;
  EXPECT_NE(leaving, std::string::npos) << r.err;
  EXPECT_LT(notice, leaving) << r.err;
}

TEST(HandlerTest, NoEntryLinesAtInfoLevelTwo) {
  const ChildResult r = run_in_child([] {
    open_catalog();
    mp_infolevel = 2;
    pm_child_sig_handler(SIGUSR2, nullptr, nullptr);
  });
  ASSERT_FALSE(r.timed_out);
  EXPECT_FALSE(has(r.err, "pm_child_sig_handler")) << r.err;
  EXPECT_TRUE(has(r.err, "0031-034")) << r.err;
}

TEST(HandlerTest, TerminationRemovesAnEmptyCoreDirectory) {
  char base[] = "/tmp/zul-units-XXXXXX";
  ASSERT_NE(mkdtemp(base), nullptr);
  const std::string made = std::string(base) + "/coredir.0/";
  for (int lwcf : {0, 1}) {
    SCOPED_TRACE(lwcf);
    ASSERT_EQ(mkdir(made.c_str(), 0755), 0);
    const ChildResult r = run_in_child([&] {
      snprintf(curdirname, sizeof curdirname, "%s", base);
      snprintf(newdirname, sizeof newdirname, "%s", made.c_str());
      core_dir_created = 1;
      lwcf_handler_created = lwcf;
      if (chdir(newdirname) != 0) _exit(9);
      pm_child_sig_handler(SIGTERM, nullptr, nullptr);
      _exit(8);  // the handler returned: wrong
    });
    ASSERT_FALSE(r.timed_out);
    ASSERT_TRUE(WIFEXITED(r.status)) << r.status;
    EXPECT_EQ(WEXITSTATUS(r.status), 143);
    EXPECT_EQ(access(made.c_str(), F_OK) == 0, lwcf == 1);
    rmdir(made.c_str());
  }
  rmdir(base);
}

TEST(ExitHandlerTest, CorePathWithoutJumpPointEndsWithoutJumping) {
  // exit_signal says a core signal is under way, but no jump point belongs to this thread:
  // the exit must neither jump nor hang.
  const ChildResult r = run_in_child([] {
    exit_signal = SIGSEGV;
    pm_atexit(0, nullptr);
    _exit(9);  // pm_atexit returned: wrong
  });
  ASSERT_FALSE(r.timed_out) << "the exit handler hung";
  ASSERT_TRUE(WIFEXITED(r.status)) << r.status;
  EXPECT_EQ(WEXITSTATUS(r.status), 128 + SIGSEGV);
}

TEST(ExitHandlerTest, IncompleteStartupEndsWith255AndFlushes) {
  const ChildResult r = run_in_child([] {
    fputs("pending", stderr);  // stays in a buffer once stderr is buffered
    setvbuf(stderr, nullptr, _IOFBF, 0);
    fputs(" output", stderr);
    exit_signal = -1;
    pm_atexit(0, nullptr);
  });
  ASSERT_FALSE(r.timed_out);
  ASSERT_TRUE(WIFEXITED(r.status));
  EXPECT_EQ(WEXITSTATUS(r.status), 255);
  EXPECT_EQ(r.err, "pending output");
}

}  // namespace
