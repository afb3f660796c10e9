// Helpers for code that runs on the simulated host, without a test
// framework: the host's log, a real-time poll, and the watch over the flags
// the device models and the host raise (driver faults, DMA violations).
// vmk/testing/host_test.h builds its test fixture on them; the FTL rig uses
// them directly.
#pragma once

#include <chrono>
#include <cstdint>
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

// Whether the host sees the thread of that name gone. A driver's stop
// returns once its thread has said it is ending, and the thread may still
// be on its way out then.
inline bool thread_ends(const char *name) {
  return eventually([name] { return vmk_sim_thread_running(name) == 0; });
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


// Stops the host and starts a fresh one with its default configuration,
// the clock mode given and what `configure` changes: its clock back at 0,
// its log empty. The start's status.
template <typename Configure>
VMK_ReturnStatus restart_host(int clock_mode, Configure configure) {
  vmk_sim_host_stop();
  vmk_sim_host_config cfg;
  vmk_sim_host_config_defaults(&cfg);
  cfg.clock_mode = clock_mode;
  configure(&cfg);
  return vmk_sim_host_start(&cfg);
}

// The flags raised since a baseline, and which of them a user declared as
// provoked on purpose.
class FlagWatch {
 public:
  // Starts over: the current totals become the baseline, nothing declared.
  void reset() {
    expected_.clear();
    baseline_ = flag_totals();
  }
  void expect(const std::string &name) { expected_.insert(name); }
  // Counts of each flag raised since the baseline.
  std::map<std::string, uint64_t> raised() const {
    std::map<std::string, uint64_t> out;
    for (const auto &[name, now] : flag_totals()) {
      auto it = baseline_.find(name);
      const uint64_t base = it == baseline_.end() ? 0 : it->second;
      // A counter the host reset since (DMA state at host restart) counts from 0.
      const uint64_t d = now >= base ? now - base : now;
      if (d) out[name] = d;
    }
    return out;
  }
  // One line for each flag raised and not declared.
  std::vector<std::string> unexpected() const {
    std::vector<std::string> out;
    for (const auto &[name, n] : raised())
      if (!expected_.count(name))
        out.push_back("the device models or the host flagged " + name + " " + std::to_string(n) +
                      " time(s) during the test (declare it with expect_flag() when provoked on purpose)");
    return out;
  }

 private:
  std::set<std::string> expected_;
  std::map<std::string, uint64_t> baseline_;
};

}  // namespace vmk_testing
