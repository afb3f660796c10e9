// The card on the simulated host's PCI bus, driven by a minimal test driver
// through the host's own calls: probe, window mapping, coherent rings,
// interrupts on the host's interrupt thread.
#include "card/pci_card.h"

#include <gtest/gtest.h>

#include <cstring>
#include <mutex>
#include <vector>

#include "vmk/dma.h"
#include "vmk/pci.h"
#include "vmk/sim.h"
#include "vmk/testing/host_test.h"

namespace {

using namespace card;
using Block = CardModel::Block;

// Binds a small driver to a PciCard through the host's PCI, DMA and interrupt calls and checks
// what arrives on both sides. Probe maps the window and hands the card a command ring and an event
// ring; push and doorbell feed the first, and on_interrupt empties the second. The driver
// callbacks find their state through g_drv, which the fixture sets before a driver is registered.
// Data reaching the NAND and events reaching the handler are kept under mutexes, so the test body
// can compare them after draining the interrupts.
class KeepingNand : public NandArray {
 public:
  void program_data(unsigned, const StreamCommand &, std::span<const uint8_t> data, NandPort &) override {
    std::lock_guard<std::mutex> g(mu);
    bytes.insert(bytes.end(), data.begin(), data.end());
  }
  std::mutex mu;
  std::vector<uint8_t> bytes;
};

// What the test driver holds for its one card.
struct TestDriver {
  pci_dev *dev = nullptr;
  uint8_t *window = nullptr;
  bool use_msi = true;
  // Rings in coherent memory.
  uint32_t *cmd = nullptr;
  dma_addr_t cmd_bus = 0;
  uint32_t *ev = nullptr;
  dma_addr_t ev_bus = 0;
  // Counts two-word entries and is not reduced to the ring size, so one probe's commands must stay
  // within 0x100000 / 8 = 131072 entries.
  uint32_t producer = 0;
  // A running count of events taken; the handler reduces it modulo kEvEntries to find the slot.
  uint64_t consumer = 0;
  // Guards the event list and the counters, which the handler changes and the test body reads.
  std::mutex mu;
  std::vector<uint32_t> events;
  unsigned handled = 0;
  unsigned empty = 0;

  static constexpr uint32_t kRingBytes = 0x100000;
  static constexpr uint32_t kEvEntries = kRingBytes / 4;

  uint32_t rd(Block b, uint32_t r) { return readl(window + CardModel::block_offset(0, b, r)); }
  void wr(Block b, uint32_t r, uint32_t v) { writel(v, window + CardModel::block_offset(0, b, r)); }
  // An entry is the value followed by the window offset of the register it goes to. Nothing is
  // told to the card until doorbell.
  void push(Block b, uint32_t r, uint32_t v) {
    cmd[2 * producer] = v;
    cmd[2 * producer + 1] = uint32_t(CardModel::block_offset(0, b, r));
    ++producer;
  }
  // Forgets the previous card's mappings without releasing them, so it belongs after test_remove
  // has run and before the next probe.
  void reset(bool msi) {
    std::lock_guard<std::mutex> g(mu);
    dev = nullptr;
    window = nullptr;
    use_msi = msi;
    cmd = ev = nullptr;
    cmd_bus = ev_bus = 0;
    producer = 0;
    consumer = 0;
    events.clear();
    handled = empty = 0;
  }
  // Writes the bytes added since from, not a ring position: four pushed entries give 32. The
  // caller must save producer before its first push.
  void doorbell(uint32_t from) { wr(Block::Dma, hw::dma::kCmdDoorbell, (producer - from) * 8); }
};

TestDriver *g_drv = nullptr;

// The line is requested as shared, so an interrupt with neither of the two pending bits set is
// counted and declined. Otherwise the handler holds interrupts, takes events up to the first empty
// slot and acknowledges as many as it took.
irqreturn_t on_interrupt(int, void *arg) {
  auto *d = static_cast<TestDriver *>(arg);
  if (!(d->rd(Block::Control, hw::ctl::kIntrPending) & 3)) {
    std::lock_guard<std::mutex> g(d->mu);
    ++d->empty;
    return IRQ_NONE;
  }
  d->wr(Block::Intr, hw::intr::kHold, 1);
  uint32_t n = 0;
  {
    std::lock_guard<std::mutex> g(d->mu);
    ++d->handled;
    for (;;) {
      uint32_t &e = d->ev[d->consumer % TestDriver::kEvEntries];
      if (e == hw::kEmptyEntry) break;
      d->events.push_back(e);
      // The slot is marked empty again so that, when the consumer comes round to it after a full
      // lap, an old event is not taken for a new one.
      e = hw::kEmptyEntry;
      ++d->consumer;
      ++n;
    }
  }
  d->wr(Block::Intr, hw::intr::kAck, n);
  return IRQ_HANDLED;
}

int test_probe(pci_dev *dev, const pci_device_id *) {
  TestDriver *d = g_drv;
  d->dev = dev;
  if (pci_enable_device(dev)) return -5;
  pci_set_master(dev);
  if (pci_request_regions(dev, "cardtest")) return -16;
  // With MSI on, the legacy interrupt is switched off in the command register. If MSI is not
  // wanted or cannot be enabled, the driver carries on with INTx.
  if (d->use_msi && pci_enable_msi(dev) == 0) {
    uint16_t cmd;
    pci_read_config_word(dev, hw::cfg::kCommand, &cmd);
    pci_write_config_word(dev, hw::cfg::kCommand, uint16_t(cmd | hw::cfg::kCmdIntxDisable));
  }
  // A start of 0 means the BAR is not assigned, so the window is taken from BAR 5 when the card
  // was configured with it and from BAR 0 otherwise.
  const int bar = pci_resource_start(dev, 5) ? 5 : 0;
  const uint64_t len = pci_resource_end(dev, bar) - pci_resource_start(dev, bar) + 1;
  d->window = static_cast<uint8_t *>(ioremap_nocache(pci_resource_start(dev, bar), len));
  if (!d->window) return -12;
  // Requested after the MSI choice, since enabling MSI can change the interrupt number, and after
  // the mapping, since the handler reads the window at once.
  if (request_irq(pci_dev_irq(dev), on_interrupt, IRQF_SHARED, "cardtest", d)) return -16;
  d->cmd = static_cast<uint32_t *>(dma_alloc_coherent(dev, TestDriver::kRingBytes, &d->cmd_bus, 0));
  d->ev = static_cast<uint32_t *>(dma_alloc_coherent(dev, TestDriver::kRingBytes, &d->ev_bus, 0));
  if (!d->cmd || !d->ev) return -12;
  // The handler recognises the end of the events by this marker, so the whole ring must hold it
  // before the card learns the address.
  for (uint32_t i = 0; i < TestDriver::kEvEntries; ++i) d->ev[i] = hw::kEmptyEntry;
  d->wr(Block::Dma, hw::dma::kCmdBaseLo, uint32_t(d->cmd_bus));
  d->wr(Block::Dma, hw::dma::kCmdBaseHi, uint32_t(d->cmd_bus >> 32));
  d->wr(Block::Dma, hw::dma::kCmdSize, TestDriver::kRingBytes);
  d->wr(Block::Intr, hw::intr::kEventBaseLo, uint32_t(d->ev_bus));
  d->wr(Block::Intr, hw::intr::kEventBaseHi, uint32_t(d->ev_bus >> 32));
  d->wr(Block::Intr, hw::intr::kEventSize, TestDriver::kRingBytes);
  // Base and size of both rings are in place before either is enabled, and the interrupt hold is
  // lifted last.
  d->wr(Block::Dma, hw::dma::kCmdCtrl, 0xF903);
  d->wr(Block::Intr, hw::intr::kEventEnable, 1);
  d->wr(Block::Intr, hw::intr::kHold, 0);
  return 0;
}

void test_remove(pci_dev *dev) {
  TestDriver *d = g_drv;
  // The handler goes first because it uses both the window and the event ring released below.
  free_irq(pci_dev_irq(dev), d);
  dma_free_coherent(dev, TestDriver::kRingBytes, d->cmd, d->cmd_bus);
  dma_free_coherent(dev, TestDriver::kRingBytes, d->ev, d->ev_bus);
  if (d->window) iounmap(d->window);
  pci_disable_msi(dev);
  pci_release_regions(dev);
  pci_disable_device(dev);
}

// The all-zero entry ends the table.
const pci_device_id kIds[] = {
    {hw::kVendorId, hw::kDefaultDeviceId, PCI_ANY_ID, PCI_ANY_ID, 0, 0, 0},
    {0, 0, 0, 0, 0, 0, 0},
};

struct CardOnBus : VmkHostTest {
  TestDriver drv;
  pci_driver pdrv{};
  void SetUp() override {
    VmkHostTest::SetUp();
    if (HasFatalFailure()) return;
    vmk_sim_pci_reset();
    vmk_sim_dma_reset(1);
    g_drv = &drv;
    pdrv.name = "cardtest";
    pdrv.id_table = kIds;
    pdrv.probe = test_probe;
    pdrv.remove = test_remove;
  }
  void TearDown() override {
    // Runs after the test body's own PciCard is destroyed. Unregistering can call test_remove,
    // which needs g_drv, so that pointer is cleared last.
    pci_unregister_driver(&pdrv);
    vmk_sim_pci_reset();
    vmk_sim_dma_reset(1);
    VmkHostTest::TearDown();
    g_drv = nullptr;
  }
};

TEST_F(CardOnBus, AppearsOnTheBusWithItsIdentityAndWindow) {
  CardConfig cfg;
  cfg.bar = 5;
  PciCard card(cfg);
  PciSlot slot;
  slot.bus = 6;
  const int fn = card.plug(slot);
  ASSERT_GE(fn, 0);
  // The lookup takes a reference on the device, given back by pci_dev_put below.
  pci_dev *dev = pci_get_device(hw::kVendorId, hw::kDefaultDeviceId, nullptr);
  ASSERT_NE(dev, nullptr);
  EXPECT_STREQ(pci_name(dev), "0000:06:00.0");
  uint16_t vendor = 0, status = 0;
  uint8_t cap = 0;
  EXPECT_EQ(pci_read_config_word(dev, 0x00, &vendor), 0);
  EXPECT_EQ(vendor, hw::kVendorId);
  EXPECT_EQ(pci_read_config_word(dev, hw::cfg::kStatus, &status), 0);
  EXPECT_TRUE(status & hw::cfg::kStatusCapList);
  EXPECT_EQ(pci_read_config_byte(dev, hw::cfg::kCapPtr, &cap), 0);
  EXPECT_EQ(cap, hw::cfg::kMsiCap);
  EXPECT_EQ(pci_resource_start(dev, 0), 0u);
  EXPECT_EQ(pci_resource_end(dev, 5) - pci_resource_start(dev, 5) + 1, hw::kBarSize);
  // The BAR address the bus assigned shows in the card's configuration space.
  uint32_t bar5 = 0;
  // BAR registers are four bytes apart, so number 5 lies 20 bytes after the first.
  pci_read_config_dword(dev, hw::cfg::kBar0 + 20, &bar5);
  EXPECT_EQ(bar5, uint32_t(pci_resource_start(dev, 5)) & ~0xFu);
  pci_dev_put(dev);

  ASSERT_EQ(pci_register_driver(&pdrv), 0);
  EXPECT_EQ(vmk_sim_pci_bound(fn), 1);
  ASSERT_NE(drv.window, nullptr);
  EXPECT_EQ(drv.rd(Block::Control, hw::ctl::kFwVersion), hw::kDefaultFirmwareVersion);
  EXPECT_EQ(drv.rd(Block::Control, hw::ctl::kRevision), hw::kRevisionBase);
}

TEST_F(CardOnBus, RingAndInterruptsThroughTheHost) {
  struct Case {
    bool msi;
  };
  for (Case c : {Case{true}, Case{false}}) {
    SCOPED_TRACE(c.msi ? "MSI" : "INTx");
    drv.reset(c.msi);
    KeepingNand nand;
    // Declared after the NAND it points to, so the card is destroyed first.
    PciCard card(CardConfig{}, &nand);
    const int fn = card.plug();
    ASSERT_GE(fn, 0);
    ASSERT_EQ(pci_register_driver(&pdrv), 0);
    ASSERT_EQ(vmk_sim_pci_bound(fn), 1);

    // Data in a coherent buffer, one packet of 256 bytes with report.
    dma_addr_t data_bus = 0;
    auto *data = static_cast<uint8_t *>(dma_alloc_coherent(drv.dev, 4096, &data_bus, 0));
    ASSERT_NE(data, nullptr);
    for (int i = 0; i < 256; ++i) data[i] = uint8_t(255 - i);
    // Saved ahead of the four pushes; the doorbell then reports 4 * 8 = 32 bytes.
    const uint32_t from = drv.producer;
    drv.push(Block::Control, hw::ctl::kPktCommand, 0x90000000u | ((256 / hw::kTransferUnit) << 18) | (1u << 3));
    drv.push(Block::Dma, hw::dma::kDescLength, 256);
    drv.push(Block::Dma, hw::dma::kDescAddrLo, uint32_t(data_bus));
    drv.push(Block::Dma, hw::dma::kDescAddrHi, uint32_t(data_bus >> 32));
    drv.doorbell(from);
    // Waits for the interrupt thread, without which the counts below could be read before the
    // handler ran.
    vmk_sim_pci_interrupts_drain();

    {
      std::lock_guard<std::mutex> g(drv.mu);
      EXPECT_EQ(drv.handled, 1u);
      EXPECT_EQ(drv.events, (std::vector<uint32_t>{hw::ev::kPacketizerComplete | (1u << 8)}));
    }
    {
      std::lock_guard<std::mutex> g(nand.mu);
      ASSERT_EQ(nand.bytes.size(), 256u);
      EXPECT_TRUE(std::equal(nand.bytes.begin(), nand.bytes.end(), data));
    }
    EXPECT_EQ(vmk_sim_pci_interrupts_handled(fn), 1u);

    // Re-armed by the handler's acknowledgement: the next event interrupts again.
    card.model().inject_event(0, hw::ev::kIgnored);
    vmk_sim_pci_interrupts_drain();
    EXPECT_EQ(vmk_sim_pci_interrupts_handled(fn), 2u);

    // Freed while the driver is still bound, ahead of the unregistering and unplugging.
    dma_free_coherent(drv.dev, 4096, data, data_bus);
    pci_unregister_driver(&pdrv);
    card.unplug();
    vmk_sim_pci_reset();
  }
}

TEST_F(CardOnBus, HostRejectsAccessOutsideLiveMappings) {
  expect_flag("dma_violations");
  expect_flag("card.dma_faults");
  expect_flag("card.read_underruns");  // the read stream is empty too
  PciCard card(CardConfig{});
  ASSERT_GE(card.plug(), 0);
  ASSERT_EQ(pci_register_driver(&pdrv), 0);
  const uint64_t before = vmk_sim_dma_violations();
  const uint32_t from = drv.producer;
  drv.push(Block::Dma2, hw::dma::kDescLength, 64);
  // The rings themselves are mapped, so the card can fetch these commands; only the transfer they
  // describe is refused, which gives exactly one DMA fault.
  drv.push(Block::Dma2, hw::dma::kDescAddrLo, 0x1000);
  drv.push(Block::Dma2, hw::dma::kDescAddrHi, 0);
  drv.doorbell(from);
  // No wait comes before the checks, so they rely on the doorbell write having carried the
  // commands out.
  EXPECT_GT(vmk_sim_dma_violations(), before);
  EXPECT_EQ(card.model().counters(0).dma_faults, 1u);
  bool logged = false;
  for (auto &l : card.log_lines()) logged |= l.find("rejected by the host") != std::string::npos;
  EXPECT_TRUE(logged);
}

}  // namespace
