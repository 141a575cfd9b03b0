// The connect-back proof: a proof holds only for the secret, role, nonces and node it was made
// for; zul's reader of a daemon's answer takes it in any pieces and refuses what is not one;
// the addresses zul listens on and the daemons connect to.
#include <string.h>

#include <string>

#include <gtest/gtest.h>

#include "connect_back.h"

namespace zul::link {
namespace {

// Index 63, the last character, is what the "another secret" case below changes, so this must stay
// at least 64 characters long.
const std::string kSecret(64, 's');

// Each new Inputs holds the same values, so a test can start from the proven set and change one
// thing. The two nonces are filled with different bytes, 1 and 2, or swapping them would change
// nothing.
struct Inputs {
  std::string secret = kSecret;
  const char* role = "zuld";
  uint8_t zul_nonce[kNonceBytes];
  uint8_t zuld_nonce[kNonceBytes];
  std::string node = "n1";
  Inputs() {
    memset(zul_nonce, 1, sizeof zul_nonce);
    memset(zuld_nonce, 2, sizeof zuld_nonce);
  }
};

TEST(ConnectBack, AProofHoldsOnlyForWhatItWasMadeFor) {
  // An assertion, not an expectation: with the crypto not ready, no result below would mean
  // anything.
  ASSERT_TRUE(crypto_ready());
  Inputs made;
  uint8_t proof[kProofBytes];
  ASSERT_TRUE(make_proof(made.secret, made.role, made.zul_nonce, made.zuld_nonce, made.node, proof));
  struct Case {
    const char* what;
    // A plain function pointer is enough, as the lambdas below capture nothing and work only on
    // the Inputs handed to them.
    void (*change)(Inputs&);
    bool holds;
  };
  const Case cases[] = {
      {"the same inputs", [](Inputs&) {}, true},
      {"another secret", [](Inputs& i) { i.secret[63] = 't'; }, false},
      {"zul's role", [](Inputs& i) { i.role = "zul"; }, false},
      {"another zul nonce", [](Inputs& i) { i.zul_nonce[31] ^= 1; }, false},
      {"another daemon nonce", [](Inputs& i) { i.zuld_nonce[0] ^= 1; }, false},
      {"the nonces swapped", [](Inputs& i) { std::swap(i.zul_nonce, i.zuld_nonce); }, false},
      {"another node", [](Inputs& i) { i.node = "n2"; }, false},
      {"a longer node name", [](Inputs& i) { i.node = "n1x"; }, false},
  };
  for (const Case& c : cases) {
    // Made afresh for each case so that changes do not add up; the proof stays the one made from
    // the unchanged inputs.
    Inputs checked;
    c.change(checked);
    EXPECT_EQ(check_proof(checked.secret, checked.role, checked.zul_nonce, checked.zuld_nonce,
                          checked.node, proof),
              c.holds)
        << c.what;
  }
  // Nothing is proven with a secret too short to key it, or for no node.
  EXPECT_FALSE(make_proof("short", "zuld", made.zul_nonce, made.zuld_nonce, "n1", proof));
  // A node name must have 1 to 255 bytes: the daemon's answer carries its length in a single byte,
  // so 256 is the first length that does not fit.
  EXPECT_FALSE(make_proof(kSecret, "zuld", made.zul_nonce, made.zuld_nonce, "", proof));
  EXPECT_FALSE(make_proof(kSecret, "zuld", made.zul_nonce, made.zuld_nonce, std::string(256, 'n'), proof));
}

// zul checks the daemon's proof and only then makes its own, which the daemon checks as zul's.
TEST(ConnectBack, ZulAnswersOnlyAProvenDaemon) {
  Inputs i;
  uint8_t proof[kProofBytes];
  ASSERT_TRUE(make_proof(kSecret, "zuld", i.zul_nonce, i.zuld_nonce, "n1", proof));
  std::string reply;
  ASSERT_TRUE(answer_proves(kSecret, i.zul_nonce, i.zuld_nonce, "n1", proof, reply));
  ASSERT_EQ(reply.size(), kProofBytes);
  // Copied out of reply because reply is handed to the later calls as their output.
  uint8_t zul_proof[kProofBytes];
  memcpy(zul_proof, reply.data(), kProofBytes);
  // The same bytes hold under the role "zul" and fail under "zuld", with secret, nonces and node
  // unchanged: the role alone tells the two sides' proofs apart.
  EXPECT_TRUE(check_proof(kSecret, "zul", i.zul_nonce, i.zuld_nonce, "n1", zul_proof));
  EXPECT_FALSE(check_proof(kSecret, "zuld", i.zul_nonce, i.zuld_nonce, "n1", zul_proof));
  // Played back as the daemon's own, zul's proof is refused.
  EXPECT_FALSE(answer_proves(kSecret, i.zul_nonce, i.zuld_nonce, "n1", zul_proof, reply));
  EXPECT_FALSE(answer_proves(std::string(64, 'o'), i.zul_nonce, i.zuld_nonce, "n1", proof, reply));
}

TEST(ConnectBack, AnAnswerIsTakenInPiecesAndAnythingElseIsRefused) {
  // An answer on the wire: the four letters, the daemon's nonce, one byte for the length of the
  // node's name (here 2), the name, then the proof.
  std::string whole = "ZULD" + std::string(kNonceBytes, 'N') + std::string(1, '\2') + "n7" +
                      std::string(kProofBytes, 'P');
  uint8_t nonce[kNonceBytes], proof[kProofBytes];
  std::string node, why;
  // Each shorter prefix, the empty one included, asks for more bytes and is not refused.
  for (size_t cut = 0; cut < whole.size(); ++cut)
    ASSERT_EQ(parse_answer(whole.substr(0, cut), nonce, node, proof, why), Answer::Partial) << cut;
  ASSERT_EQ(parse_answer(whole, nonce, node, proof, why), Answer::Complete);
  EXPECT_EQ(node, "n7");
  EXPECT_EQ(nonce[0], 'N');
  EXPECT_EQ(proof[kProofBytes - 1], 'P');
  // Wrong bytes are refused as soon as they show, not when a whole answer's length has come: two
  // bytes settle the second case, and a name length of 0 settles the third before any proof
  // arrives. The explicit 2 keeps the NUL, at which the literal would otherwise end.
  const struct {
    std::string got;
    const char* why;
  } bad[] = {
      {"GET / HTTP/1.0\r\n", "it does not speak zul's connect-back"},
      {std::string("Z\0", 2), "it does not speak zul's connect-back"},
      {"ZULD" + std::string(kNonceBytes, 'N') + std::string(1, '\0'), "it names no node"},
      {whole + "x", "it sent more than an answer"},
  };
  for (const auto& b : bad) {
    EXPECT_EQ(parse_answer(b.got, nonce, node, proof, why), Answer::Bad) << b.got;
    EXPECT_EQ(why, b.why);
  }
}

TEST(ConnectBack, Addresses) {
  const struct {
    const char* text;
    bool no_port_allowed;
    const char* host;  // null: refused
    int port;
  } cases[] = {
      {"10.0.0.1:4000", false, "10.0.0.1", 4000},
      {"10.0.0.1", true, "10.0.0.1", 0},
      {"10.0.0.1", false, nullptr, 0},
      {"head-node:0", false, "head-node", 0},
      {"[fe80::1]:65535", false, "fe80::1", 65535},
      {"[::1]", true, "::1", 0},
      {"::1", true, nullptr, 0},
      {"[::1", true, nullptr, 0},
      {"[::1]x", true, nullptr, 0},
      {"10.0.0.1:65536", false, nullptr, 0},
      {"10.0.0.1:", true, nullptr, 0},
      {"10.0.0.1:-1", false, nullptr, 0},
      {":80", false, nullptr, 0},
      {"", true, nullptr, 0},
  };
  for (const auto& c : cases) {
    std::string host, why;
    // Starts at 1, which no case expects, so an expected 0 must have been written by
    // split_address.
    uint16_t port = 1;
    const bool ok = split_address(c.text, c.no_port_allowed, host, port, why);
    EXPECT_EQ(ok, c.host != nullptr) << c.text << ": " << why;
    // A failed EXPECT does not end the test, so without this check an address wrongly accepted
    // would be compared with a null host.
    if (ok && c.host != nullptr) {
      EXPECT_EQ(host, c.host) << c.text;
      EXPECT_EQ(port, c.port) << c.text;
    }
  }
}

}  // namespace
}  // namespace zul::link
