/*
 * Turns a CPU list into mask words: each comma-separated item is a number or an inclusive range
 * whose bits are set.
 */
#include "cpu_list.h"

#include <charconv>

namespace zul::topology {
namespace {

bool cpu_number(std::string_view s, unsigned& out) {
  if (s.empty()) return false;
  const auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), out);
  return ec == std::errc() && end == s.data() + s.size() && out < kMaxCpu;
}

}  // namespace

// On false, out may still hold bits from the items before the bad one.
bool cpu_mask(std::string_view list, std::vector<unsigned long>& out) {
  constexpr unsigned kBits = sizeof(unsigned long) * 8;
  out.clear();
  if (list.empty()) return false;
  for (size_t at = 0;;) {
    const size_t comma = list.find(',', at);
    const std::string_view item = list.substr(at, comma == std::string_view::npos ? comma : comma - at);
    const size_t dash = item.find('-');
    unsigned first = 0, last = 0;
    if (!cpu_number(item.substr(0, dash), first)) return false;
    last = first;
    if (dash != std::string_view::npos && !cpu_number(item.substr(dash + 1), last)) return false;
    if (last < first) return false;
    // With 64-bit words, "62-65" needs 65 / 64 + 1 = 2 words: bits 62 and 63 of the first, 0 and 1
    // of the second.
    if (out.size() < last / kBits + 1) out.resize(last / kBits + 1, 0);
    for (unsigned c = first; c <= last; ++c) out[c / kBits] |= 1UL << (c % kBits);
    if (comma == std::string_view::npos) return true;
    at = comma + 1;
  }
}

}  // namespace zul::topology
