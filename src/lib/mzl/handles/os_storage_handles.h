// The handles of the host's storage objects: disk, RAID set, pool, pool
// volume and file system (the extent handle is in extent_handle.h). Each
// wraps one platform object (os_storage.h) through a shared holder, loads its
// fields by the platform's reading rule into attributes, and offers the
// static operations the C interface wraps: path tests, creation by path or
// copy, iteration and the cache switches.
//
// No handle is ever handed out without a platform object: a platform that
// answers success without giving one is answered with 15.
#pragma once

#include <new>

#include "mzl/handles/handle_base.h"
#include "mzl/handles/os_storage.h"

namespace mzl {

// Turns a platform's fields into a handle's attributes for one group load:
// each field is read by the platform's rule with a record of the pass, and
// stored when present. The result is the record's code after the first
// field, replaced by each later nonzero code.
class MZL_INTERNAL field_loader {
 public:
  field_loader(storage_platform *platform, handle_base *handle) : p_(platform), h_(handle) {}

  bool read(uint32_t kind);
  void text(uint32_t kind, uint32_t id, const std::string &value, uint32_t size) {
    if (read(kind)) h_->store_string_value(id, value.c_str(), size);
  }
  void u8(uint32_t kind, uint32_t id, const uint32_t &value) {
    if (read(kind)) h_->store_uint8_value(id, value != 0);
  }
  void u32(uint32_t kind, uint32_t id, const uint32_t &value) {
    if (read(kind)) h_->store_uint32_value(id, value);
  }
  template <typename T>
  void u64(uint32_t kind, uint32_t id, const T &value) {
    if (read(kind)) h_->store_uint64_value(id, uint64_t(value));
  }
  // Records the result for `group`; a failure's text goes to `err`.
  vlx_error_code_t finish(uint16_t group, vlx_error_t *err);

 private:
  storage_platform *p_;
  handle_base *h_;
  vlx_error_t pass_{};
  vlx_error_code_t result_ = 0;
  bool first_ = true;
};

// A handle over one platform object of type P, shared through a holder.
template <class Base, class P>
class MZL_INTERNAL platform_handle : public Base {
 public:
  using platform_type = P;
  ~platform_handle() override {
    if (holder_) holder_->release();
  }
  P *platform() const { return platform_; }

  // Holds `object` from now on (a new holder of count 1); false when memory
  // for the holder runs out, and the object is then destroyed.
  bool take(P *object) {
    if (object == platform_) return true;
    platform_holder *h = platform_holder::create(object);
    if (!h) {
      delete object;
      return false;
    }
    if (holder_) holder_->release();
    holder_ = h;
    platform_ = object;
    return true;
  }

  // The platform fetches every field again on the next read.
  vlx_error_code_t clear_cache(vlx_error_t *err) override {
    if (platform_) platform_->forget();
    return Base::clear_cache(err);
  }

 protected:
  P *platform_ = nullptr;
  platform_holder *holder_ = nullptr;
};

// The creation steps shared by every kind: a new handle, the platform's
// object from `make` (which reports its own errors), 15 when it gave none.
template <class H, class Make>
vlx_error_code_t create_os_handle(H **out, vlx_error_t *err, Make make) {
  H *h = new (std::nothrow) H;
  if (!h) return set_error(MZL_ERR_OUT_OF_MEMORY, err);
  typename H::platform_type *p = nullptr;
  vlx_error_code_t r = make(&p);
  if (r != 0) {
    delete p;
    delete h;
    return r;
  }
  if (!p) {
    delete h;
    *out = nullptr;
    return set_error(MZL_ERR_NOT_SUPPORTED_ON_OS, err);
  }
  if (!h->take(p)) {
    delete h;
    return set_error(MZL_ERR_OUT_OF_MEMORY, err);
  }
  *out = h;
  return 0;
}

// One iteration step: a new handle gets the object after the one the
// cursor's handle holds; with `free_previous` the cursor's handle is
// destroyed; at the end the cursor becomes null and the answer is false.
// Out of memory: 6, false, the cursor left as it was.
template <class H, class Step>
bool iterate_os_handle(H **cursor, uint8_t free_previous, vlx_error_t *err, Step step) {
  H *next = new (std::nothrow) H;
  if (!next) {
    set_error(MZL_ERR_OUT_OF_MEMORY, err);
    return false;
  }
  typename H::platform_type *local = *cursor ? (*cursor)->platform() : nullptr;
  const bool more = step(&local, err);
  if (more && !next->take(local)) {
    delete next;
    set_error(MZL_ERR_OUT_OF_MEMORY, err);
    return false;
  }
  if (free_previous && *cursor) delete *cursor;
  if (!more) {
    delete next;
    next = nullptr;
  }
  *cursor = next;
  return more;
}

class MZL_INTERNAL disk_handle : public platform_handle<access_handle, disk_handle_platform> {
 public:
  uint64_t get_handle_type() const override;
  const char *get_object_name() const override { return "disk"; }
  vlx_error_code_t load_group(uint16_t group, vlx_error_t *err) override;
  vlx_error_code_t get_group_id_for_field(uint32_t id, uint16_t *group, vlx_error_t *err) override;
  vlx_error_code_t persistent_paths(const char ***paths, uint16_t *count, vlx_error_t *err) override;
  static disk_handle *from_handle_base(handle_base *h) { return dynamic_cast<disk_handle *>(h); }

  static bool mzl_os_is_disk(const char *path, vlx_error_t *err);
  static bool mzl_os_disk_iterate(disk_handle **cursor, uint8_t free_previous, vlx_error_t *err);
  static vlx_error_code_t mzl_os_disk_create_handle_by_path(disk_handle **out, vlx_error_t *err, const char *path);
  static vlx_error_code_t mzl_os_disk_create_by_copy(disk_handle **out, vlx_error_t *err, handle_base *source);
  // The disk that carries a virtual storage unit: the disk whose is_nbm is
  // true and whose serial number is the unit's module's.
  static vlx_error_code_t create_from_vsu(mzl_handle_t *out, vlx_error_t *err, mzl_handle_t vsu);
  // The steps after the unit's flash-module handle is made (which it takes
  // and destroys): 12 when the module has no serial number, else the walk.
  static vlx_error_code_t disk_of_module(mzl_handle_t *out, vlx_error_t *err, mzl_handle_t nbm);
  // The walk of create_from_vsu once the module's serial number is known:
  // 0 with the disk in `out`, else `out` null and the walk's error or 2.
  static vlx_error_code_t find_by_module_serial(mzl_handle_t *out, vlx_error_t *err, const char *serial);
};

class MZL_INTERNAL raid_handle : public platform_handle<access_handle, raid_handle_platform> {
 public:
  uint64_t get_handle_type() const override;
  const char *get_object_name() const override { return "raid"; }
  vlx_error_code_t load_group(uint16_t group, vlx_error_t *err) override;
  vlx_error_code_t get_group_id_for_field(uint32_t id, uint16_t *group, vlx_error_t *err) override;
  vlx_error_code_t persistent_paths(const char ***paths, uint16_t *count, vlx_error_t *err) override;
  static raid_handle *from_handle_base(handle_base *h) { return dynamic_cast<raid_handle *>(h); }

  static bool mzl_os_is_raid(const char *path, vlx_error_t *err);
  static bool mzl_os_raid_iterate(raid_handle **cursor, uint8_t free_previous, vlx_error_t *err);
  static vlx_error_code_t mzl_os_raid_create_handle_by_path(raid_handle **out, vlx_error_t *err, const char *path);
  static vlx_error_code_t mzl_os_raid_create_by_copy(raid_handle **out, vlx_error_t *err, handle_base *source);
};

class MZL_INTERNAL pool_handle : public platform_handle<cachable_handle, pool_handle_platform> {
 public:
  uint64_t get_handle_type() const override;
  const char *get_object_name() const override { return "pool"; }
  vlx_error_code_t load_group(uint16_t group, vlx_error_t *err) override;
  vlx_error_code_t get_group_id_for_field(uint32_t id, uint16_t *group, vlx_error_t *err) override;
  static pool_handle *from_handle_base(handle_base *h) { return dynamic_cast<pool_handle *>(h); }

  static bool mzl_os_is_pool(const char *path, vlx_error_t *err);
  static bool mzl_os_pool_iterate(pool_handle **cursor, uint8_t free_previous, vlx_error_t *err);
  static vlx_error_code_t mzl_os_pool_create_handle_by_path(pool_handle **out, vlx_error_t *err, const char *path);
  static vlx_error_code_t mzl_os_pool_set_cache_file_enabled(uint8_t on, vlx_error_t *err);
  static vlx_error_code_t mzl_os_pool_set_immediate_recache(vlx_error_t *err);
  static vlx_error_code_t mzl_os_pool_set_recache_interval_seconds(uint32_t seconds, vlx_error_t *err);
};

class MZL_INTERNAL pool_volume_handle : public platform_handle<access_handle, pool_volume_handle_platform> {
 public:
  uint64_t get_handle_type() const override;
  const char *get_object_name() const override { return "pool_volume"; }
  vlx_error_code_t load_group(uint16_t group, vlx_error_t *err) override;
  vlx_error_code_t get_group_id_for_field(uint32_t id, uint16_t *group, vlx_error_t *err) override;
  vlx_error_code_t persistent_paths(const char ***paths, uint16_t *count, vlx_error_t *err) override;
  static pool_volume_handle *from_handle_base(handle_base *h) { return dynamic_cast<pool_volume_handle *>(h); }

  static bool mzl_os_is_pool_volume(const char *path, vlx_error_t *err);
  // The volumes of `pool`; a parent that is not a pool: 1, the cursor as it was.
  static bool mzl_os_pool_volume_iterate_from_pool(pool_volume_handle **cursor, handle_base *pool,
                                                   uint8_t free_previous, vlx_error_t *err);
  static vlx_error_code_t mzl_os_pool_volume_create_handle_by_path(pool_volume_handle **out, vlx_error_t *err,
                                                                   const char *path);
  static vlx_error_code_t mzl_os_pool_volume_create_by_copy(pool_volume_handle **out, vlx_error_t *err,
                                                            handle_base *source);
  static vlx_error_code_t mzl_os_pool_volume_set_cache_file_enabled(uint8_t on, vlx_error_t *err);
  static vlx_error_code_t mzl_os_pool_volume_set_immediate_recache(vlx_error_t *err);
  static vlx_error_code_t mzl_os_pool_volume_set_recache_interval_seconds(uint32_t seconds, vlx_error_t *err);
};

class MZL_INTERNAL file_system_handle : public platform_handle<cachable_handle, file_system_handle_platform> {
 public:
  uint64_t get_handle_type() const override;
  const char *get_object_name() const override { return "file_system"; }
  vlx_error_code_t load_group(uint16_t group, vlx_error_t *err) override;
  vlx_error_code_t get_group_id_for_field(uint32_t id, uint16_t *group, vlx_error_t *err) override;
  // Also empties the mount points.
  vlx_error_code_t clear_cache(vlx_error_t *err) override;
  static file_system_handle *from_handle_base(handle_base *h) { return dynamic_cast<file_system_handle *>(h); }

  // The platform object's mount points (owned by it, valid until the next
  // clear_cache or the handle's end), fetched once.
  vlx_error_code_t file_system_mount_points(const char ***mount_points, uint16_t *count, vlx_error_t *err);

  static vlx_error_code_t mzl_os_file_system_create_handle_from_extent(file_system_handle **out, vlx_error_t *err,
                                                                       handle_base *source);
  static vlx_error_code_t mzl_os_file_system_create_handle_from_pool_volume(file_system_handle **out,
                                                                            vlx_error_t *err, handle_base *source);
  static vlx_error_code_t mzl_os_file_system_set_cache_file_enabled(uint8_t on, vlx_error_t *err);
  static vlx_error_code_t mzl_os_file_system_set_immediate_recache(vlx_error_t *err);
  static vlx_error_code_t mzl_os_file_system_set_recache_interval_seconds(uint32_t seconds, vlx_error_t *err);
};

}  // namespace mzl
