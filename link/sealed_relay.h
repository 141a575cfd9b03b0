// The link over a network connection, sealed: every byte either way is encrypted and
// authenticated with libsodium's secretstream, one stream per direction, keyed per connection
// from the job's secret and both sides' nonces of the connect-back proof. The relay sits between
// the connection and a local socket whose other end is the link's descriptor, so the frame
// reader and writer work on plain bytes as on any other link.
//
// On the connection each direction is the stream's 24-byte header, then records: a 4-byte
// little-endian length and that many bytes of one sealed message (at most kMaxSealedPlain bytes
// of link inside). The last message carries the final tag: a connection that ends without it
// was cut, and the relay ends its local side as for a lost link, as it does for a message that
// fails its check.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include <string>

#include "connect_back.h"

namespace zul::link {

constexpr size_t kSealKeyBytes = 32;
constexpr size_t kMaxSealedPlain = 64 * 1024;

struct SealKeys {
  uint8_t send[kSealKeyBytes];
  uint8_t receive[kSealKeyBytes];
};

// The two keys of one connection, for zul's side (is_zul) or the daemon's: what one side sends
// with, the other receives with. false if the secret cannot key them.
bool seal_keys(const std::string& secret, const uint8_t (&zul_nonce)[kNonceBytes],
               const uint8_t (&zuld_nonce)[kNonceBytes], const std::string& node, bool is_zul,
               SealKeys& out);

// Overwrites the keys where the compiler cannot leave the write out.
void wipe_keys(SealKeys& keys);

// Moves the link between `plain` (the local socket) and `net` (the connection) until both
// directions have ended, sealing what goes out and opening what comes in. Closes both
// descriptors; wipes the keys. Returns false, with the reason, when the connection broke or
// what came in failed its check (the local side is closed at once then).
bool run_sealed_relay(int plain, int net, SealKeys& keys, std::string& why);

}  // namespace zul::link
