// The task services under load, in a real task (tests/task/reliability_task.cpp, linked with
// libzul.so) under the scripted daemon peer: many threads in strict requests against a daemon
// that answers late now and then, and sixteen returning waits at once against a daemon that
// answers out of order and mixes in messages nobody waits for.
#include <stdio.h>
#include <stdlib.h>

#include <algorithm>
#include <chrono>
#include <map>
#include <random>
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

constexpr int kTask = 1;

PeerOptions task(std::vector<std::string> args) {
  PeerOptions o = reliability_task(std::move(args), kTask);
  o.timeout = Millis(30000);
  return o;
}

// Flushes and queries per thread: 10,000 each in the plain builds (a round trip through the
// pipes costs some 80 microseconds, so about two minutes on a loaded machine), 100 under the
// sanitizers, whose run-times make each one far dearer. ZUL_LOAD_REQUESTS and
// ZUL_LOAD_THREADS (64) change them.
int requests_per_thread() {
  if (const char* n = getenv("ZUL_LOAD_REQUESTS")) return atoi(n);
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  return 100;
#else
  return 10000;
#endif
}

// 64 threads flush and query; one answer in 32 waits up to 200 microseconds. Every call gets
// its own answer (the query numbers add up), the totals match what the daemon answered and no
// thread is left in the library lock.
TEST(StrictLoad, EveryCallGetsItsOwnReply) {
  const char* threads = getenv("ZUL_LOAD_THREADS");
  const int kThreads = threads != nullptr ? atoi(threads) : 64;
  const int each = requests_per_thread();
  Peer p(task({"load", std::to_string(kThreads), std::to_string(each)}));
  ASSERT_TRUE(p.start());
  ASSERT_TRUE(expect_startup(p));
  std::mt19937 random(12345);
  AnswerOptions how;
  how.before_answer = [&random] {
    if (random() % 32 == 0) {
      std::this_thread::sleep_for(std::chrono::microseconds(random() % 200));
    }
  };
  AnsweredRequests answered;
  const auto start = std::chrono::steady_clock::now();
  ASSERT_TRUE(answer_requests(p, answered, how)) << p.stderr_text();
  ASSERT_TRUE(p.expect_exit(0)) << p.stderr_text();
  const long long total = static_cast<long long>(kThreads) * each;
  EXPECT_EQ(answered.flushes, total);
  EXPECT_EQ(answered.queries, total);
  EXPECT_EQ(p.stdout_text(), "flushes=" + std::to_string(total) + "\nqueries=" +
                                 std::to_string(total) + "\nfailed=0\nsum=" +
                                 std::to_string(total * (total - 1) / 2) +
                                 "\nstuck=0\nlock_owned=0\n");
  EXPECT_EQ(p.stderr_text(), "");
  const auto ms = std::chrono::duration_cast<Millis>(std::chrono::steady_clock::now() - start);
  std::printf("%d threads x %d flushes and %d queries: %lld requests in %lld ms\n", kThreads,
              each, each, 2 * total, static_cast<long long>(ms.count()));
}

// --- returning waits ---------------------------------------------------------------------------

struct Awaited {
  int request_type;
  std::string request;
  int reply_type;
  std::string reply;
  std::string printed;  // the thread's line
};

// The 16 waits of "returning": _udp_info for instances 0..5, _vo_dev_info for 0..5, _us_info
// for selectors 1..4.
std::vector<Awaited> awaited() {
  std::vector<Awaited> v;
  for (int i = 0; i < 6; ++i) {
    const std::string n = std::to_string(i);
    v.push_back({SSM_UDP_INFO_REQ, n + ":0\0"s, SSM_UDP_INFO, n + ";udp" + n + '\0',
                 "udp" + n + "=" + n + ";udp" + n + "\n"});
  }
  for (int i = 0; i < 6; ++i) {
    const std::string n = std::to_string(i);
    v.push_back({SSM_DEV_INFO_REQ, n + ":0\0"s, SSM_VO_INFO, n + ";dev" + n + '\0',
                 "dev" + n + "=" + n + ";dev" + n + "\n"});
  }
  const int us[] = {SSM_US_INFO_1, SSM_US_INFO_2, SSM_US_INFO_3, SSM_US_INFO_4};
  for (int i = 0; i < 4; ++i) {
    const std::string n = std::to_string(i + 1);
    v.push_back({us[i], ""s, us[i], "us" + n + '\0', "us" + n + "=us" + n + "\n"});
  }
  return v;
}

// A handed-back message: its type's low byte, then its payload.
std::string handed_back(int type, const std::string& payload) {
  return std::string(1, static_cast<char>(type)) + payload;
}

// Messages nobody waits for: an instance and a handle no thread asked about, and a type no
// wait takes. Each comes back once and is not delivered again.
const std::vector<std::pair<int, std::string>> kForeign = {
    {SSM_UDP_INFO, "9;nobody\0"s}, {SSM_VO_INFO, "9;nobody\0"s}, {200, "stray"s}};

// Every reply is delivered in scrambled order among foreign messages; whatever a thread hands
// back is delivered again. Each thread prints exactly its own reply, each foreign message comes
// back exactly once, and every message sent was either taken by its thread or came back once.
TEST(ReturningLoad, EachWaitGetsItsOwnReply) {
  const std::vector<Awaited> waits = awaited();
  Peer p(task({"returning"}));
  ASSERT_TRUE(p.start());
  ASSERT_TRUE(expect_startup(p));

  std::map<std::string, const Awaited*> by_request;
  for (const Awaited& w : waits) {
    by_request[std::to_string(w.request_type) + "/" + w.request] = &w;
  }
  for (size_t n = 0; n < waits.size(); ++n) {
    Frame f;
    ASSERT_TRUE(p.read_frame(f));
    const auto it = by_request.find(std::to_string(f.type) + "/" + f.payload);
    ASSERT_NE(it, by_request.end()) << "unexpected request of type " << f.type;
    by_request.erase(it);
  }

  std::mt19937 random(2024);
  // The foreign messages go first, so that all sixteen threads still read when they come.
  std::vector<std::pair<int, std::string>> pending;
  for (const Awaited& w : waits) pending.push_back({w.reply_type, w.reply});
  std::shuffle(pending.begin(), pending.end(), random);
  pending.insert(pending.begin(), kForeign.begin(), kForeign.end());
  std::map<std::string, int> foreign_back;
  long long sent = 0, resends = 0;
  // Once every thread has its reply, main exits: the exit request ends the deliveries.
  bool exiting = false;
  const auto deadline = std::chrono::steady_clock::now() + Millis(20000);
  while (!exiting) {
    ASSERT_LT(std::chrono::steady_clock::now(), deadline) << p.stdout_text();
    for (const auto& [type, payload] : pending) {
      ASSERT_TRUE(p.send_frame(type, 0, -1, payload));
      ++sent;
    }
    pending.clear();
    Frame f;
    while (p.read_frame(f, Millis(pending.empty() ? 20 : 0))) {
      if (f.type == SSM_EXIT_REQ) {
        exiting = true;
        break;
      }
      ASSERT_EQ(f.type, SSM_RESEND);
      ASSERT_EQ(f.subtype, kTask);
      ASSERT_EQ(f.third, -2);
      ++resends;
      bool is_foreign = false;
      for (const auto& [type, payload] : kForeign) {
        if (f.payload == handed_back(type, payload)) {
          ++foreign_back[f.payload];
          is_foreign = true;
        }
      }
      if (is_foreign) continue;
      bool matched = false;
      for (const Awaited& w : waits) {
        if (f.payload == handed_back(w.reply_type, w.reply)) {
          pending.push_back({w.reply_type, w.reply});
          matched = true;
        }
      }
      ASSERT_TRUE(matched) << "a hand-back of nothing that was sent";
    }
    std::shuffle(pending.begin(), pending.end(), random);
  }
  ASSERT_TRUE(pending.empty());
  ASSERT_TRUE(p.send_frame(SSM_CONTROL, 0, -1, "0\0"s));
  ASSERT_TRUE(p.expect_exit(0)) << p.stderr_text();

  std::string out = p.stdout_text();
  for (const Awaited& w : waits) {
    const size_t at = out.find(w.printed);
    ASSERT_NE(at, std::string::npos) << out;
    out.erase(at, w.printed.size());
  }
  EXPECT_EQ(out, "stuck=0\n");
  for (const auto& [type, payload] : kForeign) {
    EXPECT_EQ(foreign_back[handed_back(type, payload)], 1) << type;
  }
  EXPECT_EQ(sent, static_cast<long long>(waits.size()) + resends);
  EXPECT_EQ(p.stderr_text(), "");
  std::printf("16 waits: %lld messages sent, %lld handed back\n", sent, resends);
}

}  // namespace
}  // namespace zul::test
