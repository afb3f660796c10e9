// The OS-storage object library's exported C interface: the host's disks,
// extents, RAID sets, pools, pool volumes, file systems and cluster as
// opaque handles whose fields are read by id (1 to 28) through generated
// getters and presence tests (mzl_os_generated.h).
//
// The library takes no lock: its callers serialise every call (the
// provider's mutex). Every function that returns a status, or makes or frees
// a handle, clears the caller's error record first; a getter that fails
// returns its type's default (0 or the empty text, never null) and reports
// in the record. The record may be null everywhere.
#pragma once

#include <stdint.h>

#include "vlx_mgmt_mzl/os_storage/generated/mzl_os_generated.h"

extern "C" {

// Start and stop. A start after a failed one tries again.
vlx_error_code_t mzl_os_init(void* access, vlx_error* err);
void mzl_os_fini(void);
// Frees any handle of this library and nulls the location; a null location
// or handle is error 1.
vlx_error_code_t mzl_os_destroy(void** handle, vlx_error* err);
void mzl_os_init_error_strings(void);
// The text of 30000 or 30001; null for any other code.
const char* mzl_os_get_error_message(uint64_t code);

// Cursors: false with a null cursor when no further object exists. With
// free_previous 0 the caller owns every handle it received.
uint8_t mzl_os_disk_iterate(void** cursor, uint8_t free_previous, vlx_error* err);
uint8_t mzl_os_pool_iterate(void** cursor, uint8_t free_previous, vlx_error* err);
uint8_t mzl_os_raid_iterate(void** cursor, uint8_t free_previous, vlx_error* err);
uint8_t mzl_os_extent_iterate_used_by_raid(void* parent, void** cursor, uint8_t free_previous,
                                           vlx_error* err);
uint8_t mzl_os_extent_iterate_used_by_pool(void* parent, void** cursor, uint8_t free_previous,
                                           vlx_error* err);
uint8_t mzl_os_extent_iterate_allocated_from_disk(void* parent, void** cursor,
                                                  uint8_t free_previous, vlx_error* err);
uint8_t mzl_os_extent_iterate_allocated_from_raid(void* parent, void** cursor,
                                                  uint8_t free_previous, vlx_error* err);
uint8_t mzl_os_pool_volume_iterate_from_pool(void* pool, void** cursor, uint8_t free_previous,
                                             vlx_error* err);

// Creates; a failure leaves *out as it was.
vlx_error_code_t mzl_os_disk_create_handle_by_path(void** out, vlx_error* err, const char* path);
vlx_error_code_t mzl_os_pool_create_handle_by_path(void** out, vlx_error* err, const char* path);
vlx_error_code_t mzl_os_pool_volume_create_handle_by_path(void** out, vlx_error* err,
                                                          const char* path);
vlx_error_code_t mzl_os_raid_create_handle_by_path(void** out, vlx_error* err, const char* path);
vlx_error_code_t mzl_os_extent_create_handle_by_path(void** out, void** extra, vlx_error* err,
                                                     const char* path);
vlx_error_code_t mzl_os_pool_volume_create_handle_by_name(void** out, vlx_error* err,
                                                          const char* name1, const char* name2);
vlx_error_code_t mzl_os_disk_create_by_copy(void* source, void** out, vlx_error* err);
vlx_error_code_t mzl_os_extent_create_by_copy(void* source, void** out, vlx_error* err);
vlx_error_code_t mzl_os_pool_volume_create_by_copy(void* source, void** out, vlx_error* err);
vlx_error_code_t mzl_os_raid_create_by_copy(void* source, void** out, vlx_error* err);
vlx_error_code_t mzl_os_file_system_create_handle_from_extent(void* source, void** out,
                                                              vlx_error* err);
vlx_error_code_t mzl_os_file_system_create_handle_from_pool_volume(void* source, void** out,
                                                                   vlx_error* err);
vlx_error_code_t mzl_os_create_cluster_handle(void** out, vlx_error* err);

// Path tests; the record is left as it was.
uint8_t mzl_os_is_disk(const char* path, vlx_error* err);
uint8_t mzl_os_is_extent(const char* path, vlx_error* err);
uint8_t mzl_os_is_pool(const char* path, vlx_error* err);
uint8_t mzl_os_is_pool_volume(const char* path, vlx_error* err);
uint8_t mzl_os_is_raid(const char* path, vlx_error* err);
// False, with a zeroed record.
uint8_t mzl_os_is_host_cluster_master(vlx_error* err);

// Orders two handles by their persistent uids (an unreadable uid is the
// empty text).
int mzl_os_compare_disk(void* a, void* b);
int mzl_os_compare_extent(void* a, void* b);
int mzl_os_compare_pool(void* a, void* b);
int mzl_os_compare_pool_volume(void* a, void* b);
int mzl_os_compare_raid(void* a, void* b);
int mzl_os_compare_container(void* a, void* b);

// The arrays stay owned by the handle.
vlx_error_code_t mzl_os_persistent_paths(void* handle, const char*** paths, uint16_t* count,
                                         vlx_error* err);
vlx_error_code_t mzl_os_clear_cache(void* handle, vlx_error* err);
vlx_error_code_t mzl_os_file_system_mount_points(void* handle, const char*** points,
                                                 uint16_t* count, vlx_error* err);

// Options of the platform's cache of system data.
vlx_error_code_t mzl_os_set_blkid_async_enabled(uint8_t enabled, vlx_error* err);
vlx_error_code_t mzl_os_file_system_set_cache_file_enabled(uint8_t enabled, vlx_error* err);
vlx_error_code_t mzl_os_file_system_set_immediate_recache(vlx_error* err);
vlx_error_code_t mzl_os_file_system_set_recache_interval_seconds(uint32_t seconds,
                                                                 vlx_error* err);
vlx_error_code_t mzl_os_set_lvm_async_enabled(uint8_t enabled, vlx_error* err);
vlx_error_code_t mzl_os_pool_set_cache_file_enabled(uint8_t enabled, vlx_error* err);
vlx_error_code_t mzl_os_pool_set_immediate_recache(vlx_error* err);
vlx_error_code_t mzl_os_pool_set_recache_interval_seconds(uint32_t seconds, vlx_error* err);
vlx_error_code_t mzl_os_pool_volume_set_cache_file_enabled(uint8_t enabled, vlx_error* err);
vlx_error_code_t mzl_os_pool_volume_set_immediate_recache(vlx_error* err);
vlx_error_code_t mzl_os_pool_volume_set_recache_interval_seconds(uint32_t seconds,
                                                                 vlx_error* err);

}  // extern "C"
