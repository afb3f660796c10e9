// The whole channel configuration over probed described cards with their
// rings programmed and interrupts live: the golden card's worked values,
// the other card shapes, the refusals with their lines, the clean-up of a
// failed configuration and a restart of a failed channel.
#include <functional>
#include <string>
#include <vector>

#include "described_fixture.h"
#include "engine/kelvane_media_ops.h"
#include "engine/vlx_chan_fail.h"
#include "media/kelvane_bank_discover.h"
#include "media/kelvane_chan_config.h"
#include "media/kelvane_pci.h"
#include "platform/vlx_params.h"
#include "engine/vlx_channel_state.h"

namespace {

using card::HardwareDescription;

// Fixture for configuration over a described card. A test calls boot(), adjusts cc or registers,
// then runs kelvane_channel_configure(ch) and reads back the geometry, the registers and the log.
struct Configure : mediatest::DescribedCard {
  kelvane_chan_cfg *cc = nullptr;
  void boot(const HardwareDescription &d, card::CardConfig cfg = {}) {
    start_with_rings(d, cfg);
    // A fatal assertion leaves just the function it is in, so the failure has to be checked here
    // before ch is used, and again by the looping tests after boot().
    if (HasFatalFailure()) return;
    kelvane_intr_dispatch_on(kelvane_channel_device(ch));
    cc = kelvane_chan_cfg_of(ch);
    // Gives each test a valid block range to start from. Tests that need another range set it
    // after boot(), or it would be overwritten here.
    cc->block_count = 64;
    // Drops the bring-up lines, so that errors() and find() see what configuration itself logs.
    vmk_sim_log_clear();
  }
  // Set once kelvane_channel_init has succeeded, so that TearDown frees the channel state exactly
  // when there is some to free.
  bool state_up_ = false;
  void TearDown() override {
    if (state_up_) kelvane_channel_free(ch);
    // Both are driver-wide variables that outlive the test. The bypass test, for one, leaves
    // bypass_ecc at 1, which would change the next test's configuration.
    use_modules = -1;
    bypass_ecc = 0;
    mediatest::DescribedCard::TearDown();
  }
  // Builds the full log line from the level prefix, the channel's bus name, a colon and the text.
  // The text has to carry its own newline, as the comparison in the refusals is exact.
  std::string line(const std::string &level, const std::string &text) {
    return level + std::string(vortel_channel_bus_name(ch)) + ": " + text;
  }
  std::string err(const std::string &text) { return line("<3>vlxerr ", text); }
  std::string inf(const std::string &text) { return line("<6>vlxinf ", text); }
  // A non-zero word in the bitmap means that at least one pad is marked bad in some bank.
  bool any_bad_pad() {
    for (uint32_t w : ch->backhalf->fail_bitmap)
      if (w) return true;
    return false;
  }
};

// Takes the description by value, so f edits a copy and the result can be written inline in a case
// table.
HardwareDescription with(HardwareDescription d, const std::function<void(HardwareDescription &)> &f) {
  f(d);
  return d;
}

TEST_F(Configure, GoldenCardGivesTheWorkedValues) {
  boot(HardwareDescription::golden());
  // The list is checked for being empty first, because a configuration can be refused without an
  // error line, as two of the refusals below are.
  ASSERT_EQ(kelvane_channel_configure(ch), 0) << (errors().empty() ? "" : errors()[0]);
  // The message is evaluated only when the expectation fails, and then there is a first element to
  // print.
  EXPECT_TRUE(errors().empty()) << errors()[0];
  mediatest::expect_golden_geometry(ch);
  const kelvane_channel_geometry &g = ch->geometry;
  EXPECT_EQ(reg(0xC80), 1u);  // sector transfer length
  const uint8_t golden[5] = {0x2c, 0x68, 0x00, 0x27, 0xa9};
  EXPECT_EQ(std::memcmp(kelvane_nand_cfg_of(ch)->nand_id, golden, 5), 0);
  EXPECT_EQ(reg(0x153C), 1u);
  // What the steps leave on the card and the channel.
  EXPECT_EQ(reg(0x1538), 8u);
  // One bit per bank: 0xF for the four banks here, 0xFF on the card with eight.
  EXPECT_EQ(reg(0x124), 0xFu);
  EXPECT_EQ(reg(0x120), 2u);  // the NAND's bank_ctrl bit, no bank field
  EXPECT_EQ(reg(0x41C), 4u);
  EXPECT_EQ(reg(0x420), 1u);  // limit 100 above H = 16
  EXPECT_EQ(reg(0x500), 0xE0000008u);
  EXPECT_EQ(reg(0x1528), 3u);
  EXPECT_EQ(reg(0x35C), 0x0000FF0Fu);
  EXPECT_EQ(reg(0x320), 0xF7F7F7F7u);
  EXPECT_EQ(reg(0x32C), 0xF3F3F3F3u);
  EXPECT_EQ(kelvane_chan_cfg_of(ch)->config_word, 0x90);
  EXPECT_EQ(g.ecc_expected_bits, 7u);
  // The largest 24-bit count times the bus byte divisor of 8, which is 134217720 bytes.
  EXPECT_EQ(g.max_transfer, 8u * 0xFFFFFF);
  EXPECT_EQ(g.bus_byte_divisor, 8u);
  EXPECT_EQ(g.pad_group_layout, 4u);
  EXPECT_FALSE(kvlx_test_bit(VORTEL_CF_BANK_PROBE, &ch->flags));
  EXPECT_TRUE(kvlx_test_bit(VORTEL_FQ_QUEUE, &ch->fail_queue)) << "failures are held until the pipeline starts";
  EXPECT_FALSE(any_bad_pad());
  EXPECT_NE(cc->soft_ecc, nullptr);
  // 33 words for each correctable bit: with 39 bits that is 1287 words.
  EXPECT_EQ(cc->soft_ecc_words, 39u * 33);
  EXPECT_GE(find(inf("Powercut flush: Not Supported.\n")), 0);
}

// Card shapes that configure, with the figures that differ between them.
TEST_F(Configure, CardShapes) {
  // The figures hang together. A data pad adds 8064 bytes to a row, so 7 give 56448 and 24 give
  // 193536. min_pads is (total + 1) / 2 + 1 in whole numbers: 5 for 8 pads, 14 for 25. shift is
  // the base-2 logarithm of banks. Keep these relations when adding a row.
  const struct {
    const char *name;
    HardwareDescription d;
    uint32_t controllers;
    int modules;
    uint32_t data, total, width, in_use, min_pads, banks, shift, row, present, divisor, layout;
    std::string line;
  } cases[] = {
      {"golden", HardwareDescription::golden(), 1, -1, 7, 8, 8, 8, 5, 4, 2, 56448, 1, 8, 4, ""},
      {"16 pads", HardwareDescription::with_pads(16), 1, -1, 15, 16, 16, 16, 9, 4, 2, 120960, 2, 8, 4, ""},
      {"24 pads", HardwareDescription::with_pads(24), 1, -1, 23, 24, 24, 24, 13, 4, 2, 185472, 3, 8, 4, ""},
      // 24 + 1: the module runs 24 pads; 0x153C is left alone.
      {"24+1 pads", HardwareDescription::with_pads(25), 1, -1, 24, 25, 24, 24, 14, 4, 2, 193536, 0, 8, 4, ""},
      {"30 pads", HardwareDescription::with_pads(30), 1, -1, 29, 30, 30, 30, 16, 4, 2, 233856, 3, 10, 778, ""},
      {"8 pads, two controllers", HardwareDescription::golden(), 2, -1, 7, 8, 8, 8, 5, 4, 2, 56448, 2, 8, 4,
       "Configuring for two modules\n"},
      {"12 pads, two controllers", HardwareDescription::with_pads(12), 2, -1, 11, 12, 24, 12, 7, 4, 2, 88704, 3, 8, 4,
       "Configuring for three modules\n"},
      // Two modules asked of 24 pads: pads 16 to 23 are dropped.
      {"24 pads, use_modules 2", HardwareDescription::with_pads(24), 1, 2, 15, 16, 16, 16, 9, 4, 2, 120960, 2, 8, 4,
       ""},
      {"4-bank module on 8x8", HardwareDescription::eight_by_eight(true), 1, -1, 7, 8, 8, 8, 5, 4, 2, 56448, 1, 8, 4,
       ""},
      {"8x8", HardwareDescription::eight_by_eight(false), 1, -1, 7, 8, 8, 8, 5, 8, 3, 56448, 1, 8, 4, ""},
      {"type 3", HardwareDescription::type3(), 1, -1, 7, 8, 8, 8, 5, 4, 2, 56448, 1, 8, 4, ""},
      {"unknown firmware", with(HardwareDescription::golden(), [](auto &d) { d.firmware_type = 5; }), 1, -1, 7, 8, 8,
       8, 5, 4, 2, 56448, 1, 8, 4, ""},
  };
  for (const auto &k : cases) {
    SCOPED_TRACE(k.name);
    boot(k.d);
    if (HasFatalFailure()) return;
    // Set after boot(), which fetches cc, and before the configuration that reads it. Two
    // controllers double the pads: 12 on each make 24, hence three modules.
    cc->controllers = k.controllers;
    use_modules = k.modules;
    EXPECT_EQ(kelvane_channel_configure(ch), 0) << (errors().empty() ? "" : errors().back());
    const kelvane_channel_geometry &g = ch->geometry;
    EXPECT_EQ(g.data_pads, k.data);
    EXPECT_EQ(g.parity_pads, 1u);
    EXPECT_EQ(g.total_pads, k.total);
    EXPECT_EQ(g.module_width_pads, k.width);
    EXPECT_EQ(g.pads_in_use, k.in_use);
    EXPECT_EQ(g.min_pads, k.min_pads);
    EXPECT_EQ(g.banks, k.banks);
    EXPECT_EQ(ch->bank_shift, k.shift);
    // 128 page rows in each bank: four banks give 512 slots and eight give 1024.
    EXPECT_EQ(g.page_slots, 128u * k.banks);
    EXPECT_EQ(g.row_data_bytes, k.row);
    // For the golden card this is 56448 x 128 x 4 = 28901376 bytes.
    EXPECT_EQ(g.eb_data_bytes, k.row * 128u * k.banks);
    EXPECT_EQ(reg(0x153C), k.present);
    // This register takes the total and not the pads in use: the 24+1 card shows 25 here while
    // pads_in_use is 24.
    EXPECT_EQ(reg(0x1538), k.total);
    EXPECT_EQ(g.bus_byte_divisor, k.divisor);
    EXPECT_EQ(g.pad_group_layout, k.layout);
    if (!k.line.empty()) {
      EXPECT_GE(find(inf(k.line)), 0) << k.line;
    }
    // Put back before the next round, since boot() runs ahead of the line that sets the next
    // case's value.
    use_modules = -1;
    unplug();
  }
}

// Both cards are described as 8 by 8, but one carries modules with four banks. Configuration finds
// that out from the first probe and probes again with bit 10 of 0x120 cleared.
TEST_F(Configure, EightByEightProbesTwiceForAFourBankModule) {
  boot(HardwareDescription::eight_by_eight(true));
  ASSERT_EQ(kelvane_channel_configure(ch), 0);
  EXPECT_EQ(ch->geometry.banks_per_module, 4u);
  EXPECT_EQ(ch->nand.banks_per_position, 4u);
  EXPECT_EQ(reg(0x120) & (1u << 10), 0u) << "the second probe runs without the 8 by 8 bit";
  unplug();
  // Eight real banks keep the 8 by 8 bit.
  boot(HardwareDescription::eight_by_eight(false));
  ASSERT_EQ(kelvane_channel_configure(ch), 0);
  EXPECT_EQ(ch->geometry.banks_per_module, 8u);
  EXPECT_NE(reg(0x120) & (1u << 10), 0u);
  EXPECT_EQ(reg(0x124), 0xFFu);
}

TEST(FourBankModule, ProbePatterns) {
  // Calls the detection directly on hand-made records. 0x33 with 0xCC means that the even bank
  // answers on pads 0, 1, 4 and 5 and the odd bank on 2, 3, 6 and 7. 0x0F with 0xF0 is also
  // complementary but split by nibble, and is not taken for a four-bank module.
  const struct { uint32_t even, odd, pads; bool four; } cases[] = {
      {0x33, 0xCC, 8, true},    // X = 0xC3
      {0xFF, 0xFF, 8, false},
      {0x333, 0xCCC, 12, true},
      {0x0F, 0xF0, 8, false},
      {0x3, 0xC, 4, true},      // four pads: only Y has a shift, and it gives 0xC3
      {0x3, 0xC, 3, false},     // three pads: neither has one
  };
  for (auto k : cases) {
    // Zeroed first, so the two presence masks below are the only ones set.
    kelvane_bank_record r{};
    r.bank_count = 2;
    r.pad_count = k.pads;
    r.present[0] = k.even;
    r.present[1] = k.odd;
    EXPECT_EQ(kelvane_four_bank_module(&r), k.four) << std::hex << k.even << " " << k.odd;
  }
}

// Refusals of whole configurations, each with its line.
TEST_F(Configure, Refusals) {
  // Two variants of the golden part: one write protected, the other answering 0x28 where ID byte 3
  // should be 0x27.
  card::ChipDescription wp = HardwareDescription::golden().chip, loud = wp;
  wp.write_protected = true;
  loud.id[3] = 0x28;
  // Changes the part used at every position, so the whole card answers with this ID. Single chips
  // are replaced through d.chips instead, keyed by bank and then pad: {2, 6} is reported as pad 6
  // bank 2.
  auto all_chips = [](std::initializer_list<uint8_t> id) {
    HardwareDescription d = HardwareDescription::golden();
    std::copy(id.begin(), id.end(), d.chip.id.begin());
    return d;
  };
  // The return code tells the kinds of refusal apart: -22 for a setting or count out of range,
  // -4096 for hardware that does not come up, -1024 for a part that is not supported and -4 for
  // two-plane mode. Controller start maps the last three to minimal-mode reasons of their own. The
  // clipped range is 4096 - 4087 = 9 blocks, one below the minimum.
  const struct {
    const char *name;
    HardwareDescription d;
    std::function<void(vortel_channel *)> tweak;
    int modules;
    int rc;
    std::vector<std::string> lines;  // every error line, in order (info lines named with <6>)
  } cases[] = {
      {"power good", with(HardwareDescription::golden(), [](auto &d) { d.power_good = false; }), nullptr, -1, -4096,
       {"<3>Power Good signal invalid : PG=0x00000000 PGR1=0x00000001\n"}},
      {"no clock lock", with(HardwareDescription::golden(), [](auto &d) { d.dcm_lock = false; }), nullptr, -1, -4096,
       {"<6>Nand DCM not locked (0)...exiting\n"}},
      {"bank 1 missing", with(HardwareDescription::golden(), [](auto &d) { d.absent_banks = 1u << 1; }), nullptr, -1,
       -4096, {"<6>Physical bank 1 absent: reset failed.\n", "<3>Not all banks initialized\n"}},
      {"no banks", with(HardwareDescription::golden(), [](auto &d) { d.absent_banks = 0xF; }), nullptr, -1, -4096,
       {"<3>Failed to successfully initialize any banks\n"}},
      // A reset that never completes leaves three banks.
      {"bank 3 never completes", with(HardwareDescription::golden(), [](auto &d) { d.never_complete_banks = 8; }),
       nullptr, -1, -22, {"<3>Number of banks 3 is not an even power of 2\n"}},
      {"six banks", with(HardwareDescription::eight_by_eight(false), [](auto &d) { d.absent_banks = 0xC0; }), nullptr,
       -1, -22, {"<3>Number of banks 6 is not an even power of 2\n"}},
      {"write protected", with(HardwareDescription::golden(), [&](auto &d) { d.chips[{1, 2}] = wp; }), nullptr, -1,
       -4096, {"<3>Some pads are write protected:\n", "<6>  pad 2 is write protected\n"}},
      {"wrong ID byte", with(HardwareDescription::golden(), [&](auto &d) { d.chips[{2, 6}] = loud; }), nullptr, -1, -1,
       {"<3>bad pad found: pad 6 bank 2 byte 3 exp: 0x27 act: 0x28\n"}},
      {"unmatched 0x2c part", all_chips({0x2c, 0x68, 0x00, 0x27, 0xaa}), nullptr, -1, -1024, {}},
      {"refused 0x45 part", all_chips({0x45, 0x58, 0x95, 0x32, 0x7a}), nullptr, -1, -1024, {}},
      {"unsupported 0x98 part", all_chips({0x98, 0x11, 0x22, 0x33, 0x44}), nullptr, -1, -1024,
       {"<3>unsupported part, ID = 0x98 0x11 0x22 0x33 0x44.\n"}},
      {"unknown manufacturer", all_chips({0x01, 0x11, 0x22, 0x33, 0x44}), nullptr, -1, -1024,
       {"<3>unknown NAND manufacturer ID 0x1.\n"}},
      {"use_modules 4", HardwareDescription::golden(), nullptr, 4, -22,
       {"<3>Requested module count value (4) is invalid\n"}},
      {"use_modules 2 of one module", HardwareDescription::golden(), nullptr, 2, -22,
       {"<3>Requested 2 nand modules, only 1 nand modules installed.\n"}},
      {"12 pads, one controller", HardwareDescription::with_pads(12), nullptr, -1, -4096,
       {"<3>UNKNOWN PAD CONFIGURATION -- pads = 12\n"}},
      {"no controllers", HardwareDescription::golden(), [](auto *ch) { kelvane_chan_cfg_of(ch)->controllers = 0; }, -1, -4096,
       {"<3>Unsupported firmware configuration\n"}},
      {"block range clipped to 9", HardwareDescription::golden(),
       [](auto *ch) { kelvane_chan_cfg_of(ch)->block_base = 4087, kelvane_chan_cfg_of(ch)->block_count = 0xFFFF; }, -1, -22,
       {"<3>Block range num 9 less than minimum 10\n"}},
      {"block range base", HardwareDescription::golden(), [](auto *ch) { kelvane_chan_cfg_of(ch)->block_base = 4096; }, -1, -1,
       {"<3>block range base greater than num blocks 4096 > 4096\n"}},
      {"no bank within the limit", HardwareDescription::golden(), [](auto *ch) { kelvane_chan_cfg_of(ch)->bank_limit = 0; }, -1, -4096,
       {"<6>limiting to 0 banks instead of 4\n", "<3>Failed to successfully initialize any banks\n"}},
      {"two planes requested", HardwareDescription::golden(),
       [](auto *ch) { kelvane_nand_cfg_of(ch)->two_plane_request = 1; }, -1, -4, {"<3>Failed to enable two plane mode\n"}},
      {"pads above the driver's", with(HardwareDescription::golden(), [](auto &d) { d.total_pads = d.data_pads = 31; }),
       nullptr, -1, -22, {"<3>Too many pads for driver 31 > 30\n"}},
      {"banks above the driver's", with(HardwareDescription::golden(), [](auto &d) { d.hw_banks = 16; }), nullptr, -1,
       -22, {"<3>Too many banks for driver 16 > 8\n"}},
  };
  for (const auto &k : cases) {
    SCOPED_TRACE(k.name);
    boot(k.d);
    if (HasFatalFailure()) return;
    // Runs after boot(), because boot() itself writes block_count and the tweak has to win.
    if (k.tweak) k.tweak(ch);
    use_modules = k.modules;
    EXPECT_EQ(kelvane_channel_configure(ch), k.rc);
    std::vector<std::string> want;
    for (const auto &l : k.lines) {
      // rfind with position 0 looks at the start of the string alone, so this is a prefix test.
      const bool info = l.rfind("<6>", 0) == 0;
      if (!info) {
        want.push_back(err(l.substr(3)));
      } else {
        EXPECT_GE(find(inf(l.substr(3))), 0) << l;
      }
    }
    // The complete list is compared in order, so an extra error line fails too, and the cases
    // without lines must be refused silently. Info lines are merely searched for, since other info
    // lines may surround them.
    EXPECT_EQ(errors(), want);
    // A failed configuration holds nothing and leaves the bank probe over.
    EXPECT_EQ(cc->soft_ecc, nullptr);
    EXPECT_EQ(cc->page_slot_table, nullptr);
    EXPECT_FALSE(kvlx_test_bit(VORTEL_CF_BANK_PROBE, &ch->flags));
    use_modules = -1;
    unplug();
  }
}

TEST_F(Configure, InterruptWaitAndTimingRegisters) {
  boot(HardwareDescription::golden());
  // A driver-wide setting that configuration copies into the interrupt block; it is read back
  // there below.
  tintr_hw_wait = 7;
  ASSERT_EQ(kelvane_channel_configure(ch), 0);
  tintr_hw_wait = 0;
  EXPECT_EQ(card->model().peek_register(0, card::CardModel::Block::Intr, 0x24), 7u);
  // After identification the bus runs at 125 MHz: the golden part's row
  // (32000, 325000, 1200000 ns) and the command time-outs in bus ticks,
  // and the bus hold of set 0.
  EXPECT_EQ(reg(0x90), 4000u);
  EXPECT_EQ(reg(0x94), 40625u);
  EXPECT_EQ(reg(0x98), 150000u);
  EXPECT_EQ(reg(0x19C), 8192u);
  // 550000 / 8 = 68750 ticks.
  EXPECT_EQ(reg(0xA4), 68750u) << "the first command time-out, 550000 ns";
}

TEST_F(Configure, SilentIdBytesMarkThePadBad) {
  HardwareDescription d = HardwareDescription::golden();
  card::ChipDescription silent = d.chip;
  // An ID byte of 0xFF counts as no answer and marks the pad bad in that bank. Any other wrong
  // value, such as the 0x28 in the refusals, fails the whole configuration with -1.
  silent.id[2] = 0xFF;
  d.chips[{0, 5}] = silent;
  boot(d);
  ASSERT_EQ(kelvane_channel_configure(ch), 0);
  EXPECT_TRUE(errors().empty()) << errors()[0];
  EXPECT_TRUE(kelvane_bad_pad(ch, 0, 5));
  EXPECT_FALSE(kelvane_bad_pad(ch, 1, 5));
  // A bad pad does not shrink the geometry; the card still counts eight pads.
  EXPECT_EQ(ch->geometry.total_pads, 8u);
}

TEST_F(Configure, BlockRangeOfTenPasses) {
  boot(HardwareDescription::golden());
  // The part has 4096 blocks, so the requested 0xFFFF are clipped to 4096 - 4086 = 10, the
  // smallest range accepted. A base one higher leaves 9 and is refused above.
  cc->block_base = 4086;
  cc->block_count = 0xFFFF;
  ASSERT_EQ(kelvane_channel_configure(ch), 0);
  EXPECT_EQ(ch->geometry.num_erase_blocks, 10u);
  EXPECT_EQ(ch->geometry.first_eb, 4086u);
}

TEST_F(Configure, LastWordLineRowsLeaveTheEraseBlock) {
  boot(HardwareDescription::golden());
  // Rows to take out of use. With four banks, row r covers slots 4r to 4r + 3: row 1 is slots 4 to
  // 7 and row 127 is slots 508 to 511.
  cc->lwl_count = 3;
  cc->lwl_rows[0] = 1;
  cc->lwl_rows[1] = 127;
  cc->lwl_rows[2] = 1;  // already out: a warning
  ASSERT_EQ(kelvane_channel_configure(ch), 0);
  EXPECT_EQ(errors(), std::vector<std::string>{err("Page 1 already mapped out for last word line\n")});
  const kelvane_channel_geometry &g = ch->geometry;
  // Two distinct rows of four banks make 8; the repeated row 1 is warned about and not counted
  // twice.
  EXPECT_EQ(g.mapped_out_pages, 8u);
  ASSERT_NE(cc->page_slot_table, nullptr);
  const uint16_t *t = cc->page_slot_table;
  // The table turns a packed index into a real slot. Indexes 0 to 3 map to themselves and later
  // ones skip four, so 503, the last of the 504 left, gives 507.
  EXPECT_EQ(t[3], 3);
  EXPECT_EQ(t[4], 8);    // slots 4 to 7 (row 1 of four banks) are gone
  EXPECT_EQ(t[503], 507);  // the last slot in use
  EXPECT_EQ(cc->free_trailing_slots, 4u);  // slots 508 to 511 (row 127) are gone
  // A configuration without the list drops the table.
  cc->lwl_count = 0;
  ASSERT_EQ(kelvane_channel_configure(ch), 0);
  // The pointer t taken above is not read again after this configuration, as the table it pointed
  // to has been dropped.
  EXPECT_EQ(cc->page_slot_table, nullptr);
  EXPECT_EQ(g.mapped_out_pages, 0u);
}

TEST_F(Configure, SecondConfigurationAfterAFailedOneStartsClean) {
  boot(HardwareDescription::with_pads(16));
  ASSERT_EQ(kelvane_channel_configure(ch), 0);
  uint64_t *kept = cc->soft_ecc;
  ASSERT_NE(kept, nullptr);
  // A marker: finding 0 here later, with the pointer unchanged, shows that the buffer was reused
  // and cleared.
  kept[5] = 77;
  ASSERT_EQ(kelvane_channel_configure(ch), 0);
  EXPECT_EQ(cc->soft_ecc, kept) << "the buffer is kept from one configuration to the next";
  EXPECT_EQ(kept[5], 0u);
  // An engine that corrects more bits needs a larger buffer: the
  // 8125/7488 code of the same field corrects 49.
  kelvane_csr_write(&kelvane_channel_device(ch)->csr, 0x1104, 8125u << 16 | 7488u);
  // The correctable bit count sits in the low 16 bits, so the upper half is read back and
  // preserved.
  kelvane_csr_write(&kelvane_channel_device(ch)->csr, 0x1108, (reg(0x1108) & 0xFFFF0000u) | 49u);
  ASSERT_EQ(kelvane_channel_configure(ch), 0);
  // 49 x 33 = 1617 words, up from 1287, so the buffer kept so far no longer suffices.
  EXPECT_EQ(cc->soft_ecc_words, 49u * 33);
  // One module of two: pads 8 to 15 are marked in every bank; then the
  // block range fails the configuration.
  use_modules = 1;
  // 9 is below the minimum of 10 blocks, so this fails late, after the pads of the unused module
  // have been marked.
  cc->block_count = 9;
  EXPECT_EQ(kelvane_channel_configure(ch), -22);
  EXPECT_EQ(cc->soft_ecc, nullptr);
  use_modules = -1;
  cc->block_count = 64;
  ASSERT_EQ(kelvane_channel_configure(ch), 0);
  EXPECT_NE(cc->soft_ecc, nullptr);
  EXPECT_EQ(cc->soft_ecc[5], 0u);
  // The marks made by the failed run must not survive, since both modules are in use again and all
  // 16 pads count.
  EXPECT_FALSE(any_bad_pad()) << "the bad-pad mask starts empty";
  EXPECT_EQ(ch->geometry.total_pads, 16u);
}

TEST_F(Configure, RestartOfAFailedChannelReconfiguresItOverTheCard) {
  boot(HardwareDescription::golden());
  ASSERT_NE(kelvane_media_ops_get(), nullptr);
  ASSERT_EQ(kelvane_channel_configure(ch), 0);
  // The pipeline start ends the holding of failures and runs the channel
  // (the bring-up stand-in leaves its state word to it).
  ASSERT_EQ(kelvane_channel_take_queued_failure(ch), 0);
  ASSERT_EQ(kelvane_channel_init(ch), 0);
  state_up_ = true;
  kelvane_channel_fail(ch, 0);
  ASSERT_EQ(ch->chan_state.state, VORTEL_CHANNEL_BAD);
  // Words only configuration writes.
  ch->geometry.row_data_bytes = 0;
  ch->geometry.page_slots = 0;
  kelvane_csr_write(&kelvane_channel_device(ch)->csr, 0x153C, 0);
  EXPECT_EQ(kelvane_channel_restart(ch), 0) << (errors().empty() ? "" : errors().back());
  EXPECT_EQ(ch->chan_state.state, VORTEL_CHANNEL_RUNNING);
  EXPECT_EQ(ch->geometry.row_data_bytes, 56448u);
  EXPECT_EQ(ch->geometry.page_slots, 512u);
  EXPECT_EQ(reg(0x153C), 1u);
  EXPECT_FALSE(kvlx_test_bit(VORTEL_FQ_QUEUE, &ch->fail_queue)) << "failures act again after a restart";
  // A card that lost its clock lock leaves the restarted channel failed.
  kelvane_channel_fail(ch, 0);
  // Clears bit 31 of 0x73C, the clock lock, and leaves the other bits alone. The restart then has
  // to fail, and the channel must stay BAD instead of returning to RUNNING.
  kelvane_csr_write(&kelvane_channel_device(ch)->csr, 0x73C, reg(0x73C) & ~(1u << 31));
  EXPECT_LT(kelvane_channel_restart(ch), 0);
  EXPECT_EQ(ch->chan_state.state, VORTEL_CHANNEL_BAD);
}

TEST_F(Configure, BypassModeWhenTheEngineCorrectsNothing) {
  boot(HardwareDescription::golden());
  // t = 0: the set-up switches to bypass with the codeword as long as the
  // data, 896 bytes; the chunk shrinks to 864, the first multiple of 8 below
  // that divides the 60480 bytes of a page row.
  kelvane_csr_write(&kelvane_channel_device(ch)->csr, 0x1108, 0);
  ASSERT_EQ(kelvane_channel_configure(ch), 0);
  // Configuration itself switched this on; TearDown switches it off for the next test.
  EXPECT_EQ(bypass_ecc, 1);
  EXPECT_EQ(ch->geometry.ecc_correctable, 0u);
  // 60480 / 864 = 70 exactly, while 896, 888, 880 and 872 all leave a remainder.
  EXPECT_EQ(ch->geometry.ecc_chunk_size, 864u);
  EXPECT_EQ(ch->geometry.ecc_chunk_size_raw, 864u);
  EXPECT_EQ(ch->geometry.ecc_parity_bytes, 0u);
  // Larger than the golden card's 56448, because no part of the row goes to parity.
  EXPECT_EQ(ch->geometry.row_data_bytes, 60480u);
  EXPECT_EQ(cc->soft_ecc, nullptr) << "no corrections buffer without correctable bits";
  EXPECT_EQ(reg(0x41C), 3u);
  EXPECT_EQ(reg(0x424), 3u);
  EXPECT_EQ(reg(0x434), 3u);
  EXPECT_GE(find(inf("ECC bypass mode.\n")), 0);
  EXPECT_EQ(reg(0x1538), 8u);
}

}  // namespace
