// The OS-storage platform layer: one platform class per kind, whose static
// functions find objects (by path, name, copy, iteration or relation), test
// paths and set options of the platform's system-data cache, and whose
// instances (platform objects) hold one storage object's values as
// numbered items, fetched on demand by the virtual fetch_item.
//
// Every platform object begins with two masks: bit k of the loaded mask is
// set once item k was fetched (by the handle layer, whatever the fetch
// did), bit k of the available mask when item k holds a value. The items
// follow in item order; item(k) hands out a typed view of item k.
//
// On this hypervisor the layer finds nothing: every iteration ends at once,
// every path test answers false and every create reports error 15. The only
// road to objects is a finder installed through set_platform_finder, which
// the tests' platform (testing/) uses; production code installs none.
#pragma once

#include <stdint.h>

#include <string>

#include "vlx_mgmt/common/vlx_error.h"

namespace mzl_os {

// A list of owned texts with a 16-bit count (at most 65535 entries).
class persistent_path_manager {
 public:
  persistent_path_manager() = default;
  persistent_path_manager(const persistent_path_manager& other);
  persistent_path_manager& operator=(const persistent_path_manager&) = delete;
  virtual ~persistent_path_manager();

  // Adds a copy of the text. A full list (65535) or exhausted memory leaves
  // the list as it was: error 6.
  vlx_error_code_t add_path(const char* path, vlx_error* err = nullptr);
  // The array (null while empty) and the count; owned by the list.
  const char** get_ptr_array(uint16_t* count) const;
  void clear();
  uint16_t count() const { return count_; }

  static constexpr uint32_t max_paths = 65535;

 private:
  char** paths_ = nullptr;
  uint16_t count_ = 0;
  uint32_t capacity_ = 0;
};

// A typed view of one platform item.
struct item_ref {
  enum kind_t : uint8_t { none, text, u8, u32, u64, paths } kind = none;
  void* value = nullptr;

  static item_ref of(std::string& v) { return {text, &v}; }
  static item_ref of(uint8_t& v) { return {u8, &v}; }
  static item_ref of(uint32_t& v) { return {u32, &v}; }
  static item_ref of(uint64_t& v) { return {u64, &v}; }
  static item_ref of(persistent_path_manager& v) { return {paths, &v}; }
};

class cluster_handle_platform;
class disk_handle_platform;
class extent_handle_platform;
class file_system_handle_platform;
class pool_handle_platform;
class pool_volume_handle_platform;
class raid_handle_platform;

// The platform's start and exit.
struct sms_library {
  static vlx_error_code_t init(vlx_error* err);
  static void register_destroy_function(void (*fn)());
  // Calls every registered function once, in registration order, and
  // empties the list.
  static void exit();
};

// What a platform that finds objects answers. Every operation's default is
// this hypervisor's answer.
class platform_finder {
 public:
  virtual ~platform_finder() = default;
  virtual vlx_error_code_t init(vlx_error* err);
  virtual vlx_error_code_t cluster_create(cluster_handle_platform** out, vlx_error* err);
  virtual vlx_error_code_t disk_create_from_path(disk_handle_platform** out, vlx_error* err,
                                                 const char* path);
  virtual vlx_error_code_t disk_create_from_copy(disk_handle_platform** out,
                                                 disk_handle_platform* source, vlx_error* err);
  virtual bool disk_iterate(disk_handle_platform** cursor, uint8_t flag, vlx_error* err);
  virtual bool is_disk(const char* path);
  virtual vlx_error_code_t extent_create_from_path(extent_handle_platform** out, void** extra,
                                                   vlx_error* err, const char* path);
  virtual vlx_error_code_t extent_create_from_copy(extent_handle_platform** out,
                                                   extent_handle_platform* source, vlx_error* err);
  virtual bool extent_iterate_used_by_raid(extent_handle_platform** cursor,
                                           raid_handle_platform* parent, uint8_t flag,
                                           vlx_error* err);
  virtual bool extent_iterate_allocated_from_raid(extent_handle_platform** cursor,
                                                  raid_handle_platform* parent, uint8_t flag,
                                                  vlx_error* err);
  virtual bool extent_iterate_allocated_from_disk(extent_handle_platform** cursor,
                                                  disk_handle_platform* parent, uint8_t flag,
                                                  vlx_error* err);
  virtual bool extent_iterate_used_by_pool(extent_handle_platform** cursor,
                                           pool_handle_platform* parent, uint8_t flag,
                                           vlx_error* err);
  virtual bool is_extent(const char* path);
  virtual vlx_error_code_t file_system_create_from_extent(file_system_handle_platform** out,
                                                          extent_handle_platform* source,
                                                          vlx_error* err);
  virtual vlx_error_code_t file_system_create_from_pool_volume(
      file_system_handle_platform** out, pool_volume_handle_platform* source, vlx_error* err);
  virtual vlx_error_code_t pool_create_from_path(pool_handle_platform** out, vlx_error* err,
                                                 const char* path);
  virtual bool pool_iterate(pool_handle_platform** cursor, uint8_t flag, vlx_error* err);
  virtual bool is_pool(const char* path);
  virtual vlx_error_code_t pool_volume_create_from_path(pool_volume_handle_platform** out,
                                                        vlx_error* err, const char* path);
  virtual vlx_error_code_t pool_volume_create_from_name(pool_volume_handle_platform** out,
                                                        vlx_error* err, const char* name1,
                                                        const char* name2);
  virtual vlx_error_code_t pool_volume_create_from_copy(pool_volume_handle_platform** out,
                                                        pool_volume_handle_platform* source,
                                                        vlx_error* err);
  virtual bool pool_volume_iterate_from_pool(pool_volume_handle_platform** cursor,
                                             pool_handle_platform* parent, uint8_t flag,
                                             vlx_error* err);
  virtual bool is_pool_volume(const char* path);
  virtual vlx_error_code_t raid_create_from_path(raid_handle_platform** out, vlx_error* err,
                                                 const char* path);
  virtual vlx_error_code_t raid_create_from_copy(raid_handle_platform** out,
                                                 raid_handle_platform* source, vlx_error* err);
  virtual bool raid_iterate(raid_handle_platform** cursor, uint8_t flag, vlx_error* err);
  virtual bool is_raid(const char* path);
};

// Installs the finder the platform classes ask (null: the hypervisor's
// answers again). Not owned.
void set_platform_finder(platform_finder* finder);

// Each kind's items in item order, as X(type, name): the members of the
// platform class and its item(k) are both expanded from the one list.
// A block volume's first six items (pool volumes and RAID sets).
#define MZL_OS_VOLUME_ITEMS(X) \
  X(std::string, device_name) \
  X(std::string, device_path) \
  X(std::string, persistent_uid) \
  X(uint32_t, sector_size_bytes) \
  X(uint64_t, sector_count) \
  X(uint64_t, size_bytes)

#define MZL_OS_CLUSTER_ITEMS(X) \
  X(std::string, cluster_name) \
  X(std::string, ip_address)

#define MZL_OS_DISK_ITEMS(X) \
  X(uint8_t, is_nbm) \
  X(std::string, device_name) \
  X(std::string, device_path) \
  X(std::string, persistent_uid) \
  X(std::string, serial_number) \
  X(uint32_t, device_major) \
  X(uint32_t, device_minor) \
  X(uint32_t, sector_size_bytes) \
  X(uint64_t, sector_count) \
  X(uint64_t, size_bytes) \
  X(persistent_path_manager, persistent_paths) \
  X(std::string, scsi_device_type) \
  X(std::string, transport_type) \
  X(std::string, vendor) \
  X(std::string, model)

#define MZL_OS_EXTENT_ITEMS(X) \
  X(std::string, device_name) \
  X(std::string, device_path) \
  X(std::string, persistent_uid) \
  X(std::string, allocated_from_uid) \
  X(uint32_t, sector_size_bytes) \
  X(uint64_t, sector_count) \
  X(uint64_t, size_bytes) \
  X(uint32_t, storage_allocated_from) \
  X(uint32_t, storage_used_by) \
  X(persistent_path_manager, persistent_paths)

#define MZL_OS_FILE_SYSTEM_ITEMS(X) \
  X(std::string, label) \
  X(uint64_t, used_bytes) \
  X(uint32_t, file_system_type) \
  X(persistent_path_manager, mount_points) \
  X(uint8_t, is_boot_device) \
  X(uint8_t, contains_page_file)

#define MZL_OS_POOL_ITEMS(X) \
  X(std::string, device_name) \
  X(std::string, persistent_uid) \
  X(uint64_t, physical_extent_size_bytes) \
  X(uint64_t, physical_extent_count) \
  X(uint64_t, size_bytes)

#define MZL_OS_POOL_VOLUME_ITEMS(X) \
  MZL_OS_VOLUME_ITEMS(X) \
  X(uint64_t, physical_extent_size_bytes) \
  X(uint64_t, physical_extent_count) \
  X(persistent_path_manager, persistent_paths)

#define MZL_OS_RAID_ITEMS(X) \
  MZL_OS_VOLUME_ITEMS(X) \
  X(uint64_t, stripe_size_bytes) \
  X(uint32_t, raid_type) \
  X(uint32_t, raid_status) \
  X(persistent_path_manager, persistent_paths)

#define MZL_OS_ITEM_MEMBER(type, name) mutable type name{};

// The kinds that keep a list of persistent paths (item paths_item): adding
// a path sets the item's bits in both masks, clearing clears them.
#define MZL_OS_PERSISTENT_PATHS                                  \
  vlx_error_code_t add_persistent_path(const char* path) const; \
  void clear_persistent_paths() const

// The platform's system-data cache options of a kind.
#define MZL_OS_RECACHE_OPTIONS                                                     \
  static vlx_error_code_t set_cache_file_enabled(uint8_t enabled, vlx_error* err); \
  static vlx_error_code_t set_immediate_recache(vlx_error* err);                   \
  static vlx_error_code_t set_recache_interval_seconds(uint32_t seconds, vlx_error* err)

// Finding an object of the kind by its path, by copying another, and one
// step of the iteration over every object of the kind.
#define MZL_OS_CREATE_FROM_PATH(cls) \
  static vlx_error_code_t create_from_path(cls** out, vlx_error* err, const char* path)
#define MZL_OS_CREATE_FROM_COPY(cls) \
  static vlx_error_code_t create_from_copy(cls** out, cls* source, vlx_error* err)
#define MZL_OS_ITERATE_ALL(cls) static bool iterate(cls** cursor, uint8_t flag, vlx_error* err)

#define MZL_OS_PLATFORM_COMMON(cls)                                \
 public:                                                           \
  cls() = default;                                                 \
  cls(const cls&) = delete;                                        \
  cls& operator=(const cls&) = delete;                             \
  virtual ~cls();                                                  \
  /* Fetches item k; a failure goes into the record. */            \
  virtual void fetch_item(uint32_t item, vlx_error* err) const = 0; \
  /* Item k as a typed view (none for a number past the last). */  \
  item_ref item(uint32_t k) const;                                 \
  mutable uint32_t loaded_mask = 0;                                \
  mutable uint32_t available_mask = 0

class cluster_handle_platform {
  MZL_OS_PLATFORM_COMMON(cluster_handle_platform);
  static vlx_error_code_t create(cluster_handle_platform** out, vlx_error* err);

  MZL_OS_CLUSTER_ITEMS(MZL_OS_ITEM_MEMBER)
};

class disk_handle_platform {
  MZL_OS_PLATFORM_COMMON(disk_handle_platform);
  MZL_OS_CREATE_FROM_PATH(disk_handle_platform);
  MZL_OS_CREATE_FROM_COPY(disk_handle_platform);
  MZL_OS_ITERATE_ALL(disk_handle_platform);
  static bool mzl_is_disk(const char* path);
  MZL_OS_PERSISTENT_PATHS;
  static constexpr uint32_t paths_item = 10;

  MZL_OS_DISK_ITEMS(MZL_OS_ITEM_MEMBER)
};

class extent_handle_platform {
  MZL_OS_PLATFORM_COMMON(extent_handle_platform);
  static vlx_error_code_t create_from_path(extent_handle_platform** out, void** extra,
                                           vlx_error* err, const char* path);
  MZL_OS_CREATE_FROM_COPY(extent_handle_platform);
  static bool iterate_used_by_raid(extent_handle_platform** cursor, raid_handle_platform* parent,
                                   uint8_t flag, vlx_error* err);
  static bool iterate_allocated_from_raid(extent_handle_platform** cursor,
                                          raid_handle_platform* parent, uint8_t flag,
                                          vlx_error* err);
  static bool iterate_allocated_from_disk(extent_handle_platform** cursor,
                                          disk_handle_platform* parent, uint8_t flag,
                                          vlx_error* err);
  static bool iterate_used_by_pool(extent_handle_platform** cursor, pool_handle_platform* parent,
                                   uint8_t flag, vlx_error* err);
  static bool mzl_os_is_extent(const char* path);
  MZL_OS_PERSISTENT_PATHS;
  static constexpr uint32_t paths_item = 9;

  MZL_OS_EXTENT_ITEMS(MZL_OS_ITEM_MEMBER)
};

class file_system_handle_platform {
  MZL_OS_PLATFORM_COMMON(file_system_handle_platform);
  static vlx_error_code_t create_from_extent(file_system_handle_platform** out,
                                             extent_handle_platform* source, vlx_error* err);
  static vlx_error_code_t create_from_pool_volume(file_system_handle_platform** out,
                                                  pool_volume_handle_platform* source,
                                                  vlx_error* err);
  MZL_OS_CREATE_FROM_COPY(file_system_handle_platform);
  static vlx_error_code_t set_blkid_async_enabled(uint8_t enabled, vlx_error* err);
  MZL_OS_RECACHE_OPTIONS;
  // Adds a copy of the path to the mount points and sets bit 3 of both
  // masks; a full list or exhausted memory leaves everything as it was.
  vlx_error_code_t add_mount_point(const char* path) const;
  // Empties the mount points; the masks stay as they are.
  void clear_mount_points() const;
  static constexpr uint32_t paths_item = 3;

  MZL_OS_FILE_SYSTEM_ITEMS(MZL_OS_ITEM_MEMBER)
};

class pool_handle_platform {
  MZL_OS_PLATFORM_COMMON(pool_handle_platform);
  MZL_OS_CREATE_FROM_PATH(pool_handle_platform);
  MZL_OS_CREATE_FROM_COPY(pool_handle_platform);
  MZL_OS_ITERATE_ALL(pool_handle_platform);
  static bool is_pool(const char* path);
  static vlx_error_code_t set_lvm_async_enabled(uint8_t enabled, vlx_error* err);
  MZL_OS_RECACHE_OPTIONS;

  MZL_OS_POOL_ITEMS(MZL_OS_ITEM_MEMBER)
};

class pool_volume_handle_platform {
  MZL_OS_PLATFORM_COMMON(pool_volume_handle_platform);
  MZL_OS_CREATE_FROM_PATH(pool_volume_handle_platform);
  static vlx_error_code_t create_from_name(pool_volume_handle_platform** out, vlx_error* err,
                                           const char* name1, const char* name2);
  MZL_OS_CREATE_FROM_COPY(pool_volume_handle_platform);
  static bool iterate_from_pool(pool_volume_handle_platform** cursor, pool_handle_platform* parent,
                                uint8_t flag, vlx_error* err);
  static bool is_pool_volume(const char* path);
  MZL_OS_RECACHE_OPTIONS;
  MZL_OS_PERSISTENT_PATHS;
  static constexpr uint32_t paths_item = 8;

  MZL_OS_POOL_VOLUME_ITEMS(MZL_OS_ITEM_MEMBER)
};

class raid_handle_platform {
  MZL_OS_PLATFORM_COMMON(raid_handle_platform);
  MZL_OS_CREATE_FROM_PATH(raid_handle_platform);
  MZL_OS_CREATE_FROM_COPY(raid_handle_platform);
  MZL_OS_ITERATE_ALL(raid_handle_platform);
  static bool is_raid(const char* path);
  MZL_OS_PERSISTENT_PATHS;
  static constexpr uint32_t paths_item = 9;

  MZL_OS_RAID_ITEMS(MZL_OS_ITEM_MEMBER)
};

#undef MZL_OS_PLATFORM_COMMON
#undef MZL_OS_CREATE_FROM_PATH
#undef MZL_OS_CREATE_FROM_COPY
#undef MZL_OS_ITERATE_ALL
#undef MZL_OS_PERSISTENT_PATHS
#undef MZL_OS_RECACHE_OPTIONS
#undef MZL_OS_ITEM_MEMBER

}  // namespace mzl_os
