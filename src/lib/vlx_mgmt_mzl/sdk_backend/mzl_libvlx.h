// The provider's second device back end: the device interface answered
// through the outside SDK, libvlx.so, when the device library cannot be
// loaded. Every handle it hands out is an object of vf_objects.h; entry
// points it does not serve keep the neutral answers of mzl_defaults.
#pragma once

#include "vlx_mgmt_mzl/generated/mzl_defaults.h"
#include "vlx_mgmt_mzl/sdk_backend/libvlx_loader.h"
#include "vlx_mgmt_mzl/sdk_backend/vf_objects.h"

namespace vlx {

class mzl_libvlx : public mzl_defaults {
 public:
  // Takes one reference on the loaded SDK; throws std::exception when it
  // cannot be loaded.
  mzl_libvlx();
  // Waits for the operation workers still running, then drops the SDK.
  ~mzl_libvlx() override;
  mzl_libvlx(const mzl_libvlx&) = delete;
  mzl_libvlx& operator=(const mzl_libvlx&) = delete;

  libvlx_interface* sdk() const { return sdk_; }
  uint32_t sdk_api_version() const { return api_version_; }

  // The SDK must accept version 7; then its API version is kept and given
  // to every object made later. Otherwise error 18 and no version.
  vlx_error_code_t mzl_init(uintptr_t access, vlx_error_t* err) override;
  void mzl_fini() override;
  // Deletes any object of the back end and nulls *handle; a null handle
  // pointer is error 1.
  vlx_error_code_t mzl_destroy(void** handle, vlx_error_t* err) override;

  vlx_error_code_t mzl_host_create(void** host, vlx_error_t* err) override;
  vlx_error_code_t mzl_adapter_create(void* nbm, void** adapter, vlx_error_t* err) override;
  vlx_error_code_t mzl_clear_cache(void* handle, vlx_error_t* err) override;
  vlx_error_code_t mzl_open(void* handle, vlx_error_t* err) override;
  vlx_error_code_t mzl_close(void* handle, vlx_error_t* err) override;
  uint8_t mzl_is_handle_open(void* handle, vlx_error_t* err) override;
  vlx_error_code_t mzl_op_start(void* handle, vlx_error_t* err) override;
  uint8_t mzl_op_is_running(void* handle) override;
  uint8_t mzl_op_get_progress_percent(void* handle) override;
  vlx_error_code_t mzl_op_wait_for_result(void* handle, vlx_error_t* err) override;

  // Comparisons answer 0 for equal serial numbers and 1 when a side is
  // missing; they are meant for equality tests only, not for ordering.
  int mzl_compare_adapter(void* a, void* b) override;
  int mzl_compare_vsu(void* a, void* b) override;
  int mzl_compare_nbm(void* a, void* b) override;

  uint8_t mzl_vsu_iterate(void* nbm, void** cursor, uint8_t free_previous,
                          vlx_error_t* err) override;
  vlx_error_code_t mzl_vsu_create_by_copy(void* vsu, void** copy, vlx_error_t* err) override;
  vlx_error_code_t mzl_vsu_create_by_numeric_id(void* nbm, uint64_t numeric_id, void** vsu,
                                                vlx_error_t* err) override;
  vlx_error_code_t mzl_nbm_create_by_vsu(void* vsu, void** nbm, vlx_error_t* err) override;

  vlx_error_code_t mzl_nbm_create_by_name(const char* device_name, void** nbm,
                                          vlx_error_t* err) override;
  vlx_error_code_t mzl_nbm_create_by_index(uint32_t index, void** nbm, vlx_error_t* err) override;
  vlx_error_code_t mzl_nbm_create_by_copy(void* nbm, void** copy, vlx_error_t* err) override;
  uint8_t mzl_nbm_iterate(void** cursor, uint8_t free_previous, vlx_error_t* err) override;
  vlx_error_code_t mzl_nbm_get_raw_handle(void* handle, int* descriptor,
                                          vlx_error_t* err) override;
  vlx_error_code_t mzl_set_selected_leb(void* handle, uint32_t value, vlx_error_t* err) override;
  vlx_error_code_t mzl_set_beacon_state(void* handle, uint8_t value, vlx_error_t* err) override;
  vlx_error_code_t mzl_set_prealloc_enabled(void* handle, uint8_t value,
                                            vlx_error_t* err) override;
  // The lifetime extender's two values go to the SDK in one request: the
  // first setter stages and answers success with no SDK call, the second
  // sends both.
  vlx_error_code_t mzl_set_lifetime_ext_enabled(void* handle, uint8_t value,
                                                vlx_error_t* err) override;
  vlx_error_code_t mzl_set_lifetime_ext_target_date(void* handle, int64_t value,
                                                    vlx_error_t* err) override;

  // Attributes with rules of their own.
  uint8_t mzl_has_beacon_state(void* handle, vlx_error_t* err) override;
  uint8_t mzl_beacon_state(void* handle, vlx_error_t* err) override;
  uint8_t mzl_has_selected_leb(void* handle, vlx_error_t* err) override;
  uint32_t mzl_selected_leb(void* handle, vlx_error_t* err) override;
  uint8_t mzl_has_selected_leb_erase_count(void* handle, vlx_error_t* err) override;
  uint32_t mzl_selected_leb_erase_count(void* handle, vlx_error_t* err) override;
  uint8_t mzl_has_selected_leb_bad(void* handle, vlx_error_t* err) override;
  uint8_t mzl_selected_leb_bad(void* handle, vlx_error_t* err) override;

  // Attributes whose answers depend on the object's kind or follow rules of
  // their own (mzl_libvlx_attributes.cpp).
  uint8_t mzl_has_board_kind(void* handle, vlx_error_t* err) override;
  uint64_t mzl_board_kind(void* handle, vlx_error_t* err) override;
  uint8_t mzl_has_serial_number(void* handle, vlx_error_t* err) override;
  const char* mzl_serial_number(void* handle, vlx_error_t* err) override;
  uint8_t mzl_has_device_name(void* handle, vlx_error_t* err) override;
  const char* mzl_device_name(void* handle, vlx_error_t* err) override;
  uint8_t mzl_has_device_path(void* handle, vlx_error_t* err) override;
  const char* mzl_device_path(void* handle, vlx_error_t* err) override;
  uint8_t mzl_has_persistent_uid(void* handle, vlx_error_t* err) override;
  const char* mzl_persistent_uid(void* handle, vlx_error_t* err) override;
  // Error 18 and 0 (a null text) whatever the handle.
  uint8_t mzl_has_part_number_ea(void* handle, vlx_error_t* err) override;
  const char* mzl_part_number_ea(void* handle, vlx_error_t* err) override;
  // The four write-regulation records count only together: one failed call
  // of the four makes every one of these answer its error.
  uint8_t mzl_has_write_reg_total_avg_pct(void* handle, vlx_error_t* err) override;
  float mzl_write_reg_total_avg_pct(void* handle, vlx_error_t* err) override;
  uint8_t mzl_has_write_reg_lifespan_avg_pct(void* handle, vlx_error_t* err) override;
  float mzl_write_reg_lifespan_avg_pct(void* handle, vlx_error_t* err) override;
  uint8_t mzl_has_write_reg_power_avg_pct(void* handle, vlx_error_t* err) override;
  float mzl_write_reg_power_avg_pct(void* handle, vlx_error_t* err) override;
  uint8_t mzl_has_write_reg_thermal_avg_pct(void* handle, vlx_error_t* err) override;
  float mzl_write_reg_thermal_avg_pct(void* handle, vlx_error_t* err) override;
  uint8_t mzl_has_write_reg_avg_seconds(void* handle, vlx_error_t* err) override;
  uint16_t mzl_write_reg_avg_seconds(void* handle, vlx_error_t* err) override;
  uint8_t mzl_has_write_reg_total_level(void* handle, vlx_error_t* err) override;
  uint64_t mzl_write_reg_total_level(void* handle, vlx_error_t* err) override;
  uint8_t mzl_has_write_reg_lifespan_level(void* handle, vlx_error_t* err) override;
  uint64_t mzl_write_reg_lifespan_level(void* handle, vlx_error_t* err) override;
  uint8_t mzl_has_write_reg_power_level(void* handle, vlx_error_t* err) override;
  uint64_t mzl_write_reg_power_level(void* handle, vlx_error_t* err) override;
  uint8_t mzl_has_write_reg_thermal_level(void* handle, vlx_error_t* err) override;
  uint64_t mzl_write_reg_thermal_level(void* handle, vlx_error_t* err) override;
  uint8_t mzl_has_write_reg_update_accumulator(void* handle, vlx_error_t* err) override;
  uint64_t mzl_write_reg_update_accumulator(void* handle, vlx_error_t* err) override;
  uint8_t mzl_has_write_reg_update_count(void* handle, vlx_error_t* err) override;
  uint64_t mzl_write_reg_update_count(void* handle, vlx_error_t* err) override;
  // Without a firmware barrier: 0 (a null text) with success; presence for
  // the firmware version record.
  uint8_t mzl_has_fw_barrier_revision(void* handle, vlx_error_t* err) override;
  uint32_t mzl_fw_barrier_revision(void* handle, vlx_error_t* err) override;
  uint8_t mzl_has_fw_barrier_major_ver(void* handle, vlx_error_t* err) override;
  uint32_t mzl_fw_barrier_major_ver(void* handle, vlx_error_t* err) override;
  uint8_t mzl_has_fw_barrier_minor_ver(void* handle, vlx_error_t* err) override;
  uint32_t mzl_fw_barrier_minor_ver(void* handle, vlx_error_t* err) override;
  uint8_t mzl_has_fw_barrier_micro_ver(void* handle, vlx_error_t* err) override;
  uint32_t mzl_fw_barrier_micro_ver(void* handle, vlx_error_t* err) override;
  uint8_t mzl_has_driver_barrier_major_ver(void* handle, vlx_error_t* err) override;
  uint32_t mzl_driver_barrier_major_ver(void* handle, vlx_error_t* err) override;
  uint8_t mzl_has_driver_barrier_minor_ver(void* handle, vlx_error_t* err) override;
  uint32_t mzl_driver_barrier_minor_ver(void* handle, vlx_error_t* err) override;
  uint8_t mzl_has_driver_barrier_micro_ver(void* handle, vlx_error_t* err) override;
  uint32_t mzl_driver_barrier_micro_ver(void* handle, vlx_error_t* err) override;
  uint8_t mzl_has_driver_barrier_build_ver(void* handle, vlx_error_t* err) override;
  uint32_t mzl_driver_barrier_build_ver(void* handle, vlx_error_t* err) override;
  uint8_t mzl_has_driver_barrier_version(void* handle, vlx_error_t* err) override;
  const char* mzl_driver_barrier_version(void* handle, vlx_error_t* err) override;
  // Answers the SDK's status; the kept trim record stays until a clear.
  vlx_error_code_t mzl_set_trim_enabled(void* handle, uint8_t value, vlx_error_t* err) override;
  // Error 1 for a null or foreign handle, else 18: nothing is sent.
  vlx_error_code_t mzl_set_vsu_state(void* handle, uint64_t value, vlx_error_t* err) override;
  vlx_error_code_t mzl_vsu_erase(void* vsu, vlx_error_t* err) override;
  vlx_error_code_t mzl_vsu_delete(void* vsu, vlx_error_t* err) override;

  // Long operations, the media event log and sure erase
  // (mzl_libvlx_operations.cpp, sdk_operations.h).
  vlx_error_code_t mzl_nbm_attach_create(void* nbm, void** attach, vlx_error_t* err) override;
  vlx_error_code_t mzl_nbm_detach_create(void* nbm, void** detach, vlx_error_t* err) override;
  vlx_error_code_t mzl_nbm_detach_set_force(void* handle, uint8_t value, vlx_error_t* err) override;
  vlx_error_code_t mzl_nbm_format_create(void* nbm, void** format, vlx_error_t* err) override;
  vlx_error_code_t mzl_nbm_format_validate(void* format, vlx_error_t* err) override;
  uint8_t mzl_nbm_format_has_disallow_overformat(void* handle, vlx_error_t* err) override;
  uint8_t mzl_nbm_format_disallow_overformat(void* handle, vlx_error_t* err) override;
  uint8_t mzl_nbm_format_has_force(void* handle, vlx_error_t* err) override;
  uint8_t mzl_nbm_format_force(void* handle, vlx_error_t* err) override;
  vlx_error_code_t mzl_nbm_format_set_force(void* handle, uint8_t value, vlx_error_t* err) override;
  uint8_t mzl_nbm_format_has_max_sector_size_bytes(void* handle, vlx_error_t* err) override;
  uint32_t mzl_nbm_format_max_sector_size_bytes(void* handle, vlx_error_t* err) override;
  uint8_t mzl_nbm_format_has_max_size_bytes(void* handle, vlx_error_t* err) override;
  uint64_t mzl_nbm_format_max_size_bytes(void* handle, vlx_error_t* err) override;
  uint8_t mzl_nbm_format_has_min_sector_size_bytes(void* handle, vlx_error_t* err) override;
  uint32_t mzl_nbm_format_min_sector_size_bytes(void* handle, vlx_error_t* err) override;
  uint8_t mzl_nbm_format_has_power_of_two_sector_size(void* handle, vlx_error_t* err) override;
  uint8_t mzl_nbm_format_power_of_two_sector_size(void* handle, vlx_error_t* err) override;
  uint8_t mzl_nbm_format_has_sector_size_bytes(void* handle, vlx_error_t* err) override;
  uint32_t mzl_nbm_format_sector_size_bytes(void* handle, vlx_error_t* err) override;
  vlx_error_code_t mzl_nbm_format_set_sector_size_bytes(void* handle, uint32_t value, vlx_error_t* err) override;
  uint8_t mzl_nbm_format_has_sector_size_multiplier(void* handle, vlx_error_t* err) override;
  uint32_t mzl_nbm_format_sector_size_multiplier(void* handle, vlx_error_t* err) override;
  uint8_t mzl_nbm_format_has_size_bytes(void* handle, vlx_error_t* err) override;
  uint64_t mzl_nbm_format_size_bytes(void* handle, vlx_error_t* err) override;
  vlx_error_code_t mzl_nbm_format_set_size_bytes(void* handle, uint64_t value, vlx_error_t* err) override;
  uint8_t mzl_nbm_format_has_size_mode(void* handle, vlx_error_t* err) override;
  uint64_t mzl_nbm_format_size_mode(void* handle, vlx_error_t* err) override;
  vlx_error_code_t mzl_nbm_format_set_size_mode(void* handle, uint64_t value, vlx_error_t* err) override;
  uint8_t mzl_nbm_format_has_size_pct(void* handle, vlx_error_t* err) override;
  uint8_t mzl_nbm_format_size_pct(void* handle, vlx_error_t* err) override;
  vlx_error_code_t mzl_nbm_format_set_size_pct(void* handle, uint8_t value, vlx_error_t* err) override;
  vlx_error_code_t mzl_nbm_mel_create(void** mel, vlx_error_t* err) override;
  vlx_error_code_t mzl_nbm_mel_read_from_nbm(void* mel, void* nbm, vlx_error_t* err) override;
  vlx_error_code_t mzl_nbm_mel_read_from_xml(void* mel, const char* xml, vlx_error_t* err) override;
  vlx_error_code_t mzl_nbm_mel_write_to_xml(void* mel, const char** xml, vlx_error_t* err) override;
  vlx_error_code_t mzl_nbm_mel_set_pretty_print(void* handle, uint8_t value, vlx_error_t* err) override;
  vlx_error_code_t mzl_nbm_sure_erase_create(void* nbm, void** sure_erase, vlx_error_t* err) override;
  vlx_error_code_t mzl_nbm_sure_erase_read_report(void* sure_erase, void** report, vlx_error_t* err) override;
  vlx_error_code_t mzl_nbm_sure_erase_free_report(void* sure_erase, void** report, vlx_error_t* err) override;
  uint8_t mzl_nbm_sure_erase_has_make_inoperable(void* handle, vlx_error_t* err) override;
  uint8_t mzl_nbm_sure_erase_make_inoperable(void* handle, vlx_error_t* err) override;
  vlx_error_code_t mzl_nbm_sure_erase_set_make_inoperable(void* handle, uint8_t value, vlx_error_t* err) override;
  uint8_t mzl_nbm_sure_erase_has_purge(void* handle, vlx_error_t* err) override;
  uint8_t mzl_nbm_sure_erase_purge(void* handle, vlx_error_t* err) override;
  vlx_error_code_t mzl_nbm_sure_erase_set_purge(void* handle, uint8_t value, vlx_error_t* err) override;
  vlx_error_code_t mzl_nbm_update_create_from_nzr(void* nbm, const char* nzr_path, void** update, vlx_error_t* err) override;
  vlx_error_code_t mzl_nbm_update_validate(void* update, vlx_error_t* err) override;
  vlx_error_code_t mzl_nbm_update_set_bypass_check(void* handle, uint64_t value, vlx_error_t* err) override;
  uint8_t mzl_nbm_update_has_fpga_result(void* handle, vlx_error_t* err) override;
  uint64_t mzl_nbm_update_fpga_result(void* handle, vlx_error_t* err) override;
  uint8_t mzl_nbm_update_has_fw_after_major_ver(void* handle, vlx_error_t* err) override;
  uint32_t mzl_nbm_update_fw_after_major_ver(void* handle, vlx_error_t* err) override;
  uint8_t mzl_nbm_update_has_fw_after_micro_ver(void* handle, vlx_error_t* err) override;
  uint32_t mzl_nbm_update_fw_after_micro_ver(void* handle, vlx_error_t* err) override;
  uint8_t mzl_nbm_update_has_fw_after_minor_ver(void* handle, vlx_error_t* err) override;
  uint32_t mzl_nbm_update_fw_after_minor_ver(void* handle, vlx_error_t* err) override;
  uint8_t mzl_nbm_update_has_fw_after_revision(void* handle, vlx_error_t* err) override;
  uint32_t mzl_nbm_update_fw_after_revision(void* handle, vlx_error_t* err) override;
  uint8_t mzl_nbm_update_has_fw_before_major_ver(void* handle, vlx_error_t* err) override;
  uint32_t mzl_nbm_update_fw_before_major_ver(void* handle, vlx_error_t* err) override;
  uint8_t mzl_nbm_update_has_fw_before_micro_ver(void* handle, vlx_error_t* err) override;
  uint32_t mzl_nbm_update_fw_before_micro_ver(void* handle, vlx_error_t* err) override;
  uint8_t mzl_nbm_update_has_fw_before_minor_ver(void* handle, vlx_error_t* err) override;
  uint32_t mzl_nbm_update_fw_before_minor_ver(void* handle, vlx_error_t* err) override;
  uint8_t mzl_nbm_update_has_fw_before_revision(void* handle, vlx_error_t* err) override;
  uint32_t mzl_nbm_update_fw_before_revision(void* handle, vlx_error_t* err) override;
  vlx_error_code_t mzl_nbm_update_set_override_part_number(void* handle, const char* value, vlx_error_t* err) override;
  uint8_t mzl_nbm_update_has_part_number(void* handle, vlx_error_t* err) override;
  const char* mzl_nbm_update_part_number(void* handle, vlx_error_t* err) override;
  vlx_error_code_t mzl_nbm_update_set_pretend(void* handle, uint8_t value, vlx_error_t* err) override;
  vlx_error_code_t mzl_nbm_update_set_program_fpga(void* handle, uint8_t value, vlx_error_t* err) override;
  vlx_error_code_t mzl_nbm_update_set_program_smp(void* handle, uint8_t value, vlx_error_t* err) override;
  vlx_error_code_t mzl_nbm_update_set_program_smpbase(void* handle, uint8_t value, vlx_error_t* err) override;
  uint8_t mzl_nbm_update_has_smp_result(void* handle, vlx_error_t* err) override;
  uint64_t mzl_nbm_update_smp_result(void* handle, vlx_error_t* err) override;
  uint8_t mzl_nbm_update_has_smpbase_result(void* handle, vlx_error_t* err) override;
  uint64_t mzl_nbm_update_smpbase_result(void* handle, vlx_error_t* err) override;

  // Every attribute of sdk_attributes.tsv, generated.
#include "vlx_mgmt_mzl/generated/sdk_attributes.inc"

 private:
  // A new module cache (by path, or by index when path is null or empty)
  // with the kept API version; throws std::bad_alloc.
  vf_init fresh_init(const char* path, uint32_t index) const;
  vlx_error_code_t create_module(const char* path, uint32_t index, void** out, vlx_error_t* err);

  libvlx_interface* sdk_;
  uint32_t api_version_ = 0;
};

}  // namespace vlx
