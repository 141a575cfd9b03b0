/*
 * Builds and parses frames as flat byte strings: encode_frame puts encode_header's 12 bytes in
 * front of the payload, and decode_frame undoes that for one frame at the front of the caller's
 * buffer.
 */
#include "frame_codec.h"

#include <string.h>

namespace zul::test {
namespace {

void put16(std::string& out, int value) {
  const uint16_t v = static_cast<uint16_t>(value & 0xffff);
  char b[2];
  memcpy(b, &v, 2);
  out.append(b, 2);
}

// Sign-extends, so the bytes ff ff come back as -1; decode_frame masks the reserved field, which
// then reads 65535.
int get16(const char* p) {
  int16_t v;
  memcpy(&v, p, 2);
  return v;
}

}  // namespace

std::string encode_header(uint32_t length, int type, int subtype, int third) {
  std::string out;
  char b[4];
  memcpy(b, &length, 4);
  out.append(b, 4);
  put16(out, type);
  put16(out, subtype);
  put16(out, third);
  put16(out, 0);
  return out;
}

std::string encode_frame(int type, int subtype, int third, std::string_view payload) {
  std::string out =
      encode_header(static_cast<uint32_t>(kFrameHeader + payload.size()), type, subtype, third);
  out.append(payload);
  return out;
}

long decode_frame(std::string_view bytes, Frame& out) {
  if (bytes.size() < kFrameHeader) return 0;
  uint32_t length;
  memcpy(&length, bytes.data(), 4);
  if (length < kFrameHeader) return -1;
  if (bytes.size() < length) return 0;
  // out is written only from here on, so a return of 0 or -1 leaves it as it was.
  out.length = length;
  out.type = get16(bytes.data() + 4);
  out.subtype = get16(bytes.data() + 6);
  out.third = get16(bytes.data() + 8);
  out.reserved = get16(bytes.data() + 10) & 0xffff;
  out.payload.assign(bytes.data() + kFrameHeader, length - kFrameHeader);
  out.raw.assign(bytes.data(), length);
  return static_cast<long>(length);
}

}  // namespace zul::test
