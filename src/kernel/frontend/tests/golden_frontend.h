// The golden card brought up by loading the driver module (its NAND in a
// media file, its manufacturing information in its EEPROM), with an open
// file on its control device vxc0: the control requests answered over the
// real layers below, the card model the source of every figure.
#pragma once

#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "card/card_model.h"
#include "media/kelvane_device.h"
#include "media/vlx_ebmap.h"
#include "media/tests/module/golden_boot.h"
#include "platform/kvlx_ctl.h"
#include "vmk/miscdev.h"
#include "vortel_ioctl.h"

class GoldenFrontEnd : public GoldenBoot {
 protected:
  void SetUp() override {
    GoldenBoot::SetUp();
    if (HasFatalFailure()) return;
    on_host([this] { bring_up(); });
  }
  // The card's NAND holds a LEB map before the tested boot.
  virtual bool map_on_media() const { return false; }
  // Runs `fn`, which works on the host (the boot, requests, the unload);
  // a fixture whose host clock must be moved meanwhile runs it beside the
  // test and moves the clock.
  virtual void on_host(const std::function<void()> &fn) { fn(); }
  void TearDown() override {
    kvlx_current_pid_pose(0);
    vmk_sim_user_copy_fault(-1);
    on_host([this] {
      if (f_) vmk_sim_dev_close(f_);
      f_ = nullptr;
      release_buffers();
      if (loaded_) unload();
    });
    GoldenBoot::TearDown();
  }

  void bring_up() {
    ASSERT_NO_FATAL_FAILURE(boot());
    if (map_on_media()) {
      // A fresh card carries no LEB map: the first boot writes one, the
      // second loads it, as a card from the factory does.
      ASSERT_EQ(vlx_ebmap_write_locked(ch, 0), 0);
      ASSERT_NO_FATAL_FAILURE(shut_down());
      ASSERT_NO_FATAL_FAILURE(boot());
      ASSERT_EQ(dev_->attach_disabled, 0u);
    }
    ASSERT_EQ(vmk_sim_dev_open(dev_->control_name, &f_), 0);
  }

  long ioctl(uint32_t cmd, void *arg) { return vmk_sim_dev_ioctl(f_, cmd, reinterpret_cast<unsigned long>(arg)); }
  uint32_t reg(uint32_t r) { return model().peek_register(0, card::CardModel::Block::Control, r); }
  void set_reg(uint32_t r, uint32_t v) { model().set_register(0, card::CardModel::Block::Control, r, v); }
  static std::string hex(uint32_t v) {
    char b[16];
    std::snprintf(b, sizeof b, "0x%x", v);
    return b;
  }
  // Log lines since the last clear that contain `text`.
  static int lines(const std::string &text) {
    int n = 0;
    for (auto &l : vmk_testing::log_lines()) n += l.find(text) != std::string::npos;
    return n;
  }
  // Poses a data device holding the channel (the flag attach sets under
  // the low-level mutex).
  void hold_by_data_device(bool held) {
    vortel_mutex_lock(&ch->coarse_lock);
    ch->ll_held = held ? 1 : 0;
    vortel_mutex_unlock(&ch->coarse_lock);
  }
  template <class T>
  static std::vector<uint8_t> bytes_of(const T &v) {
    const auto *p = reinterpret_cast<const uint8_t *>(&v);
    return std::vector<uint8_t>(p, p + sizeof v);
  }

  vmk_sim_file *f_ = nullptr;
};
