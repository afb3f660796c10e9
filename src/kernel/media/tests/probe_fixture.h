// The hardware layer started and the PCI driver registered in a simulated
// host; cards are card models on the simulated bus.
#pragma once

#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "card/mid_gen.h"
#include "card/pci_card.h"
#include "media/kelvane_device.h"
#include "media/kelvane_hw.h"
#include "media/kelvane_pci.h"
#include "media/tests/bringup_script.h"
#include "media/tests/card_eeprom.h"
#include "platform/kvlx_ctl.h"
#include "platform/kvlx_mem.h"
#include "platform/kvlx_pci.h"
#include "frontend/vlx_dev.h"
#include "platform/vlx_params.h"
#include "vmk/dma.h"
#include "vmk/mem.h"
#include "vmk/pci.h"
#include "vmk/sim.h"
#include "vmk/testing/host_test.h"

namespace mediatest {

class ProbeTest : public VmkHostTest {
 protected:
  void SetUp() override {
    VmkHostTest::SetUp();
    if (HasFatalFailure()) return;
    vmk_sim_pci_reset();
    vmk_sim_mem_reset(1);
    vmk_sim_dma_reset(1);
    ASSERT_EQ(vmk_HeapCreate("probe-test", 1 << 20, 256 << 20, 0, VMK_MEMPOOL_INVALID, &heap_), VMK_OK);
    vmklnx_nubrim_mzl_HeapID = heap_;
    ASSERT_EQ(ivlx_init_memory(), 0);
    vmk_sim_log_clear();
    exclude_devices[0] = include_devices[0] = '\0';
    disable_msi = 0;
    // Probes only: no data device is attached over the cards.
    saved_auto_attach_ = auto_attach;
    auto_attach = 0;
    bringup_script::clear();
    // The layers below the hardware layer, as module load starts them.
    ASSERT_EQ(init_vlx_dev(), 0);
    vmk_sim_log_clear();
    ASSERT_EQ(init_vlx_kelvane(), 0);
    ASSERT_EQ(kvlx_pci_register_driver(&kelvane_pci_driver), 1);
    registered_ = true;
  }
  int saved_auto_attach_ = 1;
  void TearDown() override {
    cards_.clear();  // unplugs: remove runs
    if (registered_) kvlx_pci_unregister_driver();
    cleanup_vlx_kelvane();
    cleanup_vlx_dev();
    bringup_script::clear();
    auto_attach = saved_auto_attach_;
    vmk_sim_pci_reset();
    ivlx_cleanup_memory();
    EXPECT_EQ(vmk_sim_mem_heap_blocks(heap_), 0u) << "everything the driver allocated is freed";
    vmk_HeapDestroy(heap_);
    VmkHostTest::TearDown();
  }

  // A card; with `eeprom`, a generated manufacturing-information record at
  // 0xA0 (reading it over the bit-banged bus takes a while).
  card::PciCard &make_card(card::CardConfig cfg = {}, bool eeprom = false, card::mid::CardDescription desc = {}) {
    cfg.log_limit = 1u << 18;
    cards_.push_back(std::make_unique<card::PciCard>(cfg));
    card::PciCard &c = *cards_.back();
    if (!eeprom) return c;
    add_mid_eeprom(c, desc);
    return c;
  }
  int plug(card::PciCard &c, uint8_t bus = 5, uint8_t fn = 0, int bridge = -1) {
    card::PciSlot slot;
    slot.bus = bus;
    slot.function = fn;
    slot.bridge = bridge;
    return c.plug(slot);
  }
  static kelvane_adapter *adapter_of(int fn) {
    return static_cast<kelvane_adapter *>(kvlx_pci_get_drvdata(vmk_sim_pci_dev(fn)));
  }
  // A card of two pipelines, plugged at bus 5 and bound, and its adapter.
  void plug_two_pipelines(card::PciCard **pc, int *fn, kelvane_adapter **a) {
    card::CardConfig cfg;
    cfg.pipelines = 2;
    *pc = &make_card(cfg);
    *fn = plug(**pc);
    ASSERT_EQ(vmk_sim_pci_bound(*fn), 1);
    *a = adapter_of(*fn);
  }
  static int count(const std::string &text) {
    int n = 0;
    for (auto &l : log_lines()) n += l.find(text) != std::string::npos;
    return n;
  }
  // Index of the first line containing text at or after `from`, or -1.
  static long find(const std::string &text, long from = 0) {
    auto lines = log_lines();
    for (size_t i = size_t(from); i < lines.size(); i++)
      if (lines[i].find(text) != std::string::npos) return long(i);
    return -1;
  }
  static std::vector<std::string> registered() {
    std::vector<std::string> names;
    for (vortel_nand_device *d = vortel_nand_get_first(); d; d = vortel_nand_get_next(d))
      names.push_back(d->control_name);
    return names;
  }

  vmk_HeapID heap_ = nullptr;
  bool registered_ = false;
  std::vector<std::unique_ptr<card::PciCard>> cards_;
};

}  // namespace mediatest
