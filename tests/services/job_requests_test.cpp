// Job requests: finalize, stop-all (in children, since it never returns), the task's place in
// the job, the nlights entries and mpc_isatty.
#include <errno.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "daemon_side.h"
#include "zul/channel.h"
#include "zul/services.h"
#include "zul/settings.h"
#include "zul/task.h"

namespace zul::test {
namespace {

using namespace std::string_literals;

// These tests check the requests a task makes about the job as a whole, with the fixture's
// DaemonSide as the other end of the channel. Finalize waits for a reply and so runs in an Async,
// where success and failure both come back as a return value and must leave the library lock free.
// Stop-all runs in a Child because it either blocks or exits. The remaining tests read
// process-wide settings or environment variables and send nothing. SetUp gives the task number 2,
// which the frames show as their subtype.
class JobRequests : public ::testing::Test {
 protected:
  void SetUp() override { mp_env[1] = 2; }
  DaemonSide daemon;
};

TEST_F(JobRequests, EnvironGivesTasksAndNumber) {
  mp_env[0] = 1;
  mp_env[1] = 0;
  // Starting from -1, a value that neither result can have here, shows that both were really
  // written.
  int ntasks = -1, task = -1;
  EXPECT_EQ(_mp_environ(&ntasks, &task), 0);
  EXPECT_EQ(ntasks, 1);
  EXPECT_EQ(task, 0);
}

TEST_F(JobRequests, FinalizeSendsEmptyFrameAndTakesAnyFinalizeReply) {
  // Only the reply's type matters: an empty payload and an arbitrary one are both taken as
  // success.
  for (const std::string& payload : {""s, "whatever\0"s}) {
    Async<int> call([] { return _mp_finalize_req(); });
    Frame f;
    ASSERT_TRUE(daemon.read_frame(f));
    EXPECT_EQ(f.length, 12u);
    EXPECT_EQ(f.type, SSM_FINALIZE_REQ);
    EXPECT_EQ(f.subtype, 2);
    EXPECT_EQ(f.third, -1);
    ASSERT_TRUE(daemon.send(SSM_FINALIZE_REPLY, payload));
    ASSERT_TRUE(call.finished());
    EXPECT_EQ(call.result(), 0);
    EXPECT_TRUE(lock_is_free());
  }
  EXPECT_TRUE(numbered().empty());
}

TEST_F(JobRequests, FinalizeFailures) {
  {
    Async<int> call([] { return _mp_finalize_req(); });
    ASSERT_TRUE(daemon.expect(SSM_FINALIZE_REQ, -1, ""));
    // A message of another type is not returned to the daemon, as the information exchanges would
    // do, but makes the call fail.
    ASSERT_TRUE(daemon.send(SSM_CONTROL, "5\0"s));
    ASSERT_TRUE(call.finished());
    EXPECT_EQ(call.result(), -1);
    EXPECT_TRUE(lock_is_free());
  }
  {
    Async<int> call([] { return _mp_finalize_req(); });
    ASSERT_TRUE(daemon.expect(SSM_FINALIZE_REQ, -1, ""));
    daemon.close_to_task();
    ASSERT_TRUE(call.finished());
    EXPECT_EQ(call.result(), -1);
    EXPECT_TRUE(lock_is_free());
  }
  daemon.close_from_task();
  // This can be called directly, without an Async: the send fails first, so the call never gets as
  // far as waiting for a reply.
  EXPECT_EQ(_mp_finalize_req(), -1);
  EXPECT_TRUE(lock_is_free());
  // The number after 0031-687 tells the two read cases apart: 0 when a message of the wrong type
  // was read, -1 at end of file. The failed send adds only its own message.
  EXPECT_EQ(numbered(), (std::vector<std::string>{"0031-687:0", "0031-687:-1",
                                                   "0031-674:" + std::to_string(EPIPE)}));
}

TEST_F(JobRequests, StopallSendsCodeAndWaitsToBeEnded) {
  Child child([] { _mp_stopall(3); });
  ASSERT_TRUE(daemon.expect(SSM_CONTROL, -1, "7\n3\0"s));
  // It reads nothing and does not return: still there a while later, reply or not.
  ASSERT_TRUE(daemon.send(SSM_CONTROL, "5\0"s));
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  EXPECT_TRUE(child.running());
  // The 12 header bytes and the 2 bytes of "5\0" are all still there, so the task has not touched
  // the reply.
  EXPECT_EQ(daemon.unread_by_task(), 12 + 2);
  child.kill_now();
}

TEST_F(JobRequests, StopallExitsWithTheCodeWhenTheSendFails) {
  daemon.close_from_task();
  Child child([] { _mp_stopall(3); });
  const ChildEnd end = child.wait();
  // The status is the caller's code, 3, and not the 1 with which the information exchanges end on
  // a failed send.
  EXPECT_TRUE(end.exited_with(3)) << end.status;
  EXPECT_EQ(numbered(end.said), (std::vector<std::string>{"0031-674:" + std::to_string(EPIPE)}));
}

TEST_F(JobRequests, NlightsEntriesGiveTheSettingWithTheirDebugLines) {
  // The setting is shared by the whole process. The checks up to the restore are EXPECTs, which do
  // not leave the test early, so it is put back even when one fails.
  const int saved = mp_pmlights;
  mp_pmlights = 4;
  EXPECT_EQ(mpc_nlights(), 4);
  int lights = -1;
  mp_nlights(&lights);
  EXPECT_EQ(lights, 4);
  // Without this reset the 4 left by the previous call would hide an entry that writes nothing.
  lights = -1;
  mp_nlights_(&lights);
  EXPECT_EQ(lights, 4);
  mp_pmlights = saved;
  EXPECT_EQ(debug_lines(), (std::vector<std::string>{"D1 mpc_nlights(returns 4)",
                                                      "D1 mp_nlights(returns 4)",
                                                      "D1 mp_nlights_(returns 4)"}));
}

TEST_F(JobRequests, IsattyReadsTheVariables) {
  struct Case {
    int fd;
    const char* variable;
    const char* value;  // null: unset
    int answer;
  };
  // The value is read as a leading decimal number: "12abc" gives 12, "  -3" gives -3, and text
  // without a number gives 0, as do an empty and an unset variable. The answer is therefore not
  // limited to 0 and 1.
  const Case cases[] = {
      {1, "MP_ISATTY_STDOUT", "1", 1},   {0, "MP_ISATTY_STDIN", "0", 0},
      {2, "MP_ISATTY_STDERR", "12abc", 12}, {2, "MP_ISATTY_STDERR", "  -3", -3},
      {0, "MP_ISATTY_STDIN", "abc", 0},  {1, "MP_ISATTY_STDOUT", nullptr, 0},
      {1, "MP_ISATTY_STDOUT", "", 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.variable) + "=" + (c.value ? c.value : "(unset)"));
    if (c.value != nullptr) {
      setenv(c.variable, c.value, 1);
    } else {
      // The first case has already set this variable to 1, so it must really be removed for the
      // unset case to mean anything.
      unsetenv(c.variable);
    }
    EXPECT_EQ(mpc_isatty(c.fd), c.answer);
  }
  EXPECT_TRUE(debug_lines().empty());
  // Descriptors outside 0 to 2 have no variable and give -1. Since "-1" in a variable would be
  // passed on as well, only the debug line marks the argument as invalid.
  EXPECT_EQ(mpc_isatty(3), -1);
  EXPECT_EQ(mpc_isatty(-1), -1);
  EXPECT_EQ(debug_lines(), (std::vector<std::string>{"D2 Invalid argument to mpc_isatty: 3",
                                                      "D2 Invalid argument to mpc_isatty: -1"}));
}

}  // namespace
}  // namespace zul::test
