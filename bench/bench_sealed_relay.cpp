// The sealed link's own rate, without a job around it: a writer pushes MIB MiB into one end of
// the path a connect-back link takes (local socket, zuld's relay, TCP over loopback, zul's
// relay, local socket) and a reader drains the other end. The sealed run has the two real
// relays (link/sealed_relay.cpp, one thread each, as zul has one per node and zuld a child);
// the plain run has, in their places, forwarders that only copy (poll, read, write) the same
// hops with no sealing: what the path costs unencrypted. The two take turns run by run; the
// figures are MiB/s, median and quartiles, and the ratio of the sealed median to the plain one.
//   bench_sealed_relay [MIB] [ROUNDS]
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>
#include <thread>
#include <vector>

#include "sealed_relay.h"
#include "timing.h"

namespace {

using zul_bench::now_ns;

void fail(const char* what) {
  perror(what);
  exit(1);
}

void pair_of(int (&sv)[2]) {
  if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv) != 0) fail("socketpair");
}

// A TCP connection over loopback, both ends, TCP_NODELAY as the connect-back link has it.
void tcp_pair(int (&fds)[2]) {
  const int listener = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  if (listener < 0 || bind(listener, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || listen(listener, 1) != 0 ||
      getsockname(listener, reinterpret_cast<sockaddr*>(&a), &len) != 0)
    fail("listen");
  fds[0] = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fds[0] < 0 || connect(fds[0], reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) fail("connect");
  fds[1] = accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
  if (fds[1] < 0) fail("accept");
  close(listener);
  const int one = 1;
  for (int fd : fds) setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
}

// Copies `from` to `to` until from ends, then ends to's writing side; closes both.
void plain_forward(int from, int to) {
  std::vector<char> buf(64 * 1024);
  for (;;) {
    const ssize_t r = read(from, buf.data(), buf.size());
    if (r <= 0) break;
    if (!zul_bench::write_all(to, buf.data(), static_cast<size_t>(r))) break;
  }
  shutdown(to, SHUT_WR);
  close(from);
  close(to);
}

zul::link::SealKeys keys_for(bool is_zul) {
  uint8_t zul_nonce[zul::link::kNonceBytes], zuld_nonce[zul::link::kNonceBytes];
  memset(zul_nonce, 3, sizeof zul_nonce);
  memset(zuld_nonce, 4, sizeof zuld_nonce);
  zul::link::SealKeys k{};
  if (!zul::link::seal_keys("a job secret of the bench, 32 by", zul_nonce, zuld_nonce, "n1", is_zul, k))
    fail("seal_keys");
  return k;
}

// One run of `bytes` through the path: MiB/s from the first write to the last byte read.
double one_run(bool sealed, size_t bytes) {
  int in[2], net[2], out[2];
  pair_of(in);
  tcp_pair(net);
  pair_of(out);
  // in[0]: the writer (zuld's side of its link); in[1]: the daemon's relay; net: the
  // connection; out[1]: zul's relay; out[0]: the reader (zul's loop).
  std::thread daemon_side, zul_side;
  if (sealed) {
    daemon_side = std::thread([&] {
      zul::link::SealKeys k = keys_for(false);
      std::string why;
      if (!zul::link::run_sealed_relay(in[1], net[0], k, why)) fprintf(stderr, "zuld's relay: %s\n", why.c_str());
    });
    zul_side = std::thread([&] {
      zul::link::SealKeys k = keys_for(true);
      std::string why;
      if (!zul::link::run_sealed_relay(out[1], net[1], k, why)) fprintf(stderr, "zul's relay: %s\n", why.c_str());
    });
  } else {
    daemon_side = std::thread([&] { plain_forward(in[1], net[0]); });
    zul_side = std::thread([&] { plain_forward(net[1], out[1]); });
  }
  std::vector<char> chunk(256 * 1024, 'x');
  const double start = now_ns();
  std::thread writer([&] {
    for (size_t done = 0; done < bytes; done += chunk.size())
      if (!zul_bench::write_all(in[0], chunk.data(), std::min(chunk.size(), bytes - done))) fail("write");
    shutdown(in[0], SHUT_WR);
  });
  std::vector<char> buf(256 * 1024);
  size_t got = 0;
  for (;;) {
    const ssize_t r = read(out[0], buf.data(), buf.size());
    if (r <= 0) break;
    got += static_cast<size_t>(r);
  }
  const double ns = now_ns() - start;
  writer.join();
  // The relays end once both directions are over: the reader's side closes its writing half.
  shutdown(out[0], SHUT_WR);
  daemon_side.join();
  zul_side.join();
  close(in[0]);
  close(out[0]);
  if (got != bytes) {
    fprintf(stderr, "%s run: %zu of %zu bytes came through\n", sealed ? "sealed" : "plain", got, bytes);
    exit(1);
  }
  return static_cast<double>(bytes) / 1048576.0 / (ns / 1e9);
}

}  // namespace

int main(int argc, char** argv) {
  const size_t mib = argc > 1 ? static_cast<size_t>(atoi(argv[1])) : 256;
  const int rounds = argc > 2 ? atoi(argv[2]) : 9;
  if (!zul::link::crypto_ready()) fail("sodium_init");
  const auto runs = zul_bench::interleave(rounds, {[&] { return one_run(true, mib << 20); },
                                                  [&] { return one_run(false, mib << 20); }});
  const zul_bench::Spread s = zul_bench::spread(runs[0]), p = zul_bench::spread(runs[1]);
  printf("%zu MiB through local socket, relay, TCP over loopback, relay, local socket; %d rounds\n", mib, rounds);
  printf("%-8s %10s %10s %10s  (MiB/s, median and quartiles)\n", "path", "median", "q1", "q3");
  printf("%-8s %10.0f %10.0f %10.0f\n", "sealed", s.median, s.low, s.high);
  printf("%-8s %10.0f %10.0f %10.0f\n", "plain", p.median, p.low, p.high);
  printf("sealed / plain: %.2f\n", s.median / p.median);
  return 0;
}
