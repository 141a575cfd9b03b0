// The sealed relay (see sealed_relay.h).
#include "sealed_relay.h"

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

#include <memory>

#include <sodium.h>

namespace zul::link {
namespace {

constexpr size_t kHeaderBytes = crypto_secretstream_xchacha20poly1305_HEADERBYTES;
constexpr size_t kTagBytes = crypto_secretstream_xchacha20poly1305_ABYTES;
static_assert(kSealKeyBytes == crypto_secretstream_xchacha20poly1305_KEYBYTES);
// The most one record takes on the connection: its length, the sealed bytes, the tag.
constexpr size_t kRecordRoom = 4 + kMaxSealedPlain + kTagBytes;
// What is read of the connection at a time: a record's start left over from the read before
// and at least one whole record more. The records opened from it fit as much again.
constexpr size_t kInRoom = 2 * kRecordRoom;
static_assert(kHeaderBytes <= kRecordRoom);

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

void put_length(uint8_t* out, uint32_t n) {
  for (int i = 0; i < 4; ++i) out[i] = static_cast<uint8_t>((n >> (8 * i)) & 0xff);
}

uint32_t get_length(const char* p) {
  uint32_t n = 0;
  for (int i = 0; i < 4; ++i) n |= static_cast<uint32_t>(static_cast<uint8_t>(p[i])) << (8 * i);
  return n;
}

// Bytes waiting to be written, written from the front: a buffer of fixed room, filled in place
// (a record sealed or opened straight into it), so a record costs no copy of its own.
struct Pending {
  explicit Pending(size_t room) : buf(new char[room]) {}
  std::unique_ptr<char[]> buf;
  size_t len = 0, done = 0;
  bool empty() const { return done == len; }
  char* tail() { return buf.get() + len; }
  // false on a write error; a full socket is not one.
  bool write_to(int fd) {
    while (!empty()) {
      const ssize_t w = send(fd, buf.get() + done, len - done, MSG_NOSIGNAL | MSG_DONTWAIT);
      if (w < 0) return errno == EAGAIN || errno == EINTR;
      done += static_cast<size_t>(w);
    }
    len = 0;
    done = 0;
    return true;
  }
};

class Relay {
 public:
  Relay(int plain, int net, SealKeys& keys)
      : plain_(plain), net_(net), keys_(keys), to_net_(kRecordRoom), to_plain_(kInRoom), in_(new char[kInRoom]) {}

  bool run(std::string& why) {
    uint8_t header[kHeaderBytes];
    crypto_secretstream_xchacha20poly1305_init_push(&push_, header, keys_.send);
    memcpy(to_net_.tail(), header, sizeof header);
    to_net_.len = sizeof header;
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
        to_plain_.len = to_plain_.done = 0;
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
  // One read of the local side, sealed straight into the connection's buffer as one record.
  void seal_some() {
    char buf[kMaxSealedPlain];
    const ssize_t r = recv(plain_, buf, sizeof buf, MSG_DONTWAIT);
    if (r < 0 && (errno == EAGAIN || errno == EINTR)) return;
    const size_t n = r > 0 ? static_cast<size_t>(r) : 0;
    // The local end closed (or failed): the stream's final message says so to the other side.
    const uint8_t tag = r > 0 ? crypto_secretstream_xchacha20poly1305_TAG_MESSAGE
                              : crypto_secretstream_xchacha20poly1305_TAG_FINAL;
    if (r <= 0) plain_open_ = false;
    put_length(reinterpret_cast<uint8_t*>(to_net_.tail()), static_cast<uint32_t>(n + kTagBytes));
    crypto_secretstream_xchacha20poly1305_push(&push_, reinterpret_cast<unsigned char*>(to_net_.tail() + 4), nullptr,
                                               reinterpret_cast<const unsigned char*>(buf), n, nullptr, 0, tag);
    to_net_.len += 4 + n + kTagBytes;
  }

  // One read of the connection into in_, then every whole record in it opened straight into the
  // local side's buffer; a record's start left over waits, moved to the front, for its rest.
  bool open_some(std::string& why) {
    if (in_start_ > 0) {
      memmove(in_.get(), in_.get() + in_start_, in_end_ - in_start_);
      in_end_ -= in_start_;
      in_start_ = 0;
    }
    const ssize_t r = recv(net_, in_.get() + in_end_, kInRoom - in_end_, MSG_DONTWAIT);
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
    in_end_ += static_cast<size_t>(r);
    if (!header_in_) {
      if (in_end_ < kHeaderBytes) return true;
      if (crypto_secretstream_xchacha20poly1305_init_pull(
              &pull_, reinterpret_cast<const unsigned char*>(in_.get()), keys_.receive) != 0) {
        why = "the link's stream header is not this job's";
        return false;
      }
      header_in_ = true;
      in_start_ = kHeaderBytes;
    }
    while (in_end_ - in_start_ >= 4) {
      if (final_in_) {
        why = "bytes after the link's end";
        return false;
      }
      const uint32_t length = get_length(in_.get() + in_start_);
      if (length < kTagBytes || length > kMaxSealedPlain + kTagBytes) {
        why = "a sealed record of " + std::to_string(length) + " bytes";
        return false;
      }
      if (in_end_ - in_start_ < 4 + size_t{length}) return true;
      unsigned char tag = 0;
      if (crypto_secretstream_xchacha20poly1305_pull(
              &pull_, reinterpret_cast<unsigned char*>(to_plain_.tail()), nullptr, &tag,
              reinterpret_cast<const unsigned char*>(in_.get() + in_start_ + 4), length, nullptr, 0) != 0) {
        why = "what came in failed its check: it is not this job's link, or was changed on the way";
        return false;
      }
      in_start_ += 4 + size_t{length};
      to_plain_.len += length - kTagBytes;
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
  // What came in from the connection, taken from in_start_ up to in_end_.
  std::unique_ptr<char[]> in_;
  size_t in_start_ = 0, in_end_ = 0;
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
