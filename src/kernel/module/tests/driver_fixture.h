// A fresh simulated host per test with the driver module loaded through the
// platform loader (glue, entry, layers), and helpers to read the log.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "card/pci_card.h"

#include "platform/kvlx_module.h"
#include "platform/module_params.h"
#include "module/vlx_module.h"
#include "platform/vlx_params.h"
#include "frontend/vlx_dev.h"
#include "vmk/miscdev.h"
#include "vmk/pci.h"
#include "vmk/sim.h"
#include "vmk/testing/host_test.h"

class DriverTest : public VmkHostTest {
 protected:
  void SetUp() override {
    VmkHostTest::SetUp();
    if (HasFatalFailure()) return;
    vmk_sim_pci_reset();
    vlx_module_params_reset();
  }
  void TearDown() override {
    if (loaded_) unload();
    cards_.clear();
    vmk_sim_pci_reset();
    VmkHostTest::TearDown();
  }

  // A fresh host, as at the test's start: no module loaded, no card on its
  // bus, the module's parameters at their defaults.
  void restart_host() {
    ASSERT_FALSE(loaded_) << "unload the module first";
    cards_.clear();
    vmk_sim_pci_reset();
    ASSERT_NO_FATAL_FAILURE(VmkHostTest::restart_host());
    vmk_sim_pci_reset();
    vlx_module_params_reset();
  }

  // Loads with "name=value" parameters; returns the module entry's result.
  int load(std::vector<const char *> params = {}) {
    int result = -999;
    VMK_ReturnStatus st = vmk_sim_module_load(vlx_module_info(), params.size(), params.data(), &result);
    loaded_ = st == VMK_OK;
    return st == VMK_OK ? 0 : result;
  }
  int unload() {
    int result = -999;
    loaded_ = false;
    EXPECT_EQ(vmk_sim_module_unload(vlx_module_info(), &result), VMK_OK);
    return result;
  }

  static size_t find(const char *text, size_t from = 0) { return vmk_sim_log_find(text, from); }
  static int count(const char *text) {
    int n = 0;
    for (size_t i = vmk_sim_log_find(text, 0); i != size_t(-1); i = vmk_sim_log_find(text, i + 1)) ++n;
    return n;
  }
  static constexpr size_t npos = size_t(-1);

  // A card model at 0000:<bus>:<slot>.0 (the driver's probe answers it).
  int plug_card(uint8_t slot, int bar = 0, uint8_t bus = 4) {
    card::CardConfig cfg;
    cfg.bar = bar;
    cards_.push_back(std::make_unique<card::PciCard>(cfg));
    card::PciSlot s;
    s.bus = bus;
    s.device = slot;
    return cards_.back()->plug(s);
  }

  bool loaded_ = false;
  std::vector<std::unique_ptr<card::PciCard>> cards_;
};

// A PCI function with a plain register file in BAR 0 (or BAR 5).
class test_card : public vmk_sim_pci_model {
 public:
  uint64_t bar_read(int, uint64_t off, unsigned size) override {
    reads++;
    return off / 4 < 1024 ? regs[off / 4] : 0;
  }
  void bar_write(int, uint64_t off, unsigned size, uint64_t v) override {
    writes++;
    if (off / 4 < 1024) regs[off / 4] = uint32_t(v);
  }
  void config_write(uint32_t off, unsigned size, uint32_t v) override {
    if (off == 0x04) command_writes++;
    vmk_sim_pci_model::config_write(off, size, v);
  }
  uint32_t regs[1024] = {};
  int reads = 0, writes = 0, command_writes = 0;
};

inline vmk_sim_pci_function_desc card_desc(uint8_t slot, int bar = 0, int bridge = -1, uint8_t bus = 4) {
  vmk_sim_pci_function_desc d;
  d.vendor = 0x7E51;
  d.device = 0x1005;
  d.bus = bus;
  d.device_number = slot;
  d.irq_line = 11;
  d.bar_size[bar] = 1 << 16;
  d.bridge = bridge;
  return d;
}
