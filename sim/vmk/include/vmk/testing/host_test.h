// Test helpers for code that runs on the simulated host: a fixture that starts
// a fresh host for every test, and small helpers around it.
//
// Derive a fixture from VmkHostTest; override clock_mode() to pick the clock,
// configure_host() to change anything else in the host's configuration, and
// call VmkHostTest::SetUp() / TearDown() first and last from your own (check
// HasFatalFailure() after SetUp(): a host that fails to start stops the test).
//
// At teardown the fixture fails the test when a device model flagged a
// driver fault (vmk_sim_flags_register) or the host counted a DMA violation
// while the test ran, unless the test declared that flag with expect_flag().
#pragma once

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "vmk/sim.h"
#include "vmk/testing/host_checks.h"

class VmkHostTest : public ::testing::Test {
 protected:
  virtual int clock_mode() const { return VMK_SIM_CLOCK_MANUAL; }
  // Last changes to the configuration the host starts with.
  virtual void configure_host(vmk_sim_host_config *cfg) const { (void)cfg; }

  void SetUp() override {
    ASSERT_NO_FATAL_FAILURE(restart_host());
    flags_.reset();
  }
  void TearDown() override {
    check_flags();
    vmk_sim_host_stop();
  }

  // This test provokes `name` on purpose (any count, including none).
  void expect_flag(const std::string &name) { flags_.expect(name); }
  // Counts of each flag raised since the test started.
  std::map<std::string, uint64_t> flags_raised() const { return flags_.raised(); }

  static std::vector<std::string> log_lines() { return vmk_testing::log_lines(); }

  // Stops the host and starts a fresh one with the test's configuration:
  // its clock back at 0, its log empty. What the test set on the old host
  // (devices, faults, loaded modules) is gone with it.
  void restart_host() {
    ASSERT_EQ(vmk_testing::restart_host(clock_mode(), [this](vmk_sim_host_config *cfg) { configure_host(cfg); }),
              VMK_OK);
  }

 private:
  void check_flags() {
    for (const std::string &line : flags_.unexpected()) ADD_FAILURE() << line;
  }
  vmk_testing::FlagWatch flags_;

 protected:
  template <typename Pred>
  static bool eventually(Pred pred) {
    return vmk_testing::eventually(pred);
  }
};
