// Disk, RAID, pool, pool-volume and file-system handles: their group loads
// from the platform objects and their static operations.
#include "mzl/handles/os_storage_handles.h"

#include <cstdio>
#include <cstring>
#include <string>

#include "mzl/handles/extent_handle.h"
#include "mzl/handles/generated/mzl_api.h"
#include "mzl/handles/generated/mzl_types.h"
#include "mzl/handles/mzl_vsu.h"

namespace mzl {
namespace {

// Attribute ids of the field table.
enum : uint32_t {
  ID_DEVICE_MAJOR = 26,
  ID_DEVICE_MINOR = 27,
  ID_DEVICE_NAME = 28,
  ID_DEVICE_PATH = 29,
  ID_FILE_SYSTEM_FLAGS = 55,
  ID_FILE_SYSTEM_LABEL = 56,
  ID_FILE_SYSTEM_TYPE = 57,
  ID_IS_NBM = 215,
  ID_PERSISTENT_UID = 285,
  ID_PHYSICAL_EXTENT_COUNT = 286,
  ID_PHYSICAL_EXTENT_SIZE_BYTES = 287,
  ID_RAID_STATUS = 301,
  ID_RAID_TYPE = 302,
  ID_SECTOR_COUNT = 325,
  ID_SECTOR_SIZE_BYTES = 326,
  ID_SERIAL_NUMBER = 331,
  ID_SIZE_BYTES = 338,
  ID_STRIPE_SIZE_BYTES = 360,
  ID_USED_BYTES = 380,
};

// String buffers of the stored attributes.
constexpr uint32_t kNameBytes = 100;
constexpr uint32_t kPathBytes = 1024;
constexpr uint32_t kUidBytes = 255;
constexpr uint32_t kSerialBytes = 129;
constexpr uint32_t kLabelBytes = 255;

// The persistent paths of a platform with a path list: fetched once, then
// the list itself (still owned by the platform object).
template <class P>
vlx_error_code_t paths_of(P *p, const char ***paths, uint16_t *count) {
  uint16_t n = 0;
  char **array = nullptr;
  if (p) {
    vlx_error_t pass{};
    p->read(P::kPathsKind, &pass);
    array = p->persistent_paths.get_ptr_array(&n);
  }
  if (paths) *paths = const_cast<const char **>(array);
  if (count) *count = n;
  return 0;
}

}  // namespace

bool field_loader::read(uint32_t kind) {
  const bool there = p_->read(kind, &pass_);
  const vlx_error_code_t code = make_result(uint32_t(pass_.code), uint32_t(pass_.domain));
  if (first_ || code != 0) result_ = code;
  first_ = false;
  return there;
}

vlx_error_code_t field_loader::finish(uint16_t group, vlx_error_t *err) {
  h_->set_group_result(group, result_, err);
  if (result_ != 0) copy_error(err, &pass_);
  return result_;
}

// Disk.

uint64_t disk_handle::get_handle_type() const { return MZL_HANDLE_DISK; }

vlx_error_code_t disk_handle::get_group_id_for_field(uint32_t id, uint16_t *group, vlx_error_t *err) {
  return mzl_disk_convert_id_to_group(id, group, err);
}

vlx_error_code_t disk_handle::load_group(uint16_t group, vlx_error_t *err) {
  if (group != 1 || !platform_) return set_group_result(group, vlx_error_code_t(0), err);
  using F = disk_handle_platform;
  const F &p = *platform_;
  field_loader l(platform_, this);
  l.u8(F::IS_NBM, ID_IS_NBM, p.is_nbm);
  l.text(F::DEVICE_NAME, ID_DEVICE_NAME, p.device_name, kNameBytes);
  l.text(F::DEVICE_PATH, ID_DEVICE_PATH, p.device_path, kPathBytes);
  l.text(F::PERSISTENT_UID, ID_PERSISTENT_UID, p.persistent_uid, kUidBytes);
  l.text(F::SERIAL_NUMBER, ID_SERIAL_NUMBER, p.serial_number, kSerialBytes);
  l.u32(F::DEVICE_MAJOR, ID_DEVICE_MAJOR, p.device_major);
  l.u32(F::DEVICE_MINOR, ID_DEVICE_MINOR, p.device_minor);
  l.u32(F::SECTOR_SIZE_BYTES, ID_SECTOR_SIZE_BYTES, p.sector_size_bytes);
  l.u64(F::SECTOR_COUNT, ID_SECTOR_COUNT, p.sector_count);
  l.u64(F::SIZE_BYTES, ID_SIZE_BYTES, p.size_bytes);
  return l.finish(group, err);
}

vlx_error_code_t disk_handle::persistent_paths(const char ***paths, uint16_t *count, vlx_error_t *) {
  return paths_of(platform_, paths, count);
}

bool disk_handle::mzl_os_is_disk(const char *path, vlx_error_t *) { return disk_handle_platform::mzl_is_disk(path); }

bool disk_handle::mzl_os_disk_iterate(disk_handle **cursor, uint8_t free_previous, vlx_error_t *err) {
  return iterate_os_handle(cursor, free_previous, err, [err](disk_handle_platform **local, vlx_error_t *) {
    return disk_handle_platform::iterate(local, 0, err);
  });
}

vlx_error_code_t disk_handle::mzl_os_disk_create_handle_by_path(disk_handle **out, vlx_error_t *err,
                                                                const char *path) {
  return create_os_handle(out, err, [&](disk_handle_platform **p) {
    return disk_handle_platform::create_from_path(p, err, path);
  });
}

vlx_error_code_t disk_handle::mzl_os_disk_create_by_copy(disk_handle **out, vlx_error_t *err, handle_base *source) {
  disk_handle *src = source ? from_handle_base(source) : nullptr;
  if (!src) return set_error(MZL_ERR_INVALID_HANDLE, err);
  return create_os_handle(out, err, [&](disk_handle_platform **p) {
    return disk_handle_platform::create_from_copy(p, src->platform(), err);
  });
}

vlx_error_code_t disk_handle::create_from_vsu(mzl_handle_t *out, vlx_error_t *err, mzl_handle_t vsu) {
  *out = nullptr;
  mzl_handle_t nbm = nullptr;
  if (vlx_error_code_t r = mzl_nbm_create_by_vsu(vsu, &nbm, err)) return r;
  return disk_of_module(out, err, nbm);
}

vlx_error_code_t disk_handle::disk_of_module(mzl_handle_t *out, vlx_error_t *err, mzl_handle_t nbm) {
  *out = nullptr;
  handle_base *module = from_opaque_handle(nbm);
  vlx_error_t quiet{};
  if (vlx_error_code_t r = module->load_required_field(ID_SERIAL_NUMBER, err)) {
    mzl_destroy(&nbm, &quiet);
    return r;
  }
  const char *text = "";
  module->get_string_value(ID_SERIAL_NUMBER, &text);
  char serial[kSerialBytes + 1] = {};
  std::snprintf(serial, sizeof serial, "%s", text);
  mzl_destroy(&nbm, &quiet);
  return find_by_module_serial(out, err, serial);
}

vlx_error_code_t disk_handle::find_by_module_serial(mzl_handle_t *out, vlx_error_t *err, const char *serial) {
  *out = nullptr;
  vlx_error_t own{};
  vlx_error_t *walk = err ? err : &own;
  mzl_handle_t cursor = nullptr;
  while (mzl_disk_iterate(&cursor, 1, walk)) {
    handle_base *disk = from_opaque_handle(cursor);
    disk->set_private_override(true);
    vlx_error_t e{};
    if (!mzl_has_serial_number(cursor, &e) || !mzl_has_is_nbm(cursor, &e)) continue;
    if (!mzl_is_nbm(cursor, &e)) continue;
    if (std::strcmp(mzl_serial_number(cursor, &e), serial) != 0) continue;
    *out = cursor;
    return set_error(0, err);
  }
  const vlx_error_code_t left = make_result(uint32_t(walk->code), uint32_t(walk->domain));
  if (left != 0) return left;
  return set_error(MZL_ERR_DEVICE_NOT_FOUND, err);
}

// RAID.

uint64_t raid_handle::get_handle_type() const { return MZL_HANDLE_RAID; }

vlx_error_code_t raid_handle::get_group_id_for_field(uint32_t id, uint16_t *group, vlx_error_t *err) {
  return mzl_raid_convert_id_to_group(id, group, err);
}

vlx_error_code_t raid_handle::load_group(uint16_t group, vlx_error_t *err) {
  if (group != 1 || !platform_) return set_group_result(group, vlx_error_code_t(0), err);
  using F = raid_handle_platform;
  const F &p = *platform_;
  field_loader l(platform_, this);
  l.text(F::DEVICE_NAME, ID_DEVICE_NAME, p.device_name, kNameBytes);
  l.text(F::DEVICE_PATH, ID_DEVICE_PATH, p.device_path, kPathBytes);
  l.text(F::PERSISTENT_UID, ID_PERSISTENT_UID, p.persistent_uid, kUidBytes);
  l.u32(F::SECTOR_SIZE_BYTES, ID_SECTOR_SIZE_BYTES, p.sector_size_bytes);
  l.u64(F::SECTOR_COUNT, ID_SECTOR_COUNT, p.sector_count);
  l.u64(F::SIZE_BYTES, ID_SIZE_BYTES, p.size_bytes);
  l.u64(F::STRIPE_SIZE_BYTES, ID_STRIPE_SIZE_BYTES, p.stripe_size_bytes);
  l.u64(F::RAID_TYPE, ID_RAID_TYPE, p.raid_type);
  l.u64(F::RAID_STATUS, ID_RAID_STATUS, p.raid_status);
  return l.finish(group, err);
}

vlx_error_code_t raid_handle::persistent_paths(const char ***paths, uint16_t *count, vlx_error_t *) {
  return paths_of(platform_, paths, count);
}

bool raid_handle::mzl_os_is_raid(const char *path, vlx_error_t *) { return raid_handle_platform::is_raid(path); }

bool raid_handle::mzl_os_raid_iterate(raid_handle **cursor, uint8_t free_previous, vlx_error_t *err) {
  return iterate_os_handle(cursor, free_previous, err, [err](raid_handle_platform **local, vlx_error_t *) {
    return raid_handle_platform::iterate(local, 0, err);
  });
}

vlx_error_code_t raid_handle::mzl_os_raid_create_handle_by_path(raid_handle **out, vlx_error_t *err,
                                                                const char *path) {
  return create_os_handle(out, err, [&](raid_handle_platform **p) {
    return raid_handle_platform::create_from_path(p, err, path);
  });
}

vlx_error_code_t raid_handle::mzl_os_raid_create_by_copy(raid_handle **out, vlx_error_t *err, handle_base *source) {
  raid_handle *src = source ? from_handle_base(source) : nullptr;
  if (!src) return set_error(MZL_ERR_INVALID_HANDLE, err);
  return create_os_handle(out, err, [&](raid_handle_platform **p) {
    return raid_handle_platform::create_from_copy(p, src->platform(), err);
  });
}

// Pool.

uint64_t pool_handle::get_handle_type() const { return MZL_HANDLE_POOL; }

vlx_error_code_t pool_handle::get_group_id_for_field(uint32_t id, uint16_t *group, vlx_error_t *err) {
  return mzl_pool_convert_id_to_group(id, group, err);
}

vlx_error_code_t pool_handle::load_group(uint16_t group, vlx_error_t *err) {
  if ((group != 1 && group != 2) || !platform_) return set_group_result(group, vlx_error_code_t(0), err);
  using F = pool_handle_platform;
  const F &p = *platform_;
  field_loader l(platform_, this);
  if (group == 1) {
    l.text(F::DEVICE_NAME, ID_DEVICE_NAME, p.device_name, kNameBytes);
    l.u64(F::PHYSICAL_EXTENT_COUNT, ID_PHYSICAL_EXTENT_COUNT, p.physical_extent_count);
    l.u64(F::SIZE_BYTES, ID_SIZE_BYTES, p.size_bytes);
  } else {
    l.text(F::PERSISTENT_UID, ID_PERSISTENT_UID, p.persistent_uid, kUidBytes);
    l.u64(F::PHYSICAL_EXTENT_SIZE_BYTES, ID_PHYSICAL_EXTENT_SIZE_BYTES, p.physical_extent_size_bytes);
  }
  return l.finish(group, err);
}

bool pool_handle::mzl_os_is_pool(const char *path, vlx_error_t *) { return pool_handle_platform::is_pool(path); }

bool pool_handle::mzl_os_pool_iterate(pool_handle **cursor, uint8_t free_previous, vlx_error_t *err) {
  return iterate_os_handle(cursor, free_previous, err, [err](pool_handle_platform **local, vlx_error_t *) {
    return pool_handle_platform::iterate(local, 0, err);
  });
}

vlx_error_code_t pool_handle::mzl_os_pool_create_handle_by_path(pool_handle **out, vlx_error_t *err,
                                                                const char *path) {
  return create_os_handle(out, err, [&](pool_handle_platform **p) {
    return pool_handle_platform::create_from_path(p, err, path);
  });
}

vlx_error_code_t pool_handle::mzl_os_pool_set_cache_file_enabled(uint8_t on, vlx_error_t *err) {
  return pool_handle_platform::set_cache_file_enabled(on, err);
}
vlx_error_code_t pool_handle::mzl_os_pool_set_immediate_recache(vlx_error_t *err) {
  return pool_handle_platform::set_immediate_recache(err);
}
vlx_error_code_t pool_handle::mzl_os_pool_set_recache_interval_seconds(uint32_t seconds, vlx_error_t *err) {
  return pool_handle_platform::set_recache_interval_seconds(seconds, err);
}

// Pool volume.

uint64_t pool_volume_handle::get_handle_type() const { return MZL_HANDLE_POOL_VOLUME; }

vlx_error_code_t pool_volume_handle::get_group_id_for_field(uint32_t id, uint16_t *group, vlx_error_t *err) {
  return mzl_pool_volume_convert_id_to_group(id, group, err);
}

vlx_error_code_t pool_volume_handle::load_group(uint16_t group, vlx_error_t *err) {
  if ((group != 1 && group != 2) || !platform_) return set_group_result(group, vlx_error_code_t(0), err);
  using F = pool_volume_handle_platform;
  const F &p = *platform_;
  field_loader l(platform_, this);
  if (group == 1) {
    l.text(F::DEVICE_NAME, ID_DEVICE_NAME, p.device_name, kNameBytes);
    l.text(F::DEVICE_PATH, ID_DEVICE_PATH, p.device_path, kPathBytes);
    l.u64(F::SECTOR_COUNT, ID_SECTOR_COUNT, p.sector_count);
    l.u64(F::SIZE_BYTES, ID_SIZE_BYTES, p.size_bytes);
    l.u64(F::PHYSICAL_EXTENT_COUNT, ID_PHYSICAL_EXTENT_COUNT, p.physical_extent_count);
  } else {
    l.text(F::PERSISTENT_UID, ID_PERSISTENT_UID, p.persistent_uid, kUidBytes);
    l.u32(F::SECTOR_SIZE_BYTES, ID_SECTOR_SIZE_BYTES, p.sector_size_bytes);
    l.u64(F::PHYSICAL_EXTENT_SIZE_BYTES, ID_PHYSICAL_EXTENT_SIZE_BYTES, p.physical_extent_size_bytes);
  }
  return l.finish(group, err);
}

vlx_error_code_t pool_volume_handle::persistent_paths(const char ***paths, uint16_t *count, vlx_error_t *) {
  return paths_of(platform_, paths, count);
}

bool pool_volume_handle::mzl_os_is_pool_volume(const char *path, vlx_error_t *) {
  return pool_volume_handle_platform::is_pool_volume(path);
}

bool pool_volume_handle::mzl_os_pool_volume_iterate_from_pool(pool_volume_handle **cursor, handle_base *pool,
                                                              uint8_t free_previous, vlx_error_t *err) {
  pool_handle *parent = pool ? pool_handle::from_handle_base(pool) : nullptr;
  if (!parent) {
    set_error(MZL_ERR_INVALID_HANDLE, err);
    return false;
  }
  return iterate_os_handle(cursor, free_previous, err, [&](pool_volume_handle_platform **local, vlx_error_t *) {
    return pool_volume_handle_platform::iterate_from_pool(local, parent->platform(), 0, err);
  });
}

vlx_error_code_t pool_volume_handle::mzl_os_pool_volume_create_handle_by_path(pool_volume_handle **out,
                                                                              vlx_error_t *err, const char *path) {
  return create_os_handle(out, err, [&](pool_volume_handle_platform **p) {
    return pool_volume_handle_platform::create_from_path(p, err, path);
  });
}

vlx_error_code_t pool_volume_handle::mzl_os_pool_volume_create_by_copy(pool_volume_handle **out, vlx_error_t *err,
                                                                       handle_base *source) {
  pool_volume_handle *src = source ? from_handle_base(source) : nullptr;
  if (!src) return set_error(MZL_ERR_INVALID_HANDLE, err);
  return create_os_handle(out, err, [&](pool_volume_handle_platform **p) {
    return pool_volume_handle_platform::create_from_copy(p, src->platform(), err);
  });
}

vlx_error_code_t pool_volume_handle::mzl_os_pool_volume_set_cache_file_enabled(uint8_t on, vlx_error_t *err) {
  return pool_volume_handle_platform::set_cache_file_enabled(on, err);
}
vlx_error_code_t pool_volume_handle::mzl_os_pool_volume_set_immediate_recache(vlx_error_t *err) {
  return pool_volume_handle_platform::set_immediate_recache(err);
}
vlx_error_code_t pool_volume_handle::mzl_os_pool_volume_set_recache_interval_seconds(uint32_t seconds,
                                                                                     vlx_error_t *err) {
  return pool_volume_handle_platform::set_recache_interval_seconds(seconds, err);
}

// File system.

uint64_t file_system_handle::get_handle_type() const { return MZL_HANDLE_FILE_SYSTEM; }

vlx_error_code_t file_system_handle::get_group_id_for_field(uint32_t id, uint16_t *group, vlx_error_t *err) {
  return mzl_file_system_convert_id_to_group(id, group, err);
}

vlx_error_code_t file_system_handle::load_group(uint16_t group, vlx_error_t *err) {
  if (group != 1 || !platform_) return set_group_result(group, vlx_error_code_t(0), err);
  using F = file_system_handle_platform;
  const F &p = *platform_;
  field_loader l(platform_, this);
  l.text(F::LABEL, ID_FILE_SYSTEM_LABEL, p.label, kLabelBytes);
  l.u64(F::USED_BYTES, ID_USED_BYTES, p.used_bytes);
  l.u64(F::TYPE, ID_FILE_SYSTEM_TYPE, p.type);
  l.read(F::MOUNT_POINTS);  // answered by file_system_mount_points, not by an attribute
  const bool first = l.read(F::FIRST_FLAG);
  const bool second = l.read(F::SECOND_FLAG);
  if (first && second) store_uint64_value(ID_FILE_SYSTEM_FLAGS, uint64_t(p.first_flag) | (p.second_flag ? 2u : 0u));
  return l.finish(group, err);
}

vlx_error_code_t file_system_handle::clear_cache(vlx_error_t *err) {
  if (platform_) platform_->clear_mount_points();
  return platform_handle::clear_cache(err);
}

vlx_error_code_t file_system_handle::file_system_mount_points(const char ***mount_points, uint16_t *count,
                                                              vlx_error_t *) {
  uint16_t n = 0;
  char **array = nullptr;
  if (platform_) {
    vlx_error_t pass{};
    platform_->read(file_system_handle_platform::MOUNT_POINTS, &pass);
    array = platform_->mount_points.get_ptr_array(&n);
  }
  if (mount_points) *mount_points = const_cast<const char **>(array);
  if (count) *count = n;
  return 0;
}

vlx_error_code_t file_system_handle::mzl_os_file_system_create_handle_from_extent(file_system_handle **out,
                                                                                  vlx_error_t *err,
                                                                                  handle_base *source) {
  extent_handle *src = source ? extent_handle::from_handle_base(source) : nullptr;
  if (!src) return set_error(MZL_ERR_INVALID_HANDLE, err);
  return create_os_handle(out, err, [&](file_system_handle_platform **p) {
    return file_system_handle_platform::create_from_extent(p, src->platform(), err);
  });
}

vlx_error_code_t file_system_handle::mzl_os_file_system_create_handle_from_pool_volume(file_system_handle **out,
                                                                                       vlx_error_t *err,
                                                                                       handle_base *source) {
  pool_volume_handle *src = source ? pool_volume_handle::from_handle_base(source) : nullptr;
  if (!src) return set_error(MZL_ERR_INVALID_HANDLE, err);
  return create_os_handle(out, err, [&](file_system_handle_platform **p) {
    return file_system_handle_platform::create_from_pool_volume(p, src->platform(), err);
  });
}

vlx_error_code_t file_system_handle::mzl_os_file_system_set_cache_file_enabled(uint8_t on, vlx_error_t *err) {
  return file_system_handle_platform::set_cache_file_enabled(on, err);
}
vlx_error_code_t file_system_handle::mzl_os_file_system_set_immediate_recache(vlx_error_t *err) {
  return file_system_handle_platform::set_immediate_recache(err);
}
vlx_error_code_t file_system_handle::mzl_os_file_system_set_recache_interval_seconds(uint32_t seconds,
                                                                                     vlx_error_t *err) {
  return file_system_handle_platform::set_recache_interval_seconds(seconds, err);
}

}  // namespace mzl
