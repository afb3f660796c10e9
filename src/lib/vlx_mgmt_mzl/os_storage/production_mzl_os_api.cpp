#include "vlx_mgmt_mzl/os_storage/production_mzl_os_api.h"

#include "vlx_mgmt_mzl/os_storage/mzl_os.h"

namespace vlx {

namespace {

uint8_t truth(uint8_t v) { return v ? 1 : 0; }

}  // namespace

vlx_error_code_t production_mzl_os_api::init(void* access, vlx_error_t* err) {
  return mzl_os_init(access, err);
}
void production_mzl_os_api::fini() { mzl_os_fini(); }
vlx_error_code_t production_mzl_os_api::destroy(void** handle, vlx_error_t* err) {
  return mzl_os_destroy(handle, err);
}
vlx_error_code_t production_mzl_os_api::persistent_paths(void* handle, const char*** paths, uint16_t* count, vlx_error_t* err) { return mzl_os_persistent_paths(handle, paths, count, err); }
uint8_t production_mzl_os_api::has_device_path(void* handle, vlx_error_t* err) { return truth(mzl_os_has_device_path(handle, err)); }
const char* production_mzl_os_api::device_path(void* handle, vlx_error_t* err) { return mzl_os_device_path(handle, err); }
vlx_error_code_t production_mzl_os_api::clear_cache(void* handle, vlx_error_t* err) { return mzl_os_clear_cache(handle, err); }
vlx_error_code_t production_mzl_os_api::create_cluster_handle(void** handle, vlx_error_t* err) { return mzl_os_create_cluster_handle(handle, err); }
int32_t production_mzl_os_api::is_host_cluster_master(vlx_error_t* err) { return mzl_os_is_host_cluster_master(err); }
uint8_t production_mzl_os_api::has_cluster_name(void* handle, vlx_error_t* err) { return truth(mzl_os_has_cluster_name(handle, err)); }
const char* production_mzl_os_api::cluster_name(void* handle, vlx_error_t* err) { return mzl_os_cluster_name(handle, err); }
uint8_t production_mzl_os_api::has_sector_count(void* handle, vlx_error_t* err) { return truth(mzl_os_has_sector_count(handle, err)); }
uint64_t production_mzl_os_api::sector_count(void* handle, vlx_error_t* err) { return mzl_os_sector_count(handle, err); }
uint8_t production_mzl_os_api::has_sector_size_bytes(void* handle, vlx_error_t* err) { return truth(mzl_os_has_sector_size_bytes(handle, err)); }
uint32_t production_mzl_os_api::sector_size_bytes(void* handle, vlx_error_t* err) { return mzl_os_sector_size_bytes(handle, err); }
uint8_t production_mzl_os_api::disk_iterate(void** cursor, uint8_t free_previous, vlx_error_t* err) { return truth(mzl_os_disk_iterate(cursor, free_previous, err)); }
vlx_error_code_t production_mzl_os_api::disk_create_handle_by_path(void** handle, vlx_error_t* err, const char* path) { return mzl_os_disk_create_handle_by_path(handle, err, path); }
vlx_error_code_t production_mzl_os_api::disk_create_by_copy(void* source, void** handle, vlx_error_t* err) { return mzl_os_disk_create_by_copy(source, handle, err); }
uint8_t production_mzl_os_api::is_disk(const char* path, vlx_error_t* err) { return truth(mzl_os_is_disk(path, err)); }
int production_mzl_os_api::compare_disk(void* a, void* b) { return mzl_os_compare_disk(a, b); }
uint8_t production_mzl_os_api::has_device_major(void* handle, vlx_error_t* err) { return truth(mzl_os_has_device_major(handle, err)); }
uint32_t production_mzl_os_api::device_major(void* handle, vlx_error_t* err) { return mzl_os_device_major(handle, err); }
uint8_t production_mzl_os_api::has_device_minor(void* handle, vlx_error_t* err) { return truth(mzl_os_has_device_minor(handle, err)); }
uint32_t production_mzl_os_api::device_minor(void* handle, vlx_error_t* err) { return mzl_os_device_minor(handle, err); }
uint8_t production_mzl_os_api::has_is_nbm(void* handle, vlx_error_t* err) { return truth(mzl_os_has_is_nbm(handle, err)); }
uint8_t production_mzl_os_api::is_nbm(void* handle, vlx_error_t* err) { return truth(mzl_os_is_nbm(handle, err)); }
uint8_t production_mzl_os_api::extent_iterate_used_by_raid(void* parent, void** cursor, uint8_t free_previous, vlx_error_t* err) { return truth(mzl_os_extent_iterate_used_by_raid(parent, cursor, free_previous, err)); }
uint8_t production_mzl_os_api::extent_iterate_allocated_from_raid(void* parent, void** cursor, uint8_t free_previous, vlx_error_t* err) { return truth(mzl_os_extent_iterate_allocated_from_raid(parent, cursor, free_previous, err)); }
uint8_t production_mzl_os_api::extent_iterate_allocated_from_disk(void* parent, void** cursor, uint8_t free_previous, vlx_error_t* err) { return truth(mzl_os_extent_iterate_allocated_from_disk(parent, cursor, free_previous, err)); }
uint8_t production_mzl_os_api::extent_iterate_used_by_pool(void* parent, void** cursor, uint8_t free_previous, vlx_error_t* err) { return truth(mzl_os_extent_iterate_used_by_pool(parent, cursor, free_previous, err)); }
vlx_error_code_t production_mzl_os_api::extent_create_by_copy(void* source, void** handle, vlx_error_t* err) { return mzl_os_extent_create_by_copy(source, handle, err); }
vlx_error_code_t production_mzl_os_api::extent_create_handle_by_path(void** handle, void** platform, vlx_error_t* err, const char* path) { return mzl_os_extent_create_handle_by_path(handle, platform, err, path); }
uint8_t production_mzl_os_api::is_extent(const char* path, vlx_error_t* err) { return truth(mzl_os_is_extent(path, err)); }
int production_mzl_os_api::compare_extent(void* a, void* b) { return mzl_os_compare_extent(a, b); }
uint8_t production_mzl_os_api::has_allocated_from_uid(void* handle, vlx_error_t* err) { return truth(mzl_os_has_allocated_from_uid(handle, err)); }
const char* production_mzl_os_api::allocated_from_uid(void* handle, vlx_error_t* err) { return mzl_os_allocated_from_uid(handle, err); }
uint8_t production_mzl_os_api::has_storage_allocated_from(void* handle, vlx_error_t* err) { return truth(mzl_os_has_storage_allocated_from(handle, err)); }
uint64_t production_mzl_os_api::storage_allocated_from(void* handle, vlx_error_t* err) { return mzl_os_storage_allocated_from(handle, err); }
uint8_t production_mzl_os_api::has_storage_used_by(void* handle, vlx_error_t* err) { return truth(mzl_os_has_storage_used_by(handle, err)); }
uint64_t production_mzl_os_api::storage_used_by(void* handle, vlx_error_t* err) { return mzl_os_storage_used_by(handle, err); }
vlx_error_code_t production_mzl_os_api::file_system_create_handle_from_extent(void* source, void** handle, vlx_error_t* err) { return mzl_os_file_system_create_handle_from_extent(source, handle, err); }
vlx_error_code_t production_mzl_os_api::file_system_create_handle_from_pool_volume(void* source, void** handle, vlx_error_t* err) { return mzl_os_file_system_create_handle_from_pool_volume(source, handle, err); }
vlx_error_code_t production_mzl_os_api::file_system_set_recache_interval_seconds(uint32_t seconds, vlx_error_t* err) { return mzl_os_file_system_set_recache_interval_seconds(seconds, err); }
vlx_error_code_t production_mzl_os_api::file_system_set_immediate_recache(vlx_error_t* err) { return mzl_os_file_system_set_immediate_recache(err); }
vlx_error_code_t production_mzl_os_api::file_system_mount_points(void* handle, const char*** mount_points, uint16_t* count, vlx_error_t* err) { return mzl_os_file_system_mount_points(handle, mount_points, count, err); }
vlx_error_code_t production_mzl_os_api::file_system_set_cache_file_enabled(uint8_t enabled, vlx_error_t* err) { return mzl_os_file_system_set_cache_file_enabled(enabled, err); }
vlx_error_code_t production_mzl_os_api::set_blkid_async_enabled(uint8_t enabled, vlx_error_t* err) { return mzl_os_set_blkid_async_enabled(enabled, err); }
uint8_t production_mzl_os_api::has_file_system_flags(void* handle, vlx_error_t* err) { return truth(mzl_os_has_file_system_flags(handle, err)); }
uint64_t production_mzl_os_api::file_system_flags(void* handle, vlx_error_t* err) { return mzl_os_file_system_flags(handle, err); }
uint8_t production_mzl_os_api::has_file_system_label(void* handle, vlx_error_t* err) { return truth(mzl_os_has_file_system_label(handle, err)); }
const char* production_mzl_os_api::file_system_label(void* handle, vlx_error_t* err) { return mzl_os_file_system_label(handle, err); }
uint8_t production_mzl_os_api::has_file_system_type(void* handle, vlx_error_t* err) { return truth(mzl_os_has_file_system_type(handle, err)); }
uint64_t production_mzl_os_api::file_system_type(void* handle, vlx_error_t* err) { return mzl_os_file_system_type(handle, err); }
uint8_t production_mzl_os_api::has_used_bytes(void* handle, vlx_error_t* err) { return truth(mzl_os_has_used_bytes(handle, err)); }
uint64_t production_mzl_os_api::used_bytes(void* handle, vlx_error_t* err) { return mzl_os_used_bytes(handle, err); }
uint8_t production_mzl_os_api::has_ip_address(void* handle, vlx_error_t* err) { return truth(mzl_os_has_ip_address(handle, err)); }
const char* production_mzl_os_api::ip_address(void* handle, vlx_error_t* err) { return mzl_os_ip_address(handle, err); }
uint8_t production_mzl_os_api::has_scsi_device_type(void* handle, vlx_error_t* err) { return truth(mzl_os_has_scsi_device_type(handle, err)); }
const char* production_mzl_os_api::scsi_device_type(void* handle, vlx_error_t* err) { return mzl_os_scsi_device_type(handle, err); }
uint8_t production_mzl_os_api::has_transport_type(void* handle, vlx_error_t* err) { return truth(mzl_os_has_transport_type(handle, err)); }
const char* production_mzl_os_api::transport_type(void* handle, vlx_error_t* err) { return mzl_os_transport_type(handle, err); }
uint8_t production_mzl_os_api::has_model(void* handle, vlx_error_t* err) { return truth(mzl_os_has_model(handle, err)); }
const char* production_mzl_os_api::model(void* handle, vlx_error_t* err) { return mzl_os_model(handle, err); }
uint8_t production_mzl_os_api::has_vendor(void* handle, vlx_error_t* err) { return truth(mzl_os_has_vendor(handle, err)); }
const char* production_mzl_os_api::vendor(void* handle, vlx_error_t* err) { return mzl_os_vendor(handle, err); }
uint8_t production_mzl_os_api::has_device_name(void* handle, vlx_error_t* err) { return truth(mzl_os_has_device_name(handle, err)); }
const char* production_mzl_os_api::device_name(void* handle, vlx_error_t* err) { return mzl_os_device_name(handle, err); }
uint8_t production_mzl_os_api::has_persistent_uid(void* handle, vlx_error_t* err) { return truth(mzl_os_has_persistent_uid(handle, err)); }
const char* production_mzl_os_api::persistent_uid(void* handle, vlx_error_t* err) { return mzl_os_persistent_uid(handle, err); }
uint8_t production_mzl_os_api::has_physical_extent_count(void* handle, vlx_error_t* err) { return truth(mzl_os_has_physical_extent_count(handle, err)); }
uint64_t production_mzl_os_api::physical_extent_count(void* handle, vlx_error_t* err) { return mzl_os_physical_extent_count(handle, err); }
uint8_t production_mzl_os_api::has_physical_extent_size_bytes(void* handle, vlx_error_t* err) { return truth(mzl_os_has_physical_extent_size_bytes(handle, err)); }
uint64_t production_mzl_os_api::physical_extent_size_bytes(void* handle, vlx_error_t* err) { return mzl_os_physical_extent_size_bytes(handle, err); }
uint8_t production_mzl_os_api::pool_iterate(void** cursor, uint8_t free_previous, vlx_error_t* err) { return truth(mzl_os_pool_iterate(cursor, free_previous, err)); }
vlx_error_code_t production_mzl_os_api::pool_create_handle_by_path(void** handle, vlx_error_t* err, const char* path) { return mzl_os_pool_create_handle_by_path(handle, err, path); }
uint8_t production_mzl_os_api::is_pool(const char* path, vlx_error_t* err) { return truth(mzl_os_is_pool(path, err)); }
vlx_error_code_t production_mzl_os_api::pool_set_recache_interval_seconds(uint32_t seconds, vlx_error_t* err) { return mzl_os_pool_set_recache_interval_seconds(seconds, err); }
vlx_error_code_t production_mzl_os_api::pool_set_immediate_recache(vlx_error_t* err) { return mzl_os_pool_set_immediate_recache(err); }
vlx_error_code_t production_mzl_os_api::pool_set_cache_file_enabled(uint8_t enabled, vlx_error_t* err) { return mzl_os_pool_set_cache_file_enabled(enabled, err); }
vlx_error_code_t production_mzl_os_api::set_lvm_async_enabled(uint8_t enabled, vlx_error_t* err) { return mzl_os_set_lvm_async_enabled(enabled, err); }
int production_mzl_os_api::compare_pool(void* a, void* b) { return mzl_os_compare_pool(a, b); }
uint8_t production_mzl_os_api::pool_volume_iterate_from_pool(void* parent, void** cursor, uint8_t free_previous, vlx_error_t* err) { return truth(mzl_os_pool_volume_iterate_from_pool(parent, cursor, free_previous, err)); }
vlx_error_code_t production_mzl_os_api::pool_volume_create_handle_by_path(void** handle, vlx_error_t* err, const char* path) { return mzl_os_pool_volume_create_handle_by_path(handle, err, path); }
vlx_error_code_t production_mzl_os_api::pool_volume_create_handle_by_name(void** handle, vlx_error_t* err, const char* pool_name, const char* volume_name) { return mzl_os_pool_volume_create_handle_by_name(handle, err, pool_name, volume_name); }
vlx_error_code_t production_mzl_os_api::pool_volume_create_by_copy(void* source, void** handle, vlx_error_t* err) { return mzl_os_pool_volume_create_by_copy(source, handle, err); }
uint8_t production_mzl_os_api::is_pool_volume(const char* path, vlx_error_t* err) { return truth(mzl_os_is_pool_volume(path, err)); }
vlx_error_code_t production_mzl_os_api::pool_volume_set_recache_interval_seconds(uint32_t seconds, vlx_error_t* err) { return mzl_os_pool_volume_set_recache_interval_seconds(seconds, err); }
vlx_error_code_t production_mzl_os_api::pool_volume_set_immediate_recache(vlx_error_t* err) { return mzl_os_pool_volume_set_immediate_recache(err); }
vlx_error_code_t production_mzl_os_api::pool_volume_set_cache_file_enabled(uint8_t enabled, vlx_error_t* err) { return mzl_os_pool_volume_set_cache_file_enabled(enabled, err); }
int production_mzl_os_api::compare_pool_volume(void* a, void* b) { return mzl_os_compare_pool_volume(a, b); }
uint8_t production_mzl_os_api::raid_iterate(void** cursor, uint8_t free_previous, vlx_error_t* err) { return truth(mzl_os_raid_iterate(cursor, free_previous, err)); }
vlx_error_code_t production_mzl_os_api::raid_create_handle_by_path(void** handle, vlx_error_t* err, const char* path) { return mzl_os_raid_create_handle_by_path(handle, err, path); }
vlx_error_code_t production_mzl_os_api::raid_create_by_copy(void* source, void** handle, vlx_error_t* err) { return mzl_os_raid_create_by_copy(source, handle, err); }
uint8_t production_mzl_os_api::is_raid(const char* path, vlx_error_t* err) { return truth(mzl_os_is_raid(path, err)); }
int production_mzl_os_api::compare_raid(void* a, void* b) { return mzl_os_compare_raid(a, b); }
uint8_t production_mzl_os_api::has_raid_status(void* handle, vlx_error_t* err) { return truth(mzl_os_has_raid_status(handle, err)); }
uint64_t production_mzl_os_api::raid_status(void* handle, vlx_error_t* err) { return mzl_os_raid_status(handle, err); }
uint8_t production_mzl_os_api::has_raid_type(void* handle, vlx_error_t* err) { return truth(mzl_os_has_raid_type(handle, err)); }
uint64_t production_mzl_os_api::raid_type(void* handle, vlx_error_t* err) { return mzl_os_raid_type(handle, err); }
uint8_t production_mzl_os_api::has_stripe_size_bytes(void* handle, vlx_error_t* err) { return truth(mzl_os_has_stripe_size_bytes(handle, err)); }
uint64_t production_mzl_os_api::stripe_size_bytes(void* handle, vlx_error_t* err) { return mzl_os_stripe_size_bytes(handle, err); }
uint8_t production_mzl_os_api::has_size_bytes(void* handle, vlx_error_t* err) { return truth(mzl_os_has_size_bytes(handle, err)); }
uint64_t production_mzl_os_api::size_bytes(void* handle, vlx_error_t* err) { return mzl_os_size_bytes(handle, err); }
uint8_t production_mzl_os_api::has_serial_number(void* handle, vlx_error_t* err) { return truth(mzl_os_has_serial_number(handle, err)); }
const char* production_mzl_os_api::serial_number(void* handle, vlx_error_t* err) { return mzl_os_serial_number(handle, err); }

}  // namespace vlx
