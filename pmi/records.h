// The records that carry the job's key/value store between the nodes and the launcher: a
// node's barrier entry (its tasks' puts since the last barrier) and the launcher's release
// (every put of the round, merged). They are frame payloads on the launcher link, so the
// layout is fixed: little-endian 32-bit numbers, and length-prefixed bytes for keys and values.
//
//   pairs   = count:u32 { key_len:u32 key value_len:u32 value }*count
//   entry   = round:u32 tasks:u32 pairs      (one node, every local task in the barrier)
//   release = round:u32 pairs                (the round's puts, at most one per key)
//
// Decoding checks every length against what is left and against the announced maxima, and
// refuses bytes that could not have come from a request word (blank, newline, NUL; '=' in a
// key), so a decoded store can go back into reply lines as it is.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace zul::pmi {

using KeyValue = std::pair<std::string, std::string>;
using KeyValues = std::vector<KeyValue>;
// The job's store as a node or the launcher holds it: one value per key, in key order.
using Store = std::map<std::string, std::string, std::less<>>;

struct BarrierEntry {
  std::uint32_t round = 0;  // barriers completed on the node before this one
  std::uint32_t tasks = 0;  // how many of the job's tasks this entry stands for
  KeyValues puts;           // in the order the tasks made them
};

struct BarrierRelease {
  std::uint32_t round = 0;
  KeyValues puts;
};

std::string encode_entry(const BarrierEntry& entry);
std::string encode_release(std::uint32_t round, const Store& puts);
// The whole store in the pairs layout (for a node that needs all of it at once).
std::string encode_store(const Store& store);

// Each returns nothing and sets *error (a sentence for a diagnostic) when the payload is not
// a well-formed record of its kind.
std::optional<BarrierEntry> decode_entry(std::string_view payload, std::string* error);
std::optional<BarrierRelease> decode_release(std::string_view payload, std::string* error);
std::optional<Store> decode_store(std::string_view payload, std::string* error);

// A key or value as a request word may carry it (length within the maxima, no blank,
// newline or NUL; no '=' in a key). Returns the reason it may not, or nullptr.
const char* key_fault(std::string_view key);
const char* value_fault(std::string_view value);

}  // namespace zul::pmi
