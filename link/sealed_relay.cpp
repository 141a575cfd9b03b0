// The sealed relay (see sealed_relay.h).
#include "sealed_relay.h"

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

#include <sodium.h>

namespace zul::link {
namespace {

constexpr size_t kHeaderBytes = crypto_secretstream_xchacha20poly1305_HEADERBYTES;
constexpr size_t kTagBytes = crypto_secretstream_xchacha20poly1305_ABYTES;
static_assert(kSealKeyBytes == crypto_secretstream_xchacha20poly1305_KEYBYTES);

// Each direction's key covers the connection's nonces and the node, so no two connections, and
// not the two directions of one, share a key.
bool derive(const std::string& secret, const char* direction, const uint8_t (&zul_nonce)[kNonceBytes],
            const uint8_t (&zuld_nonce)[kNonceBytes], const std::string& node, uint8_t (&key)[kSealKeyBytes]) {
  if (secret.size() < crypto_generichash_KEYBYTES_MIN || secret.size() > crypto_generichash_KEYBYTES_MAX ||
      node.empty() || node.size() > kMaxNodeNameBytes)
    return false;
  std::string input = std::string("zul link key v1 ") + direction;
  input += '\0';
  input.append(reinterpret_cast<const char*>(zul_nonce), kNonceBytes);
  input.append(reinterpret_cast<const char*>(zuld_nonce), kNonceBytes);
  input += static_cast<char>(node.size());
  input += node;
  return crypto_generichash(key, sizeof key, reinterpret_cast<const unsigned char*>(input.data()), input.size(),
                            reinterpret_cast<const unsigned char*>(secret.data()), secret.size()) == 0;
}

void put_length(std::string& out, uint32_t n) {
  for (int i = 0; i < 4; ++i) out += static_cast<char>((n >> (8 * i)) & 0xff);
}

uint32_t get_length(const char* p) {
  uint32_t n = 0;
  for (int i = 0; i < 4; ++i) n |= static_cast<uint32_t>(static_cast<uint8_t>(p[i])) << (8 * i);
  return n;
}

// Bytes waiting to be written, written from the front.
struct Pending {
  std::string bytes;
  size_t done = 0;
  bool empty() const { return done == bytes.size(); }
  // false on a write error; a full socket is not one.
  bool write_to(int fd) {
    while (!empty()) {
      const ssize_t w = send(fd, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL | MSG_DONTWAIT);
      if (w < 0) return errno == EAGAIN || errno == EINTR;
      done += static_cast<size_t>(w);
    }
    bytes.clear();
    done = 0;
    return true;
  }
};

class Relay {
 public:
  Relay(int plain, int net, SealKeys& keys) : plain_(plain), net_(net), keys_(keys) {}

  bool run(std::string& why) {
    uint8_t header[kHeaderBytes];
    crypto_secretstream_xchacha20poly1305_init_push(&push_, header, keys_.send);
    to_net_.bytes.assign(reinterpret_cast<const char*>(header), sizeof header);
    for (;;) {
      if (out_done_ && in_done_) return true;
      pollfd fds[2] = {{plain_, 0, 0}, {net_, 0, 0}};
      if (plain_open_ && to_net_.empty()) fds[0].events |= POLLIN;
      if (!to_plain_.empty()) fds[0].events |= POLLOUT;
      if (!in_done_ && !net_ended_ && to_plain_.empty()) fds[1].events |= POLLIN;
      if (!to_net_.empty()) fds[1].events |= POLLOUT;
      // A side closed by its peer stays "hung up": it is not polled while nothing is wanted of it.
      for (pollfd& f : fds)
        if (f.events == 0) f.fd = -1;
      if (poll(fds, 2, -1) < 0) {
        if (errno == EINTR) continue;
        why = std::string("poll: ") + strerror(errno);
        return false;
      }
      if ((fds[1].revents & POLLOUT) != 0 && !to_net_.write_to(net_)) {
        why = std::string("the connection broke: ") + strerror(errno);
        return false;
      }
      if ((fds[0].revents & POLLOUT) != 0 && !to_plain_.write_to(plain_)) {
        // Nobody takes the link here any more: what comes in is dropped.
        to_plain_ = {};
        in_done_ = true;
      }
      if ((fds[0].revents & (POLLIN | POLLHUP | POLLERR)) != 0 && plain_open_ && to_net_.empty()) seal_some();
      if ((fds[1].revents & (POLLIN | POLLHUP | POLLERR)) != 0 && !in_done_ && to_plain_.empty() &&
          !open_some(why))
        return false;
      finish_directions();
    }
  }

 private:
  void seal_some() {
    char buf[kMaxSealedPlain];
    const ssize_t r = recv(plain_, buf, sizeof buf, MSG_DONTWAIT);
    if (r < 0 && (errno == EAGAIN || errno == EINTR)) return;
    const size_t n = r > 0 ? static_cast<size_t>(r) : 0;
    // The local end closed (or failed): the stream's final message says so to the other side.
    const uint8_t tag = r > 0 ? crypto_secretstream_xchacha20poly1305_TAG_MESSAGE
                              : crypto_secretstream_xchacha20poly1305_TAG_FINAL;
    if (r <= 0) plain_open_ = false;
    std::string sealed(n + kTagBytes, '\0');
    crypto_secretstream_xchacha20poly1305_push(&push_, reinterpret_cast<unsigned char*>(sealed.data()), nullptr,
                                               reinterpret_cast<const unsigned char*>(buf), n, nullptr, 0, tag);
    put_length(to_net_.bytes, static_cast<uint32_t>(sealed.size()));
    to_net_.bytes += sealed;
  }

  bool open_some(std::string& why) {
    char buf[kMaxSealedPlain + kTagBytes + 4];
    const ssize_t r = recv(net_, buf, sizeof buf, MSG_DONTWAIT);
    if (r < 0 && (errno == EAGAIN || errno == EINTR)) return true;
    if (r <= 0) {
      if (final_in_) {
        net_ended_ = true;
        return true;
      }
      why = r == 0 ? "the connection ended without the link's end: it was cut"
                   : std::string("the connection broke: ") + strerror(errno);
      return false;
    }
    from_net_.append(buf, static_cast<size_t>(r));
    if (!header_in_) {
      if (from_net_.size() < kHeaderBytes) return true;
      if (crypto_secretstream_xchacha20poly1305_init_pull(
              &pull_, reinterpret_cast<const unsigned char*>(from_net_.data()), keys_.receive) != 0) {
        why = "the link's stream header is not this job's";
        return false;
      }
      header_in_ = true;
      from_net_.erase(0, kHeaderBytes);
    }
    while (from_net_.size() >= 4) {
      if (final_in_) {
        why = "bytes after the link's end";
        return false;
      }
      const uint32_t length = get_length(from_net_.data());
      if (length < kTagBytes || length > kMaxSealedPlain + kTagBytes) {
        why = "a sealed record of " + std::to_string(length) + " bytes";
        return false;
      }
      if (from_net_.size() < 4 + size_t{length}) return true;
      std::string plain(length - kTagBytes, '\0');
      unsigned char tag = 0;
      if (crypto_secretstream_xchacha20poly1305_pull(
              &pull_, reinterpret_cast<unsigned char*>(plain.data()), nullptr, &tag,
              reinterpret_cast<const unsigned char*>(from_net_.data()) + 4, length, nullptr, 0) != 0) {
        why = "what came in failed its check: it is not this job's link, or was changed on the way";
        return false;
      }
      from_net_.erase(0, 4 + size_t{length});
      to_plain_.bytes += plain;
      if (tag == crypto_secretstream_xchacha20poly1305_TAG_FINAL) final_in_ = true;
    }
    return true;
  }

  // A direction is over once its end has been passed on whole.
  void finish_directions() {
    if (!plain_open_ && !out_done_ && to_net_.empty()) {
      shutdown(net_, SHUT_WR);
      out_done_ = true;
    }
    if (final_in_ && !in_done_ && to_plain_.empty()) {
      shutdown(plain_, SHUT_WR);
      in_done_ = true;
    }
  }

  int plain_, net_;
  SealKeys& keys_;
  crypto_secretstream_xchacha20poly1305_state push_{}, pull_{};
  Pending to_net_, to_plain_;
  std::string from_net_;
  bool plain_open_ = true, out_done_ = false;
  bool header_in_ = false, final_in_ = false, net_ended_ = false, in_done_ = false;
};

}  // namespace

bool seal_keys(const std::string& secret, const uint8_t (&zul_nonce)[kNonceBytes],
               const uint8_t (&zuld_nonce)[kNonceBytes], const std::string& node, bool is_zul,
               SealKeys& out) {
  return derive(secret, is_zul ? "zul to zuld" : "zuld to zul", zul_nonce, zuld_nonce, node, out.send) &&
         derive(secret, is_zul ? "zuld to zul" : "zul to zuld", zul_nonce, zuld_nonce, node, out.receive);
}

void wipe_keys(SealKeys& keys) { sodium_memzero(&keys, sizeof keys); }

bool run_sealed_relay(int plain, int net, SealKeys& keys, std::string& why) {
  for (int fd : {plain, net}) fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK);
  bool ok = false;
  {
    Relay relay(plain, net, keys);
    ok = relay.run(why);
  }
  wipe_keys(keys);
  close(plain);
  close(net);
  return ok;
}

}  // namespace zul::link
