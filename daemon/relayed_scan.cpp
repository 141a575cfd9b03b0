// Relayed-text frames among plain standard output (see relayed_scan.h).
#include "relayed_scan.h"

#include <stdint.h>
#include <string.h>

#include "zul/channel.h"

namespace zul::zuld {
namespace {

enum class Shape { NotFrame, NeedHeader, NeedPayload, Frame };

// What the bytes at c can be, given the n - c bytes that are in. *length gets the frame's
// length when it is one.
Shape classify(const unsigned char* b, size_t c, size_t n, size_t* length) {
  const size_t avail = n - c;
  const unsigned char* h = b + c;
  // The length is little-endian and below 16 MiB: its high byte is 0, and the byte below it
  // is no greater than the bound's.
  static_assert(kMaxRelayedFrame < (size_t{1} << 24));
  if (avail > 3 && h[3] != 0) return Shape::NotFrame;
  if (avail > 2 && h[2] > (kMaxRelayedFrame >> 16)) return Shape::NotFrame;
  static constexpr struct {
    size_t at;
    unsigned char value;
  } kFixed[] = {{4, SSM_TEXT}, {5, 0}, {8, 0xff}, {9, 0xff}, {10, 0}, {11, 0}};
  for (const auto& f : kFixed)
    if (avail > f.at && h[f.at] != f.value) return Shape::NotFrame;
  if (avail < 12) return Shape::NeedHeader;
  uint32_t len;
  memcpy(&len, h, 4);
  if (len < 13 || len > kMaxRelayedFrame) return Shape::NotFrame;
  if (avail < len) {
    // Only the last byte may be a NUL, and it has not arrived.
    return memchr(h + 12, 0, avail - 12) != nullptr ? Shape::NotFrame : Shape::NeedPayload;
  }
  if (h[len - 1] != 0 || memchr(h + 12, 0, len - 13) != nullptr) return Shape::NotFrame;
  *length = len;
  return Shape::Frame;
}

}  // namespace

void RelayedScan::feed(std::string_view bytes, bool more_follows, bool at_end,
                       const Plain& plain, const Text& text) {
  hold_.append(bytes);
  const auto* b = reinterpret_cast<const unsigned char*>(hold_.data());
  const size_t n = hold_.size();
  size_t plain_from = 0;
  size_t p = 0;
  while (p < n) {
    // The next place a header could start: its type byte is visible and right, or it lies so
    // near the end that the type byte has not arrived.
    size_t c;
    if (p + 4 < n) {
      const void* q = memchr(b + p + 4, SSM_TEXT, n - p - 4);
      c = q != nullptr ? static_cast<size_t>(static_cast<const unsigned char*>(q) - b) - 4
                       : (n >= 4 ? (n - 4 > p ? n - 4 : p) : p);
    } else {
      c = p;
    }
    size_t len = 0;
    const Shape s = classify(b, c, n, &len);
    if (s == Shape::Frame) {
      if (c > plain_from) plain(std::string_view(hold_).substr(plain_from, c - plain_from));
      int16_t sub;
      memcpy(&sub, b + c + 6, 2);
      text(sub, std::string_view(hold_).substr(c + 12, len - 13));
      p = plain_from = c + len;
      continue;
    }
    const bool wait = !at_end && (s == Shape::NeedPayload ||
                                  (s == Shape::NeedHeader && more_follows));
    if (wait) {
      if (c > plain_from) plain(std::string_view(hold_).substr(plain_from, c - plain_from));
      hold_.erase(0, c);
      return;
    }
    p = c + 1;
  }
  if (n > plain_from) plain(std::string_view(hold_).substr(plain_from));
  hold_.clear();
}

}  // namespace zul::zuld
