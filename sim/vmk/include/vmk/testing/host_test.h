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

#include <chrono>
#include <map>
#include <set>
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

// Polls (real time) until pred holds; false after `limit`, which leaves a
// loaded machine (every core taken by sanitized test runs) ample time.
template <typename Pred>
bool eventually(Pred pred, std::chrono::milliseconds limit = std::chrono::seconds(30)) {
  auto end = std::chrono::steady_clock::now() + limit;
  while (!pred()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(std::chrono::microseconds(200));
  }
  return true;
}

// Process totals of every flag name known to the host.
inline std::map<std::string, uint64_t> flag_totals() {
  std::map<std::string, uint64_t> out;
  for (size_t i = 0; i < vmk_sim_flag_names(); i++) {
    const char *n = vmk_sim_flag_name(i);
    if (n) out[n] = vmk_sim_flag_total(n);
  }
  return out;
}

}  // namespace vmk_testing

class VmkHostTest : public ::testing::Test {
 protected:
  virtual int clock_mode() const { return VMK_SIM_CLOCK_MANUAL; }
  // Last changes to the configuration the host starts with.
  virtual void configure_host(vmk_sim_host_config *cfg) const { (void)cfg; }

  void SetUp() override {
    ASSERT_NO_FATAL_FAILURE(restart_host());
    expected_flags_.clear();
    flag_baseline_ = vmk_testing::flag_totals();
  }
  void TearDown() override {
    check_flags();
    vmk_sim_host_stop();
  }

  // This test provokes `name` on purpose (any count, including none).
  void expect_flag(const std::string &name) { expected_flags_.insert(name); }
  // Counts of each flag raised since the test started.
  std::map<std::string, uint64_t> flags_raised() const {
    std::map<std::string, uint64_t> out;
    for (const auto &[name, now] : vmk_testing::flag_totals()) {
      auto it = flag_baseline_.find(name);
      const uint64_t base = it == flag_baseline_.end() ? 0 : it->second;
      // A counter the host reset since (DMA state at host restart) counts from 0.
      const uint64_t d = now >= base ? now - base : now;
      if (d) out[name] = d;
    }
    return out;
  }

  static std::vector<std::string> log_lines() { return vmk_testing::log_lines(); }

  // Stops the host and starts a fresh one with the test's configuration:
  // its clock back at 0, its log empty. What the test set on the old host
  // (devices, faults, loaded modules) is gone with it.
  void restart_host() {
    vmk_sim_host_stop();
    vmk_sim_host_config cfg;
    vmk_sim_host_config_defaults(&cfg);
    cfg.clock_mode = clock_mode();
    configure_host(&cfg);
    ASSERT_EQ(vmk_sim_host_start(&cfg), VMK_OK);
  }

 private:
  void check_flags() {
    for (const auto &[name, n] : flags_raised())
      if (!expected_flags_.count(name))
        ADD_FAILURE() << "the device models or the host flagged " << name << " " << n
                      << " time(s) during the test (declare it with expect_flag() when provoked on purpose)";
  }
  std::set<std::string> expected_flags_;
  std::map<std::string, uint64_t> flag_baseline_;

 protected:
  template <typename Pred>
  static bool eventually(Pred pred) {
    return vmk_testing::eventually(pred);
  }
};
