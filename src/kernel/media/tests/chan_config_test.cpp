// Channel configuration over a probed described card: the register steps
// before bank discovery and the geometry derivation after identification,
// with the golden card's worked values and the edges of each step.
#include <string>
#include <vector>

#include "described_fixture.h"
#include "media/kelvane_chan_config.h"
#include "platform/vlx_params.h"

namespace {

using card::HardwareDescription;

// Each test boots a card, changes fields of cc or the module parameters, then runs configure or a
// single step. The changes have to follow boot, which clears the whole record.
struct ChanConfig : mediatest::DescribedCard {
  kelvane_chan_cfg *cc = nullptr;
  // The ASSERT macros need a void function and return only from here, so a failed boot does not
  // stop the calling test. Tests that boot in a loop check HasFatalFailure themselves.
  void boot(const HardwareDescription &d, card::CardConfig cfg = {}) {
    start_with_rings(d, cfg);
    if (HasFatalFailure()) return;
    cc = kelvane_chan_cfg_of(ch);
    std::memset(cc, 0, sizeof(*cc));
    kelvane_chan_mid_defaults(ch);
    ASSERT_EQ(kelvane_chan_ecc_setup(ch), 0);
  }
  // The steps up to discovery; then n banks as discovery found them, the
  // module layout of one controller, identification and the derivation.
  int configure(uint32_t n, uint32_t controllers = 1) {
    // The first step that fails ends the run and its code is returned unchanged, so a test can
    // tell a refusal of -22 from one of -1 or -4.
    if (int rc = kelvane_chan_read_hw(ch)) return rc;
    kelvane_chan_layout(ch);
    kelvane_chan_min_pads(ch);
    if (int rc = kelvane_chan_module_layout(ch, controllers)) return rc;
    kelvane_nand_timing_defaults(ch);
    // The golden card's ID bytes are handed over directly; bank discovery does not run in these
    // tests.
    const uint8_t id[5] = {0x2c, 0x68, 0x00, 0x27, 0xa9};
    if (int rc = kelvane_nand_identify(ch, id)) return rc;
    return kelvane_chan_derive(ch, n);
  }
  void TearDown() override {
    // The module parameters outlive the fixture, so a value left by one test would change the next
    // one's configuration.
    strict_sync = -1;
    use_command_timeouts = 1;
    enable_ecc = 1;
    force_soft_ecc = 0;
    bypass_ecc = 0;
    mediatest::DescribedCard::TearDown();
  }
  std::string line(const std::string &text) { return std::string(vortel_channel_bus_name(ch)) + ": " + text; }
};

TEST_F(ChanConfig, GoldenCardGeometry) {
  boot(HardwareDescription::golden());
  // Boot left this at zero, and fewer than 10 blocks are refused by the derivation.
  cc->block_count = 64;
  ASSERT_EQ(configure(4), 0) << (errors().empty() ? "" : errors()[0]);
  mediatest::expect_golden_geometry(ch);
  EXPECT_EQ(reg(0xC80), 1u);  // sector transfer length
  EXPECT_EQ(reg(0x153C), 1u);
  EXPECT_EQ(reg(0x41C), 4u);
  EXPECT_EQ(reg(0x1528), 3u);
  EXPECT_EQ(reg(0x124), 0xFu);
}

// The total may exceed the data pads by 0 or 1. With no spare pad one data pad is given up, so 30
// and 30 becomes 29 + 1; a difference of 2 or -1 is refused and printed as parity_width. 31 pads
// fail on the driver's limit of 30, with its own message.
TEST_F(ChanConfig, PadGeometries) {
  const struct {
    uint32_t total, data;
    int rc;
    uint32_t d, p, width, in_use;
    std::string line;
  } cases[] = {
      {8, 8, 0, 7, 1, 8, 8, ""},          // T = D: one data pad becomes parity
      {8, 7, 0, 7, 1, 8, 8, ""},
      {25, 24, 0, 24, 1, 24, 24, ""},     // 24 + 1
      {30, 30, 0, 29, 1, 32, 30, ""},
      {8, 6, -22, 0, 0, 0, 0, "unsupported pad geometry (parity_width=2)\n"},
      {8, 9, -22, 0, 0, 0, 0, "unsupported pad geometry (parity_width=-1)\n"},
      {31, 31, -22, 0, 0, 0, 0, "Too many pads for driver 31 > 30\n"},
  };
  for (const auto &k : cases) {
    // The trace packs both counts into one number: 25 pads with 24 for data shows as 2524.
    SCOPED_TRACE(k.total * 100 + k.data);
    HardwareDescription d = HardwareDescription::golden();
    d.total_pads = k.total;
    d.data_pads = k.data;
    boot(d);
    if (HasFatalFailure()) return;
    EXPECT_EQ(kelvane_chan_read_hw(ch), k.rc);
    if (k.rc == 0) {
      kelvane_chan_layout(ch);
      EXPECT_EQ(ch->geometry.data_pads, k.d);
      EXPECT_EQ(ch->geometry.parity_pads, k.p);
      EXPECT_EQ(ch->geometry.module_width_pads, k.width);
      EXPECT_EQ(ch->geometry.pads_in_use, k.in_use);
      EXPECT_TRUE(errors().empty());
    } else {
      // A refusal logs exactly one line, so a second complaint about the same card would fail
      // here.
      ASSERT_EQ(errors().size(), 1u);
      EXPECT_EQ(errors()[0], "<3>vlxerr " + line(k.line));
    }
    unplug();
  }
}

TEST_F(ChanConfig, TooManyBanks) {
  HardwareDescription d = HardwareDescription::golden();
  d.hw_banks = 16;
  boot(d);
  EXPECT_EQ(kelvane_chan_read_hw(ch), -22);
  ASSERT_EQ(errors().size(), 1u);
  EXPECT_EQ(errors()[0], "<3>vlxerr " + line("Too many banks for driver 16 > 8\n"));
}

// Both ends of the supply window are inclusive and compared as raw readings. Millivolts are too
// coarse to show the edge: 0x51BF is 20927, and 20927 * 1000 / 65536 truncates to 319, the same as
// for 0x51C0, which passes.
TEST_F(ChanConfig, PowercutSupplyEdgesAndStrictSync) {
  const struct { uint32_t supply; uint32_t flag; std::string text; } cases[] = {
      {0x51C0, 1, "Powercut flush: Supported and Enabled\n"},
      {0x6A00, 1, "Powercut flush: Supported and Enabled\n"},
      {0x51BF, 0, "Powercut flush: Supported but Disabled (319 mV).\n"},
      {0x6A01, 0, "Powercut flush: Supported but Disabled (414 mV).\n"},
  };
  for (const auto &k : cases) {
    HardwareDescription d = HardwareDescription::golden();
    d.supply = k.supply;
    boot(d);
    if (HasFatalFailure()) return;
    cc->powercut_mode = 1;
    kelvane_chan_powercut(ch);
    EXPECT_EQ(ch->powercut_flush, k.flag);
    EXPECT_GE(find("<6>vlxinf " + line(k.text)), 0) << k.text;
    unplug();
  }
  boot(HardwareDescription::golden());
  // strict_sync -1 follows the mode (1 only for mode 1); 0 and 1 stand.
  const struct { int param; uint32_t mode; uint8_t strict; uint32_t flag; } matrix[] = {
      {-1, 0, 0, 0}, {-1, 1, 1, 1}, {-1, 2, 0, 1}, {0, 1, 0, 1}, {1, 0, 1, 0}, {1, 2, 1, 1}};
  // The flag follows the mode alone: 0 clears it, 1 and 2 set it, whatever strict_sync asks for.
  for (auto k : matrix) {
    strict_sync = k.param;
    cc->powercut_mode = k.mode;
    kelvane_chan_powercut(ch);
    EXPECT_EQ(cc->strict_sync, k.strict) << k.param << " " << k.mode;
    EXPECT_EQ(ch->powercut_flush, k.flag) << k.mode;
  }
  // Mode 1 words its success as "Supported and Enabled", so these two lines come from modes 0 and
  // 2.
  EXPECT_GE(find("<6>vlxinf " + line("Powercut flush: Not Supported.\n")), 0);
  EXPECT_GE(find("<6>vlxinf " + line("Powercut flush: Enabled\n")), 0);
}

// Register 0x420 is 1 only with ECC enabled, not forced to software, and a limit of at least H.
// Bit 1 of 0x500 is cleared only when ECC is enabled and the limit is strictly above H, even in
// software mode, so limit = H has hardware ECC on with that bit still set. Bit 1 of 0x508 is set
// only when the timeouts parameter is 0.
TEST_F(ChanConfig, EccModeMatrix) {
  boot(HardwareDescription::golden());
  const struct {
    int enable, force, timeouts;
    uint32_t limit, h;
    uint32_t hw, mask, misc;
  } cases[] = {
      {1, 0, 1, 16, 16, 1, 0xE000000A, 0xFFFFFFF8},  // limit = H
      {1, 0, 1, 100, 16, 1, 0xE0000008, 0xFFFFFFF8}, // limit above H
      {1, 0, 1, 15, 16, 0, 0xE000000A, 0xFFFFFFF8},  // limit below H: off
      {0, 0, 1, 100, 16, 0, 0xE000000A, 0xFFFFFFF8},
      {1, 1, 1, 100, 16, 0, 0xE0000008, 0xFFFFFFF8},
      {1, 1, 1, 15, 16, 0, 0xE000000A, 0xFFFFFFF8},
      {1, 0, 0, 100, 16, 1, 0xE0000008, 0xFFFFFFFA},
      {1, 0, 5, 100, 16, 1, 0xE0000008, 0xFFFFFFF8},
  };
  for (auto k : cases) {
    enable_ecc = k.enable;
    force_soft_ecc = k.force;
    use_command_timeouts = k.timeouts;
    cc->hw_ecc_limit = k.limit;
    cc->ecc.hw_correction = k.h;
    kelvane_ecc_mode_apply(ch);
    EXPECT_EQ(reg(0x420), k.hw);
    EXPECT_EQ(reg(0x500), k.mask);
    EXPECT_EQ(reg(0x508), k.misc);
  }
}

// The card has 4096 blocks per bank, so base 4086 leaves 4096 - 4086 = 10, just the minimum, and
// base 4087 leaves 9. A base of 4096 is refused earlier, with -1.
TEST_F(ChanConfig, BlockRangeAndBankCount) {
  boot(HardwareDescription::golden());
  const struct { uint32_t base, count, n; int rc; uint32_t blocks; std::string line; } cases[] = {
      {4086, 0xFFFF, 4, 0, 10, ""},  // clipped to 10: passes
      {4087, 0xFFFF, 4, -22, 0, "Block range num 9 less than minimum 10\n"},
      {0, 9, 4, -22, 0, "Block range num 9 less than minimum 10\n"},
      {4096, 20, 4, -1, 0, "block range base greater than num blocks 4096 > 4096\n"},
      {0, 64, 1, 0, 64, ""},
      {0, 64, 6, -22, 0, "Number of banks 6 is not an even power of 2\n"},
  };
  for (const auto &k : cases) {
    SCOPED_TRACE(k.line);
    // The cases share one boot, so an error left by an earlier case could otherwise satisfy the
    // check below.
    vmk_sim_log_clear();
    cc->block_base = uint16_t(k.base);
    cc->block_count = uint16_t(k.count);
    EXPECT_EQ(configure(k.n), k.rc);
    if (k.rc == 0) {
      EXPECT_EQ(ch->geometry.num_erase_blocks, k.blocks);
      // The shift is log2 of the bank count; only 1 and 4 banks get this far.
      EXPECT_EQ(ch->bank_shift, k.n == 1 ? 0u : 2u);
    } else {
      ASSERT_FALSE(errors().empty());
      EXPECT_EQ(errors().back(), "<3>vlxerr " + line(k.line));
    }
  }
}

TEST_F(ChanConfig, TwoPlaneRequest) {
  boot(HardwareDescription::golden());
  cc->block_count = 64;
  // Two planes do not fit on the golden card: request 1 fails, 0 and 2 pass.
  kelvane_nand_cfg_of(ch)->two_plane_request = 1;
  EXPECT_EQ(configure(4), -4);
  EXPECT_EQ(errors().back(), "<3>vlxerr " + line("Failed to enable two plane mode\n"));
  kelvane_nand_cfg_of(ch)->two_plane_request = 0;
  // The same card configures again after the refusal, so a failed request does not block a later
  // run.
  EXPECT_EQ(configure(4), 0);
}

// The result is the largest whole number of chunks that fits the row and is a multiple of the
// third argument, or 0 if that leaves fewer than two chunks. For 350 bytes and chunks of 100, 300
// / 8 leaves a remainder, so it drops to 200.
TEST_F(ChanConfig, RowFit) {
  EXPECT_EQ(kelvane_row_fit(60480, 960, 8), 60480u);
  EXPECT_EQ(kelvane_row_fit(960, 960, 8), 0u);  // exactly one chunk: none
  EXPECT_EQ(kelvane_row_fit(2000, 960, 8), 1920u);
  EXPECT_EQ(kelvane_row_fit(3 * 100 + 50, 100, 8), 200u);  // 300 is not a multiple of 8
  // A chunk size of zero gives 0 and must not reach a division.
  EXPECT_EQ(kelvane_row_fit(10, 0, 8), 0u);
}

TEST_F(ChanConfig, BypassChunk) {
  boot(HardwareDescription::golden());
  cc->block_count = 64;
  bypass_ecc = 1;
  // x = 960; R x D = 8640 x 7 = 60480 = 63 x 960.
  ASSERT_EQ(configure(4), 0);
  // Without ECC bytes the raw chunk is as large as the data chunk.
  EXPECT_EQ(ch->geometry.ecc_chunk_size, 960u);
  EXPECT_EQ(ch->geometry.ecc_chunk_size_raw, 960u);
  EXPECT_EQ(ch->geometry.ecc_correctable, 0u);
  EXPECT_EQ(reg(0x41C), 3u);
  EXPECT_EQ(reg(0x424), 3u);
  EXPECT_GE(find("<6>vlxinf " + line("ECC bypass mode.\n")), 0);
}

TEST_F(ChanConfig, PageRowsWithoutAWholeChunkAreRefused) {
  boot(HardwareDescription::golden());
  cc->block_count = 64;
  // A valid configuration comes first, so that only the values changed below can cause the
  // refusal.
  ASSERT_EQ(configure(4), 0);
  // One data pad of 8640 bytes and a raw chunk of 5008: no row fits two.
  ch->geometry.data_pads = ch->geometry.min_data_pads = 1;
  cc->ecc.data_bits = 36000;
  // 40000 bits are 5000 bytes, so two codewords need at least 10000 bytes and the row has 8640. A
  // single chunk counts as none, as in RowFit.
  cc->ecc.codeword_bits = 40000;
  vmk_sim_log_clear();
  EXPECT_EQ(kelvane_chan_derive(ch, 4), -22);
  // The row size from the earlier good run is overwritten with 0 even though the call fails.
  EXPECT_EQ(ch->geometry.row_data_bytes, 0u);
  EXPECT_EQ(errors(), std::vector<std::string>{"<3>vlxerr " + line("unsupported geometry: page rows hold no ECC chunk\n")});
}

}  // namespace
