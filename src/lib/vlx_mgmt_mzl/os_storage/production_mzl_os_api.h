// The OS-storage API of the provider's own process: every operation is one
// call of the OS-storage library's C function of its name with the prefix
// mzl_os_, its arguments passed on unchanged and its result passed back
// (truth values as 0 or 1).
#pragma once

#include "vlx_mgmt_mzl/mzl_os_api.h"

namespace vlx {

class production_mzl_os_api final : public mzl_os_api {
 public:
  int get_api_type() override { return 0; }
  vlx_error_code_t init(void* access, vlx_error_t* err) override;
  void fini() override;
  vlx_error_code_t destroy(void** handle, vlx_error_t* err) override;
  vlx_error_code_t persistent_paths(void* handle, const char*** paths, uint16_t* count, vlx_error_t* err) override;
  uint8_t has_device_path(void* handle, vlx_error_t* err) override;
  const char* device_path(void* handle, vlx_error_t* err) override;
  vlx_error_code_t clear_cache(void* handle, vlx_error_t* err) override;
  vlx_error_code_t create_cluster_handle(void** handle, vlx_error_t* err) override;
  int32_t is_host_cluster_master(vlx_error_t* err) override;
  uint8_t has_cluster_name(void* handle, vlx_error_t* err) override;
  const char* cluster_name(void* handle, vlx_error_t* err) override;
  uint8_t has_sector_count(void* handle, vlx_error_t* err) override;
  uint64_t sector_count(void* handle, vlx_error_t* err) override;
  uint8_t has_sector_size_bytes(void* handle, vlx_error_t* err) override;
  uint32_t sector_size_bytes(void* handle, vlx_error_t* err) override;
  uint8_t disk_iterate(void** cursor, uint8_t free_previous, vlx_error_t* err) override;
  vlx_error_code_t disk_create_handle_by_path(void** handle, vlx_error_t* err, const char* path) override;
  vlx_error_code_t disk_create_by_copy(void* source, void** handle, vlx_error_t* err) override;
  uint8_t is_disk(const char* path, vlx_error_t* err) override;
  int compare_disk(void* a, void* b) override;
  uint8_t has_device_major(void* handle, vlx_error_t* err) override;
  uint32_t device_major(void* handle, vlx_error_t* err) override;
  uint8_t has_device_minor(void* handle, vlx_error_t* err) override;
  uint32_t device_minor(void* handle, vlx_error_t* err) override;
  uint8_t has_is_nbm(void* handle, vlx_error_t* err) override;
  uint8_t is_nbm(void* handle, vlx_error_t* err) override;
  uint8_t extent_iterate_used_by_raid(void* parent, void** cursor, uint8_t free_previous, vlx_error_t* err) override;
  uint8_t extent_iterate_allocated_from_raid(void* parent, void** cursor, uint8_t free_previous, vlx_error_t* err) override;
  uint8_t extent_iterate_allocated_from_disk(void* parent, void** cursor, uint8_t free_previous, vlx_error_t* err) override;
  uint8_t extent_iterate_used_by_pool(void* parent, void** cursor, uint8_t free_previous, vlx_error_t* err) override;
  vlx_error_code_t extent_create_by_copy(void* source, void** handle, vlx_error_t* err) override;
  vlx_error_code_t extent_create_handle_by_path(void** handle, void** platform, vlx_error_t* err, const char* path) override;
  uint8_t is_extent(const char* path, vlx_error_t* err) override;
  int compare_extent(void* a, void* b) override;
  uint8_t has_allocated_from_uid(void* handle, vlx_error_t* err) override;
  const char* allocated_from_uid(void* handle, vlx_error_t* err) override;
  uint8_t has_storage_allocated_from(void* handle, vlx_error_t* err) override;
  uint64_t storage_allocated_from(void* handle, vlx_error_t* err) override;
  uint8_t has_storage_used_by(void* handle, vlx_error_t* err) override;
  uint64_t storage_used_by(void* handle, vlx_error_t* err) override;
  vlx_error_code_t file_system_create_handle_from_extent(void* source, void** handle, vlx_error_t* err) override;
  vlx_error_code_t file_system_create_handle_from_pool_volume(void* source, void** handle, vlx_error_t* err) override;
  vlx_error_code_t file_system_set_recache_interval_seconds(uint32_t seconds, vlx_error_t* err) override;
  vlx_error_code_t file_system_set_immediate_recache(vlx_error_t* err) override;
  vlx_error_code_t file_system_mount_points(void* handle, const char*** mount_points, uint16_t* count, vlx_error_t* err) override;
  vlx_error_code_t file_system_set_cache_file_enabled(uint8_t enabled, vlx_error_t* err) override;
  vlx_error_code_t set_blkid_async_enabled(uint8_t enabled, vlx_error_t* err) override;
  uint8_t has_file_system_flags(void* handle, vlx_error_t* err) override;
  uint64_t file_system_flags(void* handle, vlx_error_t* err) override;
  uint8_t has_file_system_label(void* handle, vlx_error_t* err) override;
  const char* file_system_label(void* handle, vlx_error_t* err) override;
  uint8_t has_file_system_type(void* handle, vlx_error_t* err) override;
  uint64_t file_system_type(void* handle, vlx_error_t* err) override;
  uint8_t has_used_bytes(void* handle, vlx_error_t* err) override;
  uint64_t used_bytes(void* handle, vlx_error_t* err) override;
  uint8_t has_ip_address(void* handle, vlx_error_t* err) override;
  const char* ip_address(void* handle, vlx_error_t* err) override;
  uint8_t has_scsi_device_type(void* handle, vlx_error_t* err) override;
  const char* scsi_device_type(void* handle, vlx_error_t* err) override;
  uint8_t has_transport_type(void* handle, vlx_error_t* err) override;
  const char* transport_type(void* handle, vlx_error_t* err) override;
  uint8_t has_model(void* handle, vlx_error_t* err) override;
  const char* model(void* handle, vlx_error_t* err) override;
  uint8_t has_vendor(void* handle, vlx_error_t* err) override;
  const char* vendor(void* handle, vlx_error_t* err) override;
  uint8_t has_device_name(void* handle, vlx_error_t* err) override;
  const char* device_name(void* handle, vlx_error_t* err) override;
  uint8_t has_persistent_uid(void* handle, vlx_error_t* err) override;
  const char* persistent_uid(void* handle, vlx_error_t* err) override;
  uint8_t has_physical_extent_count(void* handle, vlx_error_t* err) override;
  uint64_t physical_extent_count(void* handle, vlx_error_t* err) override;
  uint8_t has_physical_extent_size_bytes(void* handle, vlx_error_t* err) override;
  uint64_t physical_extent_size_bytes(void* handle, vlx_error_t* err) override;
  uint8_t pool_iterate(void** cursor, uint8_t free_previous, vlx_error_t* err) override;
  vlx_error_code_t pool_create_handle_by_path(void** handle, vlx_error_t* err, const char* path) override;
  uint8_t is_pool(const char* path, vlx_error_t* err) override;
  vlx_error_code_t pool_set_recache_interval_seconds(uint32_t seconds, vlx_error_t* err) override;
  vlx_error_code_t pool_set_immediate_recache(vlx_error_t* err) override;
  vlx_error_code_t pool_set_cache_file_enabled(uint8_t enabled, vlx_error_t* err) override;
  vlx_error_code_t set_lvm_async_enabled(uint8_t enabled, vlx_error_t* err) override;
  int compare_pool(void* a, void* b) override;
  uint8_t pool_volume_iterate_from_pool(void* parent, void** cursor, uint8_t free_previous, vlx_error_t* err) override;
  vlx_error_code_t pool_volume_create_handle_by_path(void** handle, vlx_error_t* err, const char* path) override;
  vlx_error_code_t pool_volume_create_handle_by_name(void** handle, vlx_error_t* err, const char* pool_name, const char* volume_name) override;
  vlx_error_code_t pool_volume_create_by_copy(void* source, void** handle, vlx_error_t* err) override;
  uint8_t is_pool_volume(const char* path, vlx_error_t* err) override;
  vlx_error_code_t pool_volume_set_recache_interval_seconds(uint32_t seconds, vlx_error_t* err) override;
  vlx_error_code_t pool_volume_set_immediate_recache(vlx_error_t* err) override;
  vlx_error_code_t pool_volume_set_cache_file_enabled(uint8_t enabled, vlx_error_t* err) override;
  int compare_pool_volume(void* a, void* b) override;
  uint8_t raid_iterate(void** cursor, uint8_t free_previous, vlx_error_t* err) override;
  vlx_error_code_t raid_create_handle_by_path(void** handle, vlx_error_t* err, const char* path) override;
  vlx_error_code_t raid_create_by_copy(void* source, void** handle, vlx_error_t* err) override;
  uint8_t is_raid(const char* path, vlx_error_t* err) override;
  int compare_raid(void* a, void* b) override;
  uint8_t has_raid_status(void* handle, vlx_error_t* err) override;
  uint64_t raid_status(void* handle, vlx_error_t* err) override;
  uint8_t has_raid_type(void* handle, vlx_error_t* err) override;
  uint64_t raid_type(void* handle, vlx_error_t* err) override;
  uint8_t has_stripe_size_bytes(void* handle, vlx_error_t* err) override;
  uint64_t stripe_size_bytes(void* handle, vlx_error_t* err) override;
  uint8_t has_size_bytes(void* handle, vlx_error_t* err) override;
  uint64_t size_bytes(void* handle, vlx_error_t* err) override;
  uint8_t has_serial_number(void* handle, vlx_error_t* err) override;
  const char* serial_number(void* handle, vlx_error_t* err) override;
};

}  // namespace vlx
