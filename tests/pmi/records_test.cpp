// The records that carry puts and the store between nodes and launcher, and the process
// mapping value.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "pmi/process_mapping.h"
#include "pmi/records.h"

namespace zul::pmi {
namespace {

// Checks that records survive encoding and decoding, that damaged or unservable ones are refused
// with a telling error, and that rank placements turn into the right mapping value. Expected and
// forged bytes are put together by hand with u32, which writes the low byte first (3 becomes 03 00
// 00 00), so the layout is tested apart from the encoders.
std::string u32(std::uint32_t v) {
  std::string s;
  for (int shift = 0; shift < 32; shift += 8) s.push_back(static_cast<char>((v >> shift) & 0xff));
  return s;
}

TEST(PmiRecords, RoundTripAndLayout) {
  // Any byte a request word can hold travels, '=' and control bytes in values included.
  const KeyValues puts = {{"a", "x=y"}, {"b", ""}, {"c", std::string("\x01\x7f\xff", 3)}, {"a", "again"}};
  const std::string entry = encode_entry({3, 8, puts});
  // The header is three numbers of four bytes: round 3, 8 tasks, 4 puts. The first pair then also
  // takes 12 bytes, as 4 + 1 for the key and 4 + 3 for the value.
  EXPECT_EQ(entry.substr(0, 12), u32(3) + u32(8) + u32(4));
  EXPECT_EQ(entry.substr(12, 12), u32(1) + "a" + u32(3) + "x=y");
  std::string error;
  const auto decoded = decode_entry(entry, &error);
  ASSERT_TRUE(decoded) << error;
  EXPECT_EQ(decoded->round, 3u);
  EXPECT_EQ(decoded->tasks, 8u);
  EXPECT_EQ(decoded->puts, puts);  // order and repeats kept: the later put wins on apply

  const Store store = {{"k1", "v1"}, {"k2", std::string(899, 'v')}};
  const auto release = decode_release(encode_release(9, store), &error);
  ASSERT_TRUE(release) << error;
  EXPECT_EQ(release->round, 9u);
  EXPECT_EQ(release->puts, (KeyValues{{"k1", "v1"}, {"k2", std::string(899, 'v')}}));
  const auto whole = decode_store(encode_store(store), &error);
  ASSERT_TRUE(whole) << error;
  EXPECT_EQ(*whole, store);
  EXPECT_EQ(encode_store({}), u32(0));
}

TEST(PmiRecords, EveryCutShortRecordIsRefused) {
  const std::string entry = encode_entry({0, 2, {{"key", "value"}, {"k2", "v2"}}});
  std::string error;
  // The loop stops one short of the full size, so every proper prefix is tried, the empty one
  // included.
  for (std::size_t n = 0; n < entry.size(); ++n) {
    EXPECT_FALSE(decode_entry(entry.substr(0, n), &error)) << n;
    // The count check may catch it before the record runs out.
    EXPECT_TRUE(error.find("ends inside") != std::string::npos ||
                error.find("larger than the record") != std::string::npos)
        << n << ": " << error;
  }
  EXPECT_FALSE(decode_entry(entry + "x", &error));
  EXPECT_NE(error.find("follow the end"), std::string::npos) << error;
}

TEST(PmiRecords, ForgedAndUnservableContentsAreRefused) {
  // Both lengths are computed from the strings, so such a record is well formed and only its
  // contents or its count can be the reason for a refusal.
  auto pairs = [](std::uint32_t count, const std::string& key, const std::string& value) {
    return u32(count) + u32(static_cast<std::uint32_t>(key.size())) + key +
           u32(static_cast<std::uint32_t>(value.size())) + value;
  };
  struct Case {
    std::string payload;  // a store record
    std::string why;
  };
  // The limits match those of a put request: 64 key bytes and 900 value bytes are each one too
  // many. The last row claims a key of 0xfffffff0 bytes where only 8 follow.
  const std::vector<Case> cases = {
      {u32(0xffffffff), "larger than the record"},
      {pairs(1, "", "v"), "key is empty"},
      {pairs(1, "a b", "v"), "blank"},
      {pairs(1, "a=b", "v"), "holds '='"},
      {pairs(1, std::string(64, 'k'), "v"), "too long"},
      {pairs(1, "k", "two\nlines"), "blank, newline"},
      {pairs(1, "k", std::string("nul\0", 4)), "NUL"},
      {pairs(1, "k", std::string(900, 'v')), "too long"},
      {u32(1) + u32(0xfffffff0) + "kkkkkkkk", "ends inside a key"},
  };
  for (const Case& c : cases) {
    std::string error;
    EXPECT_FALSE(decode_store(c.payload, &error)) << c.why;
    EXPECT_NE(error.find(c.why), std::string::npos) << c.why << ": " << error;
  }
  std::string error;
  EXPECT_FALSE(decode_entry(u32(0) + u32(0) + u32(0), &error));
  EXPECT_NE(error.find("no task"), std::string::npos) << error;
}

TEST(PmiProcessMapping, PlacementsAndTheirValues) {
  struct Case {
    std::vector<int> node_of_rank;
    std::string value;
  };
  // Each triple is first node, number of nodes, tasks per node, so (0,4,2) puts two ranks on each
  // of nodes 0 to 3. A new triple starts where the run length changes or the nodes stop ascending.
  // No ranks or a negative node give the empty value.
  const std::vector<Case> cases = {
      {{0}, "(vector,(0,1,1))"},
      {std::vector<int>(16, 0), "(vector,(0,1,16))"},
      {{0, 0, 1, 1, 2, 2, 3, 3}, "(vector,(0,4,2))"},       // block
      {{0, 1, 0, 1}, "(vector,(0,2,1),(0,2,1))"},           // cyclic
      {{0, 0, 0, 1, 1, 2}, "(vector,(0,1,3),(1,1,2),(2,1,1))"},  // uneven
      {{1, 1, 0, 0}, "(vector,(1,1,2),(0,1,2))"},
      {{}, ""},
      {{0, -1}, ""},
  };
  for (const Case& c : cases) EXPECT_EQ(process_mapping(c.node_of_rank), c.value);
  // Alternating uneven runs over many nodes would not fit in a value: not served at all.
  std::vector<int> scattered;
  // Runs of 1, 2, 1, 2 ranks cannot be merged, so 400 nodes need 400 triples of at least 7
  // characters, far beyond the 899 bytes a value may have.
  for (int n = 0; n < 400; ++n) scattered.insert(scattered.end(), static_cast<std::size_t>(1 + n % 2), n);
  EXPECT_EQ(process_mapping(scattered), "");
}

}  // namespace
}  // namespace zul::pmi
