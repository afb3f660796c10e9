// Wire bytes written by hand from field numbers and wire types, so that the
// message classes under test are checked against an encoding they did not
// produce themselves.
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>

namespace wire {

enum type : uint32_t { varint_type = 0, fixed64_type = 1, length_type = 2, start_group = 3,
                       end_group = 4, fixed32_type = 5 };

inline std::string varint(uint64_t v) {
  std::string out;
  do {
    uint8_t b = v & 0x7f;
    v >>= 7;
    if (v != 0) b |= 0x80;
    out.push_back(char(b));
  } while (v != 0);
  return out;
}

inline std::string tag(uint32_t field, type wt) { return varint((uint64_t{field} << 3) | wt); }

// A varint field; negative int32 and int64 values take their 64-bit pattern.
inline std::string vfield(uint32_t field, uint64_t v) { return tag(field, varint_type) + varint(v); }

inline std::string fixed32(uint32_t field, uint32_t v) {
  std::string out = tag(field, fixed32_type);
  for (int i = 0; i < 4; ++i) out.push_back(char((v >> (8 * i)) & 0xff));
  return out;
}

inline std::string fixed64(uint32_t field, uint64_t v) {
  std::string out = tag(field, fixed64_type);
  for (int i = 0; i < 8; ++i) out.push_back(char((v >> (8 * i)) & 0xff));
  return out;
}

inline std::string ld(uint32_t field, const std::string& body) {
  return tag(field, length_type) + varint(body.size()) + body;
}

// "12 03 61" -> the three bytes.
inline std::string hex(const char* text) {
  std::string out;
  unsigned byte = 0;
  int n = 0;
  while (std::sscanf(text, " %2x%n", &byte, &n) == 1) {
    out.push_back(char(byte));
    text += n;
  }
  return out;
}

inline std::string to_hex(const std::string& bytes) {
  std::string out;
  char buf[4];
  for (unsigned char c : bytes) {
    std::snprintf(buf, sizeof buf, out.empty() ? "%02X" : " %02X", c);
    out += buf;
  }
  return out;
}

}  // namespace wire
