// Cards described by data: the configuration registers the driver reads,
// the NAND chips on the direct NAND bus, the bank reset through the ring,
// and the clock port of firmware type 3, driven with the driver's cycles.
#include <gtest/gtest.h>

#include "nand_fixture.h"

namespace {

using namespace card;
using cardtest::NandFixture;
using Block = CardModel::Block;
namespace db = hw::dbus;

struct Described : NandFixture {
  void start(const HardwareDescription &d) {
    desc = d;
    make();
  }
  uint32_t reg(uint32_t r) { return drv->read(Block::Control, r); }
  // The driver's bus cycles (t = target << 28 | byte << 16).
  void cycle(uint32_t w) { drv->write(Block::Control, db::kCycle, w); }
  void command(unsigned target, uint8_t b) {
    const uint32_t t = target << 28 | uint32_t(b) << 16;
    for (uint32_t w : {t | 0x120, t | 0x121, t | 0x120, t | 0x100}) cycle(w);
  }
  void address(unsigned target, uint8_t b) {
    const uint32_t t = target << 28 | uint32_t(b) << 16;
    for (uint32_t w : {t | 0x110, t | 0x111, t | 0x110, t | 0x100}) cycle(w);
  }
  void data_in(unsigned target, uint8_t b) {
    const uint32_t t = target << 28 | uint32_t(b) << 16;
    for (uint32_t w : {t | 0x100, t | 0x101, t | 0x101, t | 0x100}) cycle(w);
  }
  // One read cycle; the byte of each of the first `pads` pads.
  std::vector<uint8_t> read_cycle(unsigned target, unsigned pads) {
    const uint32_t s = target << 28;
    for (uint32_t w : {s, s | 2, s | 2, s | 2, s}) cycle(w);
    std::vector<uint8_t> out;
    for (unsigned p = 0; p < pads; ++p) out.push_back(uint8_t(reg(db::kData + 4 * (p / 4)) >> (8 * (p % 4))));
    return out;
  }
  void enable(bool on) { drv->write(Block::Control, db::kEnable, on); }
  std::vector<std::vector<uint8_t>> read_id(unsigned bank, unsigned pads) {
    enable(true);
    command(bank + 1, db::kReadId);
    address(bank + 1, 0x00);
    std::vector<std::vector<uint8_t>> rows;
    for (int i = 0; i < 8; ++i) rows.push_back(read_cycle(bank + 1, pads));
    enable(false);
    return rows;
  }
  void set_features(unsigned targets, uint8_t f, uint8_t v) {
    enable(true);
    for (unsigned t = 1; t <= targets; ++t) {
      command(t, db::kSetFeatures);
      address(t, f);
      for (uint8_t b : {v, uint8_t(0), uint8_t(0), uint8_t(0)}) data_in(t, b);
    }
    enable(false);
  }
  uint8_t get_feature(uint8_t f) {
    enable(true);
    command(1, db::kGetFeatures);
    address(1, f);
    const uint8_t v = read_cycle(1, 1)[0];
    for (int i = 0; i < 3; ++i) read_cycle(1, 1);
    enable(false);
    return v;
  }
  void reset_bank(unsigned bank) {
    drv->push(Block::Control, hw::nand::kPadSelect0, 0xFFFFFFFF);
    drv->push(Block::Control, hw::nand::kCommand, bank << 28 | hw::nand::kOpReset);
    drv->doorbell();
  }
};

// The golden card's registers, and the registers that keep what is written.
TEST_F(Described, GoldenCardRegisters) {
  start(HardwareDescription::golden());
  EXPECT_EQ(reg(hw::ctl::kFirmwareType) & 0x7F, 2u);
  EXPECT_EQ(reg(hw::conf::kCapabilities), 8u << 4 | hw::conf::kCapRber);
  EXPECT_EQ(reg(hw::conf::kDataPads), 8u);
  EXPECT_EQ(reg(hw::conf::kBankCounts), 4u << 16 | 4u);
  EXPECT_EQ(reg(hw::ctl::kNandBusStatus0), hw::conf::kPowerGood | hw::conf::kPgoodR1 | hw::conf::kDcmLock);
  EXPECT_LT(reg(hw::conf::kSectorOverhead), 2u * (8192 + 448) * 8);  // two planes do not fit
  EXPECT_EQ(reg(hw::conf::kBusClock), 0u);
  EXPECT_EQ(reg(hw::conf::kPadGroupEnable), 0xFFFFFFFFu);
  for (uint32_t r : {hw::conf::kPadGroupEnable, hw::conf::kBusWait, hw::ctl::kTimingProg, 0x19Cu}) {
    drv->write(Block::Control, r, 0x1234567);
    EXPECT_EQ(reg(r), 0x1234567u) << std::hex << r;
  }
  auto rows = read_id(0, 8);
  for (unsigned i = 0; i < 8; ++i) EXPECT_EQ(rows[i], std::vector<uint8_t>(8, kGoldenId[i])) << "ID byte " << i;
}

// Descriptions as data: pad counts, bank layouts, firmware type and supply
// signals reach the registers the driver reads.
TEST(HardwareDescriptions, RegistersFollowTheDescription) {
  struct Case {
    HardwareDescription d;
    uint32_t caps_pads, data_pads, banks;
  };
  HardwareDescription weak = HardwareDescription::golden();
  weak.power_good = false;
  weak.dcm_lock = false;
  const Case cases[] = {
      {HardwareDescription::with_pads(8), 8, 8, 4u << 16 | 4},
      {HardwareDescription::with_pads(12), 12, 12, 4u << 16 | 4},
      {HardwareDescription::with_pads(16), 16, 16, 4u << 16 | 4},
      {HardwareDescription::with_pads(24), 24, 24, 4u << 16 | 4},
      {HardwareDescription::with_pads(25), 25, 24, 4u << 16 | 4},
      {HardwareDescription::with_pads(30), 30, 30, 4u << 16 | 4},
      {HardwareDescription::eight_by_eight(false), 8, 8, 8u << 16 | 8},
      {weak, 8, 8, 4u << 16 | 4},
  };
  vlx_testing::temp_dir tmp{"vlx_desc_"};
  cardtest::FakeHost host;
  for (const Case &c : cases) {
    SCOPED_TRACE(c.d.name);
    NandModel nand(c.d, (tmp / "media").string());
    CardModel model(CardConfig{}, host, &nand);
    EXPECT_EQ(model.peek_register(0, Block::Control, hw::conf::kCapabilities) >> 4 & 0xFF, c.caps_pads);
    EXPECT_EQ(model.peek_register(0, Block::Control, hw::conf::kDataPads), c.data_pads);
    EXPECT_EQ(model.peek_register(0, Block::Control, hw::conf::kBankCounts), c.banks);
    EXPECT_EQ(nand.geometry().pads, c.caps_pads);
    const uint32_t bus = model.peek_register(0, Block::Control, hw::ctl::kNandBusStatus0);
    EXPECT_EQ((bus & hw::conf::kPowerGood) != 0, c.d.power_good);
    EXPECT_EQ((bus & hw::conf::kDcmLock) != 0, c.d.dcm_lock);
    std::filesystem::remove(tmp / "media");
  }
  NandModel t3(HardwareDescription::type3(), (tmp / "media3").string());
  CardModel m3(CardConfig{}, host, &t3);
  EXPECT_EQ(m3.peek_register(0, Block::Control, hw::ctl::kFirmwareType) & 0x7F, 3u);
  // Two pipelines: each has the description's registers and its own chips.
  NandModel two(HardwareDescription::dual(12), (tmp / "media2").string());
  CardConfig cfg2;
  cfg2.pipelines = 2;
  CardModel m2(cfg2, host, &two);
  for (unsigned p = 0; p < 2; ++p) {
    EXPECT_EQ(m2.peek_register(p, Block::Control, hw::ctl::kFirmwareType) & 0x7F, 3u);
    EXPECT_EQ(m2.peek_register(p, Block::Control, hw::conf::kCapabilities) >> 4 & 0xFF, 12u);
  }
  EXPECT_EQ(two.geometry().pipelines, 2u);
}

// READ STATUS and READ ID per pad: write-protected, wrong-ID and absent
// pads, targets without chips, and a disabled bus.
TEST_F(Described, ChipsAnswerOnTheDirectBus) {
  HardwareDescription d = HardwareDescription::golden();
  d.chips[{1, 2}].write_protected = true;
  d.chips[{1, 4}].id = {0x2c, 0x68, 0x00, 0x27, 0x00, 0, 0, 0};
  d.chips[{1, 6}].id = {0x2c, 0x68, 0x00, 0x27, 0xa9, 0x11, 0x22, 0x33};
  d.chips[{1, 7}].fitted = false;
  start(d);
  enable(true);
  command(2, db::kReadStatus);
  EXPECT_EQ(read_cycle(2, 8), (std::vector<uint8_t>{0xE0, 0xE0, 0x60, 0xE0, 0xE0, 0xE0, 0xE0, 0x00}));
  enable(false);
  auto rows = read_id(1, 8);
  EXPECT_EQ(rows[4], (std::vector<uint8_t>{0xa9, 0xa9, 0xa9, 0xa9, 0x00, 0xa9, 0xa9, 0x00}));
  EXPECT_EQ(rows[5], (std::vector<uint8_t>{0, 0, 0, 0, 0, 0, 0x11, 0}));
  EXPECT_EQ(rows[0][0], 0x2c);
  // Target 0 and a target beyond the banks select no chip.
  enable(true);
  command(0, db::kReadStatus);
  EXPECT_EQ(read_cycle(0, 8), std::vector<uint8_t>(8, 0));
  command(5, db::kReadStatus);
  EXPECT_EQ(read_cycle(5, 8), std::vector<uint8_t>(8, 0));
  // With the bus given back, cycles do nothing: the last bytes stay.
  command(1, db::kReadStatus);
  read_cycle(1, 8);
  enable(false);
  read_cycle(1, 8);
  EXPECT_EQ(reg(db::kData), 0xE0E0E0E0u);
  enable(true);
  command(1, db::kReadId);
  enable(false);
  EXPECT_EQ(read_cycle(1, 4), std::vector<uint8_t>(4, 0xE0));
}

// SET FEATURES reaches the chips of the targets it is sent to; the kept
// addresses are per chip; GET FEATURES reads pad 0 of target 1.
TEST_F(Described, FeaturesAreKeptPerChip) {
  start(HardwareDescription::golden());
  set_features(2, 0x01, 0x05);
  for (unsigned bank = 0; bank < 4; ++bank)
    for (unsigned pad = 0; pad < 8; ++pad)
      EXPECT_EQ(nand->chip_feature(0, bank, pad, 0x01), (std::array<uint8_t, 4>{uint8_t(bank < 2 ? 5 : 0), 0, 0, 0}))
          << bank << "/" << pad;
  EXPECT_EQ(get_feature(0x01), 0x05);
  for (uint8_t f : {uint8_t(0x10), uint8_t(0x91), uint8_t(0x92)}) {
    set_features(1, f, uint8_t(f + 1));
    EXPECT_EQ(get_feature(f), f + 1);
  }
  set_features(1, 0x55, 0x77);  // not a kept address
  EXPECT_EQ(get_feature(0x55), 0);
  EXPECT_EQ(get_feature(0x01), 0x05);
}

// Bank resets through the ring: a full bank completes; absent and failing
// pads are named first (0x00 absent, 0xE1 failing, plane-0 line only); an
// absent bank names all its pads; a bank set never to complete says nothing.
TEST_F(Described, BankResetsReportAbsentAndFailingPads) {
  HardwareDescription d = HardwareDescription::golden();
  d.chips[{1, 3}].fitted = false;
  d.chips[{1, 5}].fails_reset = true;
  d.absent_banks = 1u << 2;
  d.never_complete_banks = 1u << 3;
  start(d);
  for (unsigned b = 0; b < 4; ++b) reset_bank(b);
  auto ev = events();
  ASSERT_EQ(ev.size(), 5u);
  EXPECT_EQ(ev[0].word, (hw::ev::kBankComplete + 0) | (1u << 8));
  EXPECT_EQ(ev[1].word, hw::ev::kCommandFailure + 1);
  EXPECT_EQ(ev[1].record, (std::vector<uint32_t>{1, 0x00E0E0E0, 0xE0E0E1E0, 0xE0E0E0E0, 0xE0E0E0E0}));
  EXPECT_EQ(ev[2].word, (hw::ev::kBankComplete + 1) | (1u << 8));
  EXPECT_EQ(ev[3].word, hw::ev::kCommandFailure + 2);
  EXPECT_EQ(ev[3].record, (std::vector<uint32_t>{1, 0, 0, 0xE0E0E0E0, 0xE0E0E0E0}));
  EXPECT_EQ(ev[4].word, (hw::ev::kBankComplete + 2) | (1u << 8));
  EXPECT_EQ(model->peek_register(0, Block::Control, hw::ctl::kBankComplete + 12), 0u);
  // The knob can be lifted while the card runs.
  nand->set_never_complete(0);
  reset_bank(3);
  ev = events();
  ASSERT_EQ(ev.size(), 1u);
  EXPECT_EQ(ev[0].word, (hw::ev::kBankComplete + 3) | (1u << 8));
}

// A 4-bank module on an 8 by 8 controller: under the 8 by 8 probe the bank
// pairs show the pattern the driver recognises (X = 0xC3); without it banks
// 4-7 are absent.
TEST_F(Described, FourBankModuleShowsItsProbePattern) {
  start(HardwareDescription::eight_by_eight(true));
  auto present = [&](unsigned bank) {
    reset_bank(bank);
    uint32_t absent = 0;
    for (auto &e : events())
      if (e.word == hw::ev::kCommandFailure + bank)
        for (unsigned p = 0; p < 8; ++p)
          if ((e.record[1 + p / 4] >> (8 * (p % 4)) & 0xFF) != 0xE0) absent |= 1u << p;
    return ~absent & 0xFFu;
  };
  drv->write(Block::Control, hw::conf::kBankCtrl, hw::conf::kBankCtrl8x8);
  const uint32_t b0 = present(0), b1 = present(1);
  EXPECT_EQ((b0 & 0xF) | (b1 & 0xF) << 4, 0xC3u);
  drv->write(Block::Control, hw::conf::kBankCtrl, 0);
  EXPECT_EQ(present(0), 0xFFu);
  EXPECT_EQ(present(3), 0xFFu);
  EXPECT_EQ(present(4), 0u);
}

// The clock port of firmware type 3: DRP words read-modify-written as the
// driver does, ready after each strobe, lock after the reset is released;
// and the two knobs.
TEST_F(Described, ClockPortReadsModifiesAndLocks) {
  start(HardwareDescription::type3());
  namespace c = hw::clk;
  auto control = [&](uint32_t v) { drv->write(Block::Control, c::kDrpControl, v); };
  auto ready = [&] { return (reg(c::kDrpStatus) & c::kReady) != 0; };
  auto modify = [&](uint32_t a, uint32_t v, uint32_t m) {
    control(c::kDrpReset | c::kDrpStrobe | a << 16);
    control(c::kDrpReset | a << 16);
    if (!ready()) return false;
    const uint32_t nw = (reg(c::kDrpStatus) & 0xFFFF & ~m) | v;
    control(c::kDrpReset | c::kDrpWrite | c::kDrpStrobe | a << 16 | nw);
    control(c::kDrpReset | a << 16 | nw);
    return ready();
  };
  control(c::kDrpReset);
  EXPECT_EQ(reg(c::kDrpStatus) & c::kLocked, 0u);
  ASSERT_TRUE(modify(0x28, 0xFFFF, 0xFFFF));
  ASSERT_TRUE(modify(0x0A, 6 | 6 << 6, 0xEFFF));
  ASSERT_TRUE(modify(0x0B, 0, 0x03FF));
  EXPECT_EQ(model->drp_word(0, 0x28), 0xFFFFu);
  EXPECT_EQ(model->drp_word(0, 0x0A), (hw::clk::kDrpDefault & 0x1000) | 6 | 6 << 6);
  EXPECT_EQ(model->drp_word(0, 0x0B), hw::clk::kDrpDefault & ~0x03FF);
  control(0);
  EXPECT_NE(reg(c::kDrpStatus) & c::kLocked, 0u);
  model->set_clock_knobs(true, false);
  EXPECT_FALSE(modify(0x0C, 1, 0xEFFF));
  model->set_clock_knobs(false, true);
  control(c::kDrpReset);
  control(0);
  EXPECT_EQ(reg(c::kDrpStatus) & c::kLocked, 0u);
}

// On firmware type 2 the clock registers are plain storage.
TEST_F(Described, ClockPortIsStorageOnType2) {
  start(HardwareDescription::golden());
  drv->write(Block::Control, hw::clk::kDrpControl, hw::clk::kDrpStrobe | 0x0A << 16);
  EXPECT_EQ(reg(hw::clk::kDrpStatus), 0u);
  EXPECT_EQ(reg(hw::clk::kDrpControl), hw::clk::kDrpStrobe | 0x0A << 16);
}

}  // namespace

namespace {

// The clock port is the card's own: a two-pipeline card (type 3) without a
// NAND array has it on each pipeline, and the configuration's knobs hold.
TEST(ClockPort, TwoPipelineCardsHaveItWithoutAnArray) {
  cardtest::FakeHost host;
  card::CardConfig cfg;
  cfg.pipelines = 2;
  cfg.clock_never_locks = true;
  card::CardModel m(cfg, host);
  namespace c = card::hw::clk;
  for (unsigned p = 0; p < 2; ++p) {
    const uint64_t ctl = card::CardModel::block_offset(p, card::CardModel::Block::Control, c::kDrpControl);
    const uint64_t st = card::CardModel::block_offset(p, card::CardModel::Block::Control, c::kDrpStatus);
    m.mmio_write32(ctl, c::kDrpReset | c::kDrpStrobe | 0x0D << 16);
    EXPECT_EQ(m.mmio_read32(st), c::kReady | c::kDrpDefault) << p;
    m.mmio_write32(ctl, 0);
    EXPECT_EQ(m.mmio_read32(st) & c::kLocked, 0u) << p;
  }
  m.set_clock_knobs(false, false);
  const uint64_t ctl = card::CardModel::block_offset(0, card::CardModel::Block::Control, c::kDrpControl);
  m.mmio_write32(ctl, c::kDrpReset);
  m.mmio_write32(ctl, 0);
  EXPECT_NE(m.mmio_read32(card::CardModel::block_offset(0, card::CardModel::Block::Control, c::kDrpStatus)) &
                c::kLocked,
            0u);
}

}  // namespace
