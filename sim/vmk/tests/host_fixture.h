// A fresh simulated host per test.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "vmk/sim.h"

class HostTest : public ::testing::Test {
 protected:
  virtual int clock_mode() const { return VMK_SIM_CLOCK_MANUAL; }
  void SetUp() override {
    vmk_sim_host_stop();
    vmk_sim_host_config cfg;
    vmk_sim_host_config_defaults(&cfg);
    cfg.clock_mode = clock_mode();
    ASSERT_EQ(vmk_sim_host_start(&cfg), VMK_OK);
  }
  void TearDown() override { vmk_sim_host_stop(); }

  static std::vector<std::string> log_lines() {
    std::vector<std::string> out;
    for (size_t i = 0; i < vmk_sim_log_count(); i++) {
      size_t n = vmk_sim_log_get(i, nullptr, 0);
      std::string s(n, '\0');
      vmk_sim_log_get(i, s.data(), n + 1);
      out.push_back(s);
    }
    return out;
  }
};
