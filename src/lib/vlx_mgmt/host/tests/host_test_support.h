// Fakes and fixtures of the host tests: a management API that counts its
// calls and can be told to fail (over the in-process API, so every answer
// not scripted is the real one), a logger capture, and the test clock.
#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>

#include <boost/make_shared.hpp>

#include "vlx_mgmt/common/managed_object/handle_intervals.h"
#include "vlx_mgmt/common/managed_object/mobj_bucket.h"
#include "vlx_mgmt/common/time_helpers.h"
#include "vlx_mgmt/mgmt_api/production_mgmt_api.h"
#include "vlx_logger/vlx_logger.h"
#include "vlx_testing/capture_appender.h"

namespace host_test {

inline vlx::const_string_ptr_t str(const std::string& s) {
  return boost::make_shared<const std::string>(s);
}

constexpr std::int64_t k_t0_us = 1700000000LL * 1000000LL;
constexpr std::int64_t k_second_us = 1000000LL;

// The in-process API with counters and failure switches. The host name it
// answers is scripted; a handle it creates is a tag it can tell apart.
class counting_mgmt_api : public vlx::production_mgmt_api {
 public:
  uint8_t host_has_hostname(void* h, vlx_error_t* err) override {
    return hostname_present ? production_mgmt_api::host_has_hostname(h, err) : 0;
  }
  const char* host_hostname(void*, vlx_error_t* err) override {
    std::lock_guard<std::mutex> lock(mutex_);
    ++hostname_reads;
    if (hostname_null) {
      ::set_error(vlx_make_error_code(11, 0), err);
      return nullptr;
    }
    text_ = hostname;
    ::set_error(0, err);
    return text_.c_str();
  }
  // A presence that says yes with a getter that hands out no text.
  const char* host_agent_version(void* h, vlx_error_t* err) override {
    return agent_version_null ? nullptr : production_mgmt_api::host_agent_version(h, err);
  }
  vlx_error_code_t clear_cache(void*, vlx_error_t* err) override {
    ++clear_caches;
    return clear_cache_result == 0 ? ::set_error(0, err)
                                   : ::set_error(clear_cache_result, err);
  }
  vlx_error_code_t host_create(void** handle, vlx_error_t* err) override {
    *handle = create_handle ? &tag : nullptr;
    return ::set_error(0, err);
  }
  vlx_error_code_t destroy(void** handle, vlx_error_t* err) override {
    if (*handle == &tag) ++destroyed;
    *handle = nullptr;
    return destroy_result == 0 ? ::set_error(0, err) : ::set_error(destroy_result, err);
  }

  void set_hostname(const std::string& name) {
    std::lock_guard<std::mutex> lock(mutex_);
    hostname = name;
  }

  std::atomic<int> hostname_reads{0};
  std::atomic<int> clear_caches{0};
  std::atomic<int> destroyed{0};
  bool hostname_present = true;
  bool hostname_null = false;
  bool agent_version_null = false;
  bool create_handle = false;
  vlx_error_code_t clear_cache_result = 0;
  vlx_error_code_t destroy_result = 0;
  char tag = 0;

 private:
  std::mutex mutex_;
  std::string hostname = "host-a";
  std::string text_;
};

// Captures one named logger from every level for the life of the object.
class log_capture {
 public:
  explicit log_capture(const std::string& name)
      : logger_(vlx::get_logger(name)), capture_(std::make_shared<vlx_testing::capture_appender>()) {
    logger_->removeAllAppenders();
    logger_->addAppender(capture_);
    logger_->setLevel(log4cxx::Level::getTrace());
  }
  ~log_capture() { logger_->removeAllAppenders(); }
  log_capture(const log_capture&) = delete;
  log_capture& operator=(const log_capture&) = delete;

  // Messages at log4cxx's integer level.
  std::vector<std::string> at(int level) const {
    std::vector<std::string> out;
    for (const auto& r : capture_->records())
      if (r.first == level) out.push_back(r.second);
    return out;
  }
  bool any_contains(const std::string& text) const {
    for (const auto& m : capture_->messages())
      if (m.find(text) != std::string::npos) return true;
    return false;
  }

 private:
  vlx::vlx_logger logger_;
  std::shared_ptr<vlx_testing::capture_appender> capture_;
};

// The test clock at a fixed start and the intervals forgotten, for one case.
class clock_scope {
 public:
  clock_scope() {
    vlx::time_helpers::test_clock::set(k_t0_us);
    vlx::handle_intervals::reset_for_tests();
  }
  ~clock_scope() {
    vlx::time_helpers::test_clock::reset();
    vlx::handle_intervals::reset_for_tests();
  }
  clock_scope(const clock_scope&) = delete;
  clock_scope& operator=(const clock_scope&) = delete;
  void advance_seconds(std::int64_t s) { vlx::time_helpers::test_clock::advance(s * k_second_us); }
  void step_wall_seconds(std::int64_t s) {
    vlx::time_helpers::test_clock::step_wall(s * k_second_us);
  }
};

}  // namespace host_test
