// Bank and module discovery over a probed described card with its rings
// programmed: bank resets through the ring, READ STATUS and READ ID on the
// direct bus, the canonical pad, the pad scan and the module layout.
#include <string>
#include <vector>

#include "described_fixture.h"
#include "media/kelvane_bank_discover.h"
#include "media/kelvane_chan_config.h"
#include "platform/vlx_params.h"

namespace {

using card::HardwareDescription;

struct Discover : mediatest::DescribedCard {
  kelvane_bank_record rec{};
  void boot(const HardwareDescription &d) {
    start_with_rings(d);
    if (HasFatalFailure()) return;
    std::memset(kelvane_chan_cfg_of(ch), 0, sizeof(kelvane_chan_cfg));
    kelvane_chan_mid_defaults(ch);
    ASSERT_EQ(kelvane_chan_read_hw(ch), 0);
    kelvane_chan_layout(ch);
    vmk_sim_log_clear();
  }
  int discover_and_validate(uint32_t controllers = 1) {
    kelvane_bank_discover(ch, &rec);
    return kelvane_bank_validate(ch, &rec, controllers);
  }
  void TearDown() override {
    use_modules = -1;
    mediatest::DescribedCard::TearDown();
  }
  std::string line(const std::string &text) { return std::string(vortel_channel_bus_name(ch)) + ": " + text; }
};

TEST_F(Discover, GoldenCard) {
  boot(HardwareDescription::golden());
  EXPECT_EQ(discover_and_validate(), 4);
  EXPECT_EQ(rec.banks_present, 0xFu);
  EXPECT_EQ(rec.banks_timed_out, 0u);
  EXPECT_EQ(rec.all_present, 0xFFu);
  EXPECT_EQ(rec.pad_count, 8u);
  EXPECT_EQ(rec.canonical[0], 0);  // pad 0 already agrees with seven others
  const uint8_t golden[5] = {0x2c, 0x68, 0x00, 0x27, 0xa9};
  EXPECT_EQ(std::memcmp(kelvane_nand_cfg_of(ch)->nand_id, golden, 5), 0);
  EXPECT_EQ(ch->geometry.total_pads, 8u);
  EXPECT_EQ(ch->geometry.min_pads, 5u);
  EXPECT_EQ(reg(0x153C), 1u);
  EXPECT_EQ(rec.status[0][0], 0xE0);
  EXPECT_TRUE(errors().empty()) << errors()[0];
}

TEST(DiscoverRecord, FourAgreeingPadsGiveCanonicalPadOne) {
  // Pads 0 to 3 agree, pads 4 to 7 each differ: pad 0 brings three pairs,
  // pad 1 two more, so the count passes 3 after pad 1.
  kelvane_bank_record r{};
  r.banks_probed = 1;
  r.pads_probed = 8;
  r.present[0] = 0xFF;
  r.banks_present = 1;
  for (int k = 0; k < 8; k++)
    for (int i = 0; i < 5; i++) r.id[0][i][k] = uint8_t(k < 4 ? 0x10 + i : 0x40 + 8 * k + i);
  r.id[0][6][2] = 0x77;  // bytes 5 to 7 do not count
  kelvane_bank_summarise(nullptr, &r);
  EXPECT_EQ(r.canonical[0], 1);
  EXPECT_EQ(r.matching[0], 0x0Fu);
  EXPECT_EQ(r.with_id[0], 0xFFu);
}

TEST_F(Discover, ResetThatNeverCompletes) {
  HardwareDescription d = HardwareDescription::golden();
  d.never_complete_banks = 1u << 3;
  boot(d);
  EXPECT_EQ(discover_and_validate(), 3);
  EXPECT_EQ(rec.banks_timed_out, 1u << 3);
  EXPECT_EQ(find("absent: reset failed"), -1);  // timed out: not logged as absent
}

TEST_F(Discover, WrongIdBytes) {
  HardwareDescription d = HardwareDescription::golden();
  card::ChipDescription silent = d.chip, loud = d.chip;
  silent.id[2] = 0xFF;
  loud.id[3] = 0x28;
  d.chips[{0, 5}] = silent;
  boot(d);
  EXPECT_EQ(discover_and_validate(), 4);
  EXPECT_TRUE(kelvane_bad_pad(ch, 0, 5));
  EXPECT_FALSE(kelvane_bad_pad(ch, 1, 5));
  EXPECT_TRUE(errors().empty());
  unplug();
  d.chips[{2, 6}] = loud;
  boot(d);
  EXPECT_EQ(discover_and_validate(), -1);
  EXPECT_GE(find("<3>vlxerr " + line("bad pad found: pad 6 bank 2 byte 3 exp: 0x27 act: 0x28\n")), 0);
}

TEST_F(Discover, UseModules) {
  boot(HardwareDescription::golden());
  use_modules = 4;
  EXPECT_EQ(discover_and_validate(), -22);
  EXPECT_EQ(errors().back(), "<3>vlxerr " + line("Requested module count value (4) is invalid\n"));
  unplug();
  use_modules = 2;  // 16 pads asked of an 8-pad card
  boot(HardwareDescription::golden());
  EXPECT_EQ(discover_and_validate(), -22);
  EXPECT_EQ(errors().back(), "<3>vlxerr " + line("Requested 2 nand modules, only 1 nand modules installed.\n"));
  // No controller count: refused before the module limit.
  use_modules = -1;
  EXPECT_EQ(discover_and_validate(0), -4096);
  EXPECT_EQ(errors().back(), "<3>vlxerr " + line("Unsupported firmware configuration\n"));
}

TEST_F(Discover, PadMask) {
  boot(HardwareDescription::golden());
  ch->geometry.pad_group_layout = 4;
  uint8_t mask[60] = {};
  mask[0] = 1u << 0 | 1u << 5;
  kelvane_set_pad_mask(ch, mask);
  EXPECT_EQ(reg(0x1038), 0xFFFFFFFCu);
  EXPECT_EQ(mask[0], 0xFF);  // pads 0 to 7 read back
  EXPECT_EQ(mask[1], 0);
}

}  // namespace
