// Writes manufacturing information in the older stored layout that early
// cards carry (hw_contract.h Q4): a 16-byte header (version 1, seven
// little-endian record pointers, 0xFFFF for none, and a CRC-8 that makes the
// header's CRC 0) followed by typed records (type, length L of the bytes
// after these two, the body, a CRC-8 that makes the CRC of the L bytes 0).
// CRC-8: polynomial 0x07, initial 0xFF.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <vector>

namespace card::oldmid {

using Image = std::array<uint8_t, 1024>;

uint8_t crc8(const uint8_t *data, size_t len);

// One record: type, length and CRC added to `body` (the bytes between the
// length and the CRC).
std::vector<uint8_t> record(uint8_t type, const std::vector<uint8_t> &body);

struct Board {
  uint64_t serial = 0;  // 48 bits, big-endian in the record
  std::string s1 = "board", s2 = "KVA", part = "400120-01-02", s4 = "x";
};
std::vector<uint8_t> board(const Board &b);
std::vector<uint8_t> name(const std::string &s1, const std::string &s2);
std::vector<uint8_t> keyvalue(const std::string &key, const std::string &value);

// A configuration record of type 8 to 11, or 12 (stored as a type-10
// record 54 bytes long).
struct Config {
  uint8_t type = 11;
  uint64_t flags = 0;
  uint16_t w[4] = {0xFFFF, 0xFFFF, 0xFFFF, 0xFFFF};
  uint32_t v1 = 0xFFFFFFFF, v2 = 0xFFFFFFFF, v3 = 0xFFFFFFFF, v4 = 0xFFFFFFFF, v5 = 0xFFFFFFFF;
  uint8_t b26 = 0;
  uint16_t life = 0xFFFF;
  uint32_t v6 = 0xFFFFFFFF;
  uint16_t x[4] = {0xFFFF, 0xFFFF, 0xFFFF, 0xFFFF};
};
std::vector<uint8_t> config(const Config &c);

// The image: records placed one after another from offset 16, pointer i
// naming record i (at most seven); the rest of the image 0xFF. With a
// placement of its own a record lands at that offset.
struct Placed {
  std::vector<uint8_t> bytes;
  uint16_t offset = 0;  // 0: next free place
};
Image encode(const std::vector<Placed> &records, uint8_t version = 1);
// One CRC byte of record `index` flipped; the header's CRC broken.
Image with_bad_record_crc(const std::vector<Placed> &records, size_t index);
Image with_bad_header(const std::vector<Placed> &records);

}  // namespace card::oldmid
