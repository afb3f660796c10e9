#include "vlx_mgmt_mzl/os_storage/platform.h"

#include <stdlib.h>
#include <string.h>

#include <stdexcept>
#include <vector>

#include "vlx_mgmt_mzl/os_storage/os_errors.h"

namespace mzl_os {

// ---- persistent_path_manager ------------------------------------------------

persistent_path_manager::persistent_path_manager(const persistent_path_manager& other) {
  uint16_t n = 0;
  const char** src = other.get_ptr_array(&n);
  for (uint16_t i = 0; i < n; ++i) add_path(src[i]);
}

persistent_path_manager::~persistent_path_manager() { clear(); }

vlx_error_code_t persistent_path_manager::add_path(const char* path, vlx_error* err) {
  // The count is 16 bits wide: a 65536th entry would wrap it.
  if (count_ >= max_paths) return set_error(ERR_OUT_OF_MEMORY, err);
  if (count_ + 1u > capacity_) {
    uint32_t want = capacity_ ? capacity_ * 2 : 4;
    if (want > max_paths) want = max_paths;
    void* grown = realloc(paths_, want * sizeof(char*));
    if (!grown) return set_error(ERR_OUT_OF_MEMORY, err);
    paths_ = static_cast<char**>(grown);
    capacity_ = want;
  }
  char* copy = strdup(path ? path : "");
  if (!copy) return set_error(ERR_OUT_OF_MEMORY, err);
  paths_[count_++] = copy;
  return 0;
}

const char** persistent_path_manager::get_ptr_array(uint16_t* count) const {
  if (count) *count = count_;
  return const_cast<const char**>(paths_);
}

void persistent_path_manager::clear() {
  for (uint16_t i = 0; i < count_; ++i) free(paths_[i]);
  free(paths_);
  paths_ = nullptr;
  count_ = 0;
  capacity_ = 0;
}

// ---- sms_library ------------------------------------------------------------

namespace {

std::vector<void (*)()>& exit_funcs() {
  static std::vector<void (*)()> funcs;
  return funcs;
}

platform_finder g_hypervisor;
platform_finder* g_finder = &g_hypervisor;

vlx_error_code_t not_supported(vlx_error* err) { return set_error(ERR_NOT_SUPPORTED_ON_OS, err); }

}  // namespace

void set_platform_finder(platform_finder* finder) { g_finder = finder ? finder : &g_hypervisor; }

vlx_error_code_t sms_library::init(vlx_error* err) { return g_finder->init(err); }

void sms_library::register_destroy_function(void (*fn)()) { exit_funcs().push_back(fn); }

void sms_library::exit() {
  std::vector<void (*)()> funcs;
  funcs.swap(exit_funcs());
  for (void (*fn)() : funcs) fn();
}

// ---- the hypervisor's answers -----------------------------------------------

vlx_error_code_t platform_finder::init(vlx_error* err) { return set_error(0, err); }
vlx_error_code_t platform_finder::cluster_create(cluster_handle_platform**, vlx_error* err) {
  return not_supported(err);
}
vlx_error_code_t platform_finder::disk_create_from_path(disk_handle_platform**, vlx_error* err,
                                                        const char*) {
  return not_supported(err);
}
vlx_error_code_t platform_finder::disk_create_from_copy(disk_handle_platform**,
                                                        disk_handle_platform*, vlx_error* err) {
  return not_supported(err);
}
bool platform_finder::disk_iterate(disk_handle_platform**, uint8_t, vlx_error*) { return false; }
bool platform_finder::is_disk(const char*) { return false; }
vlx_error_code_t platform_finder::extent_create_from_path(extent_handle_platform**, void**,
                                                          vlx_error* err, const char*) {
  return not_supported(err);
}
vlx_error_code_t platform_finder::extent_create_from_copy(extent_handle_platform**,
                                                          extent_handle_platform*,
                                                          vlx_error* err) {
  return not_supported(err);
}
bool platform_finder::extent_iterate_used_by_raid(extent_handle_platform**, raid_handle_platform*,
                                                  uint8_t, vlx_error*) {
  return false;
}
bool platform_finder::extent_iterate_allocated_from_raid(extent_handle_platform**,
                                                         raid_handle_platform*, uint8_t,
                                                         vlx_error*) {
  return false;
}
bool platform_finder::extent_iterate_allocated_from_disk(extent_handle_platform**,
                                                         disk_handle_platform*, uint8_t,
                                                         vlx_error*) {
  return false;
}
bool platform_finder::extent_iterate_used_by_pool(extent_handle_platform**, pool_handle_platform*,
                                                  uint8_t, vlx_error*) {
  return false;
}
bool platform_finder::is_extent(const char*) { return false; }
vlx_error_code_t platform_finder::file_system_create_from_extent(file_system_handle_platform**,
                                                                 extent_handle_platform*,
                                                                 vlx_error* err) {
  return not_supported(err);
}
vlx_error_code_t platform_finder::file_system_create_from_pool_volume(
    file_system_handle_platform**, pool_volume_handle_platform*, vlx_error* err) {
  return not_supported(err);
}
vlx_error_code_t platform_finder::pool_create_from_path(pool_handle_platform**, vlx_error* err,
                                                        const char*) {
  return not_supported(err);
}
bool platform_finder::pool_iterate(pool_handle_platform**, uint8_t, vlx_error*) { return false; }
bool platform_finder::is_pool(const char*) { return false; }
vlx_error_code_t platform_finder::pool_volume_create_from_path(pool_volume_handle_platform**,
                                                               vlx_error* err, const char*) {
  return not_supported(err);
}
vlx_error_code_t platform_finder::pool_volume_create_from_name(pool_volume_handle_platform**,
                                                               vlx_error* err, const char*,
                                                               const char*) {
  return not_supported(err);
}
vlx_error_code_t platform_finder::pool_volume_create_from_copy(pool_volume_handle_platform**,
                                                               pool_volume_handle_platform*,
                                                               vlx_error* err) {
  return not_supported(err);
}
bool platform_finder::pool_volume_iterate_from_pool(pool_volume_handle_platform**,
                                                    pool_handle_platform*, uint8_t, vlx_error*) {
  return false;
}
bool platform_finder::is_pool_volume(const char*) { return false; }
vlx_error_code_t platform_finder::raid_create_from_path(raid_handle_platform**, vlx_error* err,
                                                        const char*) {
  return not_supported(err);
}
vlx_error_code_t platform_finder::raid_create_from_copy(raid_handle_platform**,
                                                        raid_handle_platform*, vlx_error* err) {
  return not_supported(err);
}
bool platform_finder::raid_iterate(raid_handle_platform**, uint8_t, vlx_error*) { return false; }
bool platform_finder::is_raid(const char*) { return false; }

// ---- the platform classes' statics -------------------------------------------

vlx_error_code_t cluster_handle_platform::create(cluster_handle_platform** out, vlx_error* err) {
  try {
    return g_finder->cluster_create(out, err);
  } catch (const std::runtime_error& e) {
    return set_errorf(ERR_INTERNAL, err, e.what());
  } catch (...) {
    return set_error(ERR_INTERNAL, err);
  }
}

vlx_error_code_t disk_handle_platform::create_from_path(disk_handle_platform** out, vlx_error* err,
                                                        const char* path) {
  return g_finder->disk_create_from_path(out, err, path);
}
vlx_error_code_t disk_handle_platform::create_from_copy(disk_handle_platform** out,
                                                        disk_handle_platform* source,
                                                        vlx_error* err) {
  return g_finder->disk_create_from_copy(out, source, err);
}
bool disk_handle_platform::iterate(disk_handle_platform** cursor, uint8_t flag, vlx_error* err) {
  return g_finder->disk_iterate(cursor, flag, err);
}
bool disk_handle_platform::mzl_is_disk(const char* path) { return g_finder->is_disk(path); }

vlx_error_code_t extent_handle_platform::create_from_path(extent_handle_platform** out,
                                                          void** extra, vlx_error* err,
                                                          const char* path) {
  return g_finder->extent_create_from_path(out, extra, err, path);
}
vlx_error_code_t extent_handle_platform::create_from_copy(extent_handle_platform** out,
                                                          extent_handle_platform* source,
                                                          vlx_error* err) {
  return g_finder->extent_create_from_copy(out, source, err);
}
bool extent_handle_platform::iterate_used_by_raid(extent_handle_platform** cursor,
                                                  raid_handle_platform* parent, uint8_t flag,
                                                  vlx_error* err) {
  return g_finder->extent_iterate_used_by_raid(cursor, parent, flag, err);
}
bool extent_handle_platform::iterate_allocated_from_raid(extent_handle_platform** cursor,
                                                         raid_handle_platform* parent,
                                                         uint8_t flag, vlx_error* err) {
  return g_finder->extent_iterate_allocated_from_raid(cursor, parent, flag, err);
}
bool extent_handle_platform::iterate_allocated_from_disk(extent_handle_platform** cursor,
                                                         disk_handle_platform* parent,
                                                         uint8_t flag, vlx_error* err) {
  return g_finder->extent_iterate_allocated_from_disk(cursor, parent, flag, err);
}
bool extent_handle_platform::iterate_used_by_pool(extent_handle_platform** cursor,
                                                  pool_handle_platform* parent, uint8_t flag,
                                                  vlx_error* err) {
  return g_finder->extent_iterate_used_by_pool(cursor, parent, flag, err);
}
bool extent_handle_platform::mzl_os_is_extent(const char* path) {
  return g_finder->is_extent(path);
}

vlx_error_code_t file_system_handle_platform::create_from_extent(
    file_system_handle_platform** out, extent_handle_platform* source, vlx_error* err) {
  return g_finder->file_system_create_from_extent(out, source, err);
}
vlx_error_code_t file_system_handle_platform::create_from_pool_volume(
    file_system_handle_platform** out, pool_volume_handle_platform* source, vlx_error* err) {
  return g_finder->file_system_create_from_pool_volume(out, source, err);
}
vlx_error_code_t file_system_handle_platform::create_from_copy(file_system_handle_platform**,
                                                               file_system_handle_platform*,
                                                               vlx_error* err) {
  return not_supported(err);
}
vlx_error_code_t file_system_handle_platform::set_blkid_async_enabled(uint8_t, vlx_error* err) {
  return not_supported(err);
}
vlx_error_code_t file_system_handle_platform::set_cache_file_enabled(uint8_t, vlx_error* err) {
  return not_supported(err);
}
vlx_error_code_t file_system_handle_platform::set_immediate_recache(vlx_error* err) {
  return not_supported(err);
}
vlx_error_code_t file_system_handle_platform::set_recache_interval_seconds(uint32_t,
                                                                           vlx_error* err) {
  return not_supported(err);
}

vlx_error_code_t pool_handle_platform::create_from_path(pool_handle_platform** out, vlx_error* err,
                                                        const char* path) {
  return g_finder->pool_create_from_path(out, err, path);
}
vlx_error_code_t pool_handle_platform::create_from_copy(pool_handle_platform**,
                                                        pool_handle_platform*, vlx_error* err) {
  return not_supported(err);
}
bool pool_handle_platform::iterate(pool_handle_platform** cursor, uint8_t flag, vlx_error* err) {
  return g_finder->pool_iterate(cursor, flag, err);
}
bool pool_handle_platform::is_pool(const char* path) { return g_finder->is_pool(path); }
vlx_error_code_t pool_handle_platform::set_lvm_async_enabled(uint8_t, vlx_error* err) {
  return not_supported(err);
}
// The volume manager's cache options have nothing to govern here.
vlx_error_code_t pool_handle_platform::set_cache_file_enabled(uint8_t, vlx_error* err) {
  return set_error(0, err);
}
vlx_error_code_t pool_handle_platform::set_immediate_recache(vlx_error* err) {
  return set_error(0, err);
}
vlx_error_code_t pool_handle_platform::set_recache_interval_seconds(uint32_t, vlx_error* err) {
  return set_error(0, err);
}

vlx_error_code_t pool_volume_handle_platform::create_from_path(pool_volume_handle_platform** out,
                                                               vlx_error* err, const char* path) {
  return g_finder->pool_volume_create_from_path(out, err, path);
}
vlx_error_code_t pool_volume_handle_platform::create_from_name(pool_volume_handle_platform** out,
                                                               vlx_error* err, const char* name1,
                                                               const char* name2) {
  return g_finder->pool_volume_create_from_name(out, err, name1, name2);
}
vlx_error_code_t pool_volume_handle_platform::create_from_copy(
    pool_volume_handle_platform** out, pool_volume_handle_platform* source, vlx_error* err) {
  return g_finder->pool_volume_create_from_copy(out, source, err);
}
bool pool_volume_handle_platform::iterate_from_pool(pool_volume_handle_platform** cursor,
                                                    pool_handle_platform* parent, uint8_t flag,
                                                    vlx_error* err) {
  return g_finder->pool_volume_iterate_from_pool(cursor, parent, flag, err);
}
bool pool_volume_handle_platform::is_pool_volume(const char* path) {
  return g_finder->is_pool_volume(path);
}
vlx_error_code_t pool_volume_handle_platform::set_cache_file_enabled(uint8_t, vlx_error* err) {
  return set_error(0, err);
}
vlx_error_code_t pool_volume_handle_platform::set_immediate_recache(vlx_error* err) {
  return set_error(0, err);
}
vlx_error_code_t pool_volume_handle_platform::set_recache_interval_seconds(uint32_t,
                                                                           vlx_error* err) {
  return set_error(0, err);
}

vlx_error_code_t raid_handle_platform::create_from_path(raid_handle_platform** out, vlx_error* err,
                                                        const char* path) {
  return g_finder->raid_create_from_path(out, err, path);
}
vlx_error_code_t raid_handle_platform::create_from_copy(raid_handle_platform** out,
                                                        raid_handle_platform* source,
                                                        vlx_error* err) {
  return g_finder->raid_create_from_copy(out, source, err);
}
bool raid_handle_platform::iterate(raid_handle_platform** cursor, uint8_t flag, vlx_error* err) {
  return g_finder->raid_iterate(cursor, flag, err);
}
bool raid_handle_platform::is_raid(const char* path) { return g_finder->is_raid(path); }

// ---- platform objects ---------------------------------------------------------

namespace {

template <typename P>
vlx_error_code_t add_path_of(const P& p, persistent_path_manager& list, const char* path) {
  if (vlx_error_code_t r = list.add_path(path)) return r;
  p.loaded_mask |= 1u << P::paths_item;
  p.available_mask |= 1u << P::paths_item;
  return 0;
}

template <typename P>
void clear_paths_of(const P& p, persistent_path_manager& list) {
  p.loaded_mask &= ~(1u << P::paths_item);
  p.available_mask &= ~(1u << P::paths_item);
  list.clear();
}

}  // namespace

cluster_handle_platform::~cluster_handle_platform() = default;

disk_handle_platform::~disk_handle_platform() { clear_persistent_paths(); }
vlx_error_code_t disk_handle_platform::add_persistent_path(const char* path) const {
  return add_path_of(*this, persistent_paths, path);
}
void disk_handle_platform::clear_persistent_paths() const { clear_paths_of(*this, persistent_paths); }

extent_handle_platform::~extent_handle_platform() { clear_persistent_paths(); }
vlx_error_code_t extent_handle_platform::add_persistent_path(const char* path) const {
  return add_path_of(*this, persistent_paths, path);
}
void extent_handle_platform::clear_persistent_paths() const {
  clear_paths_of(*this, persistent_paths);
}

file_system_handle_platform::~file_system_handle_platform() { clear_mount_points(); }
vlx_error_code_t file_system_handle_platform::add_mount_point(const char* path) const {
  return add_path_of(*this, mount_points, path);
}
void file_system_handle_platform::clear_mount_points() const { mount_points.clear(); }

pool_handle_platform::~pool_handle_platform() = default;

pool_volume_handle_platform::~pool_volume_handle_platform() { clear_persistent_paths(); }
vlx_error_code_t pool_volume_handle_platform::add_persistent_path(const char* path) const {
  return add_path_of(*this, persistent_paths, path);
}
void pool_volume_handle_platform::clear_persistent_paths() const {
  clear_paths_of(*this, persistent_paths);
}

raid_handle_platform::~raid_handle_platform() { clear_persistent_paths(); }
vlx_error_code_t raid_handle_platform::add_persistent_path(const char* path) const {
  return add_path_of(*this, persistent_paths, path);
}
void raid_handle_platform::clear_persistent_paths() const { clear_paths_of(*this, persistent_paths); }

item_ref cluster_handle_platform::item(uint32_t k) const {
  switch (k) {
    case 0: return item_ref::of(cluster_name);
    case 1: return item_ref::of(ip_address);
  }
  return {};
}

item_ref disk_handle_platform::item(uint32_t k) const {
  switch (k) {
    case 0: return item_ref::of(is_nbm);
    case 1: return item_ref::of(device_name);
    case 2: return item_ref::of(device_path);
    case 3: return item_ref::of(persistent_uid);
    case 4: return item_ref::of(serial_number);
    case 5: return item_ref::of(device_major);
    case 6: return item_ref::of(device_minor);
    case 7: return item_ref::of(sector_size_bytes);
    case 8: return item_ref::of(sector_count);
    case 9: return item_ref::of(size_bytes);
    case 10: return item_ref::of(persistent_paths);
    case 11: return item_ref::of(scsi_device_type);
    case 12: return item_ref::of(transport_type);
    case 13: return item_ref::of(vendor);
    case 14: return item_ref::of(model);
  }
  return {};
}

item_ref extent_handle_platform::item(uint32_t k) const {
  switch (k) {
    case 0: return item_ref::of(device_name);
    case 1: return item_ref::of(device_path);
    case 2: return item_ref::of(persistent_uid);
    case 3: return item_ref::of(allocated_from_uid);
    case 4: return item_ref::of(sector_size_bytes);
    case 5: return item_ref::of(sector_count);
    case 6: return item_ref::of(size_bytes);
    case 7: return item_ref::of(storage_allocated_from);
    case 8: return item_ref::of(storage_used_by);
    case 9: return item_ref::of(persistent_paths);
  }
  return {};
}

item_ref file_system_handle_platform::item(uint32_t k) const {
  switch (k) {
    case 0: return item_ref::of(label);
    case 1: return item_ref::of(used_bytes);
    case 2: return item_ref::of(file_system_type);
    case 3: return item_ref::of(mount_points);
    case 4: return item_ref::of(is_boot_device);
    case 5: return item_ref::of(contains_page_file);
  }
  return {};
}

item_ref pool_handle_platform::item(uint32_t k) const {
  switch (k) {
    case 0: return item_ref::of(device_name);
    case 1: return item_ref::of(persistent_uid);
    case 2: return item_ref::of(physical_extent_size_bytes);
    case 3: return item_ref::of(physical_extent_count);
    case 4: return item_ref::of(size_bytes);
  }
  return {};
}

item_ref pool_volume_handle_platform::item(uint32_t k) const {
  switch (k) {
    case 0: return item_ref::of(device_name);
    case 1: return item_ref::of(device_path);
    case 2: return item_ref::of(persistent_uid);
    case 3: return item_ref::of(sector_size_bytes);
    case 4: return item_ref::of(sector_count);
    case 5: return item_ref::of(size_bytes);
    case 6: return item_ref::of(physical_extent_size_bytes);
    case 7: return item_ref::of(physical_extent_count);
    case 8: return item_ref::of(persistent_paths);
  }
  return {};
}

item_ref raid_handle_platform::item(uint32_t k) const {
  switch (k) {
    case 0: return item_ref::of(device_name);
    case 1: return item_ref::of(device_path);
    case 2: return item_ref::of(persistent_uid);
    case 3: return item_ref::of(sector_size_bytes);
    case 4: return item_ref::of(sector_count);
    case 5: return item_ref::of(size_bytes);
    case 6: return item_ref::of(stripe_size_bytes);
    case 7: return item_ref::of(raid_type);
    case 8: return item_ref::of(raid_status);
    case 9: return item_ref::of(persistent_paths);
  }
  return {};
}

}  // namespace mzl_os
