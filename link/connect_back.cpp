// The connect-back proof and zuld's side of it (see connect_back.h).
#include "connect_back.h"

#include <errno.h>
#include <fcntl.h>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <string.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <sodium.h>

namespace zul::link {
namespace {

// Four bytes each with no terminating NUL. Each opens its side's first message, so a stranger on
// the port is told apart before any proof is checked.
constexpr char kChallengeMagic[4] = {'Z', 'U', 'L', 'C'};
constexpr char kAnswerMagic[4] = {'Z', 'U', 'L', 'D'};
// Domain of the key derivation: a key made for this proof is good for nothing else.
constexpr char kKeyContext[] = "zul connect-back proof v1";

// The secret is the hash's key and the context its message. A secret outside libsodium's key
// length range makes this fail, and with it the making or checking of a proof.
bool derive_key(const std::string& secret, uint8_t (&key)[crypto_auth_KEYBYTES]) {
  if (secret.size() < crypto_generichash_KEYBYTES_MIN || secret.size() > crypto_generichash_KEYBYTES_MAX)
    return false;
  return crypto_generichash(key, sizeof key, reinterpret_cast<const unsigned char*>(kKeyContext),
                            sizeof kKeyContext - 1, reinterpret_cast<const unsigned char*>(secret.data()),
                            secret.size()) == 0;
}

// The bytes a proof covers. The role is padded to a fixed width and the name carries its
// length, so no two different inputs give the same bytes.
bool proof_input(const char* role, const uint8_t (&zul_nonce)[kNonceBytes],
                 const uint8_t (&zuld_nonce)[kNonceBytes], const std::string& node, std::string& out) {
  // The role must fit its 8 padded bytes. An empty name is refused here just as parse_answer
  // refuses it, since the length byte would be 0.
  if (node.empty() || node.size() > kMaxNodeNameBytes || strlen(role) > 8) return false;
  char padded[8] = {};
  memcpy(padded, role, strlen(role));
  out.assign(padded, sizeof padded);
  out.append(reinterpret_cast<const char*>(zul_nonce), kNonceBytes);
  out.append(reinterpret_cast<const char*>(zuld_nonce), kNonceBytes);
  // The layout is role (8), zul's nonce, zuld's nonce, one length byte, name. Both sides must
  // build it byte for byte alike, or every proof fails.
  out += static_cast<char>(node.size());
  out += node;
  return true;
}

// Monotonic, so setting the system clock neither shortens nor stretches a deadline.
int64_t now_ms() {
  timespec t;
  clock_gettime(CLOCK_MONOTONIC, &t);
  return static_cast<int64_t>(t.tv_sec) * 1000 + t.tv_nsec / 1000000;
}

// Waits for `events` on fd until the deadline; false on time-out or error.
bool wait_for(int fd, short events, int64_t deadline) {
  for (;;) {
    // Worked out anew each round, so a poll broken off by a signal goes on with what is left and
    // not with the full time.
    const int64_t left = deadline - now_ms();
    if (left <= 0) return false;
    pollfd p{fd, events, 0};
    const int r = poll(&p, 1, static_cast<int>(left));
    // POLLERR and POLLHUP land here too. The caller's next send, recv or getsockopt then reports
    // the actual error.
    if (r > 0) return true;
    if (r < 0 && errno != EINTR) return false;
  }
}

// The deadline bounds the whole message, not each piece: a peer that takes one byte at a time
// cannot extend it.
bool write_all(int fd, const std::string& bytes, int64_t deadline, std::string& why) {
  size_t done = 0;
  while (done < bytes.size()) {
    if (!wait_for(fd, POLLOUT, deadline)) {
      why = "timed out writing to zul";
      return false;
    }
    // MSG_NOSIGNAL turns a closed connection into EPIPE where SIGPIPE would end the process.
    // MSG_DONTWAIT keeps send from blocking past the deadline.
    const ssize_t w = send(fd, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL | MSG_DONTWAIT);
    if (w < 0) {
      if (errno == EINTR || errno == EAGAIN) continue;
      why = std::string("cannot write to zul: ") + strerror(errno);
      return false;
    }
    done += static_cast<size_t>(w);
  }
  return true;
}

// Takes exactly n bytes and leaves later ones in the socket. What zul sends right behind its proof
// is thus still there for whoever reads the returned descriptor.
bool read_exact(int fd, void* buf, size_t n, int64_t deadline, std::string& why) {
  size_t done = 0;
  while (done < n) {
    if (!wait_for(fd, POLLIN, deadline)) {
      why = "zul did not answer in time";
      return false;
    }
    const ssize_t r = recv(fd, static_cast<char*>(buf) + done, n - done, MSG_DONTWAIT);
    if (r == 0) {
      why = "zul closed the connection (it refused this daemon's proof)";
      return false;
    }
    if (r < 0) {
      if (errno == EINTR || errno == EAGAIN) continue;
      why = std::string("cannot read from zul: ") + strerror(errno);
      return false;
    }
    done += static_cast<size_t>(r);
  }
  return true;
}

// A non-blocking connect to one address, finished within the deadline.
int connect_one(const sockaddr* a, socklen_t len, int64_t deadline, std::string& why) {
  const int fd = socket(a->sa_family, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) {
    why = std::string("cannot make a socket: ") + strerror(errno);
    return -1;
  }
  // EINPROGRESS is the usual answer of a non-blocking connect; the outcome is fetched below.
  if (connect(fd, a, len) != 0 && errno != EINPROGRESS) {
    why = strerror(errno);
    close(fd);
    return -1;
  }
  int error = 0;
  socklen_t error_len = sizeof error;
  if (!wait_for(fd, POLLOUT, deadline)) {
    why = "timed out";
    close(fd);
    return -1;
  }
  // Writable means only that the attempt is over. SO_ERROR tells whether it succeeded; a refused
  // connection shows up here.
  if (getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &error_len) != 0 || error != 0) {
    why = strerror(error != 0 ? error : errno);
    close(fd);
    return -1;
  }
  return fd;
}

}  // namespace

// sodium_init gives 1 when it has already run, so calling this again still succeeds.
bool crypto_ready() { return sodium_init() >= 0; }

void random_nonce(uint8_t (&nonce)[kNonceBytes]) { randombytes_buf(nonce, sizeof nonce); }

// The two nonces tie a proof to one connection and the name ties it to one node. The role keeps a
// side from passing off the other's proof as its own by sending it back.
bool make_proof(const std::string& secret, const char* role, const uint8_t (&zul_nonce)[kNonceBytes],
                const uint8_t (&zuld_nonce)[kNonceBytes], const std::string& node,
                uint8_t (&proof)[kProofBytes]) {
  static_assert(kProofBytes == crypto_auth_BYTES);
  uint8_t key[crypto_auth_KEYBYTES];
  std::string input;
  if (!derive_key(secret, key) || !proof_input(role, zul_nonce, zuld_nonce, node, input)) return false;
  crypto_auth(proof, reinterpret_cast<const unsigned char*>(input.data()), input.size(), key);
  // Unlike a plain memset of a dying array, this wipe is not optimised away.
  sodium_memzero(key, sizeof key);
  return true;
}

bool check_proof(const std::string& secret, const char* role, const uint8_t (&zul_nonce)[kNonceBytes],
                 const uint8_t (&zuld_nonce)[kNonceBytes], const std::string& node,
                 const uint8_t (&proof)[kProofBytes]) {
  uint8_t key[crypto_auth_KEYBYTES];
  std::string input;
  if (!derive_key(secret, key) || !proof_input(role, zul_nonce, zuld_nonce, node, input)) return false;
  // Recomputes the proof and compares in constant time, so the timing does not show how many bytes
  // matched.
  const bool good = crypto_auth_verify(proof, reinterpret_cast<const unsigned char*>(input.data()),
                                       input.size(), key) == 0;
  sodium_memzero(key, sizeof key);
  return good;
}

std::string challenge_message(const uint8_t (&zul_nonce)[kNonceBytes]) {
  std::string m(kChallengeMagic, sizeof kChallengeMagic);
  m.append(reinterpret_cast<const char*>(zul_nonce), kNonceBytes);
  return m;
}

// Works on all the bytes received so far. Partial means call again with more; Bad sets why. The
// nonce, name and proof are written only on Complete.
Answer parse_answer(const std::string& got, uint8_t (&zuld_nonce)[kNonceBytes], std::string& node,
                    uint8_t (&proof)[kProofBytes], std::string& why) {
  // Compares as much of the magic as has come, so a wrong first byte is refused at once, while an
  // empty string matches and gives Partial.
  const size_t magic = got.size() < 4 ? got.size() : 4;
  if (memcmp(got.data(), kAnswerMagic, magic) != 0) {
    why = "it does not speak zul's connect-back";
    return Answer::Bad;
  }
  if (got.size() < 4 + kNonceBytes + 1) return Answer::Partial;
  // Through uint8_t, because a plain char may be signed and a length of 200 would turn negative.
  const size_t name_size = static_cast<uint8_t>(got[4 + kNonceBytes]);
  if (name_size == 0) {
    why = "it names no node";
    return Answer::Bad;
  }
  const size_t whole = kAnswerFixedBytes + name_size;
  if (got.size() < whole) return Answer::Partial;
  // zuld sends nothing after its answer until it has read zul's proof, so extra bytes cannot come
  // from a proper daemon.
  if (got.size() > whole) {
    why = "it sent more than an answer";
    return Answer::Bad;
  }
  memcpy(zuld_nonce, got.data() + 4, kNonceBytes);
  node.assign(got, 4 + kNonceBytes + 1, name_size);
  memcpy(proof, got.data() + 4 + kNonceBytes + 1 + name_size, kProofBytes);
  return Answer::Complete;
}

// zul's own proof is made only after zuld's has held, so a peer without the secret gets none. On
// false, reply is left as it was.
bool answer_proves(const std::string& secret, const uint8_t (&zul_nonce)[kNonceBytes],
                   const uint8_t (&zuld_nonce)[kNonceBytes], const std::string& node,
                   const uint8_t (&proof)[kProofBytes], std::string& reply) {
  if (!check_proof(secret, "zuld", zul_nonce, zuld_nonce, node, proof)) return false;
  uint8_t mine[kProofBytes];
  if (!make_proof(secret, "zul", zul_nonce, zuld_nonce, node, mine)) return false;
  reply.assign(reinterpret_cast<const char*>(mine), sizeof mine);
  return true;
}

// Splits HOST:PORT or [HOST]:PORT; the host's form is not checked here. With allow_no_port a
// missing port gives 0, the same as a written 0.
bool split_address(const std::string& text, bool allow_no_port, std::string& host, uint16_t& port,
                   std::string& why) {
  std::string port_text;
  if (!text.empty() && text[0] == '[') {
    const size_t close = text.find(']');
    if (close == std::string::npos) {
      why = "an opening [ without its ]";
      return false;
    }
    host = text.substr(1, close - 1);
    if (close + 1 < text.size()) {
      if (text[close + 1] != ':') {
        why = "something other than :PORT after ]";
        return false;
      }
      port_text = text.substr(close + 2);
      if (port_text.empty()) {
        why = "no port after :";
        return false;
      }
    }
  } else {
    const size_t colon = text.rfind(':');
    // First and last colon differ, so there are several, and which one starts the port would be a
    // guess.
    if (colon != std::string::npos && text.find(':') != colon) {
      why = "an IPv6 address goes in brackets: [ADDR]:PORT";
      return false;
    }
    // Without a colon, colon is npos and substr takes the whole text.
    host = text.substr(0, colon);
    if (colon != std::string::npos) {
      port_text = text.substr(colon + 1);
      if (port_text.empty()) {
        why = "no port after :";
        return false;
      }
    }
  }
  if (host.empty()) {
    why = "no address";
    return false;
  }
  port = 0;
  if (port_text.empty()) {
    if (allow_no_port) return true;
    why = "no port";
    return false;
  }
  unsigned long value = 0;
  for (char c : port_text) {
    // Checked after each digit, so value cannot overflow however long the text: 65536 is refused
    // when 6553 * 10 + 6 passes the limit. Leading zeros do no harm: 0080 is 80.
    if (c < '0' || c > '9' || (value = value * 10 + static_cast<unsigned long>(c - '0')) > 65535) {
      why = "the port is not a number from 0 to 65535";
      return false;
    }
  }
  port = static_cast<uint16_t>(value);
  return true;
}

// Connects, reads zul's challenge, sends the answer, then checks zul's proof, all under one
// deadline. Returns a blocking descriptor the caller must close, or -1 with why set. Both nonces
// are handed out for the caller's later use.
int connect_to_zul(const std::string& where, const std::string& secret, const std::string& node,
                   int timeout_ms, uint8_t (&zul_nonce)[kNonceBytes], uint8_t (&zuld_nonce)[kNonceBytes],
                   std::string& why) {
  const int64_t deadline = now_ms() + timeout_ms;
  std::string host;
  uint16_t port = 0;
  if (!split_address(where, false, host, port, why)) {
    why = "bad address " + printable(where) + ": " + why;
    return -1;
  }
  if (!crypto_ready()) {
    why = "cannot initialise libsodium";
    return -1;
  }
  // zul gives its address in numbers: the daemon, a static program, resolves no names.
  sockaddr_storage at{};
  socklen_t len = 0;
  // The brackets are gone by now, so the text alone decides the family: IPv4 is tried first, then
  // IPv6. The length passed to connect must be that of the family's own structure.
  if (auto& v4 = reinterpret_cast<sockaddr_in&>(at); inet_pton(AF_INET, host.c_str(), &v4.sin_addr) == 1) {
    v4.sin_family = AF_INET;
    v4.sin_port = htons(port);
    len = sizeof v4;
  } else if (auto& v6 = reinterpret_cast<sockaddr_in6&>(at); inet_pton(AF_INET6, host.c_str(), &v6.sin6_addr) == 1) {
    v6.sin6_family = AF_INET6;
    v6.sin6_port = htons(port);
    len = sizeof v6;
  } else {
    why = "bad address " + printable(where) + ": not a numeric address";
    return -1;
  }
  std::string last;
  const int fd = connect_one(reinterpret_cast<const sockaddr*>(&at), len, deadline, last);
  if (fd < 0) {
    why = "cannot connect to zul at " + printable(where) + ": " + last;
    return -1;
  }
  uint8_t challenge[kChallengeBytes];
  uint8_t proof[kProofBytes];
  // Fresh for each connection, so a zul proof recorded from an earlier one does not fit.
  random_nonce(zuld_nonce);
  // From here good carries the first failure past the remaining steps to the single close below,
  // and why keeps that step's reason.
  bool good = read_exact(fd, challenge, sizeof challenge, deadline, why);
  if (good && memcmp(challenge, kChallengeMagic, sizeof kChallengeMagic) != 0) {
    why = "what answered at " + printable(where) + " is not zul";
    good = false;
  }
  memcpy(zul_nonce, challenge + 4, kNonceBytes);
  if (good && !make_proof(secret, "zuld", zul_nonce, zuld_nonce, node, proof)) {
    why = "the job's secret or the node's name cannot be used for the proof";
    good = false;
  }
  if (good) {
    // The same order parse_answer takes apart: magic, nonce, length byte, name, proof.
    std::string answer(kAnswerMagic, sizeof kAnswerMagic);
    answer.append(reinterpret_cast<const char*>(zuld_nonce), kNonceBytes);
    answer += static_cast<char>(node.size());
    answer += node;
    answer.append(reinterpret_cast<const char*>(proof), kProofBytes);
    good = write_all(fd, answer, deadline, why);
  }
  uint8_t zul_proof[kProofBytes];
  if (good) good = read_exact(fd, zul_proof, sizeof zul_proof, deadline, why);
  // The proof is mutual: a listener that merely took the answer is turned away here, before the
  // descriptor is handed on.
  if (good && !check_proof(secret, "zul", zul_nonce, zuld_nonce, node, zul_proof)) {
    why = "what answered at " + printable(where) + " did not prove it is this job's zul";
    good = false;
  }
  if (!good) {
    close(fd);
    return -1;
  }
  const int flags = fcntl(fd, F_GETFL);
  // Non-blocking mode served only the bounded connect.
  fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);
  const int one = 1;
  // Small frames leave without waiting to be gathered, and keepalive lets an idle link notice a
  // vanished peer. Results are ignored, as the link works without either option.
  setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  setsockopt(fd, SOL_SOCKET, SO_KEEPALIVE, &one, sizeof one);
  return fd;
}

// Makes text fit for a one-line message: a newline becomes \x0a. The backslash is escaped too, as
// \x5c, so an escape in the output cannot be confused with the same characters in the input.
std::string printable(const std::string& text) {
  std::string out;
  static const char kHex[] = "0123456789abcdef";
  for (unsigned char c : text) {
    if (c >= 0x20 && c < 0x7f && c != '\\') {
      out += static_cast<char>(c);
    } else {
      out += "\\x";
      out += kHex[c >> 4];
      out += kHex[c & 15];
    }
  }
  return out;
}

}  // namespace zul::link
