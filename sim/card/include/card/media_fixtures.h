// Media as older drivers left it, written straight into a card's media file
// for tests: older LEB maps (on hardware-ECC media or in 11-bit software-ECC
// chunks, with or without the scramble marker), older erase-block headers
// with their usage data, and the MAC areas a card of another controller
// split left behind.
//
// This is the card's side. Where the driver's reading of such media
// depends on layout arithmetic (how a page lies over the pads before the
// block has a map entry, the keystream of the scramble marker, the MAC
// area), the generator computes it on its own from the card's shape; a
// cross-check test compares it with the driver's.
//
// The media file must not be open in a card model meanwhile (the card
// locks it): write the fixtures, then plug the card over the file.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "card/bch.h"
#include "card/hardware_description.h"
#include "card/media_store.h"
#include "card/nand_model.h"

namespace card::fixtures {

// Magic words and markers of the older layouts.
inline constexpr uint64_t kOldMapMagic = 0x0123456789abcdefull;
inline constexpr uint64_t kOldMapMagicNewer = 0x5aa54b6c47215aa5ull;
inline constexpr uint64_t kScrambleMarker = 0x5f624c654163485full;
inline constexpr uint32_t kOldRecordEnd = 0xffffffffu;
inline constexpr uint32_t kOldEbHeaderKind = 20;
inline constexpr uint32_t kNvMarker = 0xc0ffee00u;  // low byte: the NV layout
// 11-bit software ECC: 224 data bytes in a 240-byte codeword.
inline constexpr uint32_t kElevenBitChunk = 240;
inline constexpr uint32_t kElevenBitData = 224;

// Keystream word of a 15-bit seed as the older driver scrambled with it:
// bit i the low bit of a Galois LFSR (x^15 + x^14 + 1) after i steps.
uint64_t keystream(uint16_t seed);
// The older scrambling of bytes at byte `offset` of a block's page 0 with
// `seed`: XOR with the keystream of (seed + position / 8) & 0x7fff.
void scramble(uint16_t seed, std::span<uint8_t> bytes, uint32_t offset);
// The seed the scramble marker of value s sets while a block is read.
inline uint16_t marker_seed(uint64_t s) { return s != 0 ? uint16_t((s & 0x7fff) | 0x8000) : 0; }

// An older MEL record: type, size (at least 8), payload.
std::vector<uint8_t> old_record(uint32_t type, uint32_t size);
// Replacement action records: kind 1 (8-byte items) or 2 (4-byte items) of
// (pad, plane block); kind 3 of (pad, bank mask).
std::vector<uint8_t> old_replacement(uint32_t kind, const std::vector<std::pair<uint16_t, uint16_t>> &items);

struct OldMap {
  uint64_t magic = kOldMapMagic;
  uint32_t revision = 11;
  uint32_t primary = 0, shadow = 1;  // the driver's erase-block numbers
  bool marker = false;               // page 0 carries the scramble marker
  uint64_t s = 0;                    // its scramble value
  bool eleven_bit = false;           // 11-bit software ECC media
  std::vector<std::vector<uint8_t>> records;  // packed across pages 1 and on, then the end record
  // Bits flipped in the first codeword of page 1 once it is encoded (a
  // worn page: up to the code's strength it still corrects).
  uint32_t page1_bit_errors = 0;
};

struct OldEbHeader {
  uint32_t eb_named = 0;  // the block the header names (its own)
  uint16_t version = 4;
  uint32_t flags = 0;
  uint32_t erase_count = 0;
  uint32_t nv_layout = 0;  // 0: no NV marker
  uint64_t seq = 0;
  // Usage words from page offset 166 on: origin, update, physical written,
  // logical written, physical read, logical read (64-bit), seconds attached
  // (32-bit at 214), a flags word (218), target (222), first use (230).
  uint64_t origin = 0, update = 0, phys_written = 0, log_written = 0, phys_read = 0, log_read = 0;
  uint32_t attach_secs = 0, nv_flags = 0;
  uint64_t target = 0, first_use = 0;
};

class MediaWriter {
 public:
  // Opens (or creates) the media file of a card described by `d`. Throws as
  // MediaStore::open does.
  MediaWriter(const HardwareDescription &d, const std::string &media_path);
  ~MediaWriter();

  // How a bank's page lies over the pads of plane 0 while the driver has no
  // map entry for the block: every pad good, the parity pad the one seed 0
  // picks, the raw length the most whole raw chunks that fit.
  PlaneLayout fresh_layout(unsigned bank) const;
  // Data bytes of such a page with the card's ECC on.
  uint32_t fresh_data_bytes(unsigned bank) const;
  // Raw bytes of such a page in whole 11-bit chunks.
  uint32_t eleven_bit_bytes(unsigned bank) const;

  // The card's own blocks number from `first_block` (the manufacturing
  // information's block base): driver block n is chip block first + n.
  void set_first_block(uint32_t first) { first_ = first; }

  // Every page of driver block `eb` erased.
  void erase_block(unsigned pipeline, uint32_t eb);
  // Driver page `page` of block `eb` (bank page % banks, row page / banks)
  // programmed with `data` in the card's ECC chunks (ECC on reads it back),
  // the rest of the page erased data.
  void write_page(unsigned pipeline, uint32_t eb, uint32_t page, std::span<const uint8_t> data);
  // The page's raw bytes as given (what an ECC-bypass read returns).
  void write_raw_page(unsigned pipeline, uint32_t eb, uint32_t page, std::span<const uint8_t> raw);

  // An older map in block m.primary (and m.shadow when it differs): page 0
  // its header (at 64 and scrambled behind the marker, else at 0), pages 1
  // and on its records.
  void old_map(unsigned pipeline, const OldMap &m);
  // An older erase-block header (page 0, from byte 64) in block eb.
  void old_eb_header(unsigned pipeline, uint32_t eb, const OldEbHeader &h);
  // The MAC area of a written block in page 0 of block eb: seed, equalisation
  // mode and the usable pads, one copy per data pad of the fresh layout.
  void mac_area(unsigned pipeline, uint32_t eb, uint16_t seed, uint16_t eq_mode, uint32_t pad_mask);
  // The first chunk's data bytes of that MAC area (what the driver decodes).
  std::vector<uint8_t> mac_chunk(uint16_t seed, uint16_t eq_mode, uint32_t pad_mask) const;

  void sync() { store_->sync(); }

 private:
  std::vector<uint8_t> eleven_bit(std::span<const uint8_t> data, uint32_t raw_bytes) const;
  std::vector<uint8_t> hw_page(std::span<const uint8_t> data, uint32_t raw_bytes) const;
  void page_of(uint32_t eb, uint32_t page, unsigned &bank, uint32_t &block, uint32_t &row) const;
  // Pages 1 and on of an older map: its records packed across pages of
  // `per_page` bytes, then the end record.
  std::vector<std::vector<uint8_t>> record_pages(const OldMap &m, uint32_t per_page) const;

  HardwareDescription d_;
  bch::Code code_;
  bch::Code eleven_;
  bch::Code mac_;
  std::unique_ptr<MediaStore> store_;
  uint32_t first_ = 0;
};

}  // namespace card::fixtures
