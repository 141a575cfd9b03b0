// Daemons that connect back to zul over TCP, and the proof each side gives the other before
// the link's first frame. Both proofs are keyed with the job's secret (an HMAC from libsodium),
// so the secret itself never crosses the connection:
//
//   zul  -> zuld   "ZULC", zul's nonce (32 bytes)
//   zuld -> zul    "ZULD", zuld's nonce (32), the node name's length (1 byte, 1..255), the name,
//                  HMAC(key, "zuld" | zul's nonce | zuld's nonce | length | name)
//   zul  -> zuld   HMAC(key, "zul"  | zul's nonce | zuld's nonce | length | name)
//
// The key is derived from the secret; both nonces are fresh per connection, so an answer
// recorded on one connection proves nothing on another, and neither side's answer can be
// played back as the other's. After the third message the link runs on the socket, sealed
// (sealed_relay.h).
#pragma once

#include <stddef.h>
#include <stdint.h>

#include <string>

namespace zul::link {

constexpr size_t kNonceBytes = 32;
constexpr size_t kProofBytes = 32;
constexpr size_t kMaxNodeNameBytes = 255;
constexpr size_t kChallengeBytes = 4 + kNonceBytes;
// The daemon's answer without its name: magic, nonce, length, proof.
constexpr size_t kAnswerFixedBytes = 4 + kNonceBytes + 1 + kProofBytes;

// The environment that tells zuld to connect back: "ADDR:PORT" (IPv6 as "[ADDR]:PORT") and
// the job's secret. zuld removes both from its environment once read.
constexpr const char* kConnectVariable = "ZUL_CONNECT";
constexpr const char* kSecretVariable = "ZUL_JOB_SECRET";

// libsodium ready for use; false if it cannot be initialised.
bool crypto_ready();

// Fresh random bytes from libsodium's generator.
void random_nonce(uint8_t (&nonce)[kNonceBytes]);

// The proof of `role` ("zuld" or "zul") over both nonces and the node's name. false when the
// secret cannot key it (shorter than 16 or longer than 64 bytes) or the name is not 1 to 255
// bytes.
bool make_proof(const std::string& secret, const char* role, const uint8_t (&zul_nonce)[kNonceBytes],
                const uint8_t (&zuld_nonce)[kNonceBytes], const std::string& node,
                uint8_t (&proof)[kProofBytes]);
// Checks a proof in constant time.
bool check_proof(const std::string& secret, const char* role, const uint8_t (&zul_nonce)[kNonceBytes],
                 const uint8_t (&zuld_nonce)[kNonceBytes], const std::string& node,
                 const uint8_t (&proof)[kProofBytes]);

// The challenge zul sends first.
std::string challenge_message(const uint8_t (&zul_nonce)[kNonceBytes]);

// What zul has read of a daemon's answer so far.
enum class Answer { Partial, Complete, Bad };
// Complete once `got` holds a whole answer of the right form, with its parts filled in; Bad for
// a wrong magic, a name length of 0 or anything beyond the answer's end (a daemon waits for zul's
// proof, so more bytes before it are not a daemon's).
Answer parse_answer(const std::string& got, uint8_t (&zuld_nonce)[kNonceBytes], std::string& node,
                    uint8_t (&proof)[kProofBytes], std::string& why);

// "ADDR:PORT", "[ADDR]:PORT", or with allow_no_port "ADDR" / "[ADDR]" (port 0). false with the
// reason for anything else.
bool split_address(const std::string& text, bool allow_no_port, std::string& host, uint16_t& port,
                   std::string& why);

// zuld's half: connects to `where` ("ADDR:PORT"), answers the challenge as `node`, checks zul's
// proof, all within timeout_ms, and returns the connected socket (blocking, close-on-exec) with
// both nonces (which key the sealed link), or -1 with the reason.
int connect_to_zul(const std::string& where, const std::string& secret, const std::string& node,
                   int timeout_ms, uint8_t (&zul_nonce)[kNonceBytes], uint8_t (&zuld_nonce)[kNonceBytes],
                   std::string& why);

// zul's check of an answer on its side: the node's proof, and zul's proof to send back.
bool answer_proves(const std::string& secret, const uint8_t (&zul_nonce)[kNonceBytes],
                   const uint8_t (&zuld_nonce)[kNonceBytes], const std::string& node,
                   const uint8_t (&proof)[kProofBytes], std::string& reply);

// A name as it may be shown: bytes outside printable ASCII as "\xNN".
std::string printable(const std::string& text);

}  // namespace zul::link
