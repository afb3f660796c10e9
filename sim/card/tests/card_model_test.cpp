#include "card/card_model.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <deque>
#include <functional>
#include <map>
#include <numeric>
#include <random>
#include <set>
#include <string>
#include <thread>

#include "fake_host.h"
#include "../card_internal.h"

namespace {

using namespace card;
using cardtest::DriverSide;
using cardtest::FakeHost;
using Block = CardModel::Block;

// Records what the card hands to the NAND side.
class RecordingNand : public NandArray {
 public:
  void register_write(unsigned, uint32_t reg, uint32_t value, NandPort &) override {
    regs.push_back({reg, value});
    if (reg >= kAddressCycle && reg < kAddressCycle + 32 * hw::kBanks && (reg - kAddressCycle) % 32 == 0)
      address[(reg - kAddressCycle) / 32] = value;
  }
  void bank_command(unsigned, unsigned bank, uint32_t word, NandPort &port) override {
    banks.push_back(bank);
    if (fail_next) {
      fail_next = false;
      const uint32_t rec[] = {0x1, 0xC0C0C0C0u};
      port.post_event(0, hw::ev::kCommandFailure + bank, rec);
    }
  }
  void program_data(unsigned, const StreamCommand &cmd, std::span<const uint8_t> data, NandPort &) override {
    programs.push_back(cmd);
    programmed.insert(programmed.end(), data.begin(), data.end());
  }
  // A page read returns bytes keyed by the address cycle last sent to the
  // bank: byte i is (address low byte + i); no address, no data.
  void read_page(unsigned, unsigned bank, uint32_t word, uint32_t units, std::vector<uint8_t> &out,
                 NandPort &) override {
    reads.push_back({bank, word, units, address[bank]});
    if (!address[bank]) return;
    for (size_t i = 0; i < size_t(units) * kWidth; ++i) out.push_back(uint8_t(address[bank] + i));
  }
  static constexpr uint32_t kAddressCycle = 0x91C;
  static constexpr uint32_t kWidth = 8;
  struct PageRead {
    unsigned bank;
    uint32_t word, units, address;
  };
  std::vector<std::pair<uint32_t, uint32_t>> regs;
  std::vector<unsigned> banks;
  std::vector<StreamCommand> programs;
  std::vector<PageRead> reads;
  std::vector<uint8_t> programmed;
  uint32_t address[hw::kBanks] = {};
  bool fail_next = false;
};

// The page-read word of a bank: one plane, every pad (bits 5-9 and 15-19
// at 31), no report.
constexpr uint32_t read_word(unsigned bank) { return (uint32_t(bank) << 28) | 0x07E07C00u | 0x3E0u | 0xF8000u; }

uint32_t pkt_word(unsigned mode, uint32_t packets, uint32_t packet_bytes, bool report) {
  return (report ? 0x80000000u : 0) | 0x10000000u | ((packet_bytes / hw::kTransferUnit) << 18) | (packets << 3) | mode;
}

struct CardFixture : ::testing::Test {
  FakeHost host;
  RecordingNand nand;
  CardConfig cfg;
  std::unique_ptr<CardModel> model;
  std::unique_ptr<DriverSide> drv;

  // Driver faults this test provokes on purpose; any other one the card
  // counted fails the test at teardown.
  std::set<std::string> expected_flags;
  void expect(const char *flag) { expected_flags.insert(flag); }
  void TearDown() override {
    if (!model) return;
    for (unsigned i = 0; CardModel::kFlagNames[i]; ++i) {
      if (!expected_flags.count(CardModel::kFlagNames[i])) {
        EXPECT_EQ(model->flag_count(i), 0u) << CardModel::kFlagNames[i] << " (declare it with expect())";
      }
    }
  }

  void make(uint32_t event_entries = cardtest::kEventEntries) {
    model = std::make_unique<CardModel>(cfg, host, &nand);
    drv = std::make_unique<DriverSide>(*model, host, 0, event_entries);
    drv->program_queues();
  }
  // Ring entries written by the card from its command ring, in order.
  std::vector<RegWriteRecord> ring_writes() {
    std::vector<RegWriteRecord> out;
    for (auto &w : model->register_writes())
      if (w.source == WriteSource::Ring) out.push_back(w);
    return out;
  }
};

// ---------------------------------------------------------------------------
// PCI function and identity.
// ---------------------------------------------------------------------------

TEST(CardIdentity, ConfigSpaceCapabilitiesAndBar) {
  FakeHost host;
  CardModel m(CardConfig{}, host);
  EXPECT_EQ(m.config_read(0x00, 2), hw::kVendorId);
  EXPECT_EQ(m.config_read(0x02, 2), hw::kDefaultDeviceId);
  EXPECT_EQ(m.config_read(0x08, 4) >> 8, hw::kClassCode);
  EXPECT_TRUE(m.config_read(hw::cfg::kStatus, 2) & hw::cfg::kStatusCapList);

  // Walk the capability list as the driver does, to the PCI Express one.
  uint32_t ptr = m.config_read(hw::cfg::kCapPtr, 1);
  std::vector<uint32_t> ids;
  uint32_t pcie = 0;
  for (int steps = 0; ptr && ptr != 0xFF && steps < 8; ++steps) {
    ids.push_back(m.config_read(ptr, 1));
    if (ids.back() == 0x10) pcie = ptr;
    ptr = m.config_read(ptr + 1, 1);
  }
  EXPECT_EQ(ids, (std::vector<uint32_t>{0x05, 0x10}));
  ASSERT_NE(pcie, 0u);
  EXPECT_EQ(m.config_read(pcie + 12, 4) & 0x3FF, 2u | (8u << 4));  // link capabilities
  EXPECT_EQ(m.config_read(pcie + 18, 2) & 0x3FF, 2u | (8u << 4));  // link status

  // Device Status error bits are write-one-to-clear.
  m.set_pcie_device_status(0x6);
  EXPECT_EQ(m.config_read(pcie + 10, 2) & 0xF, 0x6u);
  m.config_write(pcie + 10, 2, 0x2);
  EXPECT_EQ(m.config_read(pcie + 10, 2) & 0xF, 0x4u);
  m.config_write(pcie + 10, 2, 0x4);
  EXPECT_EQ(m.config_read(pcie + 10, 2) & 0xF, 0x0u);

  // BAR sizing: all ones read back as the size mask; BAR 5 is absent.
  m.config_write(hw::cfg::kBar0, 4, 0xFFFFFFFF);
  EXPECT_EQ(m.config_read(hw::cfg::kBar0, 4), uint32_t(~(hw::kBarSize - 1)));
  m.config_write(hw::cfg::kBar0 + 20, 4, 0xFFFFFFFF);
  EXPECT_EQ(m.config_read(hw::cfg::kBar0 + 20, 4), 0u);
  // Read-only ids ignore writes.
  m.config_write(0x00, 4, 0x12345678);
  EXPECT_EQ(m.config_read(0x00, 2), hw::kVendorId);
}

// The option-ROM area: the base register names its NOR offset and keeps
// what software writes; the expansion-ROM BAR sizes the area and keeps an
// address within it and the enable bit.
TEST(CardIdentity, OptionRomAreaBaseAndExpansionRomBar) {
  FakeHost host;
  CardModel m(CardConfig{}, host);
  const uint64_t base_reg = CardModel::block_offset(0, Block::Control, hw::ctl::kOptromBase);
  EXPECT_EQ(m.mmio_read32(base_reg), hw::kOptromDefaultBase);
  m.mmio_write32(base_reg, 0xB00000);
  EXPECT_EQ(m.mmio_read32(base_reg), 0xB00000u);

  EXPECT_EQ(m.config_read(hw::cfg::kExpansionRom, 4), 0u);
  m.config_write(hw::cfg::kExpansionRom, 4, 0xFFFFFFFF);
  const uint32_t sized = m.config_read(hw::cfg::kExpansionRom, 4);
  EXPECT_EQ(sized & 1u, 1u);
  EXPECT_EQ(~(sized & ~0x7FFu) + 1u, hw::kOptromAreaBytes);
  m.config_write(hw::cfg::kExpansionRom, 4, 0xFE812345);
  EXPECT_EQ(m.config_read(hw::cfg::kExpansionRom, 4), 0xFE800001u);
}

TEST(CardIdentity, WindowOnBarFiveWhenAsked) {
  FakeHost host;
  CardConfig cfg;
  cfg.bar = 5;
  CardModel m(cfg, host);
  EXPECT_EQ(m.bar_index(), 5);
  m.config_write(hw::cfg::kBar0 + 20, 4, 0xFFFFFFFF);
  EXPECT_EQ(m.config_read(hw::cfg::kBar0 + 20, 4), uint32_t(~(hw::kBarSize - 1)));
  m.config_write(hw::cfg::kBar0, 4, 0xFFFFFFFF);
  EXPECT_EQ(m.config_read(hw::cfg::kBar0, 4), 0u);
}

// The identity registers pass the driver's firmware checks by default:
// revision above 109321 and version word in (7.1.12, 7.1.2047].
TEST(CardIdentity, FirmwareRegistersPassTheDriverChecks) {
  struct Case {
    unsigned pipelines;
    bool indirect;
  };
  for (Case c : {Case{1, false}, Case{2, false}, Case{1, true}, Case{2, true}}) {
    SCOPED_TRACE(testing::Message() << "pipelines " << c.pipelines << " indirect " << c.indirect);
    FakeHost host;
    CardConfig cfg;
    cfg.pipelines = c.pipelines;
    cfg.indirect_reads = c.indirect;
    CardModel m(cfg, host);
    for (unsigned p = 0; p < c.pipelines; ++p) {
      // The driver's register read: direct, or through 0xFFC / 0x3C.
      auto rd = [&](uint32_t r) {
        if (!c.indirect) return m.mmio_read32(CardModel::block_offset(p, Block::Control, r));
        m.mmio_write32(CardModel::block_offset(p, Block::Control, hw::ctl::kIndirectAddr), r);
        return m.mmio_read32(CardModel::block_offset(p, Block::Control, hw::ctl::kIndirectData));
      };
      // Probe as attach does.
      const uint32_t probe = m.mmio_read32(CardModel::block_offset(p, Block::Control, hw::ctl::kFwVersion));
      EXPECT_EQ(probe == hw::kUnreachable, c.indirect);
      const uint32_t d0 = rd(hw::ctl::kRevision);
      const uint32_t vcs = rd(hw::ctl::kVcsVersion);
      EXPECT_NE(vcs, 0u);
      uint32_t rev = d0;
      if (d0 == hw::kRevisionBase) rev = 100000 + vcs;
      else if (d0 == hw::kUnreachable) rev = vcs;
      EXPECT_EQ(rev, hw::kDefaultFirmwareRevision);
      EXPECT_GT(rev, 109321u);
      const uint32_t ver = rd(hw::ctl::kFwVersion);
      EXPECT_GT(ver, 0x70040Cu);
      EXPECT_LE(ver, 0x7007FFu);
      if (c.pipelines == 2) {
        EXPECT_EQ(rd(hw::ctl::kFirmwareType) & 0x7F, 3u);
        EXPECT_EQ(rd(hw::ctl::kPipelineCount), 2u);
      } else {
        // Type 2, a type the driver knows; not the multi-pipeline type 3.
        EXPECT_EQ(rd(hw::ctl::kFirmwareType) & 0x7F, 2u);
        EXPECT_EQ(rd(hw::ctl::kPipelineCount), 1u);
      }
      EXPECT_EQ(rd(hw::ctl::kToolBusy), 0u);
      EXPECT_EQ(rd(hw::ctl::kIncompleteReset) & 1, 0u);
      EXPECT_TRUE(rd(hw::ctl::kNandBusStatus0) & 0x80000000u);
      EXPECT_EQ(rd(hw::ctl::kFwStatus), 0xCAFECAFEu);
      EXPECT_EQ(rd(hw::ctl::kFwStatusDetail), 0xCAFECAFEu);
    }
  }
}

// Health readings lie inside the windows the driver checks at start.
TEST(CardIdentity, HealthReadingsPassTheStartChecks) {
  FakeHost host;
  CardModel m(CardConfig{}, host);
  auto rd = [&](uint32_t r) { return m.mmio_read32(CardModel::block_offset(0, Block::Control, r)); };
  const uint32_t bus0 = rd(hw::ctl::kNandBusStatus0);
  EXPECT_TRUE(bus0 & (1u << 3));    // power good
  EXPECT_TRUE(bus0 & (1u << 31));   // DCM lock
  EXPECT_FALSE(bus0 & (1u << 14));  // no power alert
  struct Window {
    uint32_t reg, lo, hi;
  };
  for (Window w : {Window{hw::ctl::kSysmonCore, 0x5112, 0x5998}, Window{hw::ctl::kSysmonAux, 0xCAAB, 0xDFFF},
                   Window{hw::ctl::kSysmonCapacitor, 0x51C0, 0x6A00}}) {
    const uint32_t v = rd(w.reg) & 0xFFFF;
    EXPECT_GE(v, w.lo) << std::hex << w.reg;
    EXPECT_LE(v, w.hi) << std::hex << w.reg;
  }
  for (Window w : {Window{hw::ctl::kSysmonCoreMinMax, 0x5112, 0x5998}, Window{hw::ctl::kSysmonAuxMinMax, 0xCAAB, 0xDFFF}}) {
    const uint32_t v = rd(w.reg);
    EXPECT_GE(v & 0xFFFF, w.lo) << std::hex << w.reg;
    EXPECT_LE(v >> 16, w.hi) << std::hex << w.reg;
  }
  // The current reading is the low half; the high half is the peak since power-on.
  const int celsius = int(((rd(hw::ctl::kSysmonTemp) & 0xFFFF) * 504) >> 16) - 273;
  EXPECT_EQ(celsius, 40);
}

TEST(CardIdentity, IndirectPathLimitsAndOtherBlocksStayDirect) {
  FakeHost host;
  CardConfig cfg;
  cfg.indirect_reads = true;
  CardModel m(cfg, host);
  const uint64_t ia = CardModel::block_offset(0, Block::Control, hw::ctl::kIndirectAddr);
  const uint64_t id = CardModel::block_offset(0, Block::Control, hw::ctl::kIndirectData);
  m.mmio_write32(ia, hw::ctl::kRevision);
  EXPECT_EQ(m.mmio_read32(id), hw::kUnreachable);  // 0xD0 is not reachable either way
  m.mmio_write32(ia, hw::kControlSize);            // outside the block
  EXPECT_EQ(m.mmio_read32(id), hw::kUnreachable);
  m.mmio_write32(ia, 0xFFC);
  EXPECT_EQ(m.mmio_read32(id), 0xFFCu);
  EXPECT_EQ(m.mmio_read32(ia), 0xFFCu);
  // The DMA and interrupt blocks answer directly.
  m.mmio_write32(CardModel::block_offset(0, Block::Dma, hw::dma::kEngCtrl), 0xF903);
  EXPECT_EQ(m.mmio_read32(CardModel::block_offset(0, Block::Dma, hw::dma::kEngCtrl)), 0xF903u);
  // A test value set in the control block is seen through the window only.
  m.set_register(0, Block::Control, 0x520, 0xABCD);
  EXPECT_EQ(m.mmio_read32(CardModel::block_offset(0, Block::Control, 0x520)), hw::kUnreachable);
  m.mmio_write32(ia, 0x520);
  EXPECT_EQ(m.mmio_read32(id), 0xABCDu);
}

// Registers the dumps read give their stored value, and reading changes
// nothing: no logged write, no counter moves, same value again.
TEST(CardIdentity, DumpReadsChangeNothing) {
  FakeHost host;
  CardConfig cfg;
  cfg.pipelines = 2;
  CardModel m(cfg, host);
  const uint32_t regs[] = {0x520, 0x20, 0xC10, 0xC00, 0x734, 0x73C, 0x7DC, 0x94, 0x90, 0x1600, 0x153C,
                           0x42C, 0x714, 0x154C, 0x190, 0x000, 0x01C, 0x200, 0x700, 0xC28, 0x750,
                           0x708, 0x70C, 0x1844, 0x38, 0x500, 0x508, 0xC24, 0xC84, 0x1700, 0x1410,
                           0x1440, 0x1208, 0xD0, 0x120C, 0x1224, 0x1210, 0x3C, 0x504};
  for (unsigned p = 0; p < 2; ++p)
    for (uint32_t r : regs) {
      if (r != hw::ctl::kIntrPending && r != hw::ctl::kIndirectData && m.peek_register(p, Block::Control, r) == 0)
        m.set_register(p, Block::Control, r, 0x1000u * (p + 1) + r);
    }
  m.set_config_dword(0x104, 0x01020304);
  std::vector<uint32_t> first;
  for (int round = 0; round < 2; ++round) {
    std::vector<uint32_t> seen;
    for (unsigned p = 0; p < 2; ++p) {
      for (uint32_t r : regs) seen.push_back(m.mmio_read32(CardModel::block_offset(p, Block::Control, r)));
      for (uint32_t r = 0; r < hw::kDma2Size; r += 4) seen.push_back(m.mmio_read32(CardModel::block_offset(p, Block::Dma2, r)));
      for (uint32_t r = 0; r < hw::kIntrSize; r += 4) seen.push_back(m.mmio_read32(CardModel::block_offset(p, Block::Intr, r)));
      for (uint32_t r = 0; r < hw::kDmaSize; r += 4) seen.push_back(m.mmio_read32(CardModel::block_offset(p, Block::Dma, r)));
    }
    for (uint32_t off = 0; off < 384; off += 4) seen.push_back(m.config_read(off, 4));
    if (round == 0) first = seen;
    else EXPECT_EQ(seen, first);
  }
  EXPECT_EQ(m.mmio_read32(CardModel::block_offset(1, Block::Control, 0x520)), 0x2000u + 0x520);
  EXPECT_EQ(m.config_read(0x104, 4), 0x01020304u);
  EXPECT_TRUE(m.register_writes().empty());
  EXPECT_TRUE(m.event_log().empty());
  EXPECT_EQ(m.counters(0).ring_entries, 0u);
  EXPECT_EQ(host.irq_count(), 0u);
}

// The register logs keep their newest records, oldest first, however often
// they have filled, a log longer than one block of its records as well; a
// limit of 0 keeps none, and a cleared log fills again from its start.
TEST(CardRegisterLog, KeepsTheNewestRecordsOldestFirst) {
  FakeHost host;
  const uint64_t at = CardModel::block_offset(0, Block::Control, 0x520);
  auto read_at = [](unsigned n) { return CardModel::block_offset(0, Block::Control, 4 * (1 + n % 13)); };
  struct Case {
    size_t limit;
    unsigned writes;
  };
  for (const Case &c : {Case{0, 9}, Case{1, 9}, Case{3, 13}, Case{5, 13}, Case{9000, 20000}}) {
    CardConfig cfg;
    cfg.log_limit = c.limit;
    CardModel m(cfg, host);
    m.set_read_log(true);
    auto check = [&](unsigned n, const char *when) {
      std::vector<uint32_t> want_writes;
      std::vector<uint64_t> want_reads;
      for (unsigned k = n - unsigned(std::min<size_t>(n, c.limit)) + 1; k <= n; ++k) {
        want_writes.push_back(k);
        want_reads.push_back(read_at(k));
      }
      std::vector<uint32_t> writes;
      for (const RegWriteRecord &w : m.register_writes()) {
        EXPECT_EQ(w.offset, at);
        EXPECT_EQ(w.source, WriteSource::Window);
        writes.push_back(w.value);
      }
      std::vector<uint64_t> reads;
      for (const RegReadRecord &r : m.register_reads()) {
        EXPECT_FALSE(r.indirect);
        reads.push_back(r.offset);
      }
      EXPECT_EQ(writes, want_writes) << "limit " << c.limit << " " << when << " " << n;
      EXPECT_EQ(reads, want_reads) << "limit " << c.limit << " " << when << " " << n;
    };
    for (unsigned n = 1; n <= c.writes; ++n) {
      m.mmio_write32(at, n);
      m.mmio_read32(read_at(n));
      if (c.limit < 100 || n == c.limit || n == c.limit + 1 || n == c.writes) check(n, "after");
    }
    m.clear_logs();
    check(0, "cleared, after");
    for (unsigned n = 1; n <= 2; ++n) {
      m.mmio_write32(at, n);
      m.mmio_read32(read_at(n));
    }
    check(2, "cleared, after");
  }
}

// ---------------------------------------------------------------------------
// Command ring.
// ---------------------------------------------------------------------------

TEST_F(CardFixture, WrappedBatchInTwoDoorbellsRunsOnceInOrder) {
  make();
  // Bring the producer close to the end of the ring with filler entries.
  const uint32_t filler = cardtest::kRingEntries - 3;
  for (uint32_t i = 0; i < filler; ++i) drv->push(Block::Control, 0x7000, i);
  drv->doorbell();
  EXPECT_EQ(model->counters(0).ring_entries, filler);
  model->clear_logs();

  // Six entries: three before the wrap, three after.
  for (uint32_t i = 0; i < 6; ++i) drv->push(Block::Control, 0x7100 + 4 * i, 0xA0 + i);
  ASSERT_EQ(drv->producer(), 3u);
  // First doorbell write: only the entries up to the end of the ring run.
  drv->write(Block::Dma, hw::dma::kCmdDoorbell, 3 * 8);
  EXPECT_EQ(ring_writes().size(), 3u);
  drv->write(Block::Dma, hw::dma::kCmdDoorbell, 3 * 8);
  auto w = ring_writes();
  ASSERT_EQ(w.size(), 6u);
  for (uint32_t i = 0; i < 6; ++i) {
    EXPECT_EQ(w[i].offset, CardModel::block_offset(0, Block::Control, 0x7100 + 4 * i));
    EXPECT_EQ(w[i].value, 0xA0 + i);
    EXPECT_EQ(model->peek_register(0, Block::Control, 0x7100 + 4 * i), 0xA0 + i);
  }
  // Nothing runs twice: a doorbell of zero bytes and a second look change nothing.
  drv->write(Block::Dma, hw::dma::kCmdDoorbell, 0);
  EXPECT_EQ(ring_writes().size(), 6u);
  EXPECT_EQ(model->counters(0).ring_entries, filler + 6);
  EXPECT_EQ(model->ring_bytes_waiting(0), 0u);
}

TEST_F(CardFixture, StepModeRunsOnlyWhenToldAndShowsBusy) {
  cfg.step_mode = true;
  make();
  for (uint32_t i = 0; i < 5; ++i) drv->push(Block::Control, 0x7000 + 4 * i, i + 1);
  drv->doorbell();
  EXPECT_EQ(model->ring_bytes_waiting(0), 40u);
  EXPECT_TRUE(drv->read(Block::Dma, hw::dma::kCmdCtrl) & hw::dma::kEngineBusy);
  EXPECT_TRUE(ring_writes().empty());
  EXPECT_EQ(model->step(0, 2), 2u);
  EXPECT_EQ(ring_writes().size(), 2u);
  EXPECT_EQ(model->peek_register(0, Block::Control, 0x7008), 0u);
  EXPECT_EQ(model->step(0), 3u);
  EXPECT_EQ(model->peek_register(0, Block::Control, 0x7010), 5u);
  EXPECT_FALSE(drv->read(Block::Dma, hw::dma::kCmdCtrl) & hw::dma::kEngineBusy);
  EXPECT_EQ(drv->read(Block::Dma, hw::dma::kCmdCtrl), 0xF903u);
  EXPECT_EQ(model->step(0), 0u);
}

TEST_F(CardFixture, StoppedOrStalledEngineKeepsAnnouncedEntries) {
  make();
  drv->write(Block::Dma, hw::dma::kCmdCtrl, 0);  // engine stopped
  drv->push(Block::Control, 0x7000, 7);
  drv->doorbell();
  EXPECT_EQ(model->peek_register(0, Block::Control, 0x7000), 0u);
  drv->write(Block::Dma, hw::dma::kCmdCtrl, 0xF903);
  EXPECT_EQ(model->peek_register(0, Block::Control, 0x7000), 7u);

  model->set_ring_stalled(0, true);
  drv->push(Block::Control, 0x7004, 8);
  drv->doorbell();
  EXPECT_EQ(model->peek_register(0, Block::Control, 0x7004), 0u);
  EXPECT_TRUE(drv->read(Block::Dma, hw::dma::kCmdCtrl) & hw::dma::kEngineBusy);
  EXPECT_EQ(model->step(0), 0u);  // a stalled card does not run even when stepped
  model->set_ring_stalled(0, false);
  EXPECT_EQ(model->peek_register(0, Block::Control, 0x7004), 8u);
}

TEST_F(CardFixture, RingFaultsAreFlagged) {
  expect("card.ring_overruns");
  expect("card.dma_faults");
  make();
  // More bytes than the ring holds.
  drv->write(Block::Dma, hw::dma::kCmdCtrl, 0);
  drv->write(Block::Dma, hw::dma::kCmdDoorbell, cardtest::kRingEntries * 8 + 64);
  EXPECT_EQ(model->counters(0).ring_overruns, 1u);
  EXPECT_EQ(model->ring_bytes_waiting(0), uint64_t(cardtest::kRingEntries) * 8);
  // Re-programming the size restarts the ring and forgets what was announced.
  drv->write(Block::Dma, hw::dma::kCmdSize, cardtest::kRingEntries * 8);
  EXPECT_EQ(model->ring_bytes_waiting(0), 0u);
  // A ring the host does not map: entries are skipped and logged.
  drv->write(Block::Dma, hw::dma::kCmdBaseLo, 0x7000000);
  drv->write(Block::Dma, hw::dma::kCmdSize, 64);
  drv->write(Block::Dma, hw::dma::kCmdCtrl, 0xF903);
  drv->write(Block::Dma, hw::dma::kCmdDoorbell, 16);
  EXPECT_EQ(model->counters(0).dma_faults, 2u);
  EXPECT_EQ(model->counters(0).ring_entries, 0u);
  EXPECT_TRUE(host.logged("not reachable"));
}

// ---------------------------------------------------------------------------
// Write path: packetizer commands and the write engine.
// ---------------------------------------------------------------------------

TEST_F(CardFixture, WriteDescriptorsMoveTheExactHostBytes) {
  make();
  host.map(cardtest::kDataBus, 8192);
  uint8_t *buf = host.at(cardtest::kDataBus, 8192);
  for (size_t i = 0; i < 8192; ++i) buf[i] = uint8_t(i * 7 + 3);

  // One 4096-byte packet with report, its data in two descriptors.
  drv->push(Block::Control, hw::ctl::kPktCommand, pkt_word(0, 1, 4096, true));
  drv->push_descriptor(false, cardtest::kDataBus + 16, 1024, false);
  drv->push_descriptor(false, cardtest::kDataBus + 16 + 1024, 3072, false);
  drv->doorbell();

  ASSERT_EQ(nand.programs.size(), 1u);
  ASSERT_EQ(nand.programmed.size(), 4096u);
  EXPECT_TRUE(std::equal(nand.programmed.begin(), nand.programmed.end(), buf + 16));
  auto dmas = model->dma_log();
  ASSERT_EQ(dmas.size(), 2u);
  EXPECT_EQ(dmas[0].kind, DmaKind::Write);
  EXPECT_EQ(dmas[0].bus, cardtest::kDataBus + 16);
  EXPECT_EQ(dmas[0].length, 1024u);
  EXPECT_TRUE(std::equal(dmas[1].data.begin(), dmas[1].data.end(), buf + 16 + 1024));
  EXPECT_FALSE(dmas[0].unaligned);
  EXPECT_EQ(model->counters(0).write_descriptors, 2u);

  std::vector<uint32_t> ev = drv->drain();
  ASSERT_EQ(ev.size(), 1u);
  EXPECT_EQ(ev[0], hw::ev::kPacketizerComplete | (1u << 8));
}

TEST_F(CardFixture, PacketizerCompletesInOrderOnlyOnceItsDataArrived) {
  cfg.step_mode = true;
  make();
  host.map(cardtest::kDataBus, 4096, 0x5A);
  // Data command (report) waiting for its data, then a fill with report.
  drv->push(Block::Control, hw::ctl::kPktHeaderLo, 0x100);
  drv->push(Block::Control, hw::ctl::kPktHeaderHi, 0x90);
  drv->push(Block::Control, hw::ctl::kPktCommand, pkt_word(2, 4, 512, true));
  drv->push(Block::Control, hw::ctl::kPktCommand, pkt_word(1, 1, 64, true));
  drv->push_descriptor(false, cardtest::kDataBus, 1024, false);
  drv->push_descriptor(false, cardtest::kDataBus + 1024, 1024, false);
  drv->doorbell();

  model->step(0, 4);  // both commands taken, no data yet
  EXPECT_TRUE(drv->drain().empty());
  EXPECT_EQ(model->counters(0).packetizer_waiting, 2u);
  EXPECT_EQ(model->counters(0).packetizer_done, 0u);
  model->step(0, 3);  // half the data
  EXPECT_TRUE(drv->drain().empty());
  model->step(0);     // the rest: both complete, in order
  std::vector<uint32_t> ev = drv->drain();
  ASSERT_EQ(ev.size(), 2u);
  EXPECT_EQ(ev[0], hw::ev::kPacketizerComplete | (1u << 8));
  EXPECT_EQ(ev[1], hw::ev::kPacketizerComplete | (2u << 8));
  auto log = model->packetizer_log(0);
  ASSERT_EQ(log.size(), 2u);
  EXPECT_EQ(log[0].mode, 2u);
  EXPECT_EQ(log[0].packets, 4u);
  EXPECT_EQ(log[0].packet_bytes, 512u);
  EXPECT_EQ(log[0].header_lo, 0x100u);
  EXPECT_EQ(log[0].header_hi, 0x90u);
  EXPECT_EQ(log[1].mode, 1u);
  // ECC bypass (0x41C is not 4): no headers; the fill's zeros follow.
  std::vector<uint8_t> want(2048, 0x5A);
  want.insert(want.end(), 64, 0);
  EXPECT_EQ(nand.programmed, want);
}

TEST_F(CardFixture, CommandsWithoutReportCountButPostNothing) {
  make();
  for (int i = 0; i < 3; ++i) drv->push(Block::Control, hw::ctl::kPktCommand, pkt_word(1, 1, 4096, false));
  drv->push(Block::Control, hw::ctl::kPktCommand, pkt_word(1, 2, 4096, true));
  drv->doorbell();
  std::vector<uint32_t> ev = drv->drain();
  ASSERT_EQ(ev.size(), 1u);
  EXPECT_EQ(ev[0] >> 8, 4u);  // the cumulative count, not one per report
}

TEST_F(CardFixture, UnalignedAndRejectedDescriptorsAreFlagged) {
  expect("card.unaligned_descriptors");
  expect("card.dma_faults");
  make();
  host.map(cardtest::kDataBus, 4096, 0x11);
  drv->push(Block::Control, hw::ctl::kPktCommand, pkt_word(0, 1, 96, true));
  drv->push_descriptor(false, cardtest::kDataBus + 4, 40, false);    // unaligned address
  drv->push_descriptor(false, 0x7F000000, 56, false);                // not host memory
  drv->doorbell();
  auto dmas = model->dma_log();
  ASSERT_EQ(dmas.size(), 2u);
  EXPECT_TRUE(dmas[0].unaligned);
  EXPECT_TRUE(dmas[0].ok);
  EXPECT_FALSE(dmas[1].ok);
  auto c = model->counters(0);
  EXPECT_EQ(c.unaligned_descriptors, 1u);
  EXPECT_EQ(c.dma_faults, 1u);
  // The stream stays in step: 40 bytes of data, then zeros for the rejected descriptor.
  ASSERT_EQ(nand.programmed.size(), 96u);
  EXPECT_EQ(std::vector<uint8_t>(nand.programmed.begin(), nand.programmed.begin() + 40), std::vector<uint8_t>(40, 0x11));
  EXPECT_EQ(std::vector<uint8_t>(nand.programmed.begin() + 40, nand.programmed.end()), std::vector<uint8_t>(56, 0));
  EXPECT_EQ(drv->drain().size(), 1u);
  EXPECT_TRUE(host.logged("unaligned write descriptor"));

  // A descriptor that crosses a 4 GiB boundary is flagged as well.
  host.map(0xFFFFF000, 0x2000, 0x22);
  drv->push(Block::Control, hw::ctl::kPktCommand, pkt_word(0, 1, 0x2000, false));
  drv->push_descriptor(false, 0xFFFFF000, 0x2000, false);
  drv->doorbell();
  EXPECT_TRUE(model->dma_log().back().unaligned);
  EXPECT_TRUE(model->dma_log().back().ok);
}

// A full DMA log drops its oldest record for each new one: every kept
// record holds its own descriptor's bytes, in both directions, and the
// bytes the packetizer and the host got are the descriptors' own.
TEST_F(CardFixture, FullDmaLogKeepsEachRecordsOwnBytes) {
  cfg.log_limit = 2;
  make();
  host.map(cardtest::kDataBus, 4 * 1024);
  uint8_t *buf = host.at(cardtest::kDataBus, 4 * 1024);
  for (size_t i = 0; i < 4 * 1024; ++i) buf[i] = uint8_t(i / 1024 * 0x40 + i % 61);
  drv->push(Block::Control, hw::ctl::kPktCommand, pkt_word(0, 1, 4096, false));
  std::vector<DmaRecord> dmas;
  for (uint32_t k = 0; k < 4; ++k) {
    drv->push_descriptor(false, cardtest::kDataBus + 1024 * k, 1024, false);
    drv->doorbell();
    dmas = model->dma_log();
    ASSERT_EQ(dmas.size(), std::min<size_t>(k + 1, 2)) << k;
    for (const DmaRecord &r : dmas) {
      const uint64_t at = r.bus - cardtest::kDataBus;
      ASSERT_EQ(r.data.size(), 1024u) << "after descriptor " << k << ", the record of " << at;
      EXPECT_TRUE(std::equal(r.data.begin(), r.data.end(), buf + at)) << "after descriptor " << k << ", the record of " << at;
    }
  }
  EXPECT_EQ(dmas.back().bus, cardtest::kDataBus + 3 * 1024);
  ASSERT_EQ(nand.programmed.size(), 4096u);
  EXPECT_TRUE(std::equal(nand.programmed.begin(), nand.programmed.end(), buf));

  // Read descriptors, the last one past the stream's end: zeros after it.
  expect("card.read_underruns");
  const uint64_t to = cardtest::kDataBus + 2048;
  std::memset(host.at(to, 2048), 0xEE, 2048);
  std::vector<uint8_t> data(1536);
  for (size_t i = 0; i < data.size(); ++i) data[i] = uint8_t(0x80 + i % 53);
  model->queue_read_data(0, data);
  for (uint32_t k = 0; k < 3; ++k) drv->push_descriptor(true, to + 512 * k, 512, false);
  drv->push_descriptor(true, to + 1536, 512, false);
  drv->doorbell();
  const uint8_t *got = host.at(to, 2048);
  EXPECT_TRUE(std::equal(data.begin(), data.end(), got));
  EXPECT_EQ(std::vector<uint8_t>(got + 1536, got + 2048), std::vector<uint8_t>(512, 0));
  dmas = model->dma_log();
  ASSERT_EQ(dmas.size(), 2u);
  EXPECT_EQ(dmas[0].kind, DmaKind::Read);
  EXPECT_EQ(dmas[0].data, std::vector<uint8_t>(data.begin() + 1024, data.end()));
  EXPECT_EQ(dmas[1].data, std::vector<uint8_t>(512, 0));
}

// ---------------------------------------------------------------------------
// Read path: depacketizer and the read engine.
// ---------------------------------------------------------------------------

TEST_F(CardFixture, ReadDescriptorWithInterruptPostsTheCumulativeCount) {
  cfg.step_mode = true;
  make();
  model->config_write(hw::cfg::kMsiCap + 4, 4, 0xFEE00000);
  model->config_write(hw::cfg::kMsiCap + 12, 2, 0x41);
  model->config_write(hw::cfg::kMsiCap + 2, 2, 1);
  host.map(cardtest::kDataBus, 3 * 512, 0xEE);
  std::vector<uint8_t> data(3 * 512);
  std::iota(data.begin(), data.end(), uint8_t(0));
  model->queue_read_data(0, data);
  for (int i = 0; i < 3; ++i) drv->push_descriptor(true, cardtest::kDataBus + 512u * i, 512, i == 2);
  drv->doorbell();

  model->step(0, 6);  // the first two descriptors: data moved, nothing posted
  EXPECT_TRUE(std::equal(data.begin(), data.begin() + 1024, host.at(cardtest::kDataBus, 1024)));
  EXPECT_EQ(host.word(cardtest::kDataBus + 1024), 0xEEEEEEEEu);
  EXPECT_TRUE(drv->drain().empty());
  EXPECT_EQ(host.irq_count(), 0u);

  model->step(0);
  EXPECT_TRUE(std::equal(data.begin(), data.end(), host.at(cardtest::kDataBus, data.size())));
  std::vector<uint32_t> ev = drv->drain();
  ASSERT_EQ(ev.size(), 1u);
  EXPECT_EQ(ev[0], hw::ev::kReadDmaComplete | (3u << 8));
  ASSERT_EQ(host.irq_count(), 1u);
  EXPECT_TRUE(host.irqs[0].msi);
  EXPECT_EQ(host.irqs[0].msi_address, 0xFEE00000u);
  EXPECT_EQ(host.irqs[0].msi_data, 0x41u);
  EXPECT_EQ(model->counters(0).read_descriptors, 3u);
  // The MSI capability shows in the DMA common block's mirror.
  EXPECT_EQ(drv->read(Block::Intr, hw::intr::kMsiAddrLo), 0xFEE00000u);
  EXPECT_EQ(drv->read(Block::Intr, hw::intr::kMsiData), 0x41u);
}

TEST_F(CardFixture, DepacketizerFeedsTheReadEngine) {
  expect("card.read_underruns");
  make();
  host.map(cardtest::kDataBus, 256, 0xEE);
  drv->push(Block::Control, hw::ctl::kDepktExpectLo, 0x77);
  drv->push(Block::Control, hw::ctl::kDepktExpectHi, 0xA0);
  drv->push(Block::Control, hw::ctl::kDepktCommand, pkt_word(3, 1, 64, false));  // discarded
  drv->push(Block::Control, hw::ctl::kDepktCommand, pkt_word(1, 1, 64, false));  // zeros
  drv->push(Block::Control, hw::ctl::kDepktCommand, pkt_word(2, 2, 64, false));  // media bytes
  // The page read: 192 bytes of bank 2 (24 bus units of 8 pads).
  drv->push(Block::Control, RecordingNand::kAddressCycle + 32 * 2, 0x01010101);
  drv->push(Block::Control, hw::ctl::kBankXferLen0, 24);
  drv->push(Block::Control, hw::ctl::kBankCommand, read_word(2));
  drv->push_descriptor(true, cardtest::kDataBus, 192, true);
  drv->push_descriptor(true, cardtest::kDataBus + 192, 16, false);  // more than the stream holds
  drv->doorbell();
  const uint8_t *out = host.at(cardtest::kDataBus, 256);
  for (int i = 0; i < 64; ++i) EXPECT_EQ(out[i], 0) << i;
  // The NAND array's bytes after the 64 discarded ones.
  for (int i = 0; i < 128; ++i) EXPECT_EQ(out[64 + i], uint8_t(1 + 64 + i)) << i;
  for (int i = 192; i < 208; ++i) EXPECT_EQ(out[i], 0) << i;
  EXPECT_EQ(out[208], 0xEE);
  ASSERT_EQ(nand.reads.size(), 1u);
  EXPECT_EQ(nand.reads[0].bank, 2u);
  EXPECT_EQ(nand.reads[0].units, 24u);
  auto dl = model->depacketizer_log(0);
  ASSERT_EQ(dl.size(), 3u);
  EXPECT_EQ(dl[2].mode, 2u);
  EXPECT_EQ(dl[2].header_lo, 0x77u);
  EXPECT_EQ(dl[2].header_hi, 0xA0u);
  auto c = model->counters(0);
  EXPECT_EQ(c.depacketizer_done, 3u);
  EXPECT_EQ(c.depacketizer_waiting, 0u);
  EXPECT_EQ(c.read_underruns, 1u);
  EXPECT_EQ(c.malformed_commands, 0u);
}

// A read in the order the driver writes it to the ring: depacketizer
// commands, then the bank's NAND read words (address cycles, transfer
// length, pad select, read command), then the read descriptors. The data
// must be the page that address names, even though the depacketizer
// command came first.
TEST_F(CardFixture, ReadInDriverOrderReturnsTheAddressedPage) {
  cfg.step_mode = true;
  make();
  host.map(cardtest::kDataBus, 2 * 128, 0xEE);
  struct Read {
    unsigned bank;
    uint8_t address;
  };
  const Read reads[] = {{3, 0x40}, {5, 0x90}};
  for (unsigned r = 0; r < 2; ++r) {
    const Read &rd = reads[r];
    drv->push(Block::Control, hw::ctl::kDepktCommand, pkt_word(3, 1, 64, false));  // leading discard
    drv->push(Block::Control, hw::ctl::kDepktCommand, pkt_word(0, 2, 64, false));  // the host bytes
    drv->push(Block::Control, hw::ctl::kBankXferLen0, 192 / 8);
    for (int k = 0; k < 5; ++k)  // column (2) and row (3) address bytes, repeated in all lanes
      drv->push(Block::Control, RecordingNand::kAddressCycle + 32 * rd.bank, rd.address * 0x01010101u);
    drv->push(Block::Control, 0x194, 0xFFFFFFFF);  // pad select
    drv->push(Block::Control, hw::ctl::kBankCommand, read_word(rd.bank));
    drv->push_descriptor(true, cardtest::kDataBus + 128u * r, 128, r == 1);
  }
  drv->doorbell();

  // The depacketizer commands alone: they wait for the NAND data.
  EXPECT_EQ(model->step(0, 2), 2u);
  auto c = model->counters(0);
  EXPECT_EQ(c.depacketizer_waiting, 2u);
  EXPECT_EQ(c.depacketizer_done, 0u);
  EXPECT_TRUE(nand.reads.empty());
  // The NAND read words: the read command delivers the page and the
  // waiting commands complete.
  EXPECT_EQ(model->step(0, 8), 8u);
  ASSERT_EQ(nand.reads.size(), 1u);
  EXPECT_EQ(nand.reads[0].bank, 3u);
  EXPECT_EQ(nand.reads[0].address, 0x40404040u);
  c = model->counters(0);
  EXPECT_EQ(c.depacketizer_waiting, 0u);
  EXPECT_EQ(c.depacketizer_done, 2u);
  EXPECT_EQ(host.word(cardtest::kDataBus), 0xEEEEEEEEu);  // nothing moved before its descriptor
  model->step(0);

  const uint8_t *out = host.at(cardtest::kDataBus, 256);
  for (unsigned r = 0; r < 2; ++r)
    for (int i = 0; i < 128; ++i)
      EXPECT_EQ(out[128 * r + i], uint8_t(reads[r].address + 64 + i)) << "read " << r << " byte " << i;
  c = model->counters(0);
  EXPECT_EQ(c.read_underruns, 0u);
  EXPECT_EQ(c.depacketizer_done, 4u);
  EXPECT_EQ(c.read_descriptors, 2u);
  EXPECT_EQ(drv->drain(), (std::vector<uint32_t>{hw::ev::kReadDmaComplete | (2u << 8)}));
}

// Bytes a page read leaves over stay in the NAND stream for the next read
// (the driver discards them as its carry); a fill command queued behind a
// waiting data command keeps its place.
TEST_F(CardFixture, DepacketizerCommandsCompleteInOrderOverTheNandStream) {
  make();
  host.map(cardtest::kDataBus, 256, 0xEE);
  drv->push(Block::Control, hw::ctl::kDepktCommand, pkt_word(0, 1, 32, false));
  drv->push(Block::Control, hw::ctl::kDepktCommand, pkt_word(1, 1, 16, false));  // zeros, after the data
  drv->push(Block::Control, hw::ctl::kDepktCommand, pkt_word(0, 1, 16, false));
  drv->doorbell();
  EXPECT_EQ(model->counters(0).depacketizer_waiting, 3u);
  drv->push(Block::Control, RecordingNand::kAddressCycle, 0x10101010);
  drv->push(Block::Control, hw::ctl::kBankXferLen0, 8);  // 64 bytes: 32 + 16 used, 16 left over
  drv->push(Block::Control, hw::ctl::kBankCommand, read_word(0));
  drv->push(Block::Control, hw::ctl::kDepktCommand, pkt_word(0, 1, 16, false));  // takes the carry
  drv->push_descriptor(true, cardtest::kDataBus, 80, false);
  drv->doorbell();
  const uint8_t *out = host.at(cardtest::kDataBus, 81);
  for (int i = 0; i < 32; ++i) EXPECT_EQ(out[i], uint8_t(0x10 + i)) << i;
  for (int i = 32; i < 48; ++i) EXPECT_EQ(out[i], 0) << i;
  for (int i = 48; i < 80; ++i) EXPECT_EQ(out[i], uint8_t(0x10 + i - 16)) << i;
  EXPECT_EQ(out[80], 0xEE);
  EXPECT_EQ(model->counters(0).depacketizer_done, 4u);
  EXPECT_EQ(model->counters(0).read_underruns, 0u);
}

// The default NAND array reads erased media.
TEST(CardDefaults, DefaultNandReadsErased) {
  FakeHost host;
  CardModel m(CardConfig{}, host);
  DriverSide d(m, host);
  d.program_queues();
  host.map(cardtest::kDataBus, 64, 0);
  d.push(Block::Control, hw::ctl::kDepktCommand, pkt_word(0, 1, 64, false));
  d.push(Block::Control, hw::ctl::kBankXferLen0, 64 / hw::kDefaultModuleWidth);
  d.push(Block::Control, hw::ctl::kBankCommand, read_word(0));
  d.push_descriptor(true, cardtest::kDataBus, 64, false);
  d.doorbell();
  EXPECT_EQ(std::vector<uint8_t>(host.at(cardtest::kDataBus, 64), host.at(cardtest::kDataBus, 64) + 64),
            std::vector<uint8_t>(64, 0xFF));
}

// ---------------------------------------------------------------------------
// Bank commands.
// ---------------------------------------------------------------------------

TEST_F(CardFixture, BankCommandsCountPerBankAndReportWithBitFour) {
  make();
  drv->push(Block::Control, 0x91C + 32 * 3, 0x05050505);               // an address cycle
  drv->push(Block::Control, hw::ctl::kBankCommand, (3u << 28) | 0x07E07C00);  // read, no report
  drv->push(Block::Control, hw::ctl::kBankCommand, (3u << 28) | 0x07E07C00);
  drv->push(Block::Control, hw::ctl::kBankCommand, (3u << 28) | 0x07EFFFFB);  // bare command: bit 4
  drv->push(Block::Control, hw::ctl::kBankCommand, (5u << 28) | 0x07EFFFF3);  // erase on bank 5
  drv->doorbell();
  std::vector<uint32_t> ev = drv->drain();
  ASSERT_EQ(ev.size(), 2u);
  EXPECT_EQ(ev[0], (hw::ev::kBankComplete + 3) | (3u << 8));
  EXPECT_EQ(ev[1], (hw::ev::kBankComplete + 5) | (1u << 8));
  EXPECT_EQ(model->counters(0).bank_done[3], 3u);
  EXPECT_EQ(drv->read(Block::Control, hw::ctl::kBankComplete + 4 * 3), 3u);
  EXPECT_EQ(drv->read(Block::Control, hw::ctl::kBankSubmitted + 4 * 5), 1u);
  EXPECT_EQ(nand.banks, (std::vector<unsigned>{3, 3, 3, 5}));
  ASSERT_FALSE(nand.regs.empty());
  EXPECT_EQ(nand.regs[0].first, 0x91C + 32u * 3);
}

TEST_F(CardFixture, NandFailureRecordPrecedesTheCompletion) {
  make();
  nand.fail_next = true;
  drv->push(Block::Control, hw::ctl::kBankCommand, (2u << 28) | 0x07EFFFF3);
  drv->doorbell();
  uint32_t w;
  ASSERT_TRUE(drv->next_event(w));
  EXPECT_EQ(w, hw::ev::kCommandFailure + 2);
  std::vector<uint32_t> rec;
  ASSERT_TRUE(drv->read_record(2, rec));
  EXPECT_EQ(rec, (std::vector<uint32_t>{0x1, 0xC0C0C0C0u}));
  ASSERT_TRUE(drv->next_event(w));
  EXPECT_EQ(w, (hw::ev::kBankComplete + 2) | (1u << 8));
}

// ---------------------------------------------------------------------------
// Event ring.
// ---------------------------------------------------------------------------

TEST_F(CardFixture, RecordsEndWithTheTerminator) {
  make();
  const std::vector<uint32_t> rec = {0x11, 0x22, 0x33, 0x44};
  model->inject_event(0, hw::ev::kDepacketizerFailure | (9u << 16), rec);
  model->inject_event(0, hw::ev::kIgnored);
  uint32_t w;
  ASSERT_TRUE(drv->next_event(w));
  EXPECT_EQ(w, hw::ev::kDepacketizerFailure | (9u << 16));
  EXPECT_EQ(drv->entry(5), hw::kTerminator);
  std::vector<uint32_t> got;
  ASSERT_TRUE(drv->read_record(4, got));
  EXPECT_EQ(got, rec);
  ASSERT_TRUE(drv->next_event(w));
  EXPECT_EQ(w, hw::ev::kIgnored);
  EXPECT_FALSE(drv->next_event(w));
  auto log = model->event_log();
  ASSERT_EQ(log.size(), 2u);
  EXPECT_EQ(log[0].position, 0u);
  EXPECT_EQ(log[1].position, 6u);
  EXPECT_TRUE(log[0].terminated);
}

// An event armed for the next enable of posting outlives the ring's set-up
// that drops what else waits, and comes once, behind the events the
// enable finds waiting; later enables post nothing more.
TEST_F(CardFixture, EventArmedForTheEnableOutlivesTheRingSetUp) {
  model = std::make_unique<CardModel>(cfg, host, &nand);
  drv = std::make_unique<DriverSide>(*model, host, 0);
  model->inject_event(0, 0x67 | (1u << 8));  // waits for a ring: the set-up drops it
  model->inject_event_at_enable(0, hw::ev::kReadParity | (5u << 8));
  drv->write(Block::Intr, hw::intr::kEventEnable, 0);
  EXPECT_EQ(model->counters(0).events_posted, 0u) << "a write without bit 0 is no enable";
  drv->program_queues();
  uint32_t w;
  ASSERT_TRUE(drv->next_event(w));
  EXPECT_EQ(w, hw::ev::kReadParity | (5u << 8));
  EXPECT_FALSE(drv->next_event(w));
  drv->ack();
  drv->write(Block::Intr, hw::intr::kEventEnable, 1);
  EXPECT_FALSE(drv->next_event(w));
  EXPECT_EQ(model->counters(0).events_posted, 1u);
}

TEST_F(CardFixture, NeverOverwritesUnacknowledgedEntries) {
  const uint32_t entries = 128;  // room for 128 - 65 = 63 entries
  make(entries);
  for (uint32_t i = 0; i < 100; ++i) model->inject_event(0, 0x67 | (i << 8));
  EXPECT_EQ(model->counters(0).events_posted, 63u);
  EXPECT_EQ(drv->read(Block::Control, hw::ctl::kIntrPending) & 3, 3u);  // posted and waiting
  for (uint32_t i = 63; i < entries; ++i) EXPECT_EQ(drv->entry(i), hw::kEmptyEntry) << i;

  // Consume and acknowledge in steps; every event arrives once, in order,
  // and the card never writes into an entry still unacknowledged.
  std::vector<uint32_t> seen;
  for (int round = 0; round < 10 && seen.size() < 100; ++round) {
    const uint64_t posted = model->counters(0).events_posted;
    std::vector<uint32_t> got;
    uint32_t w;
    for (int k = 0; k < 20 && drv->next_event(w); ++k) got.push_back(w);
    seen.insert(seen.end(), got.begin(), got.end());
    // Reading frees nothing; only the acknowledgement makes room.
    EXPECT_EQ(model->counters(0).events_posted, posted);
    drv->ack();
    EXPECT_EQ(model->counters(0).events_posted, std::min<uint64_t>(100, posted + got.size()));
  }
  ASSERT_EQ(seen.size(), 100u);
  for (uint32_t i = 0; i < 100; ++i) EXPECT_EQ(seen[i], 0x67 | (i << 8)) << i;
  EXPECT_EQ(drv->read(Block::Control, hw::ctl::kIntrPending) & 3, 0u);
  auto log = model->event_log();
  for (size_t i = 1; i < log.size(); ++i) EXPECT_EQ(log[i].position, log[i - 1].position + 1);
}

TEST_F(CardFixture, RecordWaitsUntilItFitsWhole) {
  make(128);
  for (uint32_t i = 0; i < 60; ++i) model->inject_event(0, 0x67);
  // Needs 6 entries; only 3 are free.
  model->inject_event(0, hw::ev::kDepacketizerFailure, {1, 2, 3, 4});
  EXPECT_EQ(model->counters(0).events_posted, 60u);
  for (int i = 0; i < 10; ++i) {
    uint32_t w;
    ASSERT_TRUE(drv->next_event(w));
  }
  drv->ack();
  EXPECT_EQ(model->counters(0).events_posted, 61u);
  EXPECT_EQ(drv->entry(60), hw::ev::kDepacketizerFailure);
  EXPECT_EQ(drv->entry(65), hw::kTerminator);
}

TEST_F(CardFixture, InterruptsFollowHoldAndAcknowledge) {
  make();
  model->inject_event(0, 0x67);
  EXPECT_EQ(host.irq_count(), 1u);
  EXPECT_TRUE(model->config_read(hw::cfg::kStatus, 2) & hw::cfg::kStatusInterrupt);
  // No second interrupt until re-armed.
  model->inject_event(0, 0x67);
  EXPECT_EQ(host.irq_count(), 1u);
  // A pass: hold, consume, acknowledge part with bit 31 (keeps the hold).
  drv->write(Block::Intr, hw::intr::kHold, 1);
  uint32_t w;
  ASSERT_TRUE(drv->next_event(w));
  drv->ack(/*keep_hold=*/true);
  EXPECT_EQ(host.irq_count(), 1u);
  // Final acknowledgement of that pass leaves one entry pending: raised again.
  drv->ack();
  EXPECT_EQ(host.irq_count(), 2u);
  ASSERT_TRUE(drv->next_event(w));
  drv->ack();
  EXPECT_EQ(host.irq_count(), 2u);  // nothing pending
  EXPECT_FALSE(model->config_read(hw::cfg::kStatus, 2) & hw::cfg::kStatusInterrupt);

  // Held interrupts: events are posted but raise nothing until released.
  drv->write(Block::Intr, hw::intr::kHold, 1);
  model->inject_event(0, 0x67);
  EXPECT_EQ(host.irq_count(), 2u);
  EXPECT_EQ(drv->read(Block::Control, hw::ctl::kIntrPending) & 1, 1u);
  drv->write(Block::Intr, hw::intr::kHold, 0);
  EXPECT_EQ(host.irq_count(), 3u);
  EXPECT_FALSE(host.irqs.back().msi);  // MSI not enabled: INTx

  // Posting disabled: events wait in the card.
  drv->drain();
  drv->ack();
  drv->write(Block::Intr, hw::intr::kEventEnable, 0);
  model->inject_event(0, 0x67 | (5u << 8));
  EXPECT_EQ(drv->read(Block::Control, hw::ctl::kIntrPending) & 3, 2u);
  EXPECT_TRUE(drv->drain().empty());
  drv->write(Block::Intr, hw::intr::kEventEnable, 1);
  EXPECT_EQ(drv->drain(), (std::vector<uint32_t>{0x67 | (5u << 8)}));
}

TEST_F(CardFixture, AcknowledgingTooMuchIsClampedAndLogged) {
  make();
  model->inject_event(0, 0x67);
  drv->write(Block::Intr, hw::intr::kAck, 5);
  EXPECT_TRUE(host.logged("beyond"));
  EXPECT_EQ(model->counters(0).entries_acked, 1u);
  model->inject_event(0, 0x67);
  EXPECT_EQ(drv->read(Block::Control, hw::ctl::kIntrPending) & 1, 1u);
}

// ---------------------------------------------------------------------------
// Fault injection.
// ---------------------------------------------------------------------------

TEST_F(CardFixture, LostEnumerationAnswersAllOnesAndDoesNothing) {
  make();
  model->set_lost_enumeration(true);
  EXPECT_EQ(model->config_read(0x00, 4), 0xFFFFFFFFu);
  EXPECT_EQ(model->config_read(0x00, 2), 0xFFFFu);
  for (uint32_t r : {hw::ctl::kRevision, hw::ctl::kFwVersion, hw::ctl::kVcsVersion, hw::ctl::kIntrPending})
    EXPECT_EQ(drv->read(Block::Control, r), 0xFFFFFFFFu);
  EXPECT_EQ(drv->read(Block::Intr, hw::intr::kEventSize), 0xFFFFFFFFu);
  drv->push(Block::Control, hw::ctl::kPktCommand, pkt_word(1, 1, 64, true));
  drv->doorbell();
  model->inject_event(0, 0x67);
  model->set_lost_enumeration(false);
  EXPECT_EQ(model->counters(0).ring_entries, 0u);
  EXPECT_TRUE(drv->drain().empty());
  EXPECT_EQ(host.irq_count(), 0u);
  EXPECT_EQ(model->config_read(0x00, 2), hw::kVendorId);
}

TEST_F(CardFixture, TerminatorFaultsShowAsTheDriverWouldSeeThem) {
  struct Case {
    TerminatorFault f;
    uint32_t slot;
  };
  for (Case c : {Case{TerminatorFault::Missing, hw::kEmptyEntry}, Case{TerminatorFault::Corrupt, hw::kBadTerminator}}) {
    SCOPED_TRACE(int(c.f));
    make();
    model->set_terminator_fault(c.f, 1);
    model->inject_event(0, hw::ev::kDepacketizerFailure, {1, 2, 3, 4});
    model->inject_event(0, hw::ev::kDepacketizerFailure, {5, 6, 7, 8});
    EXPECT_EQ(drv->entry(0), hw::ev::kDepacketizerFailure);
    EXPECT_EQ(drv->entry(5), c.slot);
    // The producer moved past the bad slot; the next record is sound.
    EXPECT_EQ(drv->entry(6), hw::ev::kDepacketizerFailure);
    EXPECT_EQ(drv->entry(11), hw::kTerminator);
    uint32_t w;
    ASSERT_TRUE(drv->next_event(w));
    std::vector<uint32_t> rec;
    EXPECT_FALSE(drv->read_record(4, rec));
    auto log = model->event_log();
    ASSERT_EQ(log.size(), 2u);
    EXPECT_FALSE(log[0].terminated);
    EXPECT_TRUE(log[1].terminated);
  }
}

TEST_F(CardFixture, LateTerminatorArrivesAtRelease) {
  make();
  model->set_terminator_fault(TerminatorFault::Late, 1);
  model->inject_event(0, hw::ev::kDepacketizerFailure, {1, 2, 3, 4});
  uint32_t w;
  ASSERT_TRUE(drv->next_event(w));
  std::vector<uint32_t> rec;
  EXPECT_FALSE(drv->read_record(4, rec));  // the driver keeps polling
  EXPECT_EQ(drv->entry(5), hw::kEmptyEntry);
  model->release_held_events();
  ASSERT_TRUE(drv->read_record(4, rec));
  EXPECT_EQ(rec, (std::vector<uint32_t>{1, 2, 3, 4}));
}

TEST_F(CardFixture, QueueProgrammingAndCountResetRestartCounts) {
  make();
  drv->push(Block::Control, hw::ctl::kPktCommand, pkt_word(1, 1, 64, true));
  drv->push(Block::Control, hw::ctl::kDepktCommand, pkt_word(3, 1, 64, false));
  drv->push(Block::Control, hw::ctl::kBankCommand, (1u << 28) | 0x07EFFFFB);
  drv->doorbell();
  EXPECT_EQ(drv->drain().size(), 2u);
  drv->ack();

  // Count reset: depacketizer and bank counts restart, the packetizer's run on.
  drv->write(Block::Control, hw::ctl::kCountReset, 0);
  auto c = model->counters(0);
  EXPECT_EQ(c.depacketizer_done, 0u);
  EXPECT_EQ(c.bank_done[1], 0u);
  EXPECT_EQ(drv->read(Block::Control, hw::ctl::kBankComplete + 4), 0u);
  EXPECT_EQ(c.packetizer_done, 1u);
  drv->push(Block::Control, hw::ctl::kBankCommand, (1u << 28) | 0x07EFFFFB);
  drv->push(Block::Control, hw::ctl::kPktCommand, pkt_word(1, 1, 64, true));
  drv->doorbell();
  EXPECT_EQ(drv->drain(), (std::vector<uint32_t>{(hw::ev::kBankComplete + 1) | (1u << 8),
                                                 hw::ev::kPacketizerComplete | (2u << 8)}));
  drv->ack();

  // A command still waiting for data and events still waiting in the card
  // do not survive queue programming.
  drv->write(Block::Intr, hw::intr::kEventEnable, 0);
  model->inject_event(0, 0x67);
  drv->push(Block::Control, hw::ctl::kPktCommand, pkt_word(0, 1, 64, true));
  drv->doorbell();
  EXPECT_EQ(model->counters(0).packetizer_waiting, 1u);
  DriverSide again(*model, host);
  again.program_queues();
  c = model->counters(0);
  EXPECT_EQ(c.packetizer_waiting, 0u);
  EXPECT_EQ(c.packetizer_done, 0u);
  EXPECT_TRUE(again.drain().empty());
  again.push(Block::Control, hw::ctl::kPktCommand, pkt_word(1, 1, 64, true));
  again.doorbell();
  EXPECT_EQ(again.drain(), (std::vector<uint32_t>{hw::ev::kPacketizerComplete | (1u << 8)}));
}

TEST_F(CardFixture, HeldEventsArriveOnlyWhenReleased) {
  make();
  model->set_hold_events(true);
  drv->push(Block::Control, hw::ctl::kPktCommand, pkt_word(1, 1, 64, true));
  drv->doorbell();
  EXPECT_EQ(model->counters(0).packetizer_done, 1u);
  EXPECT_TRUE(drv->drain().empty());
  EXPECT_EQ(host.irq_count(), 0u);
  EXPECT_EQ(drv->read(Block::Control, hw::ctl::kIntrPending) & 3, 2u);
  model->release_held_events();
  EXPECT_EQ(drv->drain(), (std::vector<uint32_t>{hw::ev::kPacketizerComplete | (1u << 8)}));
  EXPECT_EQ(host.irq_count(), 1u);
  // Still holding: a later event waits again.
  model->inject_event(0, 0x67);
  EXPECT_TRUE(drv->drain().empty());
  model->set_hold_events(false);
  EXPECT_EQ(drv->drain(), (std::vector<uint32_t>{0x67}));
}

TEST(CardFaults, ParityAndUpsetEventsReachTheirPipelines) {
  FakeHost host;
  CardConfig cfg;
  cfg.pipelines = 2;
  CardModel m(cfg, host);
  DriverSide d0(m, host, 0), d1(m, host, 1);
  d0.program_queues();
  d1.program_queues();
  m.inject_write_parity_error(1, 0x12);
  m.inject_read_parity_error(0);
  m.inject_upset(hw::ev::kUpsetMulti | (1u << 10));
  EXPECT_EQ(d1.drain(), (std::vector<uint32_t>{hw::ev::kWriteParity | (0x12u << 8)}));
  EXPECT_EQ(d0.drain(), (std::vector<uint32_t>{hw::ev::kReadParity, hw::ev::kUpsetMulti | (1u << 10)}));
  EXPECT_EQ(host.irq_count(), 2u);  // one per pipeline until re-armed
}

// Two submitters ring their pipelines' doorbells while a third thread plays
// the interrupt path, draining small event rings: every completion arrives
// once, in order, although the card often has to wait for room.
TEST(CardConcurrency, SubmittersAndConsumerOnTwoPipelines) {
  FakeHost host;
  CardConfig cfg;
  cfg.pipelines = 2;
  CardModel m(cfg, host);
  DriverSide d[2] = {DriverSide(m, host, 0, 256), DriverSide(m, host, 1, 256)};
  d[0].program_queues();
  d[1].program_queues();
  constexpr uint32_t kCommands = 3000;
  std::atomic<bool> stop{false};
  std::vector<uint32_t> seen[2];
  std::thread consumer([&] {
    while (!stop.load() || seen[0].size() < kCommands || seen[1].size() < kCommands) {
      bool any = false;
      for (int p = 0; p < 2; ++p) {
        auto got = d[p].drain();
        any |= !got.empty();
        seen[p].insert(seen[p].end(), got.begin(), got.end());
        d[p].ack();
      }
      if (!any) std::this_thread::yield();
      if (seen[0].size() >= kCommands && seen[1].size() >= kCommands) break;
    }
  });
  std::thread submitters[2];
  for (int p = 0; p < 2; ++p)
    submitters[p] = std::thread([&, p] {
      for (uint32_t i = 0; i < kCommands; ++i) {
        d[p].push(Block::Control, hw::ctl::kPktCommand, pkt_word(1, 1, 64, true));
        d[p].doorbell();
      }
    });
  for (auto &t : submitters) t.join();
  stop = true;
  consumer.join();
  for (int p = 0; p < 2; ++p) {
    ASSERT_EQ(seen[p].size(), kCommands);
    for (uint32_t i = 0; i < kCommands; ++i) ASSERT_EQ(seen[p][i], hw::ev::kPacketizerComplete | ((i + 1) << 8)) << p;
  }
}

// ---------------------------------------------------------------------------
// Two pipelines.
// ---------------------------------------------------------------------------

TEST(CardPipelines, SecondPipelineHasItsOwnBlocksAndRing) {
  FakeHost host;
  CardConfig cfg;
  cfg.pipelines = 2;
  CardModel m(cfg, host);
  EXPECT_EQ(CardModel::block_offset(1, Block::Control, 0x1208), 0x10000u + 0x1208);
  EXPECT_EQ(CardModel::block_offset(1, Block::Dma, 0x118), 0x200u + 0x118);
  EXPECT_EQ(CardModel::block_offset(1, Block::Dma2, 0x18), 0x2100u + 0x18);
  EXPECT_EQ(CardModel::block_offset(1, Block::Intr, 0x28), 0x4100u + 0x28);
  DriverSide d0(m, host, 0), d1(m, host, 1);
  d0.program_queues();
  d1.program_queues();
  d1.push(Block::Control, hw::ctl::kPktCommand, pkt_word(1, 1, 64, true));
  d1.push(Block::Control, 0x7000, 0x99);
  d1.doorbell();
  EXPECT_EQ(m.counters(1).packetizer_done, 1u);
  EXPECT_EQ(m.counters(0).packetizer_done, 0u);
  EXPECT_EQ(m.peek_register(1, Block::Control, 0x7000), 0x99u);
  EXPECT_EQ(m.peek_register(0, Block::Control, 0x7000), 0u);
  EXPECT_EQ(d1.drain(), (std::vector<uint32_t>{hw::ev::kPacketizerComplete | (1u << 8)}));
  EXPECT_TRUE(d0.drain().empty());
  // A ring entry may address any register of the window, here pipeline 0's.
  d1.push(CardModel::block_offset(0, Block::Control, 0x7004), 0x42);
  d1.doorbell();
  EXPECT_EQ(m.peek_register(0, Block::Control, 0x7004), 0x42u);
}

// ---------------------------------------------------------------------------
// Identity edge cases, tool registers.
// ---------------------------------------------------------------------------

// The revision as the driver puts it together from 0xD0 and 0x120C: 105900
// in 0xD0 means 100000 + 0x120C; 0x120C = 0 means a card that does not answer.
TEST(CardIdentity, RevisionSplitKeepsTheCardAnswering) {
  for (uint32_t rev : {99999u, 100000u, 100001u, 109321u, 109322u, 109500u, 110000u}) {
    SCOPED_TRACE(rev);
    FakeHost host;
    CardConfig cfg;
    cfg.firmware_revision = rev;
    CardModel m(cfg, host);
    const uint32_t d0 = m.mmio_read32(CardModel::block_offset(0, Block::Control, hw::ctl::kRevision));
    const uint32_t vcs = m.mmio_read32(CardModel::block_offset(0, Block::Control, hw::ctl::kVcsVersion));
    EXPECT_NE(vcs, 0u);
    EXPECT_EQ(d0 == hw::kRevisionBase ? 100000 + vcs : d0, rev);
    if (rev == 109500) {
      EXPECT_EQ(d0, 105900u);
      EXPECT_EQ(vcs, 9500u);
    }
  }
}

TEST(CardIdentity, FirmwareTypeIsKnownAndConfigurable) {
  {
    FakeHost host;
    CardConfig cfg;
    cfg.firmware_type = 7;
    CardModel m(cfg, host);
    EXPECT_EQ(m.mmio_read32(CardModel::block_offset(0, Block::Control, hw::ctl::kFirmwareType)), 7u);
    EXPECT_TRUE(host.logs.empty());
  }
  {
    // Type 3 stands for direct access: behind the indirect window it is flagged.
    FakeHost host;
    CardConfig cfg;
    cfg.pipelines = 2;
    cfg.indirect_reads = true;
    CardModel m(cfg, host);
    EXPECT_TRUE(host.logged("firmware type 3"));
  }
}

// The dump reads the bank completed counters directly on every card.
TEST(CardIdentity, IndirectCardAnswersBankCountersDirectly) {
  FakeHost host;
  CardConfig cfg;
  cfg.indirect_reads = true;
  CardModel m(cfg, host);
  DriverSide d(m, host);
  d.program_queues();
  d.push(Block::Control, hw::ctl::kBankCommand, (3u << 28) | 0x07EFFFFB);
  d.push(Block::Control, hw::ctl::kBankCommand, (3u << 28) | 0x07EFFFFB);
  d.push(Block::Control, hw::ctl::kBankCommand, (7u << 28) | 0x07EFFFFB);
  d.doorbell();
  EXPECT_EQ(d.read(Block::Control, hw::ctl::kBankComplete + 4 * 3), 2u);
  EXPECT_EQ(d.read(Block::Control, hw::ctl::kBankComplete + 4 * 7), 1u);
  EXPECT_EQ(d.read(Block::Control, hw::ctl::kBankComplete + 4 * 0), 0u);
  EXPECT_EQ(d.read(Block::Control, 0x020), hw::kUnreachable);  // the rest stays hidden
  EXPECT_EQ(d.read(Block::Control, hw::ctl::kBankSubmitted + 4 * 3), hw::kUnreachable);
}

TEST(CardIdentity, NandTimingRegistersHoldDefaults) {
  FakeHost host;
  CardModel m(CardConfig{}, host);
  for (uint32_t r : {hw::ctl::kTimingProg, hw::ctl::kTimingRead, hw::ctl::kTiming98, hw::ctl::kTimingStat})
    EXPECT_NE(m.mmio_read32(CardModel::block_offset(0, Block::Control, r)), 0u) << std::hex << r;
}

// A tool that finishes: 0x1264 reads its value for N reads (on either path
// and either pipeline), then 0; other reads do not count.
TEST(CardTools, ToolBusyCountsDownOverReads) {
  for (bool indirect : {false, true}) {
    SCOPED_TRACE(indirect ? "indirect" : "direct");
    FakeHost host;
    CardConfig cfg;
    cfg.pipelines = 2;
    cfg.indirect_reads = indirect;
    CardModel m(cfg, host);
    auto rd = [&](unsigned p, uint32_t r) {
      if (!indirect) return m.mmio_read32(CardModel::block_offset(p, Block::Control, r));
      m.mmio_write32(CardModel::block_offset(p, Block::Control, hw::ctl::kIndirectAddr), r);
      return m.mmio_read32(CardModel::block_offset(p, Block::Control, hw::ctl::kIndirectData));
    };
    m.set_tool_busy(0x5, 3);
    EXPECT_EQ(rd(0, hw::ctl::kToolBusy), 0x5u);
    for (int i = 0; i < 5; ++i) rd(0, hw::ctl::kFwVersion);  // not counted
    EXPECT_EQ(rd(1, hw::ctl::kToolBusy), 0x5u);
    EXPECT_EQ(rd(0, hw::ctl::kToolBusy), 0x5u);
    EXPECT_EQ(rd(0, hw::ctl::kToolBusy), 0u);
    EXPECT_EQ(rd(1, hw::ctl::kToolBusy), 0u);
    EXPECT_EQ(rd(0, hw::ctl::kToolBusy), 0u);
  }
}

TEST(CardTools, ToolBusyHeldForGood) {
  FakeHost host;
  CardModel m(CardConfig{}, host);
  m.set_tool_busy(1, 0);
  for (int i = 0; i < 1000; ++i)
    ASSERT_EQ(m.mmio_read32(CardModel::block_offset(0, Block::Control, hw::ctl::kToolBusy)), 1u) << i;
  m.set_tool_busy(0, 0);
  EXPECT_EQ(m.mmio_read32(CardModel::block_offset(0, Block::Control, hw::ctl::kToolBusy)), 0u);
}

// The adapter-reset pulse: 1 then 0 to 0xC84 flushes bit 0 of 0xC88.
TEST(CardTools, PowercutPulseFlushesIncompleteReset) {
  FakeHost host;
  CardModel m(CardConfig{}, host);
  const uint64_t sim = CardModel::block_offset(0, Block::Control, hw::ctl::kPowercutSim);
  const uint64_t inc = CardModel::block_offset(0, Block::Control, hw::ctl::kIncompleteReset);
  m.set_register(0, Block::Control, hw::ctl::kIncompleteReset, 0x11);
  m.mmio_write32(sim, 0x2);  // bit 0 clear: no flush
  EXPECT_EQ(m.mmio_read32(inc), 0x11u);
  m.mmio_write32(sim, 1);
  EXPECT_EQ(m.mmio_read32(inc), 0x10u);  // only bit 0 goes
  m.mmio_write32(sim, 0);
  EXPECT_EQ(m.mmio_read32(inc), 0x10u);
  EXPECT_EQ(m.mmio_read32(sim), 0u);
}

// ---------------------------------------------------------------------------
// Command words and queue depths.
// ---------------------------------------------------------------------------

TEST_F(CardFixture, MalformedCommandWordsAreFlagged) {
  expect("card.malformed_commands");
  make();
  drv->push(Block::Control, hw::ctl::kPktCommand, pkt_word(1, 1, 64, false) & ~0x10000000u);  // no bit 28
  drv->push(Block::Control, hw::ctl::kDepktCommand, pkt_word(1, 1, 64, false) | 0x4u);       // bit 2 set
  drv->push(Block::Control, hw::ctl::kPktCommand, pkt_word(1, 1, 64, false));
  drv->push(Block::Control, hw::ctl::kDepktCommand, pkt_word(1, 1, 64, false));
  drv->doorbell();
  auto c = model->counters(0);
  EXPECT_EQ(c.malformed_commands, 2u);
  EXPECT_EQ(c.packetizer_done, 2u);  // still executed
  EXPECT_EQ(c.depacketizer_done, 2u);
  EXPECT_TRUE(host.logged("malformed packetizer command word"));
  EXPECT_TRUE(host.logged("malformed depacketizer command word"));
}

// More packetizer commands waiting for their host data than the queue
// holds: the card flags it and its command engine stalls until the ring
// is programmed again.
TEST_F(CardFixture, PacketizerQueueOverflowStallsTheEngine) {
  expect("card.queue_overflows");
  make();
  host.map(cardtest::kDataBus, 64, 0x5A);
  for (uint32_t i = 0; i < hw::kPacketizerDepth; ++i)
    drv->push(Block::Control, hw::ctl::kPktCommand, pkt_word(0, 1, 64, false));
  drv->doorbell();
  auto c = model->counters(0);
  EXPECT_EQ(c.packetizer_waiting, hw::kPacketizerDepth);
  EXPECT_EQ(c.queue_overflows, 0u);
  // One data descriptor completes the first; the queue is full again after
  // two more, one past its depth.
  drv->push_descriptor(false, cardtest::kDataBus, 64, false);
  drv->push(Block::Control, hw::ctl::kPktCommand, pkt_word(0, 1, 64, false));
  drv->push(Block::Control, hw::ctl::kPktCommand, pkt_word(0, 1, 64, false));
  drv->push_descriptor(false, cardtest::kDataBus, 64, false);  // stalled behind the overflow
  drv->doorbell();
  c = model->counters(0);
  EXPECT_EQ(c.packetizer_done, 1u);
  EXPECT_EQ(c.packetizer_waiting, hw::kPacketizerDepth + 1);
  EXPECT_EQ(c.queue_overflows, 1u);
  EXPECT_EQ(c.write_descriptors, 1u);
  EXPECT_EQ(model->ring_bytes_waiting(0), 3u * 8);
  EXPECT_TRUE(drv->read(Block::Dma, hw::dma::kCmdCtrl) & hw::dma::kEngineBusy);
  EXPECT_TRUE(host.logged("packetizer command queue overflow"));
  EXPECT_EQ(model->step(0), 0u);  // stays stalled

  // Programming the ring again clears it.
  DriverSide again(*model, host);
  again.program_queues();
  again.push(Block::Control, hw::ctl::kPktCommand, pkt_word(1, 1, 64, false));
  again.doorbell();
  c = model->counters(0);
  EXPECT_EQ(c.packetizer_done, 1u);
  EXPECT_EQ(c.queue_overflows, 1u);
  EXPECT_EQ(model->ring_bytes_waiting(0), 0u);
}

// While the ring is held, announced entries wait in the card's queues and
// count against their depths: up to the depth is fine, one more overflows.
TEST_F(CardFixture, HeldRingEntriesCountAgainstQueueDepths) {
  struct Case {
    const char *what;
    uint32_t depth;
    size_t entries;  // ring entries of one
    std::function<void(DriverSide &)> push_one;
  };
  const Case cases[] = {
      {"read descriptor", hw::kReadDescDepth, 3,
       [](DriverSide &d) { d.push_descriptor(true, cardtest::kDataBus, 8, false); }},
      {"write descriptor", hw::kWriteDescDepth, 3,
       [](DriverSide &d) { d.push_descriptor(false, cardtest::kDataBus, 8, false); }},
      {"bank 4 command", hw::kBankCommandDepth, 1,
       [](DriverSide &d) { d.push(Block::Control, hw::ctl::kBankCommand, (4u << 28) | 0x07EFFFFB); }},
      {"depacketizer command", hw::kDepacketizerDepth, 1,
       [](DriverSide &d) { d.push(Block::Control, hw::ctl::kDepktCommand, pkt_word(1, 1, 8, false)); }},
  };
  for (bool stepped : {true, false}) {
    for (const Case &k : cases) {
      SCOPED_TRACE(testing::Message() << k.what << (stepped ? " stepped" : " stalled"));
      FakeHost h;
      CardConfig cf;
      cf.step_mode = stepped;
      CardModel m(cf, h);
      DriverSide d(m, h);
      d.program_queues();
      h.map(cardtest::kDataBus, 64);
      if (!stepped) m.set_ring_stalled(0, true);
      for (uint32_t i = 0; i < k.depth; ++i) k.push_one(d);
      // Other pipelines' work and other queues do not count.
      d.push(Block::Control, hw::ctl::kBankCommand, (1u << 28) | 0x07EFFFFB);
      d.doorbell();
      EXPECT_EQ(m.counters(0).queue_overflows, 0u);
      // Running part of it makes room for more.
      if (stepped) {
        EXPECT_EQ(m.step(0, k.entries), k.entries);
        k.push_one(d);
        d.doorbell();
        EXPECT_EQ(m.counters(0).queue_overflows, 0u);
      }
      k.push_one(d);
      d.doorbell();
      EXPECT_EQ(m.counters(0).queue_overflows, 1u);
      EXPECT_TRUE(h.logged(std::string(k.what) + " queue overflow"));
      // The engine stays stalled even when stepped or released.
      if (stepped) EXPECT_EQ(m.step(0), 0u);
      else m.set_ring_stalled(0, false);
      EXPECT_GT(m.ring_bytes_waiting(0), 0u);
    }
  }
}

// ---------------------------------------------------------------------------
// Acknowledgement count.
// ---------------------------------------------------------------------------

// The consumer advances past a record's terminator, so the count includes
// it; a count that leaves it out ends inside an event and is flagged.
TEST_F(CardFixture, AcknowledgementLeavingOutTerminatorsIsFlagged) {
  expect("card.ack_misaligned");
  make();
  model->inject_event(0, hw::ev::kDepacketizerFailure, {1, 2, 3, 4});
  model->inject_event(0, hw::ev::kIgnored);
  uint32_t w;
  std::vector<uint32_t> rec;
  ASSERT_TRUE(drv->next_event(w));
  ASSERT_TRUE(drv->read_record(4, rec));
  ASSERT_TRUE(drv->next_event(w));
  drv->ack();  // 1 + 4 + 1 + 1 entries
  EXPECT_EQ(model->counters(0).ack_misaligned, 0u);
  EXPECT_EQ(drv->read(Block::Control, hw::ctl::kIntrPending) & hw::intr::kPendingPosted, 0u);

  // Event plus record words only: one short of the consumer.
  model->inject_event(0, hw::ev::kDepacketizerFailure, {5, 6});
  ASSERT_TRUE(drv->next_event(w));
  ASSERT_TRUE(drv->read_record(2, rec));
  drv->ack_count(3);
  EXPECT_EQ(model->counters(0).ack_misaligned, 1u);
  EXPECT_TRUE(host.logged("inside an event"));
  EXPECT_EQ(drv->read(Block::Control, hw::ctl::kIntrPending) & hw::intr::kPendingPosted, hw::intr::kPendingPosted);
}

// The driver's consumer policy on a small ring: entries are reset only once
// they are more than 64 behind the consumer, and the count includes every
// terminator. Over many passes nothing is lost, duplicated or written over
// while the driver may still read it.
TEST_F(CardFixture, DriverConsumerPolicyOnASmallRingLosesNothing) {
  const uint32_t entries = 256;
  make(entries);
  uint32_t seq = 0, next_expected = 0;
  std::map<uint64_t, uint32_t> read_at;  // what the driver read, by absolute position
  uint32_t rng = 12345;
  auto rand = [&rng] { return rng = rng * 1103515245u + 12345u, (rng >> 16) & 0x7FFF; };
  for (int pass = 0; pass < 200; ++pass) {
    const unsigned n = 1 + rand() % 12;
    for (unsigned i = 0; i < n; ++i, ++seq) {
      if (rand() % 3 == 0) {
        std::vector<uint32_t> r(1 + rand() % 4);
        for (size_t k = 0; k < r.size(); ++k) r[k] = seq * 16 + uint32_t(k);
        model->inject_event(0, hw::ev::kDepacketizerFailure | ((seq & 0xFFFF) << 8) | (uint32_t(r.size()) << 28), r);
      } else {
        model->inject_event(0, hw::ev::kIgnored | ((seq & 0xFFFF) << 8));
      }
    }
    uint32_t w;
    while (true) {
      const uint64_t at = drv->consumer();
      if (!drv->next_event(w)) break;
      read_at[at] = w;
      ASSERT_EQ((w >> 8) & 0xFFFF, next_expected & 0xFFFF) << "pass " << pass;
      if ((w & 0xFF) == hw::ev::kDepacketizerFailure) {
        const size_t words = w >> 28;
        std::vector<uint32_t> r;
        ASSERT_TRUE(drv->read_record(words, r)) << "pass " << pass;
        for (size_t k = 0; k < words; ++k) {
          EXPECT_EQ(r[k], next_expected * 16 + uint32_t(k));
          read_at[at + 1 + k] = r[k];
        }
        read_at[at + 1 + words] = hw::kTerminator;
      }
      ++next_expected;
    }
    drv->ack();
    // The 64 entries behind the consumer still hold what the driver read.
    const uint64_t cons = drv->consumer();
    for (uint64_t a = cons > 64 ? cons - 64 : 0; a < cons; ++a)
      ASSERT_EQ(drv->entry(a), read_at[a]) << "pass " << pass << " entry " << a;
  }
  // Drain what is still waiting in the card.
  for (int k = 0; k < 10 && next_expected < seq; ++k) {
    uint32_t w;
    while (drv->next_event(w)) {
      if ((w & 0xFF) == hw::ev::kDepacketizerFailure) {
        std::vector<uint32_t> r;
        ASSERT_TRUE(drv->read_record(w >> 28, r));
      }
      ++next_expected;
    }
    drv->ack();
  }
  EXPECT_EQ(next_expected, seq);
  EXPECT_EQ(model->counters(0).ack_misaligned, 0u);
  EXPECT_EQ(model->counters(0).events_posted, seq);
}

}  // namespace

namespace {

// With engine_busy_polls, each engine that took a descriptor reads busy for
// exactly that many polls of its control register, then idle; the other
// engine is not affected.
TEST_F(CardFixture, EnginesStayBusyForTheConfiguredPolls) {
  cfg.engine_busy_polls = 3;
  make();
  host.map(cardtest::kDataBus, 8192);
  EXPECT_EQ(drv->read(Block::Dma, hw::dma::kEngCtrl) & hw::dma::kEngineBusy, 0u) << "idle before any work";
  drv->push(Block::Control, hw::ctl::kPktCommand, pkt_word(0, 1, 4096, false));
  drv->push_descriptor(false, cardtest::kDataBus, 4096, false);
  drv->doorbell();
  for (int i = 0; i < 3; ++i) EXPECT_NE(drv->read(Block::Dma, hw::dma::kEngCtrl) & hw::dma::kEngineBusy, 0u) << i;
  EXPECT_EQ(drv->read(Block::Dma, hw::dma::kEngCtrl) & hw::dma::kEngineBusy, 0u);
  EXPECT_EQ(drv->read(Block::Dma2, hw::dma::kEngCtrl) & hw::dma::kEngineBusy, 0u);
  // The read engine likewise; the option can change at run time.
  model->set_engine_busy_polls(1);
  model->queue_read_data(0, std::vector<uint8_t>(64, 1));
  drv->push_descriptor(true, cardtest::kDataBus, 64, false);
  drv->doorbell();
  EXPECT_NE(drv->read(Block::Dma2, hw::dma::kEngCtrl) & hw::dma::kEngineBusy, 0u);
  EXPECT_EQ(drv->read(Block::Dma2, hw::dma::kEngCtrl) & hw::dma::kEngineBusy, 0u);
}

// The read streams' byte queue against a deque doing the same: scripts of
// adds (runs and fills) and takes from the front, where a take empties the
// queue, leaves less than it took (the run given back to the memory) or
// more, and asks for more than is held; then random scripts.
TEST(CardStreams, ByteFifoKeepsTheBytesInOrder) {
  struct Op {
    char kind;  // 'a' add a run, 'f' add a fill, 't' take from the front, 'c' clear
    size_t n;
  };
  std::vector<std::vector<Op>> scripts = {
      {{'a', 10}, {'t', 10}, {'a', 3}, {'t', 1}},
      {{'a', 100}, {'t', 30}, {'a', 5}, {'t', 60}, {'a', 7}, {'t', 1}},
      {{'a', 8}, {'t', 4}, {'f', 4}, {'t', 2}, {'a', 9}, {'t', 100}},
      {{'a', 4096}, {'t', 2047}, {'t', 1}, {'a', 1}, {'t', 2049}},
      {{'f', 5}, {'c', 0}, {'a', 3}, {'t', 2}},
  };
  std::mt19937 rng(42);
  for (int r = 0; r < 20; ++r) {
    std::vector<Op> s;
    for (int k = 0; k < 60; ++k) {
      const char kinds[] = {'a', 'a', 'f', 't', 't', 'c'};
      s.push_back(Op{kinds[rng() % (k % 17 == 16 ? 6 : 5)], size_t(rng() % 700)});
    }
    scripts.push_back(s);
  }
  uint8_t next = 0;
  for (size_t i = 0; i < scripts.size(); ++i) {
    ByteFifo fifo;
    std::deque<uint8_t> want;
    for (const Op &op : scripts[i]) {
      if (op.kind == 'a') {
        std::vector<uint8_t> run(op.n);
        for (uint8_t &b : run) b = ++next;
        fifo.append(run.data(), run.size());
        want.insert(want.end(), run.begin(), run.end());
      } else if (op.kind == 'f') {
        fifo.append_fill(op.n, uint8_t(op.n));
        want.insert(want.end(), op.n, uint8_t(op.n));
      } else if (op.kind == 't') {
        const size_t n = std::min(op.n, want.size());
        ASSERT_TRUE(std::equal(want.begin(), want.begin() + std::ptrdiff_t(n), fifo.data())) << "script " << i;
        fifo.drop_front(op.n);
        want.erase(want.begin(), want.begin() + std::ptrdiff_t(n));
      } else {
        fifo.clear();
        want.clear();
      }
      ASSERT_EQ(fifo.size(), want.size()) << "script " << i;
      ASSERT_EQ(fifo.empty(), want.empty());
      for (size_t k = 0; k < want.size(); k += 97) ASSERT_EQ(fifo[k], want[k]) << "script " << i << " byte " << k;
      if (!want.empty()) {
        ASSERT_EQ(fifo.data()[want.size() - 1], want.back()) << "script " << i;
      }
    }
  }
}

}  // namespace
