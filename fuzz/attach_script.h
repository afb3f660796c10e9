// The attach target's input: a script of operations on a data device, each
// an opcode byte and its arguments (little-endian). The target runs it; the
// seed writer builds scripts with the helpers here.
#pragma once

#include <cstdint>
#include <string>

namespace attach_script {

enum op : uint8_t {
  kWrite = 0,   // first sector (2 bytes), count byte (count % 64 + 1), seed byte
  kTrim = 1,    // first sector (2 bytes), count byte (count % 64 + 1)
  kNote = 2,    // kind byte, key (7 bytes), length byte, the note's bytes after its header
  kRaw = 3,     // length (2 bytes), bytes, appended raw at the append point
  kDetach = 4,  // clean detach (a checkpoint), then attach again
  kFlush = 5,
  kNextBlock = 6,  // the append point to the end of its erase block
  // The power cut at the card's n-th next program or erase (count byte,
  // count % 16 + 1; with the tear byte odd that one is left half done): the
  // script's later writes run into it and their results are not checked,
  // and at the script's end the module is loaded again over the media as
  // the cut left them (the log unclean, the client detached).
  kCut = 7,
  kOps = 8,
};
// A note's kind below kRawKinds picks its opcode from this table (kind % 4)
// and its length from kNoteLengths (the length byte % 4); a kind from
// kRawKinds up is the opcode itself.
constexpr uint8_t kRawKinds = 240;

inline std::string u16(uint32_t v) { return {char(v & 0xFF), char(v >> 8 & 0xFF)}; }
inline std::string write(uint32_t first, uint32_t count, uint8_t seed) {
  return char(kWrite) + u16(first) + char(count - 1) + char(seed);
}
inline std::string trim(uint32_t first, uint32_t count) { return char(kTrim) + u16(first) + char(count - 1); }
inline std::string note(uint8_t kind, uint64_t key, uint8_t length, const std::string &body) {
  std::string s = {char(kNote), char(kind)};
  for (int i = 0; i < 7; i++) s += char(key >> (8 * i) & 0xFF);
  return s + char(length) + body;
}
inline std::string raw(const std::string &bytes) { return char(kRaw) + u16(uint32_t(bytes.size())) + bytes; }
inline std::string detach() { return std::string(1, char(kDetach)); }
inline std::string flush() { return std::string(1, char(kFlush)); }
inline std::string next_block() { return std::string(1, char(kNextBlock)); }
inline std::string cut(uint32_t nth, bool tear) { return {char(kCut), char(nth - 1), char(tear ? 1 : 0)}; }

}  // namespace attach_script
