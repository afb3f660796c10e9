#include "card/card_model.h"

#include <gtest/gtest.h>

#include <atomic>
#include <numeric>
#include <thread>

#include "fake_host.h"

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
  void read_data(unsigned, const StreamCommand &cmd, std::span<uint8_t> out, NandPort &) override {
    for (size_t i = 0; i < out.size(); ++i) out[i] = uint8_t(next++);
    reads.push_back(cmd);
  }
  std::vector<std::pair<uint32_t, uint32_t>> regs;
  std::vector<unsigned> banks;
  std::vector<StreamCommand> programs, reads;
  std::vector<uint8_t> programmed;
  uint8_t next = 1;
  bool fail_next = false;
};

uint32_t pkt_word(unsigned mode, uint32_t packets, uint32_t packet_bytes, bool report) {
  return (report ? 0x80000000u : 0) | 0x10000000u | ((packet_bytes / hw::kTransferUnit) << 18) | (packets << 3) | mode;
}

struct CardFixture : ::testing::Test {
  FakeHost host;
  RecordingNand nand;
  CardConfig cfg;
  std::unique_ptr<CardModel> model;
  std::unique_ptr<DriverSide> drv;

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
        EXPECT_EQ(rd(hw::ctl::kPipelineCaps) & 0x7F, 3u);
        EXPECT_EQ(rd(hw::ctl::kPipelineCount), 2u);
      } else {
        EXPECT_NE(rd(hw::ctl::kPipelineCaps) & 0x7F, 3u);
      }
      EXPECT_EQ(rd(hw::ctl::kToolBusy), 0u);
      EXPECT_EQ(rd(hw::ctl::kIncompleteReset) & 1, 0u);
      EXPECT_TRUE(rd(hw::ctl::kNandBusStatus0) & 0x80000000u);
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
  const int celsius = int((rd(hw::ctl::kSysmonTemp) * 504) >> 16) - 273;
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
  EXPECT_EQ(nand.programmed, std::vector<uint8_t>(2048, 0x5A));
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
  make();
  host.map(cardtest::kDataBus, 256, 0xEE);
  drv->push(Block::Control, hw::ctl::kDepktExpectLo, 0x77);
  drv->push(Block::Control, hw::ctl::kDepktExpectHi, 0xA0);
  drv->push(Block::Control, hw::ctl::kDepktCommand, pkt_word(3, 1, 64, false));  // discarded
  drv->push(Block::Control, hw::ctl::kDepktCommand, pkt_word(1, 1, 64, false));  // zeros
  drv->push(Block::Control, hw::ctl::kDepktCommand, pkt_word(2, 2, 64, false));  // media bytes
  drv->push_descriptor(true, cardtest::kDataBus, 192, true);
  drv->push_descriptor(true, cardtest::kDataBus + 192, 16, false);  // more than the stream holds
  drv->doorbell();
  const uint8_t *out = host.at(cardtest::kDataBus, 256);
  for (int i = 0; i < 64; ++i) EXPECT_EQ(out[i], 0) << i;
  // The NAND array's bytes after the 64 discarded ones.
  for (int i = 0; i < 128; ++i) EXPECT_EQ(out[64 + i], uint8_t(65 + i)) << i;
  for (int i = 192; i < 208; ++i) EXPECT_EQ(out[i], 0) << i;
  EXPECT_EQ(out[208], 0xEE);
  ASSERT_EQ(nand.reads.size(), 2u);
  EXPECT_EQ(nand.reads[1].header_lo, 0x77u);
  EXPECT_EQ(nand.reads[1].header_hi, 0xA0u);
  auto c = model->counters(0);
  EXPECT_EQ(c.depacketizer_done, 3u);
  EXPECT_EQ(c.read_underruns, 1u);
}

// The default NAND array reads erased media.
TEST(CardDefaults, DefaultNandReadsErased) {
  FakeHost host;
  CardModel m(CardConfig{}, host);
  DriverSide d(m, host);
  d.program_queues();
  host.map(cardtest::kDataBus, 64, 0);
  d.push(Block::Control, hw::ctl::kDepktCommand, pkt_word(0, 1, 64, false));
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

}  // namespace
