/*
 * Encoders append numbers and length-prefixed strings to one growing string; decoders walk the
 * payload with a Cursor that consumes it from the front. Once a read fails, the Cursor's later
 * reads yield zero or empty, so a decoder can take field after field and test once in finish(),
 * which also refuses trailing bytes. Keys and values are checked while pairs are read but not
 * while they are written, so callers must encode only strings that pass key_fault and value_fault.
 */
#include "records.h"

#include "wire_limits.h"

namespace zul::pmi {
namespace {

void put_u32(std::string& out, std::uint32_t v) {
  // Least significant byte first, whatever the host's own order: 0x0102 goes out as 02 01 00 00.
  for (int shift = 0; shift < 32; shift += 8) out.push_back(static_cast<char>((v >> shift) & 0xff));
}

void put_bytes(std::string& out, std::string_view bytes) {
  put_u32(out, static_cast<std::uint32_t>(bytes.size()));
  out.append(bytes);
}

// Takes KeyValues and Store alike, as the elements of both unpack into key and value. count must
// equal the number of elements, since the reader loops by it.
template <typename Range>
void put_pairs(std::string& out, const Range& pairs, std::size_t count) {
  put_u32(out, static_cast<std::uint32_t>(count));
  for (const auto& [key, value] : pairs) {
    put_bytes(out, key);
    put_bytes(out, value);
  }
}

// Reads from the front of a payload; the first failure sticks and is reported once.
class Cursor {
 public:
  Cursor(std::string_view in, std::string* error) : in_(in), error_(error) {}

  bool ok() const { return ok_; }

  std::uint32_t u32(const char* what) {
    if (!need(4, what)) return 0;
    std::uint32_t v = 0;
    // The cast keeps a byte of 0x80 or more from being sign-extended over the bits already
    // gathered.
    for (int i = 3; i >= 0; --i) v = (v << 8) | static_cast<unsigned char>(in_[static_cast<std::size_t>(i)]);
    in_.remove_prefix(4);
    return v;
  }

  // The view points into the payload, so it must be copied to outlive it, as pairs() does.
  std::string_view bytes(const char* what) {
    const std::uint32_t n = u32(what);
    if (!need(n, what)) return {};
    const std::string_view b = in_.substr(0, n);
    in_.remove_prefix(n);
    return b;
  }

  // Pairs, each checked; the count is checked against the bytes left before anything is
  // reserved, so a forged count cannot make a large allocation.
  void pairs(KeyValues& out) {
    const std::uint32_t count = u32("the pair count");
    // A pair takes at least its two 4-byte lengths: with 20 bytes left, a count of 2 passes and 3
    // is refused.
    if (ok_ && count > in_.size() / 8) fail("the pair count is larger than the record");
    if (!ok_) return;
    out.reserve(count);
    for (std::uint32_t i = 0; ok_ && i < count; ++i) {
      const std::string_view key = bytes("a key");
      const std::string_view value = bytes("a value");
      if (!ok_) return;
      if (const char* why = key_fault(key)) return fail(std::string("a key ") + why);
      if (const char* why = value_fault(value)) return fail(std::string("a value ") + why);
      out.emplace_back(key, value);
    }
  }

  bool finish() {
    if (ok_ && !in_.empty()) fail("bytes follow the end of the record");
    return ok_;
  }

  // Keeps the first reason, as later failures follow from it. A null error_ drops the text but
  // still marks the record bad.
  void fail(const std::string& why) {
    if (ok_ && error_) *error_ = why;
    ok_ = false;
  }

 private:
  bool need(std::size_t n, const char* what) {
    if (ok_ && in_.size() < n) fail(std::string("the record ends inside ") + what);
    return ok_;
  }

  std::string_view in_;
  std::string* error_;
  bool ok_ = true;
};

const char* word_fault(std::string_view s, std::size_t longest) {
  if (s.size() > longest) return "is too long";
  for (char c : s) {
    if (c == ' ' || c == '\n' || c == '\0') return "holds a blank, newline or NUL";
  }
  return nullptr;
}

}  // namespace

// An empty key is refused, while value_fault lets an empty value through.
const char* key_fault(std::string_view key) {
  if (key.empty()) return "is empty";
  if (key.find('=') != std::string_view::npos) return "holds '='";
  return word_fault(key, kLongestKey);
}

const char* value_fault(std::string_view value) { return word_fault(value, kLongestValue); }

std::string encode_entry(const BarrierEntry& entry) {
  std::string out;
  put_u32(out, entry.round);
  put_u32(out, entry.tasks);
  put_pairs(out, entry.puts, entry.puts.size());
  return out;
}

std::string encode_release(std::uint32_t round, const Store& puts) {
  std::string out;
  put_u32(out, round);
  put_pairs(out, puts, puts.size());
  return out;
}

std::string encode_store(const Store& store) {
  std::string out;
  put_pairs(out, store, store.size());
  return out;
}

std::optional<BarrierEntry> decode_entry(std::string_view payload, std::string* error) {
  Cursor in(payload, error);
  BarrierEntry entry;
  entry.round = in.u32("the round");
  entry.tasks = in.u32("the task count");
  if (in.ok() && entry.tasks == 0) in.fail("the entry stands for no task");
  in.pairs(entry.puts);
  if (!in.finish()) return std::nullopt;
  return entry;
}

std::optional<BarrierRelease> decode_release(std::string_view payload, std::string* error) {
  Cursor in(payload, error);
  BarrierRelease release;
  release.round = in.u32("the round");
  in.pairs(release.puts);
  if (!in.finish()) return std::nullopt;
  return release;
}

std::optional<Store> decode_store(std::string_view payload, std::string* error) {
  Cursor in(payload, error);
  KeyValues pairs;
  in.pairs(pairs);
  if (!in.finish()) return std::nullopt;
  Store store;
  // A key that occurs twice keeps its last value.
  for (auto& [k, v] : pairs) store.insert_or_assign(std::move(k), std::move(v));
  return store;
}

}  // namespace zul::pmi
