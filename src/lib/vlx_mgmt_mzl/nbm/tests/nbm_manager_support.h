// What the flash-module manager's and the adapter manager's tests share: the
// scripted device API with the answers these need beyond plain values (a
// format object's capacity per sector size, the media event log's XML, an
// erase count per selected LEB, a refusal at one LEB, a start that throws,
// a hook on each iteration step), and a fixture over it with the firmware
// store in a temporary directory and the module loggers captured.
#pragma once

#include <functional>
#include <map>
#include <mutex>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

#include <boost/make_shared.hpp>

#include "firmware_test_support.h"
#include "handle_test_support.h"
#include "vlx_mgmt/common/value_helpers.h"
#include "vlx_mgmt_mzl/firmware/firmware_file_store.h"
#include "vlx_mgmt_mzl/nbm/nbm_hnd.h"
#include "vlx_testing/temp_dir.h"

namespace nbm_mgr_test {

// The capacity a format object reports for a sector size.
inline std::uint64_t capacity_for(std::uint32_t sector_size) {
  return static_cast<std::uint64_t>(sector_size) * 1000003ULL;
}

class module_api : public firmware_test::scripted_update_api {
 public:
  // The XML the media event log writes.
  std::string mel_xml = "<mel><event id=\"1\"/></mel>";
  // set_selected_leb refuses this index with `leb_refusal`.
  std::uint32_t refuse_leb = 0xFFFFFFFFu;
  vlx_error_code_t leb_refusal = 0;
  // Objects whose first static read throws, and how many more times.
  std::map<std::string, int> throw_on_start;
  // Runs after each nbm_iterate step with the number of steps so far.
  std::function<void(int)> on_iterate;

  std::uint64_t nbm_format_size_bytes(void* handle, vlx_error_t* err) override {
    scripted_update_api::nbm_format_size_bytes(handle, err);
    std::uint64_t size = 0;
    last_set(object_of(handle), "nbm_format_set_sector_size_bytes", &size);
    return capacity_for(static_cast<std::uint32_t>(size));
  }
  vlx_error_code_t nbm_format_set_sector_size_bytes(void* handle, uint32_t value,
                                                    vlx_error_t* err) override {
    {
      std::lock_guard<std::mutex> lock(extra_mutex_);
      tried_sizes_.push_back(value);
    }
    return scripted_update_api::nbm_format_set_sector_size_bytes(handle, value, err);
  }
  vlx_error_code_t nbm_mel_write_to_xml(void* mel, const char** xml, vlx_error_t* err) override {
    const vlx_error_code_t rc = scripted_update_api::nbm_mel_write_to_xml(mel, xml, err);
    if (rc == 0 && xml) *xml = mel_xml.c_str();
    return rc;
  }
  vlx_error_code_t set_selected_leb(void* handle, uint32_t value, vlx_error_t* err) override {
    if (value == refuse_leb) {
      note("set_selected_leb refused");
      return set_error(leb_refusal, err);
    }
    return scripted_update_api::set_selected_leb(handle, value, err);
  }
  uint32_t selected_leb_erase_count(void* handle, vlx_error_t* err) override {
    scripted_update_api::selected_leb_erase_count(handle, err);
    std::uint64_t leb = 0;
    last_set(object_of(handle), "set_selected_leb", &leb);
    return static_cast<uint32_t>(100 + leb);
  }
  uint8_t has_ioctl_api_compatible(void* handle, vlx_error_t* err) override {
    const std::string object = object_of(handle);
    {
      std::lock_guard<std::mutex> lock(extra_mutex_);
      auto it = throw_on_start.find(object);
      if (it != throw_on_start.end() && it->second > 0) {
        --it->second;
        throw std::runtime_error("device gone while starting " + object);
      }
    }
    return scripted_update_api::has_ioctl_api_compatible(handle, err);
  }
  // A bare file name is no path the library can open: "Invalid nzr path".
  vlx_error_code_t nbm_update_create_from_nzr(void* nbm, const char* nzr_path, void** update,
                                              vlx_error_t* err) override {
    const std::string path = nzr_path ? nzr_path : "";
    {
      std::lock_guard<std::mutex> lock(extra_mutex_);
      nzr_paths_.push_back(path);
    }
    if (path.find('/') == std::string::npos) return set_error(50, err);
    return scripted_update_api::nbm_update_create_from_nzr(nbm, nzr_path, update, err);
  }
  // The archive paths handed to the library, in order.
  std::vector<std::string> nzr_paths() const {
    std::lock_guard<std::mutex> lock(extra_mutex_);
    return nzr_paths_;
  }
  uint8_t nbm_iterate(void** cursor, uint8_t free_previous, vlx_error_t* err) override {
    const uint8_t more = scripted_update_api::nbm_iterate(cursor, free_previous, err);
    int steps;
    {
      std::lock_guard<std::mutex> lock(extra_mutex_);
      steps = ++iterate_steps_;
    }
    if (on_iterate) on_iterate(steps);
    return more;
  }

  // The sector sizes tried on format objects, in order.
  std::vector<std::uint32_t> tried_sizes() const {
    std::lock_guard<std::mutex> lock(extra_mutex_);
    return tried_sizes_;
  }
  // A format-object value and its presence.
  void format_value(const std::string& object, const std::string& name, std::uint64_t v) {
    set_number(object, "nbm_format_" + name, v);
    set_number(object, "nbm_format_has_" + name, 1);
  }
  // A module the iteration yields, with its serial number.
  void module(const std::string& object, const std::string& serial) {
    field_text(object, "serial_number", serial);
  }

 private:
  mutable std::mutex extra_mutex_;
  std::vector<std::uint32_t> tried_sizes_;
  std::vector<std::string> nzr_paths_;
  int iterate_steps_ = 0;
};

// The test clock for the rate samples as well as for the groups.
inline boost::posix_time::ptime test_utc_now() { return vlx::time_helpers::get_cur_utc_time_us(); }

class module_fixture : public handle_test::handle_fixture {
 protected:
  void SetUp() override {
    handle_fixture::SetUp();
    for (const char* name : {"nbm_hnd", "nbm_hnd_gen", "nbm_mgr", "adapter_mgr"}) {
      vlx::vlx_logger l = vlx::get_logger(name);
      l->removeAllAppenders();
      l->addAppender(capture_);
      l->setLevel(log4cxx::Level::getDebug());
      loggers_.push_back(l);
    }
    mapi_ = boost::make_shared<module_api>();
    api_ = mapi_;
    saved_clock_ = vlx::detail::timestamp_clock;
    vlx::detail::timestamp_clock = &test_utc_now;
    vlx::nbm_hnd::reset_slot_number_state();
    vlx::firmware_file_store::instance()->shutdown();
    vlx::firmware_file_store::initialize(mapi_);
    ASSERT_TRUE(vlx::firmware_file_store::set_firmware_directory(fw_dir_.str()));
  }
  void TearDown() override {
    vlx::firmware_file_store::instance()->shutdown();
    vlx::firmware_file_store::set_firmware_directory("/");
    vlx::firmware_file_store::instance()->shutdown();
    vlx::detail::timestamp_clock = saved_clock_;
    vlx::nbm_hnd::reset_slot_number_state();
    handle_fixture::TearDown();
  }

  // The lines of one level that contain the text.
  std::size_t logged_with(int level, const std::string& text) const {
    std::size_t n = 0;
    for (const auto& m : logged(level)) n += m.find(text) != std::string::npos;
    return n;
  }
  // An archive in the store's directory offering the version.
  void archive(const std::string& name, std::uint32_t a, std::uint32_t b, std::uint32_t c,
               std::uint32_t d) {
    const std::string path = (fw_dir_ / name).string();
    { std::ofstream(path) << "x"; }
    mapi_->offers(path, a, b, c, d);
  }

  static constexpr int k_debug = 10000;
  static constexpr int k_info = 20000;
  static constexpr int k_warn = 30000;
  static constexpr int k_error = 40000;

  boost::shared_ptr<module_api> mapi_;
  vlx_testing::temp_dir fw_dir_{"vlx_nbm_fw_"};
  vlx::detail::utc_clock_fn saved_clock_ = nullptr;
};

}  // namespace nbm_mgr_test
