// The sealed link: what one relay seals the other opens byte for byte, both ways, and ends when
// its side ends; nothing of the link is readable on the connection; a record changed, cut off
// or sealed with another job's keys ends the receiving side's link instead of passing on.
#include <poll.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

#include <future>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "sealed_relay.h"

namespace zul::link {
namespace {

const std::string kSecret(64, 'k');

struct Pair {
  int a, b;
};

Pair socket_pair() {
  int sv[2];
  EXPECT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv), 0);
  return {sv[0], sv[1]};
}

SealKeys keys_for(bool is_zul, const std::string& secret = kSecret) {
  uint8_t zul_nonce[kNonceBytes], zuld_nonce[kNonceBytes];
  memset(zul_nonce, 3, sizeof zul_nonce);
  memset(zuld_nonce, 4, sizeof zuld_nonce);
  SealKeys k;
  EXPECT_TRUE(seal_keys(secret, zul_nonce, zuld_nonce, "n1", is_zul, k));
  return k;
}

struct Ended {
  bool ok;
  std::string why;
};

// A relay in a thread; its result once it has ended.
std::future<Ended> relay(int plain, int net, SealKeys keys) {
  return std::async(std::launch::async, [=]() mutable {
    Ended e;
    e.ok = run_sealed_relay(plain, net, keys, e.why);
    return e;
  });
}

// Everything until the end, or what came within the time.
std::string read_to_end(int fd, int ms = 5000) {
  std::string got;
  char buf[65536];
  for (;;) {
    pollfd p{fd, POLLIN, 0};
    if (poll(&p, 1, ms) <= 0) return got + "<timed out>";
    const ssize_t n = read(fd, buf, sizeof buf);
    if (n <= 0) return got;
    got.append(buf, static_cast<size_t>(n));
  }
}

void write_all(int fd, const std::string& bytes) {
  size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t w = write(fd, bytes.data() + done, bytes.size() - done);
    ASSERT_GT(w, 0);
    done += static_cast<size_t>(w);
  }
}

std::string pattern(size_t n) {
  std::string s(n, '\0');
  for (size_t i = 0; i < n; ++i) s[i] = static_cast<char>((i * 131 + i / 251) & 0xff);
  return s;
}

TEST(SealedRelay, BothWaysPassWholeAndEndWhenTheirSidesEnd) {
  const Pair zul = socket_pair(), net = socket_pair(), zuld = socket_pair();
  auto a = relay(zul.b, net.a, keys_for(true));
  auto b = relay(zuld.b, net.b, keys_for(false));
  // More than a record each way, written from threads so neither side waits on the other.
  const std::string down = pattern(3 * kMaxSealedPlain + 17), up = "MY_PASSWORD=hunter2\n" + pattern(100000);
  std::thread w1([&] { write_all(zul.a, down); shutdown(zul.a, SHUT_WR); });
  std::thread w2([&] { write_all(zuld.a, up); shutdown(zuld.a, SHUT_WR); });
  EXPECT_EQ(read_to_end(zuld.a), down);
  EXPECT_EQ(read_to_end(zul.a), up);
  w1.join();
  w2.join();
  EXPECT_TRUE(a.get().ok);
  EXPECT_TRUE(b.get().ok);
  close(zul.a);
  close(zuld.a);
}

// What crosses the connection: the stream's header and sealed records, never the link's bytes.
TEST(SealedRelay, NothingOfTheLinkIsReadableOnTheConnection) {
  const Pair zul = socket_pair(), net = socket_pair();
  auto a = relay(zul.b, net.a, keys_for(true));
  const std::string hello = std::string("zul-link 2\0MY_PASSWORD=hunter2\0", 31) + std::string(1000, 'A');
  write_all(zul.a, hello);
  shutdown(zul.a, SHUT_WR);
  const std::string wire = read_to_end(net.b);
  close(net.b);  // the other side ends unsealed: the relay calls it cut
  EXPECT_EQ(wire.size(), 24 + (4 + hello.size() + 17) + (4 + 17));
  EXPECT_EQ(wire.find("MY_PASSWORD"), std::string::npos);
  EXPECT_EQ(wire.find("AAAAAAAA"), std::string::npos);
  const Ended e = a.get();
  EXPECT_FALSE(e.ok);
  close(zul.a);
}

// The receiving side's link ends (its reader sees the end, nothing of the bad record) and the
// relay says why. A record passes on only once it has proven whole.
TEST(SealedRelay, AChangedCutOrForeignStreamEndsTheLink) {
  struct Case {
    const char* what;
    bool other_job;
    size_t flip;  // the byte of the wire changed (0: none)
    size_t keep;  // bytes of the wire passed on before it is cut (0: all)
    const char* why;
    bool passes = false;  // the records before the fault are whole and pass on
  };
  const Case cases[] = {
      {"a byte of a record changed", false, 24 + 4 + 5, 0, "failed its check"},
      {"a record's length out of bounds", false, 24 + 2, 0, "a sealed record of"},
      {"cut inside a record", false, 0, 24 + 4 + 10, "it was cut"},
      {"cut before the end", false, 0, 24 + 4 + 100 + 17, "it was cut", true},
      {"another job's keys", true, 0, 0, "failed its check"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // The wire of 100 bytes of link and its end, as the sending side seals it.
    const Pair zul = socket_pair(), net = socket_pair();
    auto a = relay(zul.b, net.a, keys_for(true, c.other_job ? std::string(64, 'o') : kSecret));
    write_all(zul.a, std::string(100, 'x'));
    shutdown(zul.a, SHUT_WR);
    std::string wire = read_to_end(net.b);
    close(net.b);
    a.get();
    close(zul.a);
    if (c.flip > 0) wire[c.flip] = static_cast<char>(wire[c.flip] ^ 0x40);
    if (c.keep > 0) wire.resize(c.keep);
    // ... given to the receiving side.
    const Pair zuld = socket_pair(), net2 = socket_pair();
    auto b = relay(zuld.b, net2.b, keys_for(false));
    write_all(net2.a, wire);
    shutdown(net2.a, SHUT_WR);
    const std::string passed = read_to_end(zuld.a);
    EXPECT_EQ(passed, c.passes ? std::string(100, 'x') : "") << passed.size() << " bytes passed";
    const Ended e = b.get();
    EXPECT_FALSE(e.ok);
    EXPECT_NE(e.why.find(c.why), std::string::npos) << "said: " << e.why;
    close(zuld.a);
    close(net2.a);
  }
}

TEST(SealedRelay, EachDirectionAndEachSideHasItsOwnKey) {
  const SealKeys z = keys_for(true), d = keys_for(false);
  EXPECT_EQ(memcmp(z.send, d.receive, kSealKeyBytes), 0);
  EXPECT_EQ(memcmp(z.receive, d.send, kSealKeyBytes), 0);
  EXPECT_NE(memcmp(z.send, z.receive, kSealKeyBytes), 0);
  EXPECT_NE(memcmp(z.send, keys_for(true, std::string(64, 'o')).send, kSealKeyBytes), 0);
}

}  // namespace
}  // namespace zul::link
