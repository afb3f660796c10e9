// PCI glue: resources, the legacy-interrupt switch, the slot lookup, and a
// card probed by the driver whose registers and interrupt reach the model.
#include <array>
#include <atomic>
#include <thread>
#include <cstring>
#include <vector>

#include "driver_fixture.h"
#include "platform/kvlx_csr.h"
#include "platform/kvlx_mem.h"
#include "platform/kvlx_pci.h"
#include "module/vlx_load.h"
#include "platform/kvlx_codma.h"

namespace {

using PciGlue = DriverTest;

TEST_F(PciGlue, ResourceLengthOfPresentAndAbsentBars) {
  test_card card;
  auto d = card_desc(1);
  d.bar_size[0] = 4096;
  int fn = vmk_sim_pci_add(d, &card);
  pci_dev *dev = vmk_sim_pci_dev(fn);
  EXPECT_EQ(kvlx_pci_resource_len(dev, 0), 4096u);
  EXPECT_EQ(kvlx_pci_resource_len(dev, 5), 0u);
  EXPECT_EQ(kvlx_pci_get_vendor(dev), 0x7E51);
  EXPECT_EQ(kvlx_pci_get_devnum(dev), 0x1005);
  EXPECT_EQ(kvlx_pci_get_bus(dev), 4u);
  EXPECT_EQ(kvlx_pci_get_devicenum(dev), 1u);
  EXPECT_EQ(kvlx_pci_get_function(dev), 0u);
  EXPECT_EQ(kvlx_pci_get_node(dev), -1);
  int node = 0;
  EXPECT_EQ(kvlx_get_numa_node_override(dev, "x", &node), -2);
  unsigned irq = 0;
  EXPECT_EQ(kvlx_get_irq_number(dev, &irq), 0);
  EXPECT_EQ(irq, 11u);
}

TEST_F(PciGlue, DmaMaskGoesThroughTheCoherentRecord) {
  test_card card;
  auto d = card_desc(1);
  d.device = 0x1002;  // a function the driver does not bind: no probe sets a mask
  pci_dev *dev = vmk_sim_pci_dev(vmk_sim_pci_add(d, &card));
  ASSERT_EQ(load(), 0);
  EXPECT_EQ(vmklnx_codma.mask, 0xFFFFFFFFull);
  EXPECT_STREQ(vmklnx_codma.name, "vmklnx_nubrim_mzl_codma");
  EXPECT_NE(kvlx_pci_set_dma_mask(dev, 0xFFFFull), 0);  // below 32 bits: refused
  EXPECT_EQ(vmklnx_codma.mask, 0xFFFFFFFFull);
  EXPECT_EQ(kvlx_pci_set_dma_mask(dev, ~0ull), 0);
  EXPECT_EQ(vmklnx_codma.mask, ~0ull);
}

TEST_F(PciGlue, IntxSwitchWritesOnlyWhenTheBitChanges) {
  test_card card;
  pci_dev *dev = vmk_sim_pci_dev(vmk_sim_pci_add(card_desc(1), &card));
  kvlx_kelvane_intx(dev, 1);  // already enabled (bit clear)
  EXPECT_EQ(card.command_writes, 0);
  kvlx_kelvane_intx(dev, 0);
  EXPECT_EQ(card.command_writes, 1);
  EXPECT_EQ(card.config_read(0x04, 2) & 0x400u, 0x400u);
  kvlx_kelvane_intx(dev, 0);
  EXPECT_EQ(card.command_writes, 1);
  kvlx_kelvane_intx(dev, 1);
  EXPECT_EQ(card.command_writes, 2);
  EXPECT_EQ(card.config_read(0x04, 2) & 0x400u, 0u);
}

// A routing table at 0xF0000 with entries (bus, devfn, slot).
void put_table(uint16_t version, uint16_t size, std::vector<std::array<uint8_t, 3>> entries) {
  std::vector<uint8_t> t(std::max<size_t>(size, 32), 0);
  std::memcpy(t.data(), "$PIR", 4);
  t[4] = uint8_t(version);
  t[5] = uint8_t(version >> 8);
  t[6] = uint8_t(size);
  t[7] = uint8_t(size >> 8);
  for (size_t i = 0; i < entries.size() && 32 + 16 * (i + 1) <= t.size(); ++i) {
    t[32 + 16 * i + 0] = entries[i][0];
    t[32 + 16 * i + 1] = entries[i][1];
    t[32 + 16 * i + 14] = entries[i][2];
  }
  vmk_sim_pci_set_firmware(0xF0000, t.data(), t.size());
}

TEST_F(PciGlue, SlotComesFromTheRoutingTable) {
  test_card card;
  pci_dev *dev = vmk_sim_pci_dev(vmk_sim_pci_add(card_desc(2), &card));
  EXPECT_EQ(kvlx_pci_get_slot(dev), 0u);  // no table at all
  put_table(0x0100, 32 + 32, {{4, 2 << 3, 0}, {4, 2 << 3, 7}});  // embedded entry skipped
  EXPECT_EQ(kvlx_pci_get_slot(dev), 7u);
  put_table(0x0200, 32 + 32, {{4, 2 << 3, 7}});
  EXPECT_EQ(kvlx_pci_get_slot(dev), 0u);
  put_table(0x0100, 32, {});
  EXPECT_EQ(kvlx_pci_get_slot(dev), 0u);
  put_table(0x0100, 40, {{4, 2 << 3, 7}});  // not a multiple of 16
  EXPECT_EQ(kvlx_pci_get_slot(dev), 0u);
}

TEST_F(PciGlue, CardBehindABridgeGetsTheBridgesSlot) {
  test_card bridge, card;
  auto bd = card_desc(3, 0, -1, 0);
  bd.vendor = 0x8086;
  int fb = vmk_sim_pci_add(bd, &bridge);
  pci_dev *dev = vmk_sim_pci_dev(vmk_sim_pci_add(card_desc(0, 0, fb, 6), &card));
  put_table(0x0100, 32 + 16, {{0, 3 << 3, 4}});
  EXPECT_EQ(kvlx_pci_lookup_slot(dev), 0u);
  EXPECT_EQ(kvlx_pci_get_slot(dev), 4u);
  EXPECT_EQ(kvlx_pci_bus_istop(kvlx_bus_from_pci_dev(dev)), 0);
  EXPECT_EQ(kvlx_pci_bus_istop(kvlx_pci_bus_parent(kvlx_bus_from_pci_dev(dev))), 1);
}

TEST_F(PciGlue, ProbedCardsRegistersAndInterruptReachTheModel) {
  int fn = plug_card(1, 5);  // window in BAR 5
  ASSERT_EQ(load(), 0);
  pci_dev *dev = vmk_sim_pci_dev(fn);
  ASSERT_EQ(vmk_sim_pci_bound(fn), 1);
  auto *csr = static_cast<volatile uint8_t *>(
      kvlx_ioremap_nocache(kvlx_pci_resource_start(dev, 5), kvlx_pci_resource_len(dev, 5)));
  ASSERT_NE(csr, nullptr);
  card::CardModel &m = cards_[0]->model();
  m.set_register(0, card::CardModel::Block::Control, 0x1224, 0xCAFEF00D);
  EXPECT_EQ(kvlx_csr_read_direct(csr + 0x8000 + 0x1224), 0xCAFEF00Du);
  kvlx_csr_write(0x12345678, csr + 0x8000 + 0x1100);
  EXPECT_EQ(m.peek_register(0, card::CardModel::Block::Control, 0x1100), 0x12345678u);
  kvlx_csr_write_nobarrier(7, csr + 0x8000 + 0x1104);
  EXPECT_EQ(m.peek_register(0, card::CardModel::Block::Control, 0x1104), 7u);
  kvlx_csr_write_64(0x0000000200000001ull, csr + 0x8000 + 0x1108);
  EXPECT_EQ(m.peek_register(0, card::CardModel::Block::Control, 0x1108), 1u);
  EXPECT_EQ(m.peek_register(0, card::CardModel::Block::Control, 0x110C), 2u);
  kvlx_iounmap(const_cast<uint8_t *>(csr));
  // The card's pipeline does not serve interrupts before it starts: the
  // shared line reaches the driver, which reports it as not its own.
  ASSERT_EQ(vmk_sim_pci_raise_interrupt(fn), 0);
  vmk_sim_pci_interrupts_drain();
  EXPECT_EQ(vmk_sim_pci_interrupts_handled(fn), 0u);
}

TEST_F(PciGlue, ErrorCallbacksLogAndDisconnect) {
  int fn = plug_card(1);
  ASSERT_EQ(load(), 0);
  EXPECT_EQ(vmk_sim_pci_error_detected(fn, 2), 4);
  EXPECT_EQ(vmk_sim_pci_link_reset(fn), 4);
  EXPECT_EQ(vmk_sim_pci_slot_reset(fn), 4);
  EXPECT_NE(find("<3>vlxerr 0000:04:01.0 kelvane: PCI Error detected: 2\n"), npos);
  EXPECT_NE(find("<3>vlxerr 0000:04:01.0 kelvane: PCIe link reset\n"), npos);
  EXPECT_NE(find("<3>vlxerr 0000:04:01.0 kelvane: PCI slot reset\n"), npos);
  vmk_sim_pci_shutdown();  // runs the driver-wide shutdown; the card stays bound
  EXPECT_EQ(vmk_sim_pci_bound(fn), 1);
}

TEST_F(PciGlue, HotRemovalRunsRemove) {
  int fn = plug_card(1);
  ASSERT_EQ(load(), 0);
  vmk_sim_file *f = nullptr;
  ASSERT_EQ(vmk_sim_dev_open("vxc0", &f), 0);
  vmk_sim_dev_close(f);
  vmk_sim_pci_remove(fn);
  EXPECT_EQ(vmk_sim_dev_open("vxc0", &f), -19);
}

TEST_F(PciGlue, MaskChangesAreSerialisedOnTheCoherentRecord) {
  test_card card;
  auto d = card_desc(1);
  d.device = 0x1002;
  pci_dev *dev = vmk_sim_pci_dev(vmk_sim_pci_add(d, &card));
  ASSERT_EQ(load(), 0);
  // The record's semaphore starts with one count and an empty wait queue.
  EXPECT_EQ(vmklnx_codma.sem.count, 1);
  EXPECT_EQ(waitqueue_active(&vmklnx_codma.sem.wait), 0);
  EXPECT_EQ(vmklnx_codma.heap, static_cast<void *>(vmklnx_nubrim_mzl_HeapID));
  // While someone else holds the record, a mask change waits for it.
  down(&vmklnx_codma.sem);
  std::atomic<int> rc{-999};
  std::thread prober([&] { rc = kvlx_pci_set_dma_mask(dev, ~0ull); });
  // The prober waits on the record's semaphore, without having touched it.
  ASSERT_TRUE(eventually([&] { return waitqueue_active(&vmklnx_codma.sem.wait) != 0; }));
  EXPECT_EQ(rc, -999);
  EXPECT_EQ(vmklnx_codma.mask, 0xFFFFFFFFull);
  EXPECT_EQ(vmklnx_codma.own_heap, 0);
  up(&vmklnx_codma.sem);
  prober.join();
  EXPECT_EQ(rc, 0);
  EXPECT_EQ(vmklnx_codma.mask, ~0ull);
  EXPECT_EQ(vmklnx_codma.own_heap, 1);
  EXPECT_EQ(vmklnx_codma.sem.count, 1);  // given back
  // Many probes at once leave the record whole and the count at one.
  std::vector<std::thread> ts;
  for (int i = 0; i < 8; ++i)
    ts.emplace_back([&, i] {
      for (int k = 0; k < 50; ++k) kvlx_pci_set_dma_mask(dev, (k + i) % 2 ? ~0ull : 0xFFFFFFFFull);
    });
  for (auto &t : ts) t.join();
  EXPECT_EQ(vmklnx_codma.sem.count, 1);
  // The late cleanup drops the record's own heap once the mask left 32 bits.
  ASSERT_EQ(kvlx_pci_set_dma_mask(dev, ~0ull), 0);
  EXPECT_EQ(unload(), 0);
  EXPECT_EQ(vmklnx_codma.own_heap, 0);
  EXPECT_EQ(vmklnx_codma.mask, 0xFFFFFFFFull);
  EXPECT_EQ(vmklnx_codma.sem.count, 1);
}

TEST_F(PciGlue, UnmappableFirmwareAreaGivesSlotZero) {
  test_card card;
  pci_dev *dev = vmk_sim_pci_dev(vmk_sim_pci_add(card_desc(2), &card));
  put_table(0x0100, 32 + 16, {{4, 2 << 3, 7}});
  vmk_sim_pci_inject(VMK_SIM_PCI_FAULT_IOREMAP, 1);
  EXPECT_EQ(kvlx_pci_lookup_slot(dev), 0u);
  EXPECT_EQ(count("<3>vlxerr 0000:04:02.0: could not map bios\n"), 1);
  // The same table mapped normally does name the slot.
  EXPECT_EQ(kvlx_pci_lookup_slot(dev), 7u);
  EXPECT_EQ(count("could not map bios"), 1);
  // Through the full lookup (no bridge to fall back on) as well.
  vmk_sim_pci_inject(VMK_SIM_PCI_FAULT_IOREMAP, 1);
  EXPECT_EQ(kvlx_pci_get_slot(dev), 0u);
  EXPECT_EQ(count("<3>vlxerr 0000:04:02.0: could not map bios\n"), 2);
}

}  // namespace
