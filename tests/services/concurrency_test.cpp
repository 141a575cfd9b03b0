// Real threads against a daemon that answers with random delays: the strict exchanges keep
// request and reply together under the library lock, and concurrent returning waits each end
// with their own reply while whatever they read for others goes back to the daemon once.
#include <poll.h>
#include <stdlib.h>
#include <string.h>

#include <algorithm>
#include <atomic>
#include <map>
#include <memory>
#include <mutex>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "daemon_side.h"
#include "zul/channel.h"
#include "zul/services.h"
#include "zul/task.h"

namespace zul::test {
namespace {

using namespace std::string_literals;

// Bound of a whole threaded run; far above what it takes, far below ctest's limit.
constexpr int kRunBoundMs = 90'000;

TEST(Concurrency, FlushesAndQueriesEachGetTheirOwnReply) {
  constexpr int kThreads = 32;
  constexpr int kCalls = 1000;  // flushes and as many queries, per thread
  DaemonSide daemon;
  mp_env[1] = 1;

  // The daemon: answers every request after a random pause, the queries with a fresh mode
  // number each, and checks that no second request arrives before its reply went out. When it
  // cannot go on it closes both pipes, so that every call still under way fails at once
  // instead of waiting for a reply.
  std::atomic<int> interleaved{0};
  std::set<int> modes_sent;
  Async<bool> peer([&] {
    auto give_up = [&daemon] {
      daemon.close_to_task();
      daemon.close_from_task();
      return false;
    };
    std::mt19937 random(12345);
    int next_mode = 0;
    for (int i = 0; i < 2 * kThreads * kCalls; ++i) {
      Frame f;
      if (!daemon.read_frame(f, 10000)) {
        ADD_FAILURE() << "request " << i << " never came";
        return give_up();
      }
      const auto pause = static_cast<unsigned>(random() % 100);
      if (pause < 20) std::this_thread::sleep_for(std::chrono::microseconds(pause * 5));
      if (!daemon.quiet(0)) ++interleaved;
      ::testing::AssertionResult sent = ::testing::AssertionSuccess();
      if (f.payload == "3\0"s) {
        sent = daemon.send(SSM_CONTROL, "5\0"s);
      } else {
        modes_sent.insert(next_mode);
        sent = daemon.send(SSM_CONTROL, "13\n" + std::to_string(next_mode++) + '\0');
      }
      if (!sent) {
        ADD_FAILURE() << "reply " << i << ": " << sent.message();
        return give_up();
      }
    }
    return true;
  });

  std::mutex got_mutex;
  std::vector<int> modes_got;
  std::atomic<int> failures{0};
  std::vector<std::unique_ptr<Async<void>>> callers;
  for (int t = 0; t < kThreads; ++t) {
    callers.push_back(std::make_unique<Async<void>>([&] {
      std::vector<int> mine;
      for (int i = 0; i < kCalls; ++i) {
        if (mpc_flush(1) != 0) ++failures;
        int mode = -100;
        if (mpc_stdoutmode_query(&mode) != 0) ++failures;
        mine.push_back(mode);
      }
      std::lock_guard<std::mutex> lock(got_mutex);
      modes_got.insert(modes_got.end(), mine.begin(), mine.end());
    }));
  }
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(kRunBoundMs);
  auto left_ms = [&deadline] {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    return std::max(0, static_cast<int>(left.count()));
  };
  for (auto& caller : callers) {
    if (!caller->finished(left_ms())) stuck();
  }
  if (!peer.finished(left_ms())) stuck();
  ASSERT_TRUE(peer.result());

  EXPECT_EQ(failures.load(), 0);
  EXPECT_EQ(interleaved.load(), 0);
  // Every query got one of the answers, and no two got the same.
  std::sort(modes_got.begin(), modes_got.end());
  EXPECT_EQ(std::adjacent_find(modes_got.begin(), modes_got.end()), modes_got.end());
  EXPECT_EQ(std::set<int>(modes_got.begin(), modes_got.end()), modes_sent);
  EXPECT_TRUE(numbered().empty());
  EXPECT_TRUE(lock_is_free());
}

TEST(Concurrency, UdpInfoThreadsEachGetTheirOwnReply) {
  constexpr int kThreads = 8;
  DaemonSide daemon;
  mp_env[1] = 2;

  // A failed check below returns with the threads still waiting for their replies: each
  // Async then ends the test binary after its time-out (stuck()) instead of blocking.
  std::vector<std::string> got(kThreads);
  std::atomic<int> done{0};
  std::vector<std::unique_ptr<Async<void>>> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.push_back(std::make_unique<Async<void>>([&got, &done, t] {
      char* reply = nullptr;
      _udp_info(t, 0, &reply);
      got[static_cast<size_t>(t)] = reply;
      free(reply);
      ++done;
    }));
  }

  // The daemon: collects the eight requests, sends the replies in a scrambled order, and
  // delivers every returned message again, until each thread has its reply. A returned
  // message must be one of the replies, returned unchanged.
  std::set<int> asked;
  for (int i = 0; i < kThreads; ++i) {
    Frame f;
    ASSERT_TRUE(daemon.read_frame(f));
    ASSERT_EQ(f.type, SSM_UDP_INFO_REQ);
    asked.insert(atoi(f.payload.c_str()));
  }
  ASSERT_EQ(asked.size(), static_cast<size_t>(kThreads));
  auto reply_of = [](int instance) {
    return std::to_string(instance) + ";addr" + std::to_string(instance * 11) + '\0';
  };
  std::vector<int> order(kThreads);
  for (int i = 0; i < kThreads; ++i) order[static_cast<size_t>(i)] = i;
  std::mt19937 random(777);
  std::shuffle(order.begin(), order.end(), random);
  std::set<std::string> replies;
  for (int instance : order) {
    replies.insert(reply_of(instance));
    ASSERT_TRUE(daemon.send(SSM_UDP_INFO, reply_of(instance)));
  }
  int resends = 0;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (done.load() < kThreads) {
    ASSERT_LT(std::chrono::steady_clock::now(), deadline) << done.load() << " threads done";
    Frame f;
    if (!daemon.read_frame(f, 20)) continue;
    ASSERT_EQ(f.type, SSM_RESEND);
    ASSERT_EQ(f.subtype, 2);
    ASSERT_EQ(f.third, -2);
    ASSERT_EQ(f.payload[0], static_cast<char>(SSM_UDP_INFO));
    const std::string returned = f.payload.substr(1);
    ASSERT_EQ(replies.count(returned), 1u) << "not a reply: " << returned;
    ++resends;
    ASSERT_TRUE(daemon.send(SSM_UDP_INFO, returned));
  }
  for (auto& t : threads) {
    if (!t->finished()) stuck();
  }
  for (int t = 0; t < kThreads; ++t) {
    const std::string want = reply_of(t);
    EXPECT_EQ(got[static_cast<size_t>(t)], want.substr(0, want.size() - 1));
  }
  EXPECT_TRUE(daemon.quiet(50));
  // Each resend the threads made reached the daemon once: as many as their debug lines say.
  int resend_lines = 0;
  for (const auto& line : debug_lines()) resend_lines += line.find("resending") != std::string::npos;
  EXPECT_EQ(resends, resend_lines);
  EXPECT_TRUE(numbered().empty());
}

}  // namespace
}  // namespace zul::test
