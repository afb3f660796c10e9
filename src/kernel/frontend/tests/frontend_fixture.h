// A loaded driver with one card model (vxc0) and an open file on it.
#pragma once

#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

#include "card/pci_card.h"
#include "frontend/vlx_attach.h"
#include "frontend/vlx_dev.h"
#include "media/kelvane_device.h"
#include "platform/kvlx_ctl.h"
#include "module/tests/driver_fixture.h"
#include "vmk/miscdev.h"
#include "vortel_ioctl.h"
#include "media/tests/bringup_script.h"

class FrontEnd : public DriverTest {
 protected:
  void SetUp() override {
    DriverTest::SetUp();
    if (HasFatalFailure()) return;
    ASSERT_GE(plug_card(2, bar_), 0);
    // The card carries no manufacturing information: loading none keeps
    // it out of minimal mode, with the defaults. It has no NAND either, so
    // the pipeline initialisation is scripted to succeed without a channel.
    bringup_script::set_init([](vortel_channel *, vortel_nand_device *) { return 0; });
    ASSERT_EQ(load({"kelvane_load_midprom=0"}), 0);
    // The load's background attach of the card (which finds no EB map)
    // writes the card's attach result: it ends before a case sets its own.
    vlx_auto_attach_wait();
    dev_ = vortel_nand_get_first();
    ASSERT_NE(dev_, nullptr);
    ASSERT_STREQ(dev_->control_name, "vxc0");
    ASSERT_EQ(vmk_sim_dev_open("vxc0", &f_), 0);
  }
  void TearDown() override {
    kvlx_current_pid_pose(0);
    if (f_) vmk_sim_dev_close(f_);
    DriverTest::TearDown();
    bringup_script::clear();
  }
  long ioctl(uint32_t cmd, void *arg) { return vmk_sim_dev_ioctl(f_, cmd, reinterpret_cast<unsigned long>(arg)); }
  card::CardModel &card() { return cards_.back()->model(); }
  uint32_t reg(uint32_t r) { return card().peek_register(0, card::CardModel::Block::Control, r); }
  void set_reg(uint32_t r, uint32_t v) { card().set_register(0, card::CardModel::Block::Control, r, v); }
  static std::string hex(uint32_t v) {
    char b[16];
    std::snprintf(b, sizeof b, "0x%x", v);
    return b;
  }

  int bar_ = 0;
  vortel_nand_device *dev_ = nullptr;
  vmk_sim_file *f_ = nullptr;
};
