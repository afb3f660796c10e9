// Older-layout manufacturing-information images (hw_contract.h Q4).
#include "card/old_mid_gen.h"

#include <algorithm>
#include <stdexcept>

namespace card::oldmid {

// Builds manufacturing-information images for the older layout. The typed builders serialise their
// fields into a body, record() frames it with type, length and checksum, and encode() places the
// records behind a 16-byte header of pointers. Two further functions damage one checksum of an
// otherwise complete image. This CRC serves both records and header: polynomial 0x07, high bit
// first, starting from 0xFF, which is also the result for empty input.
uint8_t crc8(const uint8_t *data, size_t len) {
  uint8_t crc = 0xFF;
  for (size_t i = 0; i < len; ++i) {
    crc ^= data[i];
    for (int b = 0; b < 8; ++b) crc = uint8_t((crc & 0x80) ? (crc << 1) ^ 0x07 : crc << 1);
  }
  return crc;
}

std::vector<uint8_t> record(uint8_t type, const std::vector<uint8_t> &body) {
  // The length byte covers body and checksum, so a body may have 252 bytes at most: 2 + 252 + 1 =
  // 255.
  if (body.size() + 1 > 253) throw std::length_error("old record longer than 255 bytes");
  // Sized once and copied into: gcc 12 at -O2 misreads an insert after an
  // initializer list as writing past the first two bytes.
  std::vector<uint8_t> r(2 + body.size());
  r[0] = type;
  r[1] = uint8_t(body.size() + 1);
  std::copy(body.begin(), body.end(), r.begin() + 2);
  // The checksum covers the body alone, not type or length.
  r.push_back(crc8(r.data() + 2, body.size()));
  return r;
}

namespace {
// The length prefix is one byte. A string too long for it also makes the body too long, and
// record() throws.
void put_string(std::vector<uint8_t> &b, const std::string &s) {
  b.push_back(uint8_t(s.size()));
  b.insert(b.end(), s.begin(), s.end());
}
void put16(std::vector<uint8_t> &b, uint16_t v) {
  b.push_back(uint8_t(v));
  b.push_back(uint8_t(v >> 8));
}
void put32(std::vector<uint8_t> &b, uint32_t v) {
  for (int i = 0; i < 4; ++i) b.push_back(uint8_t(v >> (8 * i)));
}
}  // namespace

std::vector<uint8_t> board(const Board &bd) {
  std::vector<uint8_t> b;
  // The low 48 bits of the serial go high byte first, unlike the low-first order of put16 and
  // put32.
  for (int i = 5; i >= 0; --i) b.push_back(uint8_t(bd.serial >> (8 * i)));
  // Six serial bytes are padded with 14 spaces to a fixed 20, so the strings start at a constant
  // position.
  b.resize(16 + 4, 0x20);
  put_string(b, bd.s1);
  put_string(b, bd.s2);
  put_string(b, bd.part);
  put_string(b, bd.s4);
  put32(b, 0);
  return record(2, b);
}

std::vector<uint8_t> name(const std::string &s1, const std::string &s2) {
  std::vector<uint8_t> b;
  put_string(b, s1);
  put_string(b, s2);
  return record(3, b);
}

std::vector<uint8_t> keyvalue(const std::string &key, const std::string &value) {
  std::vector<uint8_t> b;
  put_string(b, key);
  put_string(b, value);
  return record(4, b);
}

std::vector<uint8_t> config(const Config &c) {
  std::vector<uint8_t> b;
  for (int i = 0; i < 8; ++i) b.push_back(uint8_t(c.flags >> (8 * i)));
  const uint8_t t = c.type;
  if (t >= 9)
    for (uint16_t w : c.w) put16(b, w);
  if (t >= 10) {
    put32(b, c.v1);
    put32(b, c.v2);
  }
  if (t == 11) {
    put32(b, c.v3);
    put32(b, c.v4);
    put32(b, c.v5);
  }
  // This layout puts b26 ahead of v3, so it cannot simply extend that of type 11.
  if (t == 12) {
    b.push_back(c.b26);
    put32(b, c.v3);
    put32(b, c.v4);
    put32(b, c.v5);
    put16(b, c.life);
    put32(b, c.v6);
    for (uint16_t x : c.x) put16(b, x);
  }
  // Layout 12 is stored under type 10; the longer body is what sets it apart from a plain type 10
  // record.
  return record(t == 12 ? 10 : t, b);
}

Image encode(const std::vector<Placed> &records, uint8_t version) {
  if (records.size() > 7) throw std::length_error("seven record pointers at most");
  Image img;
  img.fill(0xFF);
  img[0] = version;
  size_t next = 16;
  for (size_t i = 0; i < records.size(); ++i) {
    const Placed &p = records[i];
    // Offset 0 means "after the last automatically placed record". An explicit offset does not
    // move that position, so such a record can overlap others.
    const size_t at = p.offset != 0 ? p.offset : next;
    if (at + p.bytes.size() > img.size()) throw std::length_error("old image larger than 1024 bytes");
    std::copy(p.bytes.begin(), p.bytes.end(), img.begin() + long(at));
    img[1 + 2 * i] = uint8_t(at);
    img[2 + 2 * i] = uint8_t(at >> 8);
    if (p.offset == 0) next = at + p.bytes.size();
  }
  // Must come after the pointers are written, since it covers bytes 0 to 14. Unused pointers stay
  // 0xFFFF.
  img[15] = crc8(img.data(), 15);
  return img;
}

Image with_bad_record_crc(const std::vector<Placed> &records, size_t index) {
  Image img = encode(records);
  const size_t at = img[1 + 2 * index] | size_t(img[2 + 2 * index]) << 8;
  // The length byte at `at + 1` leads to the checksum: a record at 16 with length 4 has it at 16 +
  // 1 + 4 = 21. index must name an existing record.
  img[at + 1 + img[at + 1]] ^= 0x5A;
  return img;
}

Image with_bad_header(const std::vector<Placed> &records) {
  Image img = encode(records);
  img[15] ^= 0x01;
  return img;
}

}  // namespace card::oldmid
