// Frames byte for byte: what pm_SSM_write puts on the wire, how pm_SSM_read and the split
// readers take it apart, the header-less text path, and the refusal of impossible headers.
// Message types are written as the numbers on the wire, not by their names in zul/channel.h:
// the numbers are the point.
#include <stdlib.h>
#include <string.h>

#include <pthread.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>

#include "pipes.h"
#include "process.h"
#include "zul/channel.h"

namespace {

using zul_test::header_bytes;
using zul_test::Pipe;
using zul_test::read_exactly;
using zul_test::write_bytes;
using Bytes = std::vector<unsigned char>;

class Frame : public zul_test::Watchdog {};

// MP_CHILD set or unset for one scope.
class ChildEnv {
 public:
  explicit ChildEnv(const char* value) {
    if (const char* old = getenv("MP_CHILD")) old_ = old, had_ = true;
    if (value) setenv("MP_CHILD", value, 1);
    else unsetenv("MP_CHILD");
  }
  ~ChildEnv() {
    if (had_) setenv("MP_CHILD", old_.c_str(), 1);
    else unsetenv("MP_CHILD");
  }

 private:
  std::string old_;
  bool had_ = false;
};

struct Message {
  char* data = reinterpret_cast<char*>(0x1);  // a sentinel the reader must replace or leave
  int length = -7, type = -7, subtype = -7, third = -7;
  int result = 99;  // declared last: the reading constructor fills the fields above
  ~Message() {
    if (data != reinterpret_cast<char*>(0x1)) free(data);
  }
  Message() = default;
  explicit Message(int fd) : result(pm_SSM_read(fd, &data, &length, &type, &subtype, &third)) {}
  Message(const Message&) = delete;
  Message& operator=(const Message&) = delete;
  bool data_untouched() const { return data == reinterpret_cast<char*>(0x1); }
  Bytes payload() const {
    return Bytes(reinterpret_cast<unsigned char*>(data), reinterpret_cast<unsigned char*>(data) + length);
  }
};

TEST_F(Frame, WritesHeaderAndPayloadByteForByte) {
  struct Case {
    const char* what;
    const char* payload;
    int length, type, subtype, third;
    Bytes wire;
  };
  const Case cases[] = {
      {"empty type 62", nullptr, 0, 62, 3, -1,
       {0x0C, 0, 0, 0, 0x3E, 0, 0x03, 0, 0xFF, 0xFF, 0, 0}},
      {"5-byte payload", "4100", 5, 47, 2, -2,
       {0x11, 0, 0, 0, 0x2F, 0, 0x02, 0, 0xFE, 0xFF, 0, 0, '4', '1', '0', '0', 0}},
      {"type beyond 16 bits", "", 0, 0x12345, 0x10007, -65536,
       {0x0C, 0, 0, 0, 0x45, 0x23, 0x07, 0, 0, 0, 0, 0}},
  };
  for (const Case& c : cases) {
    Pipe p;
    EXPECT_EQ(pm_SSM_write(p.out(), c.payload, c.length, c.type, c.subtype, c.third), 0) << c.what;
    p.close_out();
    EXPECT_EQ(read_exactly(p.in(), c.wire.size() + 1), c.wire) << c.what;
  }
}

TEST_F(Frame, ReadsFieldsSignExtendedAndPayloadOwned) {
  Pipe p;
  Bytes wire = header_bytes(17, 0x8001, 0xFFFE, 0xFFFF);
  for (char ch : std::string("hello")) wire.push_back(static_cast<unsigned char>(ch));
  write_bytes(p.out(), wire);
  Message m(p.in());
  EXPECT_EQ(m.result, 0);
  EXPECT_EQ(m.type, -32767);
  EXPECT_EQ(m.subtype, -2);
  EXPECT_EQ(m.third, -1);
  ASSERT_EQ(m.length, 5);
  EXPECT_EQ(m.payload(), (Bytes{'h', 'e', 'l', 'l', 'o'}));
}

TEST_F(Frame, EmptyPayloadReadsAsNullPointer) {
  Pipe p;
  ASSERT_EQ(pm_SSM_write(p.out(), nullptr, 0, 63, 0, -1), 0);
  Message m(p.in());
  EXPECT_EQ(m.result, 0);
  EXPECT_EQ(m.length, 0);
  EXPECT_EQ(m.type, 63);
  EXPECT_EQ(m.data, nullptr);
}

TEST_F(Frame, RoundTripsPayloadsLargerThanThePipe) {
  Pipe p;
  Bytes big(300000);
  for (size_t i = 0; i < big.size(); ++i) big[i] = static_cast<unsigned char>(i * 7 + 3);
  Message m;
  std::thread reader([&] {
    m.result = pm_SSM_read(p.in(), &m.data, &m.length, &m.type, &m.subtype, &m.third);
  });
  EXPECT_EQ(pm_SSM_write(p.out(), big.data(), static_cast<int>(big.size()), 96, 1, -2), 0);
  reader.join();
  EXPECT_EQ(m.result, 0);
  EXPECT_EQ(m.payload(), big);
}

TEST_F(Frame, RefusesHeadersWhoseLengthCannotBeAFrame) {
  // Length fields below 12, and one whose payload would not fit an int: result 1, nothing
  // allocated, and the bytes behind the header stay unread for the caller to inspect.
  for (uint32_t length : {0u, 5u, 11u, 0xFFFFFFFFu, 0x8000000Bu + 1u}) {
    Pipe p;
    Bytes wire = header_bytes(length, 5, 0, 0xFFFF);
    wire.insert(wire.end(), {'n', 'e', 'x', 't'});
    write_bytes(p.out(), wire);
    p.close_out();
    Message m(p.in());
    EXPECT_EQ(m.result, 1) << length;
    EXPECT_TRUE(m.data_untouched()) << length;
    EXPECT_EQ(read_exactly(p.in(), 5), (Bytes{'n', 'e', 'x', 't'})) << length;
  }
  Pipe p;
  write_bytes(p.out(), header_bytes(3, 5, 0, 0));
  int length = 0, type = 0, subtype = 0, third = 0;
  EXPECT_EQ(pm_SSM_read_header(p.in(), &length, &type, &subtype, &third), 1);
}

TEST_F(Frame, AfterARefusedHeaderNothingMoreIsReadAsAFrame) {
  Pipe p;
  Bytes wire = header_bytes(5, 5, 0, 0xFFFF);
  const Bytes next = header_bytes(12, 5, 0, 0xFFFF);  // a well-formed header behind it
  wire.insert(wire.end(), next.begin(), next.end());
  write_bytes(p.out(), wire);
  EXPECT_EQ(Message(p.in()).result, 1);
  // The following bytes stay where they are; every later read fails at once, and the wait for
  // the control pipe does not wait for a frame that cannot come.
  EXPECT_EQ(Message(p.in()).result, 1);
  int length = 0, type = 0, subtype = 0, third = 0;
  EXPECT_EQ(pm_SSM_read_header(p.in(), &length, &type, &subtype, &third), 1);
  const int saved_in = mp_cntl_pipe_in;
  mp_cntl_pipe_in = p.in();
  EXPECT_EQ(pm_cntl_pipe_select(), 1);
  mp_cntl_pipe_in = saved_in;
  EXPECT_EQ(read_exactly(p.in(), 12), next);

  // The mark belongs to that pipe: a new pipe under the same descriptor number reads again.
  const int number = p.in();
  p.close_in();
  p.close_out();
  Pipe fresh;
  ASSERT_EQ(fresh.in(), number);
  write_bytes(fresh.out(), next);
  EXPECT_EQ(Message(fresh.in()).result, 0);
}

// A reader cancelled with part of a header taken releases the read lock, and what follows in
// the pipe is not read as a frame.
TEST_F(Frame, ACancelledReaderFreesTheLockAndLeavesItsPartFrameOutOfStep) {
  Pipe p;
  const Bytes frame = header_bytes(14, 5, 0, 0xFFFF);
  write_bytes(p.out(), Bytes(frame.begin(), frame.begin() + 5));
  struct Reader {
    int fd;
    std::atomic<bool> started{false};
    static void* run(void* arg) {
      auto* self = static_cast<Reader*>(arg);
      self->started = true;
      Message m(self->fd);  // blocks for the header's last 7 bytes
      return nullptr;
    }
  } reader{p.in()};
  pthread_t thread;
  ASSERT_EQ(pthread_create(&thread, nullptr, Reader::run, &reader), 0);
  while (!reader.started) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  // Until the reader has taken the five bytes it is not where the cancel is meant to meet it.
  while (zul_test::readable_within(p.in(), 0)) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  // ... and blocked in its read of the rest.
  ASSERT_TRUE(zul::test::wait_until([] { return zul::test::sleeps_in(getpid(), "pipe_read"); },
                                    zul::test::Millis(5000)));
  ASSERT_EQ(pthread_cancel(thread), 0);
  void* how = nullptr;
  ASSERT_EQ(pthread_join(thread, &how), 0);
  EXPECT_EQ(how, PTHREAD_CANCELED);
  EXPECT_EQ(pm_SSM_read_lock, 0);

  write_bytes(p.out(), Bytes(frame.begin() + 5, frame.end()));
  write_bytes(p.out(), {'h', 'i'});
  EXPECT_EQ(Message(p.in()).result, 1);
  EXPECT_EQ(read_exactly(p.in(), 9).size(), 9u);
}

TEST_F(Frame, EndOfFileInsideAFrame) {
  struct Case {
    const char* what;
    Bytes wire;
    bool leaves_block;
  };
  Bytes mid_payload = header_bytes(20, 5, 0, 0xFFFF);
  mid_payload.insert(mid_payload.end(), {1, 2, 3});
  const Case cases[] = {
      {"nothing", {}, false},
      {"5 header bytes", {0x20, 0, 0, 0, 5}, false},
      {"3 of 8 payload bytes", mid_payload, true},
  };
  for (const Case& c : cases) {
    Pipe p;
    if (!c.wire.empty()) write_bytes(p.out(), c.wire);
    p.close_out();
    Message m(p.in());
    EXPECT_EQ(m.result, -1) << c.what;
    EXPECT_EQ(!m.data_untouched() && m.data != nullptr, c.leaves_block) << c.what;
  }
}

TEST_F(Frame, ReadErrorIsOne) {
  Message m(-1);
  EXPECT_EQ(m.result, 1);
  EXPECT_EQ(pm_SSM_read_lock, 0);  // released on every return
}

TEST_F(Frame, PrintableHeaderOutsideATaskIsText) {
  ChildEnv env(nullptr);
  Pipe p;
  const std::string text = "hello world!tail:)";  // 12 printable, then 6 more bytes
  ASSERT_EQ(write(p.out(), text.data(), text.size()), static_cast<ssize_t>(text.size()));
  Message m(p.in());
  EXPECT_EQ(m.result, 0);
  EXPECT_EQ(m.type, 21);  // a relayed text
  EXPECT_EQ(m.subtype, 0);
  EXPECT_EQ(m.third, -1);
  ASSERT_EQ(m.length, 18);
  EXPECT_EQ(std::string(m.data, 18), text);
}

TEST_F(Frame, TextTakesOneReadOfAtMost244Bytes) {
  ChildEnv env(nullptr);
  Pipe p;
  const std::string text(400, 'x');
  ASSERT_EQ(write(p.out(), text.data(), text.size()), static_cast<ssize_t>(text.size()));
  Message m(p.in());
  EXPECT_EQ(m.result, 0);
  EXPECT_EQ(m.length, 256);
  EXPECT_EQ(read_exactly(p.in(), 144).size(), 144u);
}

TEST_F(Frame, PrintableHeaderInsideATaskIsAHeader) {
  ChildEnv env("3");
  Pipe p;
  // Twelve blanks: as a header, length 0x20202020 and type 0x2020; the payload never comes.
  write_bytes(p.out(), Bytes(12, ' '));
  p.close_out();
  Message m(p.in());
  EXPECT_EQ(m.type, 0x2020);
  EXPECT_EQ(m.subtype, 0x2020);
  EXPECT_NE(m.result, 0);
}

TEST_F(Frame, RecvBufModes) {
  Pipe p;
  write_bytes(p.out(), Bytes(30, 'z'));
  unsigned char buf[200];
  int count = -1;
  EXPECT_EQ(pm_recvSSM_buf(p.in(), buf, 0, &count), 0);
  EXPECT_EQ(count, -1);  // size 0 leaves the count alone
  EXPECT_EQ(pm_recvSSM_buf(p.in(), buf, -100, &count), 0);
  EXPECT_EQ(count, 30);
  write_bytes(p.out(), Bytes(10, 'y'));
  EXPECT_EQ(pm_recvSSM_buf(p.in(), buf, 4, &count), 0);
  EXPECT_EQ(count, 4);
  p.close_out();
  EXPECT_EQ(pm_recvSSM_buf(p.in(), buf, 10, &count), -1);
  EXPECT_EQ(count, 6);  // what came before the end of file
  EXPECT_EQ(pm_recvSSM_buf(p.in(), buf, -10, &count), -1);
  EXPECT_EQ(pm_recvSSM_buf(-1, buf, 10, &count), 1);
  EXPECT_EQ(pm_recvSSM_buf(-1, buf, -10, &count), 1);
}

TEST_F(Frame, SplitHeaderAndData) {
  Pipe p;
  ASSERT_EQ(pm_SSM_write(p.out(), "abcdef", 6, 100, -2, -1), 0);
  int length = 0, type = 0, subtype = 0, third = 0;
  ASSERT_EQ(pm_SSM_read_header(p.in(), &length, &type, &subtype, &third), 0);
  EXPECT_EQ(length, 6);
  EXPECT_EQ(type, 100);
  EXPECT_EQ(subtype, -2);
  EXPECT_EQ(third, -1);
  char* data = nullptr;
  ASSERT_EQ(pm_SSM_read_data(p.in(), &data, length), 0);
  EXPECT_EQ(std::string(data, 6), "abcdef");
  free(data);

  char sentinel = 0;
  data = &sentinel;
  EXPECT_EQ(pm_SSM_read_data(p.in(), &data, 0), 0);
  EXPECT_EQ(data, &sentinel);
  // A negative length is refused before anything is read or allocated.
  write_bytes(p.out(), Bytes(4, 'q'));
  EXPECT_EQ(pm_SSM_read_data(p.in(), &data, -3), 1);
  EXPECT_EQ(data, &sentinel);
  EXPECT_EQ(read_exactly(p.in(), 4).size(), 4u);
}

TEST_F(Frame, WriteHeaderAlone) {
  Pipe p;
  EXPECT_EQ(pm_SSM_write_header(p.out(), 5, 21, 7, -1), 0);
  EXPECT_EQ(read_exactly(p.in(), 12), header_bytes(17, 21, 7, 0xFFFF));
  EXPECT_EQ(pm_SSM_write_header(-1, 5, 21, 7, -1), 1);
  EXPECT_EQ(pm_SSM_write_header(p.out(), -1, 21, 7, -1), 1);
}

TEST_F(Frame, WriteFailuresAreNeverZero) {
  Pipe p;
  EXPECT_EQ(pm_SSM_write(p.out(), "x", -1, 5, 0, -1), EINVAL);
  EXPECT_EQ(pm_SSM_write(p.out(), nullptr, 3, 5, 0, -1), EFAULT);
  EXPECT_EQ(pm_SSM_write(-1, "x", 1, 5, 0, -1), EBADF);
  signal(SIGPIPE, SIG_IGN);
  p.close_in();
  EXPECT_EQ(pm_SSM_write(p.out(), "x", 1, 5, 0, -1), EPIPE);
  signal(SIGPIPE, SIG_DFL);
}

}  // namespace
