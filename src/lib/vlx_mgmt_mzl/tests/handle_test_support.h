// Shared pieces of the generated handles' tests: the scripted device API,
// the test clock, interval settings by key, captured log lines and the
// OS-log hook, and the check that every library handle the scripted API
// handed out was destroyed exactly once.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <tuple>
#include <vector>

#include <boost/make_shared.hpp>
#include <boost/shared_ptr.hpp>

#include "vlx_mgmt/common/attribute_bitset.h"
#include "vlx_mgmt/common/error_messages.h"
#include "vlx_mgmt/common/hnd_base.h"
#include "vlx_mgmt/common/managed_object/ini_parser.h"
#include "vlx_mgmt/common/tests/record_test_support.h"
#include "vlx_mgmt/common/time_helpers.h"
#include "vlx_mgmt/common/vortel_data_mgr.h"
#include "vlx_mgmt_mzl/adapter/generated/adapter.h"
#include "vlx_mgmt_mzl/generated/mzl_attributes.h"
#include "vlx_mgmt_mzl/handles/handle_frame.h"
#include "vlx_mgmt_mzl/testing/scripted_mzl_api.h"
#include "vlx_testing/capture_appender.h"
#include "vlx_testing/os_log_capture.h"

namespace handle_test {

constexpr std::int64_t k_t0 = 1800000000LL * 1000000;

// Interval settings by key; every other key answers its default. Records
// each key asked.
class interval_settings : public vlx::ini_parser {
 public:
  explicit interval_settings(std::map<std::string, int> values = {}) : values_(std::move(values)) {}
  int getnsec() const override { return 0; }
  std::string getsecname(int) const override { return {}; }
  void dump_ini(std::FILE*) const override {}
  void dump(std::FILE*) const override {}
  std::string getstring(const std::string&, const std::string& d) const override { return d; }
  int getint(const std::string& k, int d) const override {
    std::lock_guard<std::mutex> lock(mutex_);
    asked_.push_back(k);
    auto it = values_.find(k);
    return it == values_.end() ? d : it->second;
  }
  double getdouble(const std::string&, double d) const override { return d; }
  int getboolean(const std::string&, int d) const override { return d; }
  void setstring(const std::string&, const std::string&) override {}
  void unset(const std::string&) override {}
  int find_entry(const std::string&) const override { return 0; }
  std::vector<std::string> asked() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return asked_;
  }

 private:
  std::map<std::string, int> values_;
  mutable std::mutex mutex_;
  mutable std::vector<std::string> asked_;
};

// One change signal of a handle.
struct change {
  std::vector<std::uint16_t> changed;
  std::vector<std::uint16_t> removed;
};

using mgmt_test::keys_of;

class handle_fixture : public ::testing::Test {
 protected:
  void SetUp() override {
    mzl_base_init_error_strings();
    vlx::time_helpers::test_clock::set(k_t0);
    vlx::handle_intervals::reset_for_tests();
    vlx::vortel_data_mgr::parent_agent_uuid_.reset();
    capture_ = std::make_shared<vlx_testing::capture_appender>();
    for (const char* name : {"adapter_hnd_gen", "vsu_hnd_gen", "mzl_host_hnd_gen", "mzl_host_hnd"}) {
      vlx::vlx_logger l = vlx::get_logger(name);
      l->removeAllAppenders();
      l->addAppender(capture_);
      l->setLevel(log4cxx::Level::getDebug());
      loggers_.push_back(l);
    }
    vlx_testing::os_calls.clear();
    vlx::vlx_logger_log4cxx_kludge::os_log_hook_ = &vlx_testing::record_os_call;
    api_ = boost::make_shared<vlx_testing::scripted_mzl_api>();
  }

  void TearDown() override {
    release_handles();
    EXPECT_EQ(api_->ownership_faults(), std::vector<std::string>());
    vlx::vlx_logger_log4cxx_kludge::os_log_hook_ = nullptr;
    for (auto& l : loggers_) l->removeAllAppenders();
    vlx::vortel_data_mgr::parent_agent_uuid_.reset();
    vlx::handle_intervals::reset_for_tests();
    vlx::time_helpers::test_clock::reset();
  }

  // Drops every handle of the test before the ownership check.
  virtual void release_handles() {}

  static void advance_s(std::int64_t s) { vlx::time_helpers::test_clock::advance(s * 1000000); }

  // Connects a recorder of the handle's change signal.
  void watch(vlx::hnd_base& h) {
    h.register_changes([this](vlx::managed_object_type::enumeration, const std::string&,
                              const vlx::attribute_bitset& c, const vlx::attribute_bitset& r) {
      std::lock_guard<std::mutex> lock(changes_mutex_);
      changes_.push_back({keys_of(c), keys_of(r)});
    });
  }
  std::vector<change> take_changes() {
    std::lock_guard<std::mutex> lock(changes_mutex_);
    std::vector<change> out;
    out.swap(changes_);
    return out;
  }

  // Messages logged at the level (log4cxx integer) by the handles' loggers.
  std::vector<std::string> logged(int level) const {
    return mgmt_test::logged_at(*capture_, level);
  }
  std::vector<std::string> os_texts() const {
    std::vector<std::string> out;
    for (const auto& c : vlx_testing::os_calls) out.push_back(c.text);
    return out;
  }

  static boost::shared_ptr<const std::string> text(const std::string& s) {
    return boost::make_shared<const std::string>(s);
  }

  boost::shared_ptr<vlx_testing::scripted_mzl_api> api_;
  std::shared_ptr<vlx_testing::capture_appender> capture_;
  std::vector<vlx::vlx_logger> loggers_;
  std::mutex changes_mutex_;
  std::vector<change> changes_;
};

}  // namespace handle_test
