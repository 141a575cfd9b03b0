// Frames under hostile delivery: dribbled a byte at a time, read through a storm of signals
// that interrupt every blocking call, written by a peer whose large writes are cut short, and
// read by several threads at once.
#include <fcntl.h>
#include <stdlib.h>
#include <string.h>

#include <atomic>
#include <mutex>
#include <set>
#include <thread>

#include "pipes.h"
#include "zul/channel.h"

namespace {

using zul_test::Pipe;
using zul_test::exited_with;

class Stream : public zul_test::Watchdog {};

// Payload of frame i: its length and content follow from i alone, so a reader can check
// that nothing was lost, duplicated or shifted. Every 50th frame is larger than a pipe.
size_t payload_size(int i) { return i % 50 == 49 ? 150000 + static_cast<size_t>(i) : static_cast<size_t>(i * 37 % 600); }
unsigned char payload_byte(int i, size_t at) { return static_cast<unsigned char>(i * 31 + at * 7); }

std::vector<unsigned char> payload_of(int i) {
  std::vector<unsigned char> p(payload_size(i));
  for (size_t at = 0; at < p.size(); ++at) p[at] = payload_byte(i, at);
  return p;
}

// Checks one frame read as frame i (type 88, subtype i). Returns false on any difference.
bool is_frame(int i, int result, char* data, int length, int type, int subtype, int third) {
  if (result != 0 || type != 88 || subtype != static_cast<int16_t>(i) || third != -2) return false;
  if (length != static_cast<int>(payload_size(i))) return false;
  const auto expected = payload_of(i);
  return length == 0 ? data == nullptr : memcmp(data, expected.data(), expected.size()) == 0;
}

volatile sig_atomic_t g_signals = 0;
void count_signal(int) { g_signals = g_signals + 1; }

TEST_F(Stream, FrameDeliveredOneByteAtATime) {
  Pipe p;
  // Header bytes by hand: length 17, type 5, subtype 2, third -1.
  std::vector<unsigned char> frame = {0x11, 0, 0, 0, 5, 0, 2, 0, 0xFF, 0xFF, 0, 0, '1', '\n', '2', '3', 0};
  std::thread writer([&] {
    for (unsigned char b : frame) {
      ASSERT_EQ(write(p.out(), &b, 1), 1);
      zul_test::sleep_us(500);
    }
  });
  char* data = nullptr;
  int length = 0, type = 0, subtype = 0, third = 0;
  EXPECT_EQ(pm_SSM_read(p.in(), &data, &length, &type, &subtype, &third), 0);
  writer.join();
  EXPECT_EQ(type, 5);
  EXPECT_EQ(subtype, 2);
  ASSERT_EQ(length, 5);
  EXPECT_EQ(memcmp(data, "1\n23", 5), 0);
  free(data);
}

// Both ends run in their own process, each under a signal every 100 microseconds delivered to
// a handler without SA_RESTART: reads and writes are interrupted before and in the middle of
// transfers, and the large frames make the writer's calls come back short.
TEST_F(Stream, SignalStormLosesAndDuplicatesNothing) {
  constexpr int kFrames = 1500;
  Pipe p;
  zul::test::ForkedChild writer([&] {
    close(p.in());
    zul_test::interrupting_handler(SIGUSR2, count_signal);
    if (!zul_test::start_signal_storm(SIGUSR2, 100)) return 3;
    for (int i = 0; i < kFrames; ++i) {
      const auto payload = payload_of(i);
      if (pm_SSM_write(p.out(), payload.data(), static_cast<int>(payload.size()), SSM_US_INFO_1, i, -2) != 0) {
        return 20;
      }
      // Now and then the reader runs dry and waits inside a header or payload read.
      if (i % 10 == 0) zul_test::sleep_us(300);
    }
    return g_signals > 100 ? 0 : 12;
  }, zul::test::ChildOutput::kInherit);
  zul::test::ForkedChild reader([&] {
    close(p.out());
    zul_test::interrupting_handler(SIGUSR2, count_signal);
    if (!zul_test::start_signal_storm(SIGUSR2, 100)) return 3;
    for (int i = 0; i < kFrames; ++i) {
      char* data = nullptr;
      int length = 0, type = 0, subtype = 0, third = 0;
      const int r = pm_SSM_read(p.in(), &data, &length, &type, &subtype, &third);
      const bool good = is_frame(i, r, data, length, type, subtype, third);
      free(data);
      if (!good) return 10;
    }
    char extra;
    ssize_t n;
    do n = read(p.in(), &extra, 1);
    while (n < 0 && errno == EINTR);
    if (n != 0) return 11;  // nothing beyond the last frame
    return g_signals > 100 ? 0 : 12;
  }, zul::test::ChildOutput::kInherit);
  p.close_in();
  p.close_out();
  EXPECT_TRUE(exited_with(writer.wait(60000).status, 0));
  EXPECT_TRUE(exited_with(reader.wait(60000).status, 0));
}

TEST_F(Stream, ConcurrentReadersEachGetWholeFrames) {
  constexpr int kWriters = 2, kPerWriter = 600, kReaders = 4;
  Pipe p;
  std::vector<std::thread> writers;
  for (int w = 0; w < kWriters; ++w) {
    writers.emplace_back([&, w] {
      for (int k = 0; k < kPerWriter; ++k) {
        const int i = w * kPerWriter + k;
        // Small frames: each one reaches the pipe in one piece, as a daemon sends them.
        auto payload = payload_of(i % 49);
        payload.resize(payload.size() % 400);
        ASSERT_EQ(pm_SSM_write(p.out(), payload.data(), static_cast<int>(payload.size()), SSM_US_INFO_1, i, -2), 0);
      }
    });
  }
  std::mutex seen_lock;
  std::multiset<int> seen;
  std::atomic<int> bad{0};
  std::vector<std::thread> readers;
  for (int r = 0; r < kReaders; ++r) {
    readers.emplace_back([&] {
      for (;;) {
        char* data = nullptr;
        int length = 0, type = 0, subtype = 0, third = 0;
        const int res = pm_SSM_read(p.in(), &data, &length, &type, &subtype, &third);
        if (res == -1) return;
        if (res != 0 || subtype < 0 || subtype >= kWriters * kPerWriter) {
          free(data);
          ++bad;
          return;
        }
        auto expected = payload_of(subtype % 49);
        expected.resize(expected.size() % 400);
        const bool good = res == 0 && type == SSM_US_INFO_1 && third == -2 &&
                          length == static_cast<int>(expected.size()) &&
                          (length == 0 || memcmp(data, expected.data(), expected.size()) == 0);
        free(data);
        if (!good) {
          ++bad;
          return;
        }
        std::lock_guard<std::mutex> hold(seen_lock);
        seen.insert(subtype);
      }
    });
  }
  for (auto& t : writers) t.join();
  p.close_out();
  for (auto& t : readers) t.join();
  EXPECT_EQ(bad.load(), 0);
  ASSERT_EQ(seen.size(), static_cast<size_t>(kWriters * kPerWriter));
  int expect = 0;
  for (int id : seen) EXPECT_EQ(id, expect++);
}

TEST_F(Stream, NonBlockingWriterFinishesAFrameOnceStarted) {
  Pipe p;
  ASSERT_EQ(fcntl(p.out(), F_SETFL, O_NONBLOCK), 0);
  const auto big = payload_of(49);  // larger than the pipe
  std::thread slow_reader([&] {
    zul_test::sleep_us(20000);  // late on purpose: the writer meets a full pipe first
    char* data = nullptr;
    int length = 0, type = 0, subtype = 0, third = 0;
    const int r = pm_SSM_read(p.in(), &data, &length, &type, &subtype, &third);
    EXPECT_TRUE(is_frame(49, r, data, length, type, subtype, third));
    free(data);
  });
  EXPECT_EQ(pm_SSM_write(p.out(), big.data(), static_cast<int>(big.size()), SSM_US_INFO_1, 49, -2), 0);
  slow_reader.join();

  // A pipe already full takes nothing: EAGAIN, and no partial frame behind the filler.
  std::vector<unsigned char> filler(4096, 'f');
  size_t queued = 0;
  while (write(p.out(), filler.data(), filler.size()) > 0) queued += filler.size();
  EXPECT_EQ(pm_SSM_write(p.out(), "abc", 3, SSM_CONTROL, 0, -1), EAGAIN);
  p.close_out();
  size_t drained = 0;
  while (true) {
    const auto got = zul_test::read_waiting(p.in(), 1000);
    if (got.empty()) break;
    drained += got.size();
  }
  EXPECT_EQ(drained, queued);
}

}  // namespace
