// What a task does when its daemon misbehaves, in a real task (reliability_task.cpp, linked
// with libzul.so) under the scripted daemon peer: a daemon that goes away at each point of the
// protocol, one that reads slowly, a storm of interrupting signals, allocations that fail,
// signals while the exit waits for its answer, and frames no daemon should send. Every case
// ends with a defined status within the peer's time-out.
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <algorithm>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "reliability_task.h"
#include "request_answers.h"
#include "zul/channel.h"

namespace zul::test {
namespace {

using namespace std::string_literals;

constexpr int kTask = 2;

PeerOptions task(std::vector<std::string> args) { return reliability_task(std::move(args), kTask); }

// The pipe the task writes first: whatever the task sends after it sees the end of the other
// is refused, never read.
void close_both(Peer& p) {
  p.close_control_out();
  p.close_control_in();
}

// --- the daemon goes away ----------------------------------------------------------------------

struct Departure {
  const char* name;
  std::vector<std::string> args;
  int request_type;       // the request the daemon reads before it closes
  std::string request;
  int status;
  std::string out;        // the task's standard output
  std::vector<std::string> ids;
};

// An exit request that cannot be sent reports it; the status is the program's own.
const std::vector<std::string> kUnsentExit = {"0031-338", "0031-619"};

std::vector<std::string> then(std::vector<std::string> ids, const std::vector<std::string>& more) {
  ids.insert(ids.end(), more.begin(), more.end());
  return ids;
}

const Departure kDepartures[] = {
    {"during_flush", {"steps", "flush", "exit", "0"}, SSM_CONTROL, "3\0"s, 0, "flush=-1\n",
     then({"0031-687", "0031-696"}, kUnsentExit)},
    {"during_query", {"steps", "query", "exit", "0"}, SSM_CONTROL, "12\n1\0"s, 0,
     "query=-1\nmode=99\n", then({"0031-687", "0031-689"}, kUnsentExit)},
    {"during_finalize", {"steps", "finalize", "exit", "0"}, SSM_FINALIZE_REQ, ""s, 0,
     "finalize=-1\n", then({"0031-687"}, kUnsentExit)},
    // The answer never comes: the exit goes on with its own status.
    {"during_exit_request", {"steps", "exit", "7"}, SSM_EXIT_REQ, "0\0"s, 7, "Subtype is -1\n",
     {"0031-335"}},
    // A returning wait cannot go on without its reply: the task ends by the exchange's rule.
    {"during_returning_wait", {"steps", "udp"}, SSM_UDP_INFO_REQ, "3:0\0"s, 1, "",
     {"0031-332"}},
};

class DaemonGoesAway : public ::testing::TestWithParam<const Departure*> {};

TEST_P(DaemonGoesAway, TheTaskEndsWithItsStatus) {
  const Departure& d = *GetParam();
  Peer p(task(d.args));
  ASSERT_TRUE(p.start());
  ASSERT_TRUE(expect_startup(p));
  ASSERT_TRUE(p.expect_frame(d.request_type, kTask, -1, d.request));
  close_both(p);
  ASSERT_TRUE(p.expect_exit(d.status)) << p.stderr_text();
  EXPECT_EQ(p.stdout_text(), d.out);
  EXPECT_EQ(ids_in(p.stderr_text()), d.ids) << p.stderr_text();
}

INSTANTIATE_TEST_SUITE_P(EveryWait, DaemonGoesAway, ::testing::ValuesIn([] {
                           std::vector<const Departure*> v;
                           for (const Departure& d : kDepartures) v.push_back(&d);
                           return v;
                         }()),
                         [](const auto& c) { return std::string(c.param->name); });

// Before the start-up report (start-up sleeps first, so the daemon is gone before anything is
// sent): the report cannot go out and the task ends as a failed start-up, before main.
TEST(DaemonGoesAwayEarly, BeforeTheStartupReport) {
  PeerOptions o = task({"steps", "flush"});
  o.env.push_back({"MP_CHILD_SLEEP", "1"});
  Peer p(o);
  ASSERT_TRUE(p.start());
  close_both(p);
  ASSERT_TRUE(p.expect_exit(255, Millis(10000))) << p.stderr_text();
  EXPECT_EQ(p.stdout_text(), "");
  EXPECT_EQ(ids_in(p.stderr_text()), std::vector<std::string>{}) << p.stderr_text();
}

// After the process-id message the start-up report is either already in the pipe (then main
// runs, and its exit request is refused, or sent in time and never answered) or it is refused
// (a failed start-up): these are defined, and nothing else is.
TEST(DaemonGoesAwayEarly, AfterTheProcessIdMessage) {
  Peer p(task({"steps", "exit", "4"}));
  ASSERT_TRUE(p.start());
  ASSERT_TRUE(p.expect_frame(SSM_PID, kTask, -2, std::to_string(p.pid()) + '\0'));
  close_both(p);
  ExitStatus st;
  ASSERT_TRUE(p.wait_exit(st)) << p.stderr_text();
  ASSERT_TRUE(st.exited) << st.describe();
  if (st.code == 255) {
    EXPECT_EQ(ids_in(p.stderr_text()), std::vector<std::string>{}) << p.stderr_text();
  } else {
    EXPECT_EQ(st.code, 4);
    const std::vector<std::string> ids = ids_in(p.stderr_text());
    EXPECT_TRUE(ids == kUnsentExit || ids == std::vector<std::string>{"0031-335"})
        << p.stderr_text();
  }
}

// --- a daemon that reads slowly ----------------------------------------------------------------

// Eight threads write frames of up to 16 KB (beyond the 4 KB a pipe takes in one piece) while
// the daemon reads nothing, until the pipe is full and they block; then it takes one byte per
// read. Every frame arrives whole, each thread's in the order written, and no frame is cut by
// another's.
TEST(SlowDaemon, FramesArriveWholeAByteAtATime) {
  constexpr int kThreads = 8, kFrames = 30, kMaxSize = 16000;
  PeerOptions o = task({"writers", std::to_string(kThreads), std::to_string(kFrames),
                        std::to_string(kMaxSize)});
  o.control_read_max = 1;
  o.timeout = Millis(30000);
  Peer p(o);
  ASSERT_TRUE(p.start());
  ASSERT_TRUE(wait_until([&] { return sleeps_in(p.pid(), "pipe_write"); }, Millis(10000)))
      << "the writers never filled the control pipe";
  ASSERT_TRUE(expect_startup(p));
  std::vector<int> next(kThreads, 0);
  for (int n = 0; n < kThreads * kFrames; ++n) {
    Frame f;
    ASSERT_TRUE(p.read_frame(f)) << "after " << n << " frames";
    ASSERT_EQ(f.type, 200);
    ASSERT_TRUE(f.subtype >= 0 && f.subtype < kThreads) << f.subtype;
    const int index = f.subtype;
    const int seq = next[static_cast<size_t>(index)]++;
    std::string want = std::to_string(index) + ":" + std::to_string(seq) + ":";
    want.resize(static_cast<size_t>((seq * 997 + index * 131) % kMaxSize) + 16,
                static_cast<char>('a' + index % 26));
    ASSERT_EQ(f.payload, want) << "frame " << n << " of thread " << index;
  }
  AnsweredRequests answered;
  ASSERT_TRUE(answer_requests(p, answered));
  ASSERT_TRUE(p.expect_exit(0));
  EXPECT_EQ(p.stdout_text(), "failed=0\nstuck=0\n");
}

// --- an interrupt storm --------------------------------------------------------------------

// The program's own handler, installed without SA_RESTART, interrupts the request threads
// more than 10,000 times a second while they flush and query, with some answers arriving a
// byte at a time: no request fails and every answer reaches the call that asked.
TEST(InterruptStorm, NoRequestFailsAndNoFrameIsLost) {
  constexpr int kThreads = 4, kEach = 1500;
  PeerOptions o = task({"storm", std::to_string(kThreads), std::to_string(kEach)});
  o.timeout = Millis(30000);
  Peer p(o);
  ASSERT_TRUE(p.start());
  ASSERT_TRUE(expect_startup(p));
  AnsweredRequests answered;
  AnswerOptions how;
  how.dribble_every = 16;
  ASSERT_TRUE(answer_requests(p, answered, how));
  ASSERT_TRUE(p.expect_exit(0)) << p.stderr_text();
  const long long total = kThreads * kEach;
  EXPECT_EQ(answered.flushes, total);
  EXPECT_EQ(answered.queries, total);
  const std::string out = p.stdout_text();
  const std::string want = "flushes=" + std::to_string(total) + "\nqueries=" +
                           std::to_string(total) + "\nfailed=0\nsum=" +
                           std::to_string(total * (total - 1) / 2) +
                           "\nstuck=0\nlock_owned=0\n";
  EXPECT_EQ(out.substr(0, want.size()), want) << out;
  const size_t at = out.find("per_second=");
  ASSERT_NE(at, std::string::npos) << out;
  EXPECT_GT(atoll(out.c_str() + at + 11), 10000) << out;
  std::printf("%lld requests, %s", 2 * total, out.substr(out.find("interrupts=")).c_str());
  EXPECT_EQ(p.stderr_text(), "");
}

// --- allocations that fail ---------------------------------------------------------------------

// The k-th allocation of the process fails, for k = 1, 2, ... until a run makes fewer
// allocations than k. Every run ends by exit: normally, by the out-of-memory rule (status 1,
// one report at most) or, before start-up completed, as a failed start-up (255). A lock left
// held would stop the next request and the run would not end.
TEST(AllocationFailure, EveryRunEndsByTheRules) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  GTEST_SKIP() << "the sanitizer run-times own malloc; a preloaded allocator cannot stand in";
#endif
  std::map<int, int> statuses;
  int k = 1;
  for (; k < 2000; ++k) {
    SCOPED_TRACE("failing allocation " + std::to_string(k));
    PeerOptions o = task({"steps", "flush", "query", "finalize", "flush", "exit", "0"});
    o.env.push_back({"LD_PRELOAD", FAILING_ALLOC_LIB});
    o.env.push_back({"ZUL_FAIL_ALLOCATION", std::to_string(k)});
    o.env.push_back({"ZUL_COUNT_ALLOCATIONS", "1"});
    Peer p(o);
    ASSERT_TRUE(p.start());
    bool started = false;
    Frame f;
    if (p.read_frame(f) && f.type == SSM_PID && p.read_frame(f) && f.type == SSM_STARTUP) {
      started = true;
      AnsweredRequests answered;
      (void)answer_requests(p, answered);  // ends at the exit or when the task goes
    }
    ExitStatus st;
    ASSERT_TRUE(p.wait_exit(st)) << p.stderr_text();
    ASSERT_TRUE(st.exited) << st.describe() << "\n" << p.stderr_text();
    const std::string err = p.stderr_text();
    const std::vector<std::string> ids = ids_in(err);
    const auto reports = std::count(ids.begin(), ids.end(), "0031-000");
    EXPECT_LE(reports, 1) << err;
    if (st.code == 255) {
      EXPECT_FALSE(started) << "a completed start-up ended with 255\n" << err;
    } else {
      EXPECT_TRUE(st.code == 0 || st.code == 1) << st.describe() << "\n" << err;
    }
    ++statuses[st.code];
    const size_t at = err.find("allocations=");
    if (st.code == 0 && at != std::string::npos && atoi(err.c_str() + at + 12) < k) {
      EXPECT_EQ(p.stdout_text(), "flush=0\nquery=0\nmode=0\nfinalize=0\nflush=0\n");
      break;
    }
  }
  ASSERT_LT(k, 2000) << "no run completed";
  std::string summary;
  for (const auto& [code, runs] : statuses) {
    summary += " status " + std::to_string(code) + ": " + std::to_string(runs);
  }
  RecordProperty("runs", k);
  std::printf("%d runs:%s\n", k, summary.c_str());
}

// --- signals while the exit waits --------------------------------------------------------------

struct ExitInterruption {
  const char* name;
  int signal;           // sent to the task; 0: a line on standard input makes a thread fault
  int status;           // the status it exits with, or
  int killed_by;        // the signal that ends it
};

const ExitInterruption kExitInterruptions[] = {
    {"sigterm", SIGTERM, 143, 0},
    {"sigint", SIGINT, 130, 0},
    // No second exit: the fault recurs with the default action and ends the process.
    {"fault_in_a_thread", 0, -1, SIGSEGV},
};

class SignalDuringExit : public ::testing::TestWithParam<const ExitInterruption*> {};

TEST_P(SignalDuringExit, OneExitRequestAndTheSignalsStatus) {
  const ExitInterruption& c = *GetParam();
#if defined(__SANITIZE_THREAD__)
  if (c.signal == 0)
    GTEST_SKIP() << "the thread sanitizer takes over the delivery of the fault raised in "
                    "another thread, and the task does not end by it";
#endif
  PeerOptions o = task({c.signal != 0 ? "steps" : "exit-fault", "exit", "0"});
  o.core_limit = 0;
  Peer p(o);
  ASSERT_TRUE(p.start());
  ASSERT_TRUE(expect_startup(p));
  ASSERT_TRUE(p.expect_frame(SSM_EXIT_REQ, kTask, -1, "0\0"s));
  if (c.signal != 0) {
    ASSERT_TRUE(p.send_signal(c.signal));
  } else {
    ASSERT_TRUE(p.write_stdin("go\n"));
  }
  if (c.killed_by != 0) {
    ASSERT_TRUE(p.expect_signal(c.killed_by)) << p.stderr_text();
  } else {
    ASSERT_TRUE(p.expect_exit(c.status)) << p.stderr_text();
  }
  EXPECT_TRUE(p.expect_control_eof());  // no second exit request
}

INSTANTIATE_TEST_SUITE_P(EveryInterruption, SignalDuringExit,
                         ::testing::ValuesIn([] {
                           std::vector<const ExitInterruption*> v;
                           for (const ExitInterruption& c : kExitInterruptions) v.push_back(&c);
                           return v;
                         }()),
                         [](const auto& c) { return std::string(c.param->name); });

// --- frames no daemon should send ----------------------------------------------------------------

struct BadFrame {
  std::string name;
  std::string bytes;  // sent, then the daemon closes its ends
  std::vector<int> results;  // pm_SSM_read results allowed
  bool no_large_allocations = false;  // every allocation above 1 MB fails in the task
};

std::string header_with_length(uint32_t length) {
  return encode_header(length, SSM_CONTROL, 0, -1);
}

std::vector<BadFrame> bad_frames() {
  std::vector<BadFrame> v = {
      {"length_0", header_with_length(0), {1}},
      {"length_11", header_with_length(11), {1}},
      {"length_2pow32_minus_1", header_with_length(0xffffffffu), {1}},
      {"payload_cut_short", encode_frame(SSM_CONTROL, 0, -1, "5\0"s).substr(0, 13), {-1}},
  };
  // 2^31 - 12 payload bytes: the allocation may succeed and the read then meets the end of
  // the pipe; where it fails, the read says so.
  v.push_back({"length_2pow31", header_with_length(0x80000000u), {2, -1}});
  v.push_back({"length_2pow31_no_memory", header_with_length(0x80000000u), {2}, true});
  const std::string whole = encode_frame(SSM_CONTROL, 0, -1, "5\0"s);
  for (size_t n = 1; n <= 12; ++n) {
    v.push_back({"header_cut_after_" + std::to_string(n), whole.substr(0, n), {-1}});
  }
  return v;
}

class BadFrames : public ::testing::TestWithParam<BadFrame> {};

TEST_P(BadFrames, TheReadHasADefinedResult) {
  const BadFrame& c = GetParam();
  PeerOptions o = task({"steps", "read", "exit", "0"});
  if (c.no_large_allocations) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
    GTEST_SKIP() << "the sanitizer run-times own malloc; a preloaded allocator cannot stand in";
#endif
    o.env.push_back({"LD_PRELOAD", FAILING_ALLOC_LIB});
    o.env.push_back({"ZUL_FAIL_ALLOCATION_ABOVE", "1048576"});
  }
  Peer p(o);
  ASSERT_TRUE(p.start());
  ASSERT_TRUE(expect_startup(p));
  p.close_control_out();
  ASSERT_TRUE(p.send_raw(c.bytes));
  p.close_control_in();
  ASSERT_TRUE(p.expect_exit(0)) << p.stderr_text();
  const std::string out = p.stdout_text();
  ASSERT_EQ(out.rfind("read=", 0), 0u) << out;
  const int result = atoi(out.c_str() + 5);
  EXPECT_NE(std::find(c.results.begin(), c.results.end(), result), c.results.end()) << out;
  EXPECT_EQ(ids_in(p.stderr_text()), kUnsentExit) << p.stderr_text();
}

INSTANTIATE_TEST_SUITE_P(EveryCut, BadFrames, ::testing::ValuesIn(bad_frames()),
                         [](const auto& c) { return c.param.name; });

}  // namespace
}  // namespace zul::test
