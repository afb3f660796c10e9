// Older media over a golden card loaded as a module, its media file written
// by the card model's fixture generator: older maps found by the load and
// read back (hardware-ECC media with and without the scramble marker, and
// 11-bit media through raw mode), their failures carried into the new map,
// and the usage history adopted from older erase-block headers. A
// cross-check first shows that the generator lays pages out as the driver
// reads them.
#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <functional>
#include <set>
#include <string>
#include <vector>

#include "card/hw_contract.h"
#include "card/media_fixtures.h"
#include "engine/kelvane_addr.h"
#include "engine/vlx_inline.h"
#include "engine/vlx_mac.h"
#include "media/kelvane_nv.h"
#include "media/tests/module/golden_boot.h"
#include "media/tests/upgrade_failures.h"
#include "media/vlx_ebmap.h"
#include "media/vlx_ebmap_upgrade.h"
#include "platform/kvlx_vmalloc.h"
#include "vmk/mem.h"

namespace {

namespace fx = card::fixtures;

using upgradetest::failed;
using upgradetest::failures_of;

class OlderMedia : public GoldenBoot {
 protected:
  CardSpec card_spec() const override { return spec_; }
  CardSpec spec_;
  // Writes the card's media file before the card is plugged over it.
  void write_media(const std::function<void(fx::MediaWriter &)> &fn) {
    fx::MediaWriter w(card_spec().hw, media_path());
    fn(w);
  }
  // A page of driver block eb programmed and read back through the engine.
  void round_trip(uint16_t eb, uint32_t page) {
    const uint32_t len = vlx_ebmap_page_len(ch, eb, uint16_t(page));
    ASSERT_GT(len, 0u);
    uint32_t off = 0;
    for (uint32_t q = 0; q < page; q++) off += vlx_ebmap_page_len(ch, eb, uint16_t(q));
    auto *out = static_cast<uint8_t *>(kvlx_vmalloc(len));
    auto *in = static_cast<uint8_t *>(kvlx_vmalloc(len));
    ASSERT_NE(out, nullptr);
    ASSERT_NE(in, nullptr);
    for (uint32_t i = 0; i < len; i++) out[i] = uint8_t(i * 13 + eb);
    EXPECT_EQ(kelvane_erase_sync(ch, eb, nullptr, 0), 0);
    EXPECT_EQ(kelvane_page_program_sync(ch, kelvane_chan_addr(off, eb, 0), out, len, nullptr), 0);
    std::memset(in, 0, len);
    EXPECT_EQ(kelvane_raw_read_sync(ch, kelvane_chan_addr(off, eb, 0), in, len, 0), 0);
    EXPECT_EQ(std::memcmp(in, out, len), 0) << "block " << eb << " page " << page;
    kvlx_vfree(out, len);
    kvlx_vfree(in, len);
  }
  std::string line(const char *text) const { return std::string(dev_->bus_name) + ": " + text; }
  int count_line(const char *text) const { return count(line(text).c_str()); }
};

// What the generator computes for a fresh block (no map entry: the layout
// every load starts from), its keystream and its MAC area, against what the
// driver computes and decodes on the card it describes: the golden card and
// cards of 16, 24 + 1 and 30 pads.
TEST_F(OlderMedia, GeneratorLaysPagesOutAsTheDriverReadsThem) {
  for (const auto &hw : {card::HardwareDescription::golden(), card::HardwareDescription::with_pads(16),
                         card::HardwareDescription::with_pads(25), card::HardwareDescription::with_pads(30)}) {
    SCOPED_TRACE(hw.total_pads);
    spec_.hw = hw;
    std::filesystem::remove(media_path());
    ASSERT_NO_FATAL_FAILURE(boot());
    ASSERT_EQ(dev_->leb_map_present, 0u) << "a fresh card: every entry as a load starts it";
    // Each card its own file: a file another card sized is refused.
    const std::string cross_check = dir_.str() + "/cross_check.nand";
    std::filesystem::remove(cross_check);
    fx::MediaWriter w(card_spec().hw, cross_check);
    for (uint32_t bank = 0; bank < ch->geometry.banks; bank++) {
      SCOPED_TRACE(bank);
      const card::PlaneLayout l = w.fresh_layout(bank);
      EXPECT_EQ(l.raw_bytes, vlx_ebmap_bank_raw_bytes(ch, 0, bank));
      EXPECT_EQ(l.data_pads, vlx_ebmap_entry(ch, 0)->data_pad_mask[bank]);
      EXPECT_EQ(l.parity_pad, vlx_ebmap_bank_parity_pad(ch, 0, bank));
      EXPECT_EQ(w.fresh_data_bytes(bank), vlx_ebmap_bank_data_bytes(ch, 0, bank));
    }
    for (uint16_t seed : {uint16_t(1), uint16_t(0x4321), uint16_t(0x7fff), uint16_t(0xc123)})
      EXPECT_EQ(fx::keystream(seed), vlx_mac_keystream(seed)) << seed;
    struct {
      uint16_t seed, eq_mode;
      uint32_t mask;
    } macs[] = {{0x1234, 1, 0xff}, {0x8001, 3, 0xffff}, {0x00ff, 2, 0x3fffffff}};
    for (const auto &m : macs) {
      SCOPED_TRACE(m.mask);
      const std::vector<uint8_t> chunk = w.mac_chunk(m.seed, m.eq_mode, m.mask);
      ASSERT_EQ(chunk.size(), ch->geometry.ecc_chunk_size);
      vlx_mac_header hdr{};
      ASSERT_EQ(vlx_mac_ecc_decode(ch->ebmap->mac_engine, chunk.data(), &hdr, ch, 0, 0, 1), 0);
      EXPECT_EQ(hdr.seed, m.seed);
      EXPECT_EQ(hdr.eq_mode, m.eq_mode);
      EXPECT_EQ(vlx_mac_header_pad_mask(&hdr), m.mask);
    }
    ASSERT_NO_FATAL_FAILURE(shut_down());
  }
}

// Older maps on hardware-ECC media: the load finds each and reads its
// failures back, leaving attach disabled; the carry-over a format starts
// with retires exactly those pads in the new map, which the next load takes
// (attach allowed again), and data round-trips over the smaller blocks.
TEST_F(OlderMedia, OlderMapsAreReadBackAndCarriedIntoTheNewMap) {
  struct Case {
    const char *what;
    fx::OldMap map;
    // Erase block -> failed pads; with fewer than three blocks, block 3 is
    // one the records do not name.
    std::vector<std::pair<uint32_t, std::set<uint32_t>>> want;
    std::vector<std::string> lines;
  };
  auto with = [](fx::OldMap m, auto change) {
    change(m);
    return m;
  };
  fx::OldMap base;
  base.primary = 0;
  base.shadow = 1;
  // A filler record across pages 1 and 2 (a page holds 56448 bytes), then
  // the replacements.
  for (int i = 0; i < 28; i++) base.records.push_back(fx::old_record(0x42, 2048));
  base.records.push_back(fx::old_replacement(1, {{5, 4}, {6, 4}, {7, 99}}));
  base.records.push_back(fx::old_replacement(2, {{2, 5}, {600, 5}}));
  const std::vector<std::pair<uint32_t, std::set<uint32_t>>> kinds12 = {{4, {5, 6}}, {5, {2}}};
  const std::vector<Case> cases = {
      {"no marker", base, kinds12,
       {"Upgrade: Found old LEB map revision 11 in EB 0.", "invalid chip 7 in replacement action record.",
        "invalid chip 600 in replacement action record."}},
      {"the newer magic", with(base, [](fx::OldMap &m) { m.magic = fx::kOldMapMagicNewer; }), kinds12,
       {"Upgrade: Found old LEB map revision 11 in EB 0."}},
      {"marker, scrambled header",
       with(base,
            [](fx::OldMap &m) {
              m.marker = true;
              m.s = 0x123456789abcull;
              m.revision = 7;
            }),
       kinds12, {"Upgrade: Found old LEB map revision 7 in EB 0."}},
      {"marker with s = 0: unscrambled", with(base, [](fx::OldMap &m) { m.marker = true; }), kinds12,
       {"Upgrade: Found old LEB map revision 11 in EB 0."}},
      // Bank b, pad 3: b * 8 + 3 in every block; pad 9 of 8 is refused.
      {"bank mask", with(base, [](fx::OldMap &m) { m.records = {fx::old_replacement(3, {{3, 0x05}, {9, 0x01}})}; }),
       {{2, {3, 19}}, {3, {3, 19}}, {40, {3, 19}}},
       {"invalid chip 9 in replacement action record."}},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    std::filesystem::remove(media_path());
    ASSERT_NO_FATAL_FAILURE(write_media([&](fx::MediaWriter &w) { w.old_map(0, c.map); }));
    ASSERT_NO_FATAL_FAILURE(boot({}, false));
    EXPECT_EQ(ch->chan_state.state, VORTEL_CHANNEL_RUNNING);
    for (const std::string &l : c.lines) EXPECT_EQ(count_line(l.c_str()), 1) << l;
    EXPECT_EQ(count_line("old LEB map recovered successfully."), 1);
    EXPECT_EQ(count("Detected 11bit ECC media"), 0);
    EXPECT_EQ(count_line("Upgrade: attach disabled."), 1);
    EXPECT_EQ(dev_->attach_disabled, 1u);
    EXPECT_EQ(dev_->upgrade_in_progress, 1u);
    EXPECT_EQ(ch->ebmap_upgrade_pending, 1u);
    ASSERT_NE(ch->upgrade_failures, nullptr);
    for (const auto &[eb, pads] : c.want) {
      EXPECT_EQ(failures_of(ch, eb), pads.size()) << eb;
      for (uint32_t pad : pads) EXPECT_TRUE(failed(ch, eb, pad)) << eb << " " << pad;
    }
    if (c.want.size() < 3) {
      EXPECT_EQ(failures_of(ch, 3), 0u) << "a block the records do not name";
    }

    ASSERT_EQ(vlx_ebmap_upgrade_write(ch), 0);
    EXPECT_EQ(count_line("wrote preserved LEB map."), 1);
    EXPECT_EQ(ch->ebmap_upgrade_pending, 0u);
    ASSERT_NO_FATAL_FAILURE(shut_down());
    ASSERT_NO_FATAL_FAILURE(boot());
    EXPECT_EQ(dev_->attach_disabled, 0u);
    EXPECT_EQ(count("Upgrade: Found old LEB map"), 0) << "the new map is found before the old one";
    for (const auto &[eb, pads] : c.want) {
      uint32_t retired[4] = {};
      for (uint32_t pad : pads) retired[pad / 8] |= 1u << (pad % 8);
      for (uint32_t bank = 0; bank < 4; bank++)
        EXPECT_EQ(vlx_ebmap_bank_pad_mask(ch, eb, bank), 0xffu & ~retired[bank]) << eb << " bank " << bank;
    }
    if (c.want.size() < 3) {
      EXPECT_EQ(vlx_ebmap_bank_pad_mask(ch, 3, 0), 0xffu);
    }
    const uint16_t smaller = uint16_t(c.want.front().first);
    ASSERT_NO_FATAL_FAILURE(round_trip(smaller, *c.want.front().second.begin() / 8));
    ASSERT_NO_FATAL_FAILURE(shut_down());
  }
}

// What is no older map, and an older map that cannot be read back: a
// foreign magic or a header naming other blocks is not taken for one (the
// card is a card without a map); records of impossible sizes end the
// reading back with no failures table, the upgrade still pending, and the
// records' sizes of 2048 and 8 are read back whole.
TEST_F(OlderMedia, OlderMapsThatAreRefusedOrCannotBeReadBack) {
  struct Case {
    const char *what;
    uint64_t magic;
    uint32_t primary, shadow;
    uint32_t size;  // of a record before a replacement of pad 1 in block 4
    bool found, recovered;
    const char *line;
  } cases[] = {
      {"foreign magic", 0x1122334455667788ull, 0, 1, 8, false, false, "Unable to read LEB map.  Disabling attach."},
      {"names other blocks", fx::kOldMapMagic, 5, 6, 8, false, false, "Unable to read LEB map.  Disabling attach."},
      {"record of 2048 bytes", fx::kOldMapMagic, 0, 1, 2048, true, true, "old LEB map recovered successfully."},
      {"record of 8 bytes", fx::kOldMapMagic, 0, 1, 8, true, true, "old LEB map recovered successfully."},
      {"record of 2049 bytes", fx::kOldMapMagic, 0, 1, 2049, true, false,
       "old media event log contains impossibly large entity."},
      {"record of 7 bytes", fx::kOldMapMagic, 0, 1, 7, true, false,
       "old media event log contains impossibly small entity."},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    std::filesystem::remove(media_path());
    fx::OldMap m;
    m.magic = c.magic;
    m.primary = c.primary;
    m.shadow = c.shadow;
    std::vector<uint8_t> r = fx::old_record(0x42, c.size < 8 ? 8 : c.size);
    r[4] = uint8_t(c.size);
    r[5] = uint8_t(c.size >> 8);
    m.records = {r, fx::old_replacement(2, {{1, 4}})};
    ASSERT_NO_FATAL_FAILURE(write_media([&](fx::MediaWriter &w) {
      if (c.primary == 0) {
        w.old_map(0, m);
        return;
      }
      // Block 0 holds a header that names blocks 5 and 6 only.
      std::vector<uint8_t> page0(288, 0);
      const uint64_t words[] = {c.magic, uint64_t(11) | uint64_t(c.primary) << 32, c.shadow};
      for (unsigned i = 0; i < 3; i++)
        for (unsigned k = 0; k < 8; k++) page0[8 * i + k] = uint8_t(words[i] >> (8 * k));
      w.erase_block(0, 0);
      w.write_page(0, 0, 0, page0);
    }));
    ASSERT_NO_FATAL_FAILURE(boot({}, false));
    EXPECT_EQ(ch->chan_state.state, VORTEL_CHANNEL_RUNNING);
    EXPECT_EQ(count("Upgrade: Found old LEB map"), c.found ? 1 : 0);
    EXPECT_EQ(count_line(c.line), 1);
    EXPECT_EQ(dev_->attach_disabled, 1u);
    EXPECT_EQ(ch->ebmap_upgrade_pending, c.found ? 1u : 0u);
    if (c.recovered) {
      ASSERT_NE(ch->upgrade_failures, nullptr);
      EXPECT_TRUE(failed(ch, 4, 1));
      EXPECT_EQ(failures_of(ch, 4), 1u);
    } else {
      EXPECT_EQ(ch->upgrade_failures, nullptr) << "a failed reading back leaves no table";
    }
    EXPECT_EQ(count_line("could not recover old LEB map. Formatting may result in unusable device."),
              c.found && !c.recovered ? 1 : 0);
    ASSERT_NO_FATAL_FAILURE(shut_down());
  }
}

// An older map written in 11-bit chunks: the probe finds 11-bit media, the
// reading back switches the card to raw mode and back in order, the channel
// runs afterwards, and after the carry-over the old failed pads are retired
// in the new map and data round-trips.
TEST_F(OlderMedia, ElevenBitMapIsRecoveredThroughRawMode) {
  // Without the marker, and behind it with its header scrambled.
  for (uint64_t s : {uint64_t(0), uint64_t(0x2468ace013ull)}) {
    SCOPED_TRACE(s);
    std::filesystem::remove(media_path());
    fx::OldMap m;
    m.eleven_bit = true;
    m.revision = 4;
    m.marker = s != 0;
    m.s = s;
    // Records across pages (a raw-mode page holds 252 chunks of 224 bytes).
    for (int i = 0; i < 30; i++) m.records.push_back(fx::old_record(0x42, 2000));
    m.records.push_back(fx::old_replacement(2, {{4, 6}, {1, 7}}));
    m.records.push_back(fx::old_replacement(3, {{6, 0x02}}));
    ASSERT_NO_FATAL_FAILURE(write_media([&](fx::MediaWriter &w) { w.old_map(0, m); }));
    ASSERT_NO_FATAL_FAILURE(boot({}, false));
    EXPECT_EQ(count_line("Upgrade: Detected 11bit ECC media via probe of EB 0."), 1);
    EXPECT_EQ(count_line("Upgrade: Found old LEB map revision 4 in EB 0."), 1);
    EXPECT_EQ(count_line("entering raw mode for LEB map recovery. This may take several minutes."), 1);
    EXPECT_EQ(count_line("reading old LEB map page 1/511..."), 1);
    EXPECT_EQ(count_line("resetting after LEB map recovery..."), 1);
    EXPECT_EQ(count_line("old LEB map recovered successfully."), 1);
    EXPECT_EQ(ch->chan_state.state, VORTEL_CHANNEL_RUNNING);
    EXPECT_EQ(dev_->attach_disabled, 1u);
    ASSERT_NE(ch->upgrade_failures, nullptr);
    EXPECT_TRUE(failed(ch, 6, 4));
    EXPECT_TRUE(failed(ch, 7, 1));
    EXPECT_TRUE(failed(ch, 6, 8 + 6)) << "bank 1, pad 6";
    EXPECT_EQ(failures_of(ch, 6), 2u);
    EXPECT_EQ(failures_of(ch, 20), 1u);

    // The raw-mode writes of the control block, in order: scramblers and ECC
    // off, then the reset pulse and the configuration's values back (then the
    // restart configures the channel again).
    const uint64_t control = card::hw::kLayout[0].control;
    std::vector<std::pair<uint32_t, uint32_t>> writes;
    for (const card::RegWriteRecord &r : model().register_writes()) {
      const uint64_t reg = r.offset - control;
      if (reg == 0x084 || reg == 0x41C || reg == 0x424 || reg == 0x434) writes.push_back({uint32_t(reg), r.value});
    }
    size_t at = 0;
    while (at < writes.size() && !(writes[at].first == 0x41C && writes[at].second == 0)) at++;
    ASSERT_GE(at, 2u) << "ECC never switched off";
    const std::vector<std::pair<uint32_t, uint32_t>> want = {{0x424, 3}, {0x434, 3}, {0x41C, 0}, {0x084, 1},
                                                             {0x084, 0}, {0x41C, 4}};
    ASSERT_GE(writes.size(), at - 2 + want.size() + 2);
    for (size_t i = 0; i < want.size(); i++) {
      EXPECT_EQ(writes[at - 2 + i].first, want[i].first) << i;
      EXPECT_EQ(writes[at - 2 + i].second, want[i].second) << i;
    }
    EXPECT_EQ(writes[at + 4].first, 0x424u);
    EXPECT_EQ(writes[at + 5].first, 0x434u);

    ASSERT_EQ(vlx_ebmap_upgrade_write(ch), 0);
    EXPECT_EQ(count_line("wrote preserved LEB map."), 1);
    EXPECT_EQ(vlx_ebmap_bank_pad_mask(ch, 6, 0), 0xffu & ~(1u << 4));
    EXPECT_EQ(vlx_ebmap_bank_pad_mask(ch, 6, 1), 0xffu & ~(1u << 6));
    EXPECT_EQ(vlx_ebmap_bank_pad_mask(ch, 7, 0), 0xffu & ~(1u << 1));
    ASSERT_NO_FATAL_FAILURE(round_trip(6, 0));
    ASSERT_NO_FATAL_FAILURE(round_trip(6, 1));
    ASSERT_NO_FATAL_FAILURE(shut_down());
    ASSERT_NO_FATAL_FAILURE(boot());
    EXPECT_EQ(dev_->attach_disabled, 0u);
    EXPECT_EQ(vlx_ebmap_bank_pad_mask(ch, 6, 0), 0xffu & ~(1u << 4));
    ASSERT_NO_FATAL_FAILURE(round_trip(7, 0));
    ASSERT_NO_FATAL_FAILURE(shut_down());
  }
}

// An 11-bit codeword with bit errors: up to the code's 11 corrected, one
// more ends the reading back with no table; raw mode is left either way
// and the channel runs.
TEST_F(OlderMedia, ElevenBitPagesAreCorrectedUpToTheCodesStrength) {
  const struct {
    uint32_t bits;
    bool recovered;
  } cases[] = {{11, true}, {12, false}};
  for (const auto &c : cases) {
    SCOPED_TRACE(c.bits);
    std::filesystem::remove(media_path());
    fx::OldMap m;
    m.eleven_bit = true;
    m.records = {fx::old_replacement(2, {{4, 6}})};
    m.page1_bit_errors = c.bits;
    ASSERT_NO_FATAL_FAILURE(write_media([&](fx::MediaWriter &w) { w.old_map(0, m); }));
    ASSERT_NO_FATAL_FAILURE(boot({}, false));
    EXPECT_EQ(ch->chan_state.state, VORTEL_CHANNEL_RUNNING);
    EXPECT_EQ(count_line("resetting after LEB map recovery..."), 1);
    EXPECT_EQ(count_line("old LEB map page 1:0 uncorrectable @ offset 0."), c.recovered ? 0 : 1);
    EXPECT_EQ(count_line("old LEB map recovered successfully."), c.recovered ? 1 : 0);
    EXPECT_EQ(count_line("could not recover old LEB map. Formatting may result in unusable device."),
              c.recovered ? 0 : 1);
    if (c.recovered) {
      ASSERT_NE(ch->upgrade_failures, nullptr);
      EXPECT_TRUE(failed(ch, 6, 4));
    } else {
      EXPECT_EQ(ch->upgrade_failures, nullptr);
    }
    EXPECT_EQ(dev_->attach_disabled, 1u) << "the upgrade is pending either way";
    ASSERT_NO_FATAL_FAILURE(shut_down());
  }
}

// A channel that does not come back from raw mode (its configuration is
// refused memory at the restart) has failed: the load says so and the
// recovery does not claim success.
TEST_F(OlderMedia, ElevenBitRecoveryWhoseRestartFailsFailsTheChannel) {
  fx::OldMap m;
  m.eleven_bit = true;
  m.records = {fx::old_replacement(2, {{4, 6}})};
  ASSERT_NO_FATAL_FAILURE(write_media([&](fx::MediaWriter &w) { w.old_map(0, m); }));
  // The bring-up's configuration takes three tables; the restart's first
  // is refused.
  vmk_sim_mem_inject_at(VMK_SIM_MEM_FAULT_VMALLOC, "kelvane_configure_nand_controller", 0, SIZE_MAX, 3, 1);
  ASSERT_NO_FATAL_FAILURE(plug());
  vmk_sim_log_clear();
  ASSERT_EQ(load({"auto_attach=0"}), 0);
  EXPECT_EQ(vmk_sim_mem_injected(VMK_SIM_MEM_FAULT_VMALLOC), 1u);
  vmk_sim_mem_reset(0);
  dev_ = vortel_nand_get_first();
  ASSERT_NE(dev_, nullptr);
  ch = &dev_->channel;
  EXPECT_EQ(count_line("resetting after LEB map recovery..."), 1);
  EXPECT_EQ(count_line("cannot initialize ECC."), 1);
  EXPECT_EQ(count_line("Failing channel."), 1);
  EXPECT_EQ(count("old LEB map recovered successfully."), 0);
  EXPECT_EQ(ch->chan_state.state, VORTEL_CHANNEL_BAD);
  EXPECT_EQ(dev_->attach_disabled, 1u);
  // What was read back waits for a format all the same.
  ASSERT_NE(ch->upgrade_failures, nullptr);
  EXPECT_TRUE(failed(ch, 6, 4));
}

// Older erase-block headers with usage data: a card without a map scans
// them at registration, takes their erase counts (the average for the
// others) and starts its history from the newest usable NV data.
TEST_F(OlderMedia, HistoryIsAdoptedFromOlderHeaders) {
  auto header = [](uint32_t eb, uint32_t ec, uint32_t layout, uint64_t seq) {
    fx::OldEbHeader h;
    h.eb_named = eb;
    h.erase_count = ec;
    h.nv_layout = layout;
    h.seq = seq;
    h.origin = 1000 + seq;
    h.update = 2000 + seq;
    h.phys_written = 10 * seq;
    h.log_written = 3000 + seq;
    h.phys_read = 4000 + seq;
    h.log_read = 5000 + seq;
    h.attach_secs = 77;
    h.target = 6000 + seq;
    h.first_use = 7000 + seq;
    return h;
  };
  ASSERT_NO_FATAL_FAILURE(write_media([&](fx::MediaWriter &w) {
    w.old_eb_header(0, 2, header(2, 100, 3, 5));
    w.old_eb_header(0, 3, header(3, 300, 6, 9));
    w.old_eb_header(0, 4, header(9, 900, 3, 90));  // names another block
    w.old_eb_header(0, 5, header(5, 200, 2, 60));  // layout 2 is not taken
  }));
  ASSERT_NO_FATAL_FAILURE(boot({}, false));
  EXPECT_EQ(ch->chan_state.state, VORTEL_CHANNEL_RUNNING);
  EXPECT_EQ(count_line("Upgrade: Scanning for old NV data..."), 1);
  EXPECT_EQ(count_line("Upgrade: Retrieving old NV data from block 3"), 1);
  EXPECT_EQ(ch->upgrade_old_stats, 1u);
  ASSERT_NE(ch->eb_info, nullptr);
  EXPECT_EQ(ch->eb_info[2].erase_count, 100u);
  EXPECT_EQ(ch->eb_info[3].erase_count, 300u);
  EXPECT_EQ(ch->eb_info[5].erase_count, 200u);
  EXPECT_EQ(ch->eb_info[4].erase_count, 200u) << "the average of the headers read";
  ASSERT_NE(ch->nv, nullptr);
  const uint8_t *blk = ch->nv->buf + KELVANE_NV_ENTRY_HEADER;
  EXPECT_EQ(kelvane_nv_get(blk + KELVANE_NV_OFF_ORIGIN, 8), 1009u);
  EXPECT_EQ(kelvane_nv_get(blk + KELVANE_NV_OFF_LOG_READ, 8), 5009u);
  EXPECT_EQ(kelvane_nv_get(blk + KELVANE_NV_OFF_TARGET, 8), 6009u);
  EXPECT_EQ(kelvane_nv_get(blk + KELVANE_NV_OFF_FIRST_USE, 8), 7009u);
  EXPECT_GE(kelvane_nv_get(blk + KELVANE_NV_OFF_PHYS_WRITTEN, 8), 90u) << "the old figure plus the bring-up's own";
}

}  // namespace
