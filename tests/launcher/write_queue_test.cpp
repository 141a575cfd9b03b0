// zul's write queue with spans of files among its bytes, and the held output of ordered mode
// that puts them there: every byte out once, in the order queued, whatever the descriptor
// takes at a time, and every file closed once its bytes are out or dropped.
#include <fcntl.h>
#include <poll.h>
#include <stdlib.h>
#include <sys/mman.h>
#include <unistd.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "frame_stream.h"
#include "held_output.h"

namespace zul::link {
namespace {

bool is_open(int fd) { return fcntl(fd, F_GETFD) != -1; }

int memory_file(const std::string& bytes) {
  const int fd = memfd_create("test", MFD_CLOEXEC);
  EXPECT_EQ(write(fd, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
  return fd;
}

std::string pattern(size_t n, char seed) {
  std::string s(n, '\0');
  for (size_t i = 0; i < n; ++i) s[i] = static_cast<char>(seed + static_cast<char>(i % 23));
  return s;
}

// Writes q into a non-blocking pipe whose other end is read in small pieces, so every write
// is cut short somewhere; returns what came out (bounded: 20 s).
std::string drain_through_pipe(WriteQueue& q) {
  int p[2];
  EXPECT_EQ(pipe2(p, O_NONBLOCK | O_CLOEXEC), 0);
  std::string got;
  for (int rounds = 0; rounds < 200000 && !q.empty(); ++rounds) {
    EXPECT_TRUE(q.write_some(p[1]));
    char buf[4093];
    const ssize_t r = read(p[0], buf, sizeof buf);
    if (r > 0) got.append(buf, static_cast<size_t>(r));
  }
  close(p[1]);
  char buf[65536];
  ssize_t r;
  while ((r = read(p[0], buf, sizeof buf)) > 0) got.append(buf, static_cast<size_t>(r));
  close(p[0]);
  return got;
}

TEST(WriteQueue, FileSpansAndBytesGoOutInOrderAndTheFilesAreClosed) {
  const std::string a = pattern(100000, 'a'), file1 = pattern(300000, 'F'), b = "between\n",
                    file2 = pattern(70000, 'G');
  WriteQueue q;
  q.push(a);
  const int f1 = memory_file("skipped" + file1 + "tail");
  q.push_file(f1, 7, file1.size());
  q.push(b);
  const int f2 = memory_file(file2);
  q.push_file(f2, 0, file2.size());
  q.push_file(memory_file(""), 0, 0);  // nothing to send: closed at once
  EXPECT_EQ(q.queued(), a.size() + file1.size() + b.size() + file2.size());
  EXPECT_EQ(drain_through_pipe(q), a + file1 + b + file2);
  EXPECT_EQ(q.written(), q.queued());
  EXPECT_FALSE(is_open(f1));
  EXPECT_FALSE(is_open(f2));
}

TEST(WriteQueue, DescriptorsSendfileRefusesGetTheBytesThroughABuffer) {
  // sendfile refuses a file opened for appending.
  char path[] = "/tmp/zul-write-queue-XXXXXX";
  const int out = mkstemp(path);
  ASSERT_GE(out, 0);
  unlink(path);
  ASSERT_EQ(fcntl(out, F_SETFL, O_APPEND), 0);
  const std::string bytes = pattern(200000, 'x');
  WriteQueue q;
  q.push("head ");
  q.push_file(memory_file(bytes), 0, bytes.size());
  ASSERT_TRUE(q.write_some(out));
  EXPECT_TRUE(q.empty());
  std::string got(bytes.size() + 5, '\0');
  EXPECT_EQ(pread(out, got.data(), got.size(), 0), static_cast<ssize_t>(got.size()));
  EXPECT_EQ(got, "head " + bytes);
  close(out);
}

TEST(WriteQueue, ClearClosesTheFilesItHolds) {
  WriteQueue q;
  const int f = memory_file("abc");
  q.push_file(f, 0, 3);
  q.clear();
  EXPECT_FALSE(is_open(f));
  EXPECT_EQ(q.written(), q.queued());
}

// More tasks than held output may keep memory files for: the rest wait in memory, and every
// task's bytes still come out whole and in order.
TEST(HeldOutput, PastTheFilesItMayKeepOutputWaitsInMemory) {
  std::vector<launcher::HeldOutput> held(100);
  std::string want;
  WriteQueue q;
  for (int round = 0; round < 3; ++round) {
    for (size_t t = 0; t < held.size(); ++t) held[t].add(pattern(1000 + t, static_cast<char>('A' + round)));
  }
  for (size_t t = 0; t < held.size(); ++t) {
    for (int round = 0; round < 3; ++round) want += pattern(1000 + t, static_cast<char>('A' + round));
    EXPECT_FALSE(held[t].empty());
    held[t].move_to(q);
    EXPECT_TRUE(held[t].empty());
  }
  EXPECT_EQ(drain_through_pipe(q), want);
  // Afresh after a move: what is added next is held on its own.
  held[0].add("again");
  held[0].move_to(q);
  EXPECT_EQ(drain_through_pipe(q), "again");
}

}  // namespace
}  // namespace zul::link
