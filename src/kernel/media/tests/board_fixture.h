// A simulated host with one card function whose control blocks hold plain
// registers and the board (I2C bus, write protection, word port), and a
// device object of each pipeline set up the way the attach leaves it.
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <mutex>
#include <string>
#include <vector>

#include "media/tests/board_card.h"
#include "media/kelvane_device.h"
#include "media/kelvane_hw.h"
#include "platform/kvlx_mem.h"
#include "vmk/mem.h"
#include "vmk/pci.h"
#include "vmk/sim.h"
#include "vmk/testing/host_test.h"

namespace mediatest {

class BoardTest : public VmkHostTest {
 protected:
  void SetUp() override {
    VmkHostTest::SetUp();
    if (HasFatalFailure()) return;
    vmk_sim_pci_reset();
    ASSERT_EQ(vmk_HeapCreate("media-test", 1 << 20, 64 << 20, 0, VMK_MEMPOOL_INVALID, &heap_), VMK_OK);
    vmklnx_nubrim_mzl_HeapID = heap_;
    vortel_init_spin(&indirect_read_spinlock, "vlx_indir_read");
    vortel_mutex_init(&kelvane_i2c_adapter_mutex, "vlx_i2s_adapter");
  }
  void plug() {
    vmk_sim_pci_function_desc d;
    d.vendor = 0x7E51;
    d.device = 0x1005;
    d.bus = 5;
    d.bar_size[0] = BoardCard::kBar;
    fn_ = vmk_sim_pci_add(d, &card);
    ASSERT_GE(fn_, 0);
    pdev_ = vmk_sim_pci_dev(fn_);
    base_ = static_cast<uint8_t *>(ioremap_nocache(pci_resource_start(pdev_, 0), BoardCard::kBar));
    ASSERT_NE(base_, nullptr);
  }
  // A pipeline's device object; pipeline 1 takes pipeline 0 as its master.
  vortel_nand_device *device(unsigned pipeline = 0) {
    auto *dev = static_cast<vortel_nand_device *>(calloc(1, sizeof(vortel_nand_device)));
    devs_.push_back(dev);
    dev->pci = pdev_;
    dev->pipeline = pipeline;
    dev->lock_owner = -1;
    dev->i2c_mutex = &kelvane_i2c_adapter_mutex;
    kelvane_csr_window_setup(&dev->csr, base_, pipeline);
    dev->master_channel = pipeline == 0 || devs_.size() == 1 ? &dev->channel : &devs_[0]->channel;
    vlx_mid_cache_init(&dev->channel);
    return dev;
  }
  void TearDown() override {
    for (auto *d : devs_) {
      vlx_mid_cache_destroy(&d->channel);
      free(d);
    }
    devs_.clear();
    if (base_) iounmap(base_);
    vmk_sim_pci_reset();
    vmk_HeapDestroy(heap_);
    VmkHostTest::TearDown();
  }
  static int count_lines(const std::string &text) {
    int n = 0;
    for (auto &l : log_lines()) n += l.find(text) != std::string::npos;
    return n;
  }

  BoardCard card;
  vmk_HeapID heap_ = nullptr;
  int fn_ = -1;
  pci_dev *pdev_ = nullptr;
  uint8_t *base_ = nullptr;
  std::vector<vortel_nand_device *> devs_;
};

// The card plugged in and pipeline 0's device object, whose channel the
// tests drive.
class BoardChannelTest : public BoardTest {
 protected:
  void SetUp() override {
    BoardTest::SetUp();
    plug();
    dev = device();
    ch = &dev->channel;
  }
  vortel_nand_device *dev = nullptr;
  vortel_channel *ch = nullptr;
};

}  // namespace mediatest
