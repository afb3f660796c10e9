// Test helpers for code that runs on the simulated host: a fixture that starts
// a fresh host for every test, and small helpers around it.
//
// Derive a fixture from VmkHostTest; override clock_mode() to pick the clock,
// configure_host() to change anything else in the host's configuration, and
// call VmkHostTest::SetUp() / TearDown() first and last from your own (check
// HasFatalFailure() after SetUp(): a host that fails to start stops the test).
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "vmk/sim.h"

namespace vmk_testing {

// Every record of the host's log, oldest first.
inline std::vector<std::string> log_lines() {
  std::vector<std::string> out;
  for (size_t i = 0; i < vmk_sim_log_count(); i++) {
    size_t n = vmk_sim_log_get(i, nullptr, 0);
    std::string s(n, '\0');
    vmk_sim_log_get(i, s.data(), n + 1);
    out.push_back(s);
  }
  return out;
}

// Polls (real time) until pred holds; false after `limit`.
template <typename Pred>
bool eventually(Pred pred, std::chrono::milliseconds limit = std::chrono::seconds(5)) {
  auto end = std::chrono::steady_clock::now() + limit;
  while (!pred()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(std::chrono::microseconds(200));
  }
  return true;
}

}  // namespace vmk_testing

class VmkHostTest : public ::testing::Test {
 protected:
  virtual int clock_mode() const { return VMK_SIM_CLOCK_MANUAL; }
  // Last changes to the configuration the host starts with.
  virtual void configure_host(vmk_sim_host_config *cfg) const { (void)cfg; }

  void SetUp() override {
    vmk_sim_host_stop();
    vmk_sim_host_config cfg;
    vmk_sim_host_config_defaults(&cfg);
    cfg.clock_mode = clock_mode();
    configure_host(&cfg);
    ASSERT_EQ(vmk_sim_host_start(&cfg), VMK_OK);
  }
  void TearDown() override { vmk_sim_host_stop(); }

  static std::vector<std::string> log_lines() { return vmk_testing::log_lines(); }
  template <typename Pred>
  static bool eventually(Pred pred) {
    return vmk_testing::eventually(pred);
  }
};
