// The seven concrete OS-storage handle classes. Each is a thin layer over one
// platform object (platform.h), held through a shared count block: it makes
// handles through its static functions (by path, name, copy, from a parent
// object or by stepping a cursor), loads its groups from the platform
// object's items into the value cache (the loaders are the kind's layout,
// generated from data/kinds.txt), hands out persistent paths or mount points
// and forwards class-wide options and path tests to its platform class.
//
// The exported C functions are the only callers of the statics.
#pragma once

#include <atomic>

#include "vlx_mgmt_mzl/os_storage/field_table.h"
#include "vlx_mgmt_mzl/os_storage/handle_base.h"
#include "vlx_mgmt_mzl/os_storage/platform.h"

namespace mzl_os {

// Runs one loader over a platform object: every step's items are fetched
// when not loaded yet, stored when available. The result starts at 11 and
// follows the local record after each step until it is 0 once.
template <typename P>
vlx_error_code_t run_loader(handle_base& h, const P& p, const group_loader& loader,
                            vlx_error* local);

// Reads item k of p: fetches it when not loaded (then marks it loaded,
// whatever the fetch did); true when it holds a value.
template <typename P>
bool read_item(const P& p, uint32_t item, vlx_error* err) {
  uint32_t bit = 1u << item;
  if (!(p.loaded_mask & bit)) {
    p.fetch_item(item, err);
    p.loaded_mask |= bit;
  }
  return (p.available_mask & bit) != 0;
}

// The platform object and its shared count block.
template <typename P, typename Base>
class platform_handle : public Base {
 public:
  using platform_type = P;

  ~platform_handle() override { release(); }

  P* platform() const { return block_->object; }

  // Takes P (after a create or an iterate step); the previous object's
  // reference is released. Throws std::bad_alloc when no block can be made.
  void adopt(P* p) {
    if (p == block_->object) return;
    auto* fresh = new block{{1}, p};
    release();
    block_ = fresh;
  }

  vlx_error_code_t get_group_id_for_field(uint32_t field, uint16_t* group,
                                          vlx_error* err) override {
    return kind_convert_id_to_group(layout(), field, group, err);
  }
  uint64_t get_handle_type() const override { return layout().code; }
  const char* get_object_name() const override { return layout().name; }

  // Resets the platform object's masks so every item is fetched anew, then
  // empties the value cache.
  vlx_error_code_t clear_cache(vlx_error* err) override {
    if (P* p = platform()) {
      p->loaded_mask = 0;
      p->available_mask = 0;
    }
    return Base::clear_cache(err);
  }

  virtual const kind_layout& layout() const = 0;

 protected:
  platform_handle() : block_(new block{{1}, nullptr}) {}

  // The loader of group g, or null.
  const group_loader* loader_of(uint16_t group) const {
    const kind_layout& k = layout();
    if (group < 1 || group > k.group_count) return nullptr;
    return &k.loaders[group - 1];
  }

  // Runs group g's loader and records its result (a group without a loader
  // loads nothing with result 0).
  vlx_error_code_t load_recorded(uint16_t group, vlx_error* err) {
    vlx_error local{};
    vlx_error_code_t r = 0;
    const group_loader* l = loader_of(group);
    if (l && platform()) r = run_loader(*this, *platform(), *l, &local);
    if (r && vlx_error_code_of(local) == r) return this->set_group_result(group, local, err);
    return this->set_group_result(group, uint64_t{r}, err);
  }

  // The persistent paths (or mount points) of the platform object: fetched
  // with the caller's record when not loaded yet; a failed fetch is
  // returned as its error, the outputs left as they were, and is tried
  // again on the next call.
  vlx_error_code_t platform_paths(persistent_path_manager P::*list, const char*** paths,
                                  uint16_t* count, vlx_error* err) {
    P* p = platform();
    uint32_t item = layout().paths_item;
    if (p && !(p->loaded_mask & (1u << item))) {
      vlx_error local{};
      p->fetch_item(item, &local);
      if (vlx_error_code_t r = vlx_error_code_of(local)) {
        copy_error(err, &local);
        return r;
      }
      p->loaded_mask |= 1u << item;
    }
    uint16_t n = 0;
    const char** array = p ? (p->*list).get_ptr_array(&n) : nullptr;
    if (paths) *paths = array;
    if (count) *count = n;
    return set_error(0, err);
  }

 private:
  struct block {
    std::atomic<int32_t> count;
    P* object;
  };

  void release() {
    if (!block_) return;
    if (block_->count.fetch_sub(1) == 1) {
      delete block_->object;
      delete block_;
    }
    block_ = nullptr;
  }

  block* block_;
};

class cluster_handle final : public platform_handle<cluster_handle_platform, cachable_handle> {
 public:
  const kind_layout& layout() const override;
  vlx_error_code_t load_group(uint16_t group, vlx_error* err) override;
  // Copies the two cluster items anew on every call; never recorded.
  virtual vlx_error_code_t load_group_cluster_info(uint16_t group, vlx_error* err);

  static vlx_error_code_t mzl_os_create_cluster_handle(void** out, vlx_error* err);
  static bool mzl_os_is_host_cluster_master(vlx_error* err);
};

class disk_handle final : public platform_handle<disk_handle_platform, access_handle> {
 public:
  const kind_layout& layout() const override;
  vlx_error_code_t load_group(uint16_t group, vlx_error* err) override;
  vlx_error_code_t persistent_paths(const char*** paths, uint16_t* count,
                                    vlx_error* err) override;

  static vlx_error_code_t mzl_os_disk_create_handle_by_path(void** out, vlx_error* err,
                                                            const char* path);
  static vlx_error_code_t mzl_os_disk_create_by_copy(void** out, vlx_error* err, void* source);
  static bool mzl_os_disk_iterate(disk_handle** cursor, uint8_t free_previous, vlx_error* err);
  static bool mzl_os_is_disk(const char* path, vlx_error* err);

 protected:
  vlx_error_code_t load_group_disk_all(vlx_error* err) { return load_recorded(1, err); }
};

class extent_handle final : public platform_handle<extent_handle_platform, access_handle> {
 public:
  const kind_layout& layout() const override;
  vlx_error_code_t load_group(uint16_t group, vlx_error* err) override;
  vlx_error_code_t persistent_paths(const char*** paths, uint16_t* count,
                                    vlx_error* err) override;

  static vlx_error_code_t mzl_os_extent_create_handle_by_path(void** out, void** extra,
                                                              vlx_error* err, const char* path);
  static vlx_error_code_t mzl_os_extent_create_by_copy(void** out, vlx_error* err, void* source);
  static bool mzl_os_extent_iterate_used_by_pool(extent_handle** cursor, void* parent,
                                                 uint8_t free_previous, vlx_error* err);
  static bool mzl_os_extent_iterate_allocated_from_disk(extent_handle** cursor, void* parent,
                                                        uint8_t free_previous, vlx_error* err);
  static bool mzl_os_extent_iterate_allocated_from_raid(extent_handle** cursor, void* parent,
                                                        uint8_t free_previous, vlx_error* err);
  static bool mzl_os_extent_iterate_used_by_raid(extent_handle** cursor, void* parent,
                                                 uint8_t free_previous, vlx_error* err);
  static bool mzl_os_is_extent(const char* path, vlx_error* err);

 protected:
  vlx_error_code_t load_group_extent_all(vlx_error* err) { return load_recorded(1, err); }
};

class file_system_handle final
    : public platform_handle<file_system_handle_platform, cachable_handle> {
 public:
  const kind_layout& layout() const override;
  vlx_error_code_t load_group(uint16_t group, vlx_error* err) override;
  // Also empties the platform object's mount points.
  vlx_error_code_t clear_cache(vlx_error* err) override;
  vlx_error_code_t file_system_mount_points(const char*** points, uint16_t* count,
                                            vlx_error* err);

  static vlx_error_code_t mzl_os_file_system_create_handle_from_extent(void** out, vlx_error* err,
                                                                      void* source);
  static vlx_error_code_t mzl_os_file_system_create_handle_from_pool_volume(void** out,
                                                                           vlx_error* err,
                                                                           void* source);
  static vlx_error_code_t mzl_os_set_blkid_async_enabled(uint8_t enabled, vlx_error* err);
  static vlx_error_code_t mzl_os_file_system_set_cache_file_enabled(uint8_t enabled,
                                                                   vlx_error* err);
  static vlx_error_code_t mzl_os_file_system_set_immediate_recache(vlx_error* err);
  static vlx_error_code_t mzl_os_file_system_set_recache_interval_seconds(uint32_t seconds,
                                                                         vlx_error* err);

 protected:
  vlx_error_code_t load_group_file_system_all(vlx_error* err) { return load_recorded(1, err); }
};

class pool_handle final : public platform_handle<pool_handle_platform, cachable_handle> {
 public:
  const kind_layout& layout() const override;
  vlx_error_code_t load_group(uint16_t group, vlx_error* err) override;

  static vlx_error_code_t mzl_os_pool_create_handle_by_path(void** out, vlx_error* err,
                                                            const char* path);
  static bool mzl_os_pool_iterate(pool_handle** cursor, uint8_t free_previous, vlx_error* err);
  static bool mzl_os_is_pool(const char* path, vlx_error* err);
  static vlx_error_code_t mzl_os_set_lvm_async_enabled(uint8_t enabled, vlx_error* err);
  static vlx_error_code_t mzl_os_pool_set_cache_file_enabled(uint8_t enabled, vlx_error* err);
  static vlx_error_code_t mzl_os_pool_set_immediate_recache(vlx_error* err);
  static vlx_error_code_t mzl_os_pool_set_recache_interval_seconds(uint32_t seconds,
                                                                  vlx_error* err);

 protected:
  vlx_error_code_t load_group_pool_dynamic(vlx_error* err) { return load_recorded(1, err); }
  vlx_error_code_t load_group_pool_static(vlx_error* err) { return load_recorded(2, err); }
};

class pool_volume_handle final
    : public platform_handle<pool_volume_handle_platform, access_handle> {
 public:
  const kind_layout& layout() const override;
  vlx_error_code_t load_group(uint16_t group, vlx_error* err) override;
  vlx_error_code_t persistent_paths(const char*** paths, uint16_t* count,
                                    vlx_error* err) override;

  static vlx_error_code_t mzl_os_pool_volume_create_handle_by_path(void** out, vlx_error* err,
                                                                   const char* path);
  static vlx_error_code_t mzl_os_pool_volume_create_handle_by_name(void** out, vlx_error* err,
                                                                   const char* name1,
                                                                   const char* name2);
  static vlx_error_code_t mzl_os_pool_volume_create_by_copy(void** out, vlx_error* err,
                                                            void* source);
  static bool mzl_os_pool_volume_iterate_from_pool(pool_volume_handle** cursor, void* pool,
                                                   uint8_t free_previous, vlx_error* err);
  static bool mzl_os_is_pool_volume(const char* path, vlx_error* err);
  static vlx_error_code_t mzl_os_pool_volume_set_cache_file_enabled(uint8_t enabled,
                                                                   vlx_error* err);
  static vlx_error_code_t mzl_os_pool_volume_set_immediate_recache(vlx_error* err);
  static vlx_error_code_t mzl_os_pool_volume_set_recache_interval_seconds(uint32_t seconds,
                                                                         vlx_error* err);

 protected:
  vlx_error_code_t load_group_pool_volume_dynamic(vlx_error* err) { return load_recorded(1, err); }
  vlx_error_code_t load_group_pool_volume_static(vlx_error* err) { return load_recorded(2, err); }
};

class raid_handle final : public platform_handle<raid_handle_platform, access_handle> {
 public:
  const kind_layout& layout() const override;
  vlx_error_code_t load_group(uint16_t group, vlx_error* err) override;
  vlx_error_code_t persistent_paths(const char*** paths, uint16_t* count,
                                    vlx_error* err) override;

  static vlx_error_code_t mzl_os_raid_create_handle_by_path(void** out, vlx_error* err,
                                                            const char* path);
  static vlx_error_code_t mzl_os_raid_create_by_copy(void** out, vlx_error* err, void* source);
  static bool mzl_os_raid_iterate(raid_handle** cursor, uint8_t free_previous, vlx_error* err);
  static bool mzl_os_is_raid(const char* path, vlx_error* err);

 protected:
  vlx_error_code_t load_group_raid_all(vlx_error* err) { return load_recorded(1, err); }
};

}  // namespace mzl_os
