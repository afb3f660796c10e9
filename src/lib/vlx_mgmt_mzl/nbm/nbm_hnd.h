// The flash-module handle: the generated handle with the values that are
// not plain device attributes (format capabilities and overformat sizes,
// the parent adapter, rates computed from counters, the warranty share
// left, applied and available firmware, the sample timestamp), the static
// data completed where the device gives none (rated endurance, short
// product name, PCI slot number, capabilities), and the media event log and
// erase counts read on request.
//
// Threads: the hooks run inside a refresh, under the handle's update
// mutex, so the samplers and timestamps change on one thread at a time.
// get_mel, get_erase_counts, get_parent_adapter_uuid and
// get_available_fw_version_info may be called from other threads; the
// parent-adapter fetch and the overformat text are made once under a lock
// of their own.
#pragma once

#include <chrono>
#include <cstdint>
#include <mutex>
#include <string>

#include <boost/shared_ptr.hpp>
#include <boost/smart_ptr/shared_array.hpp>

#include "vlx_logger/vlx_logger.h"
#include "vlx_mgmt/common/value_helpers.h"
#include "vlx_mgmt_mzl/firmware/firmware_file_store.h"
#include "vlx_mgmt_mzl/firmware/warranty_table.h"
#include "vlx_mgmt_mzl/nbm/generated/nbm_hnd_gen.h"
#include "vlx_mgmt_common/common/program_runner.h"

namespace vlx {

class nbm_hnd : public nbm_hnd_gen {
 public:
  using fw_info_ptr = firmware_file_store::versions_ptr;

  // Size modes of the format object.
  static constexpr std::uint64_t FORMAT_SIZE_DEFAULT = 10;
  static constexpr std::uint64_t FORMAT_SIZE_OVERFORMAT = 11;
  static constexpr std::uint64_t FORMAT_SIZE_SPARSE = 12;
  // The outside program that answers a module's PCI slot number, and how
  // long it may take before it is killed.
  static constexpr const char* k_slot_program = "pcislotnumber";
  static constexpr std::chrono::milliseconds k_slot_program_timeout{5000};

  nbm_hnd(boost::shared_ptr<mzl_api> api, const_string_ptr_t uuid, void* sdk_handle,
          ini_parser_ptr update_interval_parser);
  ~nbm_hnd() override;

  void populate_static_data(nbm_priv* record) override;

  // -- hooks of the generated handle ------------------------------------------
  std::uint8_t get_allow_overformat() override;
  bool has_allow_overformat() override;
  std::uint32_t get_applied_fw_revision() override;
  bool has_applied_fw_revision() override;
  std::uint32_t get_applied_fw_version_major() override;
  bool has_applied_fw_version_major() override;
  std::uint32_t get_applied_fw_version_micro() override;
  bool has_applied_fw_version_micro() override;
  std::uint32_t get_applied_fw_version_minor() override;
  bool has_applied_fw_version_minor() override;
  const_string_ptr_t get_available_fw_versions(nbm_priv* record) override;
  bool has_available_fw_versions(nbm_priv* record) override;
  std::uint32_t get_default_sector_size_bytes() override;
  bool has_default_sector_size_bytes() override;
  std::uint32_t get_highest_available_fw_revision(nbm_priv* record) override;
  bool has_highest_available_fw_revision(nbm_priv* record) override;
  std::uint32_t get_highest_available_fw_version_major(nbm_priv* record) override;
  bool has_highest_available_fw_version_major(nbm_priv* record) override;
  std::uint32_t get_highest_available_fw_version_micro(nbm_priv* record) override;
  bool has_highest_available_fw_version_micro(nbm_priv* record) override;
  std::uint32_t get_highest_available_fw_version_minor(nbm_priv* record) override;
  bool has_highest_available_fw_version_minor(nbm_priv* record) override;
  float get_logical_read_rate(nbm_priv* record) override;
  bool has_logical_read_rate(nbm_priv* record) override;
  float get_logical_write_rate(nbm_priv* record) override;
  bool has_logical_write_rate(nbm_priv* record) override;
  std::uint32_t get_max_sector_size_bytes() override;
  bool has_max_sector_size_bytes() override;
  std::uint32_t get_min_sector_size_bytes() override;
  bool has_min_sector_size_bytes() override;
  const_string_ptr_t get_overformat_sizes() override;
  bool has_overformat_sizes() override;
  const_string_ptr_t get_parent_adapter() override;
  bool has_parent_adapter() override;
  std::int64_t get_performance_data_timestamp() override;
  bool has_performance_data_timestamp() override;
  const_string_ptr_t get_persistent_paths() override;
  bool has_persistent_paths() override;
  std::uint8_t get_power_of_two_sector_size() override;
  bool has_power_of_two_sector_size() override;
  std::uint32_t get_sector_size_multiplier() override;
  bool has_sector_size_multiplier() override;
  float get_session_read_ops_rate(nbm_priv* record) override;
  bool has_session_read_ops_rate(nbm_priv* record) override;
  float get_session_write_ops_rate(nbm_priv* record) override;
  bool has_session_write_ops_rate(nbm_priv* record) override;
  float get_warranty_percent_writes_remaining(nbm_priv* record) override;
  bool has_warranty_percent_writes_remaining(nbm_priv* record) override;

  // -- operations ------------------------------------------------------------
  bool has_parent_adapter_uuid();
  // The module's media event log as XML. The device's code on failure, the
  // output then untouched.
  vlx_error_code_t get_mel(std::string& xml, vlx_error_t* error);
  // The erase count of every LEB, by index. The first failing device call
  // ends it with its code and leaves both outputs untouched.
  vlx_error_code_t get_erase_counts(boost::shared_array<std::uint32_t>& counts,
                                    std::uint32_t& count, vlx_error_t* error);
  vlx_error_code_t set_last_set_result(std::uint64_t result);
  void set_applied_fw_version_major(std::uint32_t v);
  void set_applied_fw_version_minor(std::uint32_t v);
  void set_applied_fw_revision(std::uint32_t v);
  void set_applied_fw_version_micro(std::uint32_t v);
  // What the firmware store offers for the module's part number, else for
  // its adapter's; empty when the store is not set up or neither is known.
  fw_info_ptr get_available_fw_version_info(nbm_priv* record);
  std::uint64_t get_last_set_result() const;
  bool has_last_set_result() const;
  // The uuid of the adapter that carries the module (null when it has
  // none); asked of the device once per handle.
  const_string_ptr_t get_parent_adapter_uuid();
  // The legacy part number of the adapter that carries the module (null
  // when it has none or reports none); asked with the parent adapter.
  const_string_ptr_t get_adapter_part_number();

  // The process-wide slot-number state: the switch (true until the program
  // once cannot be found or started), the runner and the time-out. Tests
  // put the switch back and shorten the time-out.
  static void reset_slot_number_state(
      std::chrono::milliseconds timeout = k_slot_program_timeout);
  static bool slot_number_switch();

 protected:
  // The table of rated endurance by part number.
  virtual const warranty_table& warranty() const;

  void populate_rated_endurance_tbytes(nbm_priv* record);
  void populate_product_name_short(nbm_priv* record);
  void populate_pci_slot_num(nbm_priv* record);
  void populate_nbm_capabilities(nbm_priv* record);
  bool get_slotnum_with_avonel_executable(nbm_priv* record);

 private:
  struct sampler {
    bool valid = false;
    std::uint64_t previous = 0;
  };
  // The format object's capabilities, read once before any overformat probe
  // moves the object away from its default state.
  struct format_caps {
    bool has_min = false, has_max = false, has_power_of_two = false, has_multiplier = false;
    std::uint32_t min = 0, max = 0, multiplier = 0;
    std::uint8_t power_of_two = 0;
  };

  void fetch_parent_adapter_info();
  const format_caps& caps();
  const_string_ptr_t overformat_text();
  std::string calculate_overformat_sizes();
  float rate(sampler& s, bool present, std::uint64_t counter, bool megabytes);

  static vlx_logger logger();

  bool has_last_set_result_ = false;
  std::uint64_t last_set_result_ = 0;
  timestamp_helper timestamps_;
  warranty_table warranty_;

  std::mutex adapter_mutex_;
  bool parent_adapter_fetched_ = false;
  const_string_ptr_t parent_adapter_uuid_;
  const_string_ptr_t adapter_part_number_;

  std::mutex format_mutex_;
  const_string_ptr_t overformat_sizes_;
  bool caps_read_ = false;
  format_caps caps_;
  void* format_handle_ = nullptr;
  bool default_sector_size_known_ = false;
  std::uint32_t default_sector_size_ = 0;

  sampler logical_read_, logical_write_, read_ops_, write_ops_;

  mutable std::mutex applied_mutex_;
  bool has_applied_revision_ = true, has_applied_major_ = true, has_applied_minor_ = true,
       has_applied_micro_ = true;
  std::uint32_t applied_revision_ = 0, applied_major_ = 0, applied_minor_ = 0,
                applied_micro_ = 0;
  bool format_handle_valid_ = false;
};

}  // namespace vlx
