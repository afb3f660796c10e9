// Older media: an older LEB map found by the load (with and without the
// scramble marker, on hardware-ECC and on 11-bit media), its records read
// back into the failures table, the carry-over into a new map, and the old
// NV data scan. Fixtures are built here as the older driver wrote them; the
// 11-bit chunks with the card model's own BCH code.
#include <gtest/gtest.h>

#include <cstring>
#include <set>
#include <string>
#include <vector>

#include "card/bch.h"
#include "card/hw_contract.h"
#include "ebmap_fixture.h"
#include "engine/vlx_mac.h"
#include "media/kelvane_device.h"
#include "media/kelvane_nv.h"
#include "media/vlx_ebmap_upgrade.h"
#include "media/kelvane_pipeline.h"
#include "media/tests/upgrade_failures.h"
#include "frontend/testing/device_record.h"
#include "vmk/sim.h"

namespace {

// Stores v little-endian and grows the page when needed. Any gap is filled with 0xff, as erased
// flash reads, so fixtures may write fields in any order and leave holes. Writing 4 bytes of value
// 11 at offset 8 gives 0b 00 00 00 in bytes 8 to 11.
void put(std::vector<uint8_t> &b, size_t off, unsigned bytes, uint64_t v) {
  if (b.size() < off + bytes) b.resize(off + bytes, 0xff);
  for (unsigned i = 0; i < bytes; i++) b[off + i] = uint8_t(v >> (8 * i));
}

// An old map header (magic, revision, primary, shadow) at `at`.
void old_header(std::vector<uint8_t> &page, size_t at, uint64_t magic, uint32_t rev, uint32_t primary,
                uint32_t shadow) {
  // The header takes 24 bytes from `at`, the last four of them zero. The caller picks primary and
  // shadow, which decides whether the block under test is named by its own header.
  put(page, at, 8, magic);
  put(page, at + 8, 4, rev);
  put(page, at + 12, 4, primary);
  put(page, at + 16, 4, shadow);
  put(page, at + 20, 4, 0);
}

// Page 0 with the scramble marker of value s: the bytes from 64 on are
// scrambled with the block's seed as the older driver wrote them.
std::vector<uint8_t> marked_page(uint64_t s, std::vector<uint8_t> behind) {
  std::vector<uint8_t> page(64, 0);
  put(page, 0, 8, s);
  // The second word is the complement of s XORed with the marker, so the two words check each
  // other. For s = 0 it is the plain marker, with no complement taken.
  put(page, 8, 8, (s != 0 ? ~s : 0) ^ VLX_UPGRADE_MARKER);
  // Setting the top bit keeps the seed nonzero even when the low 15 bits of s are zero, which
  // leaves 0 free to mean unscrambled. For s = 0x4321 the seed is 0xc321.
  const uint16_t seed = s != 0 ? uint16_t((s & 0x7fff) | 0x8000) : 0;
  for (size_t i = 0; i < behind.size(); i++) {
    const size_t p = 64 + i;
    uint8_t v = behind[i];
    // One keystream word covers eight bytes and is indexed from the start of the page, not from
    // the first scrambled byte. Byte 64 therefore uses seed + 8 with shift 0, and byte 75 uses
    // seed + 9 with shift 24. The mask drops the seed's top bit again before the lookup.
    if (seed != 0) v ^= uint8_t(vlx_mac_keystream(uint16_t((seed + p / 8) & 0x7fff)) >> (8 * (p % 8)));
    page.push_back(v);
  }
  return page;
}

// Old MEL records.
struct Rec {
  std::vector<uint8_t> b;
};
// Builds a zeroed record with its type in bytes 0 to 3 and its size in bytes 4 to 7, both
// little-endian. The size must be at least 4 for the type to fit; below 8 the size field is left
// out.
Rec record(uint32_t type, uint32_t size) {
  Rec r;
  r.b.assign(size, 0);
  for (int i = 0; i < 4; i++) r.b[i] = uint8_t(type >> (8 * i));
  for (int i = 0; i < 4 && size >= 8; i++) r.b[4 + i] = uint8_t(size >> (8 * i));
  return r;
}
// Replacement kind 1 (8-byte items) or 2 (4-byte items): pad, plane block.
Rec replacement(uint32_t kind, const std::vector<std::pair<uint16_t, uint16_t>> &items) {
  const uint32_t item = kind == 1 ? 8 : 4;
  // The count sits at offset 10 and the items begin at 14, so three kind 1 items make a record of
  // 14 + 24 = 38 bytes.
  Rec r = record(0x01000000u | kind, 14 + item * uint32_t(items.size()));
  put(r.b, 10, 4, items.size());
  for (size_t i = 0; i < items.size(); i++) {
    // Both kinds start an item with the pad, followed by the plane block two bytes later. A kind 1
    // item keeps its last four bytes zero.
    put(r.b, 14 + i * item, 2, items[i].first);
    put(r.b, 16 + i * item, 2, items[i].second);
  }
  return r;
}
// The bank form has a fixed length of 18 bytes and names no erase block. It carries one pad and a
// bit mask of banks, bit 0 standing for bank 0.
Rec bank_replacement(uint16_t pad, uint16_t banks) {
  Rec r = record(0x01000003u, 18);
  put(r.b, 8, 4, 1);
  put(r.b, 12, 2, pad);
  put(r.b, 14, 2, banks);
  return r;
}

using upgradetest::failed;
using upgradetest::failures_of;

// Adds the writer of old maps to the shared fixture. The simulated flash is keyed by erase block
// and page and outlives a single TestChannel, so tests that loop over cases clear it themselves.
class UpgradeTest : public EbmapTest {
 protected:
  // An old map in erase block eb (no marker): page 0 its header, pages 1
  // and on the records, packed across pages of the given length.
  void old_map(uint16_t eb, const std::vector<Rec> &recs, uint32_t page_len) {
    // The header names eb as primary, so a search of that block accepts it; the shadow is fixed at
    // block 5 and nothing is written there.
    std::vector<uint8_t> page0;
    old_header(page0, 0, VLX_UPGRADE_MAGIC_A, 11, eb, 5);
    nand.pages[{eb, 0}] = page0;
    std::vector<uint8_t> stream;
    // Records are joined into one byte stream before being cut into pages, which is what lets a
    // record begin on one page and end on the next.
    for (const Rec &r : recs) stream.insert(stream.end(), r.b.begin(), r.b.end());
    for (uint16_t p = 1; !stream.empty(); p++) {
      // Takes at most page_len bytes per page, and the last page may be shorter. page_len must be
      // above zero, or the stream would never run empty.
      const size_t n = std::min<size_t>(stream.size(), page_len);
      nand.pages[{eb, p}] = std::vector<uint8_t>(stream.begin(), stream.begin() + std::ptrdiff_t(n));
      stream.erase(stream.begin(), stream.begin() + std::ptrdiff_t(n));
    }
  }
};

// A header counts as found when its magic is one of the two old ones and block 3 is named as
// primary or as shadow. The accepted cases cover both places: 3/4 and 3/2 name it as primary, 2/3
// as shadow.
TEST_F(UpgradeTest, DetectionOfTheOlderHeader) {
  struct Case {
    const char *what;
    std::vector<uint8_t> page;
    int rc;
  };
  std::vector<uint8_t> plain;
  old_header(plain, 0, VLX_UPGRADE_MAGIC_A, 9, 3, 4);
  std::vector<uint8_t> newer;
  old_header(newer, 0, VLX_UPGRADE_MAGIC_B, 9, 2, 3);
  std::vector<uint8_t> behind;
  old_header(behind, 0, VLX_UPGRADE_MAGIC_A, 9, 3, 2);
  behind.resize(352, 0);
  std::vector<uint8_t> foreign;
  old_header(foreign, 0, 0x1122334455667788ull, 9, 3, 4);
  std::vector<uint8_t> elsewhere;
  old_header(elsewhere, 0, VLX_UPGRADE_MAGIC_A, 9, 1, 2);
  std::vector<Case> cases = {
      {"no marker, header at 0", plain, 0},
      {"newer old magic", newer, 0},
      {"marker, scrambled header at 64", marked_page(0x123456789abcull, behind), 0},
      {"marker with s = 0: unscrambled", marked_page(0, behind), 0},
      {"foreign magic", foreign, -22},
      {"names other blocks", elsewhere, -22},
  };
  for (const Case &c : cases) {
    // The pending flag and the seed live in the channel, so each case needs a fresh one to keep an
    // earlier result from showing through.
    TestChannel t;
    ASSERT_EQ(t.create_rc, 0);
    nand.pages.clear();
    nand.pages[{3, 0}] = c.page;
    vmk_sim_log_clear();
    uint32_t rev = 0;
    std::vector<uint8_t> buf(8192);
    EXPECT_EQ(vlx_upgrade_find_old_map(&t.ch, 3, buf.data(), &rev), c.rc) << c.what;
    EXPECT_EQ(t.ch.ebmap_upgrade_pending, c.rc == 0 ? 1u : 0u) << c.what;
    if (c.rc == 0) {
      EXPECT_EQ(rev, 9u);
      EXPECT_TRUE(logged("vxc7: Upgrade: Found old LEB map revision 9 in EB 3.")) << c.what;
    }
    EXPECT_EQ(kelvane_eq_get_eb(&t.ch, 3), 0u) << "the seed is reset after the read: " << c.what;
  }
  // A marker with a nonzero s sets the seed the reading back uses.
  TestChannel t;
  nand.pages.clear();
  nand.pages[{3, 0}] = marked_page(0x4321, behind);
  std::vector<uint8_t> buf(8192);
  // The revision pointer is optional: null is accepted here and the search still succeeds.
  ASSERT_EQ(vlx_upgrade_find_old_map(&t.ch, 3, buf.data(), nullptr), 0);
  // upgrade_seed keeps the block's seed, 0xc321 here, for the later page reads, while the
  // equaliser's own seed was shown above to go back to 0.
  EXPECT_EQ(t.ch.upgrade_seed, (0x4321 & 0x7fff) | 0x8000);
}

TEST_F(UpgradeTest, LoadReadsBackTheOldFailuresAndKeepsAttachOff) {
  TestChannel t;
  const uint32_t page_len = vlx_ebmap_bank_data_bytes(&t.ch, 3, 1);
  ASSERT_GT(page_len, 0u);
  // A filler record that straddles pages 1 and 2, then the replacements.
  std::vector<Rec> recs = {record(0x01000009u, 100)};
  // The fillers add up to at least page_len bytes and follow a 100-byte record, so the
  // replacements start beyond page 1. They are found only if the reader carries a record across
  // the page boundary and steps over types it does not use.
  for (uint32_t i = 0; i * 2048 < page_len; i++) recs.push_back(record(0x00000042u, 2048));
  // Items are judged one by one: pads 5 and 6 of block 4 must be kept although the third item of
  // the same record names a block out of range. The next record does the same with a pad out of
  // range.
  recs.push_back(replacement(1, {{5, 4}, {6, 4}, {7, 99}}));
  recs.push_back(replacement(2, {{2, 5}, {600, 5}}));
  old_map(3, recs, page_len);
  EXPECT_EQ(vlx_ebmap_load(&t.ch), -22) << "an older map is never taken for a missing one";
  EXPECT_TRUE(logged("vxc7: Upgrade: Found old LEB map revision 11 in EB 3."));
  EXPECT_TRUE(logged("vxc7: old LEB map recovered successfully."));
  EXPECT_TRUE(logged("vxc7: invalid chip 7 in replacement action record.")) << "erase block 99 is outside";
  EXPECT_TRUE(logged("vxc7: invalid chip 600 in replacement action record."));
  EXPECT_EQ(t.ch.ebmap_upgrade_pending, 1u);
  ASSERT_NE(t.ch.upgrade_failures, nullptr);
  EXPECT_TRUE(failed(&t.ch, 4, 5));
  EXPECT_TRUE(failed(&t.ch, 4, 6));
  EXPECT_TRUE(failed(&t.ch, 5, 2));
  EXPECT_EQ(failures_of(&t.ch, 4), 2u);
  EXPECT_EQ(failures_of(&t.ch, 5), 1u);
  for (uint32_t eb : {0u, 1u, 2u, 3u}) EXPECT_EQ(failures_of(&t.ch, eb), 0u) << eb;

  vortel_nand_device *dev = vlx_test_device_new(7);
  // The gate works on a whole device, so the flag raised by the load is copied into a separate
  // test device instead of attaching the channel under test.
  dev->channel.ebmap_upgrade_pending = t.ch.ebmap_upgrade_pending;
  EXPECT_EQ(vlx_upgrade_attach_gate(dev), 1);
  EXPECT_TRUE(logged("vxc7: Upgrade: attach disabled."));
  EXPECT_EQ(dev->attach_disabled, 1u);
  dev->channel.ebmap_upgrade_pending = 0;
  // Reset by hand, so the second call shows only that the gate leaves the flag at 0 when no
  // upgrade is pending.
  dev->attach_disabled = 0;
  EXPECT_EQ(vlx_upgrade_attach_gate(dev), 0);
  EXPECT_EQ(dev->attach_disabled, 0u);
  vlx_test_device_free(dev);
}

// Checks both ends of the accepted range, 8 to 2048 bytes inclusive, with the first value outside
// at each end.
TEST_F(UpgradeTest, RecordSizes) {
  struct Case {
    uint32_t size;
    bool ok;
    const char *line;
  } cases[] = {{2048, true, "old LEB map recovered successfully."},
               {2049, false, "old media event log contains impossibly large entity."},
               {8, true, "old LEB map recovered successfully."},
               {7, false, "old media event log contains impossibly small entity."}};
  for (const Case &c : cases) {
    nand.pages.clear();
    vmk_sim_log_clear();
    TestChannel t;
    // For size 7 the buffer is still 8 bytes long, so that the size field exists; the next line
    // then writes the claimed size over it.
    Rec r = record(0x00000042u, c.size < 8 ? 8 : c.size);
    put(r.b, 4, 4, c.size);
    // The replacement behind the sized record is the real check: pad 1 of block 4 is marked only
    // if the reader advanced by exactly the claimed size.
    old_map(2, {r, replacement(2, {{1, 4}})}, vlx_ebmap_bank_data_bytes(&t.ch, 2, 1));
    EXPECT_EQ(vlx_ebmap_load(&t.ch), -22) << c.size;
    EXPECT_TRUE(logged(c.line)) << c.size;
    if (c.ok) {
      ASSERT_NE(t.ch.upgrade_failures, nullptr) << c.size;
      EXPECT_TRUE(failed(&t.ch, 4, 1)) << c.size;
    } else {
      EXPECT_EQ(t.ch.upgrade_failures, nullptr) << "a failed reading back leaves no table";
      EXPECT_TRUE(logged("could not recover old LEB map. Formatting may result in unusable device."));
    }
  }
}

TEST_F(UpgradeTest, BankMaskMarksThePadEverywhere) {
  ChannelParts p;
  p.banks = 4;
  p.planes = 2;
  TestChannel t(p);
  ASSERT_EQ(t.create_rc, 0);
  // Mask 0x05 selects banks 0 and 2. With two planes of eight pads per bank, pad 3 becomes 3 and
  // 11 in bank 0, and 35 and 43 in bank 2.
  old_map(1, {bank_replacement(3, 0x05), bank_replacement(9, 0x01)}, vlx_ebmap_bank_data_bytes(&t.ch, 1, 1));
  EXPECT_EQ(vlx_ebmap_load(&t.ch), -22);
  ASSERT_NE(t.ch.upgrade_failures, nullptr);
  EXPECT_TRUE(logged("vxc7: invalid chip 9 in replacement action record.")) << "pad 9 of 8";
  // Bank b, plane q, pad 3: b * 16 + q * 8 + 3.
  const std::set<uint32_t> want = {3, 11, 35, 43};
  for (uint32_t eb = 0; eb < 6; eb++) {
    // The count of four, together with the four pads checked below, rules out any additional mark,
    // such as one from the rejected pad 9.
    EXPECT_EQ(failures_of(&t.ch, eb), 4u) << eb;
    for (uint32_t pad : want) EXPECT_TRUE(failed(&t.ch, eb, pad)) << eb << " " << pad;
  }
}

TEST_F(UpgradeTest, CarryOverWritesOnlyTheMaskedPadsAndAReloadKeepsThemRetired) {
  {
    // This channel lives in an inner scope and is gone before the second one is created, so what
    // the second load knows can come only from the flash.
    TestChannel t;
    old_map(3, {replacement(1, {{5, 4}, {6, 4}}), replacement(2, {{2, 5}})}, vlx_ebmap_bank_data_bytes(&t.ch, 3, 1));
    ASSERT_EQ(vlx_ebmap_load(&t.ch), -22);
    ASSERT_NE(t.ch.upgrade_failures, nullptr);
    vmk_sim_log_clear();
    EXPECT_EQ(vlx_ebmap_upgrade_write(&t.ch), 0);
    EXPECT_TRUE(logged("vxc7: wrote preserved LEB map."));
    EXPECT_EQ(t.ch.upgrade_failures, nullptr);
    EXPECT_EQ(t.ch.ebmap_upgrade_pending, 0u);
    // The user-failure events of the carry-over: one per erase block with
    // failures, listing exactly its masked pads with the block as value.
    const std::vector<uint8_t> mel = t.mel();
    std::vector<std::pair<uint32_t, std::set<uint32_t>>> events;
    // Walks the event log by each entry's own size, held in bytes 2 and 3 behind a 16-bit type.
    // The check for at least 4 matters, because a size of 0 would keep the loop on the same entry
    // forever.
    for (size_t at = 0; at + 4 <= mel.size();) {
      const uint16_t type = uint16_t(mel[at] | mel[at + 1] << 8), size = uint16_t(mel[at + 2] | mel[at + 3] << 8);
      ASSERT_GE(size, 4u);
      if (type == VLX_MEL_USER_FAILURE) {
        const uint32_t eb = mel[at + 4] | mel[at + 5] << 8;
        EXPECT_EQ(std::string(reinterpret_cast<const char *>(&mel[at + 6]), 7), "upgrade");
        // The eight letters fill bytes 14 to 21 completely, with no terminator, since the count
        // follows at byte 22. The comparison therefore takes an explicit length.
        EXPECT_EQ(std::string(reinterpret_cast<const char *>(&mel[at + 14]), 8), "preserve");
        const uint32_t k = mel[at + 22] | mel[at + 23] << 8;
        std::set<uint32_t> pads;
        for (uint32_t i = 0; i < k; i++) {
          // Entries are four bytes each from offset 26, pad first and erase block second. With two
          // pads, the pads are at 26 and 30 and the block values at 28 and 32.
          pads.insert(mel[at + 26 + 4 * i] | mel[at + 27 + 4 * i] << 8);
          EXPECT_EQ(uint32_t(mel[at + 28 + 4 * i] | mel[at + 29 + 4 * i] << 8), eb);
        }
        events.push_back({eb, pads});
      }
      at += size;
    }
    ASSERT_EQ(events.size(), 2u);
    EXPECT_EQ(events[0].first, 4u);
    EXPECT_EQ(events[0].second, (std::set<uint32_t>{5, 6}));
    EXPECT_EQ(events[1].first, 5u);
    EXPECT_EQ(events[1].second, (std::set<uint32_t>{2}));
  }
  TestChannel again;
  ASSERT_EQ(vlx_ebmap_load(&again.ch), 0) << "the new map is found before the old one";
  EXPECT_EQ(again.ch.ebmap_upgrade_pending, 0u);
  EXPECT_EQ(again.entry(4).good_pad_mask[0] & ((1u << 5) | (1u << 6)), 0u);
  // 0x9f is 0xff without bits 5 and 6, so the six other pads of the block must still be good.
  EXPECT_EQ(again.entry(4).good_pad_mask[0] & 0x9f, 0x9fu) << "only the masked pads";
  EXPECT_EQ(again.entry(5).good_pad_mask[0] & (1u << 2), 0u);
  // Block 3 held the old map and had no failures of its own, so it keeps its eight pads.
  EXPECT_EQ(again.entry(3).good_pad_mask[0], 0xffu);
}

// 11-bit media: two 240-byte codewords of 224 data bytes per read, written
// with the card model's BCH code of that scheme.
std::vector<uint8_t> eleven_bit(const std::vector<uint8_t> &data, size_t chunks, int flips) {
  const card::bch::Code code(card::hw::kBchCodes[2]);
  // The offsets below are written for 224 data bytes and 16 check bytes, so a change to the code
  // table shows here first.
  EXPECT_EQ(code.codeword_bytes(), 240u);
  EXPECT_EQ(code.data_bytes(), 224u);
  std::vector<uint8_t> out;
  for (size_t c = 0; c < chunks; c++) {
    std::vector<uint8_t> cw(240, 0xff);
    // Short data leaves the rest of the chunk at 0xff, and the check bytes are computed over that
    // filling too.
    for (size_t i = 0; i < 224 && c * 224 + i < data.size(); i++) cw[i] = data[c * 224 + i];
    code.encode(cw);
    // Errors are added after encoding, each in a different byte: flips 0, 1 and 2 hit bit 0 of
    // byte 3, bit 1 of byte 20 and bit 2 of byte 37. Up to 12 flips stay inside the codeword, the
    // last at byte 190.
    for (int f = 0; f < flips; f++) cw[17 * f + 3] ^= uint8_t(1u << (f % 8));
    out.insert(out.end(), cw.begin(), cw.end());
  }
  return out;
}

TEST_F(UpgradeTest, ElevenBitMediaIsProbedAndReadBack) {
  TestChannel t;
  std::vector<uint8_t> header;
  old_header(header, 0, VLX_UPGRADE_MAGIC_A, 4, 0, 1);
  // 448 is two chunks of 224 data bytes, the most that one read of this media covers.
  header.resize(448, 0);
  for (size_t i = 300; i < 448; i++) header[i] = uint8_t(i);
  nand.pages[{0, 0}] = eleven_bit(header, 2, 3);
  // Page 1: a bank replacement record in the first chunk; erased chunks
  // after it read as all ones (the end of the log).
  Rec r = bank_replacement(4, 0x02);
  nand.pages[{0, 1}] = eleven_bit(r.b, 1, 2);
  std::vector<uint8_t> buf(448);
  // Offset 300 lies 76 bytes into the second chunk, and 300 + 148 ends exactly at 448. The read
  // further down, 400 + 64 = 464, runs over that end and must be refused.
  ASSERT_EQ(vlx_upgrade_read_old(&t.ch, 0, buf.data(), 148, 300), 0);
  EXPECT_TRUE(logged("vxc7: Upgrade: Detected 11bit ECC media via probe of EB 0."));
  EXPECT_EQ(t.ch.upgrade_ecc_kind, VLX_UPGRADE_ECC_11BIT);
  for (size_t i = 0; i < 148; i++) ASSERT_EQ(buf[i], uint8_t(300 + i)) << "corrected data of the second chunk " << i;
  EXPECT_EQ(vlx_upgrade_read_old(&t.ch, 0, buf.data(), 64, 400), -22) << "past the two chunks";
  ASSERT_EQ(vlx_ebmap_load(&t.ch), -22);
  EXPECT_TRUE(logged("entering raw mode for LEB map recovery. This may take several minutes."));
  EXPECT_TRUE(logged("reading old LEB map page 1/7..."));
  EXPECT_TRUE(logged("resetting after LEB map recovery..."));
  ASSERT_NE(t.ch.upgrade_failures, nullptr);
  // Mask 0x02 selects bank 1 alone, and a bank takes eight pad numbers in this geometry, hence pad
  // 12.
  EXPECT_TRUE(failed(&t.ch, 2, 8 + 4)) << "bank 1, pad 4";
  EXPECT_EQ(failures_of(&t.ch, 2), 1u);

  // A chunk with more errors than the code corrects.
  nand.pages[{0, 1}] = eleven_bit(r.b, 1, 12);
  // Twelve more flips, on bit 6 of bytes 1, 20, 39 and so on. None of them undoes an earlier flip,
  // so the chunk ends up with 24 wrong bits.
  for (int i = 0; i < 12; i++) nand.pages[{0, 1}][i * 19 + 1] ^= 0x40;
  vmk_sim_log_clear();
  EXPECT_EQ(vlx_upgrade_process_old_map(&t.ch, 0, 0), -14);
  EXPECT_TRUE(logged("old LEB map page 1:0 uncorrectable @ offset 0."));
  // The successful load above had left a table, so null here shows that a failed run does not keep
  // the earlier results.
  EXPECT_EQ(t.ch.upgrade_failures, nullptr);
}

TEST_F(UpgradeTest, HardwareEccMediaReadsThroughTheDataPath) {
  TestChannel t;
  std::vector<uint8_t> page0;
  old_header(page0, 0, VLX_UPGRADE_MAGIC_A, 4, 2, 1);
  // The pattern starts behind the 24-byte header. As 3 is odd, the values repeat only after 256
  // bytes, so a read from a slightly wrong offset would not match.
  for (size_t i = 24; i < 400; i++) put(page0, i, 1, uint8_t(i * 3));
  nand.pages[{2, 0}] = page0;
  std::vector<uint8_t> buf(100);
  ASSERT_EQ(vlx_upgrade_read_old(&t.ch, 2, buf.data(), 100, 200), 0);
  EXPECT_EQ(t.ch.upgrade_ecc_kind, VLX_UPGRADE_ECC_HW);
  EXPECT_FALSE(logged("Detected 11bit ECC media"));
  for (size_t i = 0; i < 100; i++) ASSERT_EQ(buf[i], uint8_t((200 + i) * 3)) << i;
}

// --- Old NV data ---------------------------------------------------------------------------

struct OldHeader {
  // A header counts only when this names the block it is stored in; the scan test gives block 2 a
  // header naming block 7.
  uint16_t eb_named;
  uint16_t version;
  uint32_t erase_count;
  uint32_t layout;  // 0: no NV marker
  // Among usable headers the highest number wins. It is also added to most counters below, so a
  // value read back tells which block it came from.
  uint64_t seq;
  uint64_t phys_written;
};

std::vector<uint8_t> old_eb_header(const OldHeader &h) {
  std::vector<uint8_t> p(312, 0);
  put(p, 64, 1, VLX_UPGRADE_EB_HEADER);
  put(p, 66, 2, h.version);
  put(p, 68, 4, h.eb_named);
  put(p, 76, 4, h.erase_count);
  // The layout is the low byte of the marker word, so layout 3 is stored as 0xc0ffee03. Layout 0
  // leaves the word zero.
  if (h.layout != 0) put(p, 154, 4, 0xc0ffee00u | h.layout);
  put(p, 158, 8, h.seq);
  put(p, 166, 8, 1000 + h.seq);   // origin
  put(p, 174, 8, 2000 + h.seq);   // update
  put(p, 182, 8, h.phys_written);
  put(p, 190, 8, 3000 + h.seq);   // logical written
  put(p, 198, 8, 4000 + h.seq);   // physical read
  put(p, 206, 8, 5000 + h.seq);   // logical read
  put(p, 214, 4, 77);             // seconds attached
  put(p, 218, 4, 0);              // flags
  put(p, 222, 8, 6000 + h.seq);   // target
  put(p, 230, 8, 7000 + h.seq);   // first use
  return p;
}

TEST_F(UpgradeTest, OldNvScanFillsEraseCountsAndTheHistory) {
  TestChannel t;
  nand.pages[{0, 0}] = old_eb_header({0, 4, 100, 3, 5, 10});
  nand.pages[{1, 0}] = old_eb_header({1, 4, 300, 6, 9, 20});
  // Neither number may count: with 900 included the average would be 1500 / 4 = 375, and sequence
  // 90 would beat block 1.
  nand.pages[{2, 0}] = old_eb_header({7, 4, 900, 3, 90, 30});  // names another block
  // One byte count over the limit spoils the history but not the erase count: sequence 60 must
  // lose to block 1's 9, while the 200 still enters the average.
  nand.pages[{3, 0}] = old_eb_header({3, 4, 200, 3, 60, KELVANE_NV_BYTE_LIMIT + 1});
  // Block 4 erased; block 5 is the last good one and is not scanned.
  nand.pages[{5, 0}] = old_eb_header({5, 4, 5000, 3, 99, 40});
  vlx_upgrade_nv_usage u{};
  ASSERT_EQ(vlx_upgrade_scan_nv(&t.ch, &u), 0);
  EXPECT_TRUE(logged("vxc7: Upgrade: Scanning for old NV data..."));
  EXPECT_TRUE(logged("vxc7: Upgrade: Average erase count is 200"));
  EXPECT_TRUE(logged("vxc7: Upgrade: Retrieving old NV data from block 1"));
  // The average is (100 + 300 + 200) / 3 = 200. Blocks 2 and 4 have no usable count of their own
  // and receive it.
  const uint32_t want_ec[] = {100, 300, 200, 200, 200};
  for (uint32_t eb = 0; eb < 5; eb++) EXPECT_EQ(t.info[eb].erase_count, want_ec[eb]) << eb;
  EXPECT_EQ(u.origin, 1009u);
  EXPECT_EQ(u.update, 2009u);
  EXPECT_EQ(u.phys_written, 20u);
  EXPECT_EQ(u.log_written, 3009u);
  EXPECT_EQ(u.phys_read, 4009u);
  EXPECT_EQ(u.log_read, 5009u);
  EXPECT_EQ(u.attach_secs, 77u);
  EXPECT_EQ(u.target, 6009u);
  EXPECT_EQ(u.first_use, 7009u);

  // The history takes them when no current entry exists.
  t.ch.bytes_written = 5;
  ASSERT_EQ(kelvane_nv_create(&t.ch, nullptr, 1), 0);
  EXPECT_EQ(t.ch.upgrade_old_stats, 1u);
  std::vector<uint8_t> b(KELVANE_NV_BLOCK_BYTES);
  const uint8_t *blk = t.ch.nv->buf + KELVANE_NV_ENTRY_HEADER;
  EXPECT_EQ(kelvane_nv_get(blk + KELVANE_NV_OFF_ORIGIN, 8), 1009u);
  EXPECT_EQ(kelvane_nv_get(blk + KELVANE_NV_OFF_LOG_READ, 8), 5009u);
  EXPECT_EQ(kelvane_nv_get(blk + KELVANE_NV_OFF_TARGET, 8), 6009u);
  EXPECT_EQ(kelvane_nv_get(blk + KELVANE_NV_OFF_FIRST_USE, 8), 7009u);
  // The history numbers its entries itself; the old header's sequence 9 is not carried over.
  EXPECT_EQ(kelvane_nv_get(blk + KELVANE_NV_OFF_SEQ, 8), 2u);
  // 20 from the old header plus the 5 set on the channel above.
  EXPECT_EQ(kelvane_nv_get(blk + KELVANE_NV_OFF_PHYS_WRITTEN, 8), 25u) << "merged with the channel's counter";
  kelvane_nv_destroy(&t.ch);
}

TEST_F(UpgradeTest, OldNvScanWithoutUsableData) {
  TestChannel t;
  nand.pages[{0, 0}] = old_eb_header({0, 3, 100, 3, 5, 10});  // version 3: no NV data
  // Version 4 is accepted elsewhere, so here it is the layout that makes the header unusable.
  nand.pages[{1, 0}] = old_eb_header({1, 4, 100, 2, 8, 10});  // layout 2
  vlx_upgrade_nv_usage u{};
  EXPECT_EQ(vlx_upgrade_scan_nv(&t.ch, &u), VLX_UPGRADE_NO_NV);
  EXPECT_TRUE(logged("vxc7: Upgrade: No old NV data available"));
  // Cleared so that the checks below see only the lines logged while the history is created.
  vmk_sim_log_clear();
  ASSERT_EQ(kelvane_nv_create(&t.ch, nullptr, 1), 0);
  EXPECT_TRUE(logged("Init NV data"));
  EXPECT_FALSE(logged("No NV data available")) << "the old scan found nothing: only the second line";
  EXPECT_EQ(t.ch.upgrade_old_stats, 0u);
  kelvane_nv_destroy(&t.ch);
}

}  // namespace
