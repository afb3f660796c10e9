// The platform classes of the host's storage objects (disk, extent, RAID
// set, pool, pool volume, file system): one object holds the values of one
// storage object as the operating system reports them, fetched one field at
// a time, and the classes' static operations find objects, test paths, make
// objects from a path or as a copy and walk the relations between them. The
// static operations ask the platform factory (os_platform.h); this system's
// factory finds nothing.
//
// Reading rule for a field of kind k: while bit k of `loaded` is clear, call
// load(k) and then set the bit, whatever load reported; the field counts only
// while bit k of `present` is set. Clearing both sets makes every field be
// fetched again.
#pragma once

#include <cstdint>
#include <string>

#include "mzl/handles/os_platform.h"

namespace mzl {

// An owned list of texts with a 16-bit count: the persistent device paths of
// a disk, extent, RAID set or pool volume, and the mount points of a file
// system.
class MZL_INTERNAL persistent_path_manager {
 public:
  static constexpr uint32_t kMaxPaths = 0xffff;

  persistent_path_manager() = default;
  persistent_path_manager(const persistent_path_manager &other);
  // The list becomes a copy of `other` (own copies of its texts).
  persistent_path_manager &operator=(const persistent_path_manager &other);
  virtual ~persistent_path_manager();

  // The array itself (still owned by the list) and its count.
  char **get_ptr_array(uint16_t *count) const {
    if (count) *count = count_;
    return paths_;
  }
  void clear();
  // Appends a copy of `text`: 0; 36 when the list already holds the most its
  // count can state; 6 when memory runs out. Only success changes the list.
  vlx_error_code_t add_path(const char *text);
  uint16_t count() const { return count_; }

 private:
  char **paths_ = nullptr;
  uint16_t count_ = 0;
  uint32_t capacity_ = 0;  // slots of paths_; grows by doubling
};

class MZL_INTERNAL storage_platform : public platform_object {
 public:
  // Fetches field `kind`, stores it and sets its bit in `present` when the
  // host has a value; failures go to `err`. Never touches `loaded`.
  virtual void load(uint32_t kind, vlx_error_t *err) = 0;

  // The reading rule: loads `kind` once; whether it is present.
  bool read(uint32_t kind, vlx_error_t *err) {
    const uint32_t bit = 1u << kind;
    if (!(loaded & bit)) {
      load(kind, err);
      loaded |= bit;
    }
    return (present & bit) != 0;
  }
  bool has(uint32_t kind) const { return (present & (1u << kind)) != 0; }
  void forget() { loaded = present = 0; }

  uint32_t loaded = 0;
  uint32_t present = 0;
};

// The persistent-path members shared by the four kinds that have them;
// `Kind` is the field kind of the paths.
template <uint32_t Kind>
class MZL_INTERNAL path_platform : public storage_platform {
 public:
  static constexpr uint32_t kPathsKind = Kind;
  vlx_error_code_t add_persistent_path(const char *text) {
    vlx_error_code_t r = persistent_paths.add_path(text);
    if (r == 0) {
      present |= 1u << Kind;
      loaded |= 1u << Kind;
    }
    return r;
  }
  void clear_persistent_paths() {
    present &= ~(1u << Kind);
    loaded &= ~(1u << Kind);
    persistent_paths.clear();
  }
  persistent_path_manager persistent_paths;
};

class MZL_INTERNAL disk_handle_platform : public path_platform<10> {
 public:
  enum field : uint32_t {
    IS_NBM = 0, DEVICE_NAME, DEVICE_PATH, PERSISTENT_UID, SERIAL_NUMBER, DEVICE_MAJOR, DEVICE_MINOR,
    SECTOR_SIZE_BYTES, SECTOR_COUNT, SIZE_BYTES, PERSISTENT_PATHS,
  };
  uint32_t is_nbm = 0;
  std::string device_name, device_path, persistent_uid, serial_number;
  uint32_t device_major = 0, device_minor = 0, sector_size_bytes = 0;
  uint64_t sector_count = 0, size_bytes = 0;

  static bool mzl_is_disk(const char *path);
  static vlx_error_code_t create_from_path(disk_handle_platform **out, vlx_error_t *err, const char *path);
  static vlx_error_code_t create_from_copy(disk_handle_platform **out, const disk_handle_platform *src,
                                           vlx_error_t *err);
  static bool iterate(disk_handle_platform **cursor, uint8_t free_previous, vlx_error_t *err);
};

class MZL_INTERNAL extent_handle_platform : public path_platform<9> {
 public:
  enum field : uint32_t {
    DEVICE_NAME = 0, DEVICE_PATH, PERSISTENT_UID, ALLOCATED_FROM_UID, SECTOR_SIZE_BYTES, SECTOR_COUNT,
    SIZE_BYTES, STORAGE_ALLOCATED_FROM, STORAGE_USED_BY, PERSISTENT_PATHS,
  };
  std::string device_name, device_path, persistent_uid, allocated_from_uid;
  uint32_t sector_size_bytes = 0;
  uint64_t sector_count = 0, size_bytes = 0;
  uint32_t storage_allocated_from = 0, storage_used_by = 0;

  static bool mzl_os_is_extent(const char *path);
  static vlx_error_code_t create_from_path(extent_handle_platform **out, void *context, vlx_error_t *err,
                                           const char *path);
  static vlx_error_code_t create_from_copy(extent_handle_platform **out, const extent_handle_platform *src,
                                           vlx_error_t *err);
  static bool iterate_used_by_raid(extent_handle_platform **cursor, raid_handle_platform *raid,
                                   uint8_t free_previous, vlx_error_t *err);
  static bool iterate_allocated_from_raid(extent_handle_platform **cursor, raid_handle_platform *raid,
                                          uint8_t free_previous, vlx_error_t *err);
  static bool iterate_allocated_from_disk(extent_handle_platform **cursor, disk_handle_platform *disk,
                                          uint8_t free_previous, vlx_error_t *err);
  static bool iterate_used_by_pool(extent_handle_platform **cursor, pool_handle_platform *pool,
                                   uint8_t free_previous, vlx_error_t *err);
};

class MZL_INTERNAL raid_handle_platform : public path_platform<9> {
 public:
  enum field : uint32_t {
    DEVICE_NAME = 0, DEVICE_PATH, PERSISTENT_UID, SECTOR_SIZE_BYTES, SECTOR_COUNT, SIZE_BYTES,
    STRIPE_SIZE_BYTES, RAID_TYPE, RAID_STATUS, PERSISTENT_PATHS,
  };
  std::string device_name, device_path, persistent_uid;
  uint32_t sector_size_bytes = 0;
  uint64_t sector_count = 0, size_bytes = 0, stripe_size_bytes = 0;
  uint32_t raid_type = 0, raid_status = 0;

  static bool is_raid(const char *path);
  static vlx_error_code_t create_from_path(raid_handle_platform **out, vlx_error_t *err, const char *path);
  static vlx_error_code_t create_from_copy(raid_handle_platform **out, const raid_handle_platform *src,
                                           vlx_error_t *err);
  static bool iterate(raid_handle_platform **cursor, uint8_t free_previous, vlx_error_t *err);
};

class MZL_INTERNAL pool_handle_platform : public storage_platform {
 public:
  enum field : uint32_t {
    DEVICE_NAME = 0, PERSISTENT_UID, PHYSICAL_EXTENT_SIZE_BYTES, PHYSICAL_EXTENT_COUNT, SIZE_BYTES,
  };
  std::string device_name, persistent_uid;
  uint64_t physical_extent_size_bytes = 0, physical_extent_count = 0, size_bytes = 0;

  static bool is_pool(const char *path);
  static vlx_error_code_t create_from_path(pool_handle_platform **out, vlx_error_t *err, const char *path);
  static vlx_error_code_t create_from_copy(pool_handle_platform **out, const pool_handle_platform *src,
                                           vlx_error_t *err);
  static bool iterate(pool_handle_platform **cursor, uint8_t free_previous, vlx_error_t *err);
  static vlx_error_code_t set_cache_file_enabled(uint8_t on, vlx_error_t *err);
  static vlx_error_code_t set_immediate_recache(vlx_error_t *err);
  static vlx_error_code_t set_recache_interval_seconds(uint32_t seconds, vlx_error_t *err);
};

class MZL_INTERNAL pool_volume_handle_platform : public path_platform<8> {
 public:
  enum field : uint32_t {
    DEVICE_NAME = 0, DEVICE_PATH, PERSISTENT_UID, SECTOR_SIZE_BYTES, SECTOR_COUNT, SIZE_BYTES,
    PHYSICAL_EXTENT_SIZE_BYTES, PHYSICAL_EXTENT_COUNT, PERSISTENT_PATHS,
  };
  std::string device_name, device_path, persistent_uid;
  uint32_t sector_size_bytes = 0;
  uint64_t sector_count = 0, size_bytes = 0, physical_extent_size_bytes = 0, physical_extent_count = 0;

  static bool is_pool_volume(const char *path);
  static vlx_error_code_t create_from_path(pool_volume_handle_platform **out, vlx_error_t *err,
                                           const char *path);
  static vlx_error_code_t create_from_copy(pool_volume_handle_platform **out,
                                           const pool_volume_handle_platform *src, vlx_error_t *err);
  static bool iterate_from_pool(pool_volume_handle_platform **cursor, pool_handle_platform *pool,
                                uint8_t free_previous, vlx_error_t *err);
  static vlx_error_code_t set_cache_file_enabled(uint8_t on, vlx_error_t *err);
  static vlx_error_code_t set_immediate_recache(vlx_error_t *err);
  static vlx_error_code_t set_recache_interval_seconds(uint32_t seconds, vlx_error_t *err);
};

class MZL_INTERNAL file_system_handle_platform : public storage_platform {
 public:
  enum field : uint32_t { LABEL = 0, USED_BYTES, TYPE, MOUNT_POINTS, FIRST_FLAG, SECOND_FLAG };
  std::string label;
  uint64_t used_bytes = 0;
  uint32_t type = 0;
  uint8_t first_flag = 0, second_flag = 0;

  // Appends a mount point and makes the list present; a refused append
  // leaves everything as it was.
  vlx_error_code_t add_mount_point(const char *text);
  // Empties the list; the bit sets stay.
  void clear_mount_points() { mount_points.clear(); }
  persistent_path_manager mount_points;

  static vlx_error_code_t create_from_extent(file_system_handle_platform **out,
                                             const extent_handle_platform *extent, vlx_error_t *err);
  static vlx_error_code_t create_from_pool_volume(file_system_handle_platform **out,
                                                  const pool_volume_handle_platform *volume, vlx_error_t *err);
  static vlx_error_code_t create_from_copy(file_system_handle_platform **out,
                                           const file_system_handle_platform *src, vlx_error_t *err);
  static vlx_error_code_t set_cache_file_enabled(uint8_t on, vlx_error_t *err);
  static vlx_error_code_t set_immediate_recache(vlx_error_t *err);
  static vlx_error_code_t set_recache_interval_seconds(uint32_t seconds, vlx_error_t *err);
};

}  // namespace mzl
