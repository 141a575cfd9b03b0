// Moving payloads between descriptors, saved-message records, and the growable text.
#include <malloc.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>

#include <string>

#include "pipes.h"
#include "zul/channel.h"

namespace {

using zul_test::Pipe;
using zul_test::SocketPair;
using Bytes = std::vector<unsigned char>;

class Move : public zul_test::Watchdog {};

Bytes pattern(size_t n) {
  Bytes b(n);
  for (size_t i = 0; i < n; ++i) b[i] = static_cast<unsigned char>(i * 13 + i / 256);
  return b;
}

// The sizes of the writes that reached a packet socket, and the bytes they carried.
std::vector<size_t> packets(int fd, Bytes& all) {
  std::vector<size_t> sizes;
  Bytes buf(1 << 16);
  while (zul_test::readable_within(fd, 200)) {
    const ssize_t n = recv(fd, buf.data(), buf.size(), 0);
    if (n <= 0) break;
    sizes.push_back(static_cast<size_t>(n));
    all.insert(all.end(), buf.begin(), buf.begin() + n);
  }
  return sizes;
}

TEST_F(Move, WithoutCopyGoesThroughTheFixedBufferInChunks) {
  Pipe in;
  SocketPair out(SOCK_SEQPACKET);
  const Bytes data = pattern(8192 * 5 / 2);
  zul_test::write_bytes(in.out(), data);
  char* kept = reinterpret_cast<char*>(0x1);
  EXPECT_EQ(pm_SSM_move(out.fds[0], in.in(), static_cast<int>(data.size()), 0, &kept), 0);
  EXPECT_EQ(kept, reinterpret_cast<char*>(0x1));  // untouched without the keep flag
  Bytes moved;
  EXPECT_EQ(packets(out.fds[1], moved), (std::vector<size_t>{8192, 8192, 4096}));
  EXPECT_EQ(moved, data);
}

TEST_F(Move, KeptCopyIsOneMove) {
  Pipe in;
  SocketPair out(SOCK_SEQPACKET);
  const Bytes data = pattern(20000);
  zul_test::write_bytes(in.out(), data);
  char* kept = nullptr;
  ASSERT_EQ(pm_SSM_move(out.fds[0], in.in(), static_cast<int>(data.size()), 1, &kept), 0);
  ASSERT_NE(kept, nullptr);
  EXPECT_EQ(memcmp(kept, data.data(), data.size()), 0);
  free(kept);
  Bytes moved;
  EXPECT_EQ(packets(out.fds[1], moved), (std::vector<size_t>{20000}));
  EXPECT_EQ(moved, data);
}

TEST_F(Move, EndsAndFailures) {
  char* kept = reinterpret_cast<char*>(0x1);
  {  // nothing to move: 0, nothing kept
    Pipe in, out;
    EXPECT_EQ(pm_SSM_move(out.out(), in.in(), 0, 0, &kept), 0);
    EXPECT_EQ(pm_SSM_move(out.out(), in.in(), -5, 1, &kept), 0);
    EXPECT_EQ(kept, nullptr);
    EXPECT_EQ(move_bytes(out.out(), in.in(), 0, nullptr), 0);
  }
  {  // end of file in the second chunk, after the first went out
    Pipe in, out;
    zul_test::write_bytes(in.out(), pattern(9000));
    in.close_out();
    EXPECT_EQ(pm_SSM_move(out.out(), in.in(), 20000, 0, &kept), -1);
    EXPECT_EQ(zul_test::read_exactly(out.in(), 8192, 200).size(), 8192u);
  }
  {  // the output is gone
    Pipe in, out;
    zul_test::write_bytes(in.out(), pattern(100));
    signal(SIGPIPE, SIG_IGN);
    out.close_in();
    char buffer[100];
    EXPECT_EQ(move_bytes(out.out(), in.in(), 100, buffer), 1);
    signal(SIGPIPE, SIG_DFL);
  }
  {  // a read error
    Pipe out;
    char buffer[10];
    EXPECT_EQ(move_bytes(out.out(), -1, 10, buffer), 1);
  }
}

TEST_F(Move, HeaderThenPayloadPassesAFrameOn) {
  Pipe in, out;
  ASSERT_EQ(pm_SSM_write(in.out(), "payload!", 8, SSM_UDP_INFO, 4, -1), 0);
  int length = 0, type = 0, subtype = 0, third = 0;
  ASSERT_EQ(pm_SSM_read_header(in.in(), &length, &type, &subtype, &third), 0);
  ASSERT_EQ(pm_SSM_write_header(out.out(), length, type, subtype, third), 0);
  char* kept = nullptr;
  ASSERT_EQ(pm_SSM_move(out.out(), in.in(), length, 0, &kept), 0);
  char* data = nullptr;
  ASSERT_EQ(pm_SSM_read(out.in(), &data, &length, &type, &subtype, &third), 0);
  EXPECT_EQ(std::string(data, static_cast<size_t>(length)), "payload!");
  EXPECT_EQ(type, SSM_UDP_INFO);
  EXPECT_EQ(subtype, 4);
  free(data);
}

TEST(Save, KeepsAPrivateCopy) {
  char payload[] = "abc\0def";
  pm_SSM_saved* s = pm_SSM_save(payload, 7, SSM_UDP_INFO, 3, -2);
  ASSERT_NE(s, nullptr);
  payload[0] = 'X';
  EXPECT_EQ(memcmp(s->data, "abc\0def", 7), 0);
  EXPECT_EQ(s->length, 7);
  EXPECT_EQ(s->type, SSM_UDP_INFO);
  EXPECT_EQ(s->subtype, 3);
  EXPECT_EQ(s->third, -2);
  free(s->data);
  free(s);
  s = pm_SSM_save(nullptr, 0, SSM_CONTROL, 0, -1);
  ASSERT_NE(s, nullptr);
  EXPECT_NE(s->data, nullptr);
  EXPECT_EQ(s->length, 0);
  free(s->data);
  free(s);
}

// The growable text: starting, growing by at least 1024, and refusing a broken state.
struct Text {
  char* ptr = nullptr;
  int capacity = 0;
  int length = 0;
  ~Text() { free(ptr); }
  int append(const char* s) { return strappend(&ptr, &capacity, &length, s); }
};

TEST(Strappend, StartsAndGrows) {
  Text t;
  EXPECT_EQ(t.append("abc"), 0);
  EXPECT_EQ(t.capacity, 1024);
  EXPECT_EQ(t.length, 3);
  EXPECT_STREQ(t.ptr, "abc");
  EXPECT_EQ(t.append(nullptr), 0);
  EXPECT_EQ(t.length, 3);

  Text full;
  ASSERT_EQ(full.append(std::string(1020, 'a').c_str()), 0);
  EXPECT_EQ(full.append("0123456789"), 0);
  EXPECT_EQ(full.capacity, 2048);
  EXPECT_EQ(full.length, 1030);
  EXPECT_EQ(std::string(full.ptr), std::string(1020, 'a') + "0123456789");

  struct Case {
    int n;
    int capacity;
  };
  for (const Case c : {Case{1, 1024}, {1023, 1024}, {1024, 2048}, {2046, 2048}, {2047, 2048},
                       {3000, 3001}}) {
    Text e;
    ASSERT_EQ(e.append(""), 0);
    ASSERT_EQ(e.append(std::string(static_cast<size_t>(c.n), 'x').c_str()), 0);
    EXPECT_EQ(e.capacity, c.capacity) << c.n;
    EXPECT_EQ(e.length, c.n) << c.n;
    EXPECT_EQ(strlen(e.ptr), static_cast<size_t>(c.n)) << c.n;
  }
}

TEST(Strappend, RefusesNegativeLengthOrCapacity) {
  Text t;
  ASSERT_EQ(t.append("abc"), 0);
  char* before = t.ptr;
  t.length = -1;
  EXPECT_EQ(t.append("def"), -1);
  EXPECT_EQ(t.ptr, before);
  EXPECT_EQ(t.capacity, 1024);
  EXPECT_EQ(t.length, -1);
  EXPECT_STREQ(t.ptr, "abc");
  t.length = 3;
  t.capacity = -1;
  EXPECT_EQ(t.append("def"), -1);
  t.capacity = 1024;
}

TEST(Strappend, StaysInsideTheBufferWhenTheLengthUnderstatesTheText) {
  // The caller's length says 0 while the text fills the buffer to its last byte: the append
  // must grow the buffer rather than write past it.
  Text t;
  ASSERT_EQ(t.append(std::string(1023, 'a').c_str()), 0);
  t.length = 0;
  EXPECT_EQ(t.append("bcd"), 0);
  EXPECT_GE(t.capacity, 1027);
  EXPECT_EQ(std::string(t.ptr), std::string(1023, 'a') + "bcd");
  EXPECT_EQ(t.length, 1026);
}

TEST(Strappend, TextWithoutANulInsideItsCapacityEndsThere) {
  // Every usable byte of the block is a letter, so a byte past the capacity that realloc keeps
  // or copies is a letter too unless the append ends the text.
  for (const char* nothing : {static_cast<const char*>(nullptr), ""}) {
    Text t;
    t.capacity = 16;
    t.ptr = static_cast<char*>(malloc(16));
    ASSERT_NE(t.ptr, nullptr);
    memset(t.ptr, 'z', malloc_usable_size(t.ptr));
    t.length = 3;
    EXPECT_EQ(t.append(nothing), 0);
    ASSERT_GT(t.capacity, 16);
    EXPECT_EQ(strnlen(t.ptr, static_cast<size_t>(t.capacity)), 16u);
    EXPECT_EQ(t.length, 16);
  }
}

}  // namespace
