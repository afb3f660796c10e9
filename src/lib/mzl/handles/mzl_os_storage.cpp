// The C functions of the storage object kinds: thin wrappers over the
// handle classes that clear the record, build the kind's tables and keep
// every exception inside.
#include "mzl/handles/mzl_os_storage.h"

#include <cstring>

#include "mzl/handles/extent_handle.h"
#include "mzl/handles/generated/mzl_api.h"
#include "mzl/handles/generated/mzl_types.h"

using mzl::handle_base;

namespace {

void clear(vlx_error_t *err) {
  if (err) std::memset(err, 0, sizeof *err);
}

// The kind's tables, built on first use: false (with 6) when they cannot be.
bool ready(vlx_error_code_t (*init)(), vlx_error_t *err) {
  if (init() == 0) return true;
  mzl::set_error(MZL_ERR_OUT_OF_MEMORY, err);
  return false;
}

template <class H, class Step>
uint8_t iterate(vlx_error_code_t (*init)(), mzl_handle_t *cursor, vlx_error_t *err, Step step) noexcept {
  try {
    clear(err);
    if (!cursor) {
      mzl::set_error(MZL_ERR_INVALID_HANDLE, err);
      return 0;
    }
    if (!ready(init, err)) return 0;
    // A handle of another kind counts as an empty cursor: neither used nor
    // destroyed, and overwritten below.
    H *current = *cursor ? dynamic_cast<H *>(handle_base::from_opaque_handle(*cursor)) : nullptr;
    const bool more = step(&current);
    *cursor = current;
    return more ? 1 : 0;
  } catch (...) {
    mzl::set_error(MZL_ERR_OUT_OF_MEMORY, err);
    return 0;
  }
}

// A creator by path or copy: the new handle on success; null when the host
// has no such object (15); otherwise `out` as it was.
template <class H, class Create>
vlx_error_code_t create(vlx_error_code_t (*init)(), mzl_handle_t *out, vlx_error_t *err, Create make) noexcept {
  try {
    clear(err);
    if (!out) return mzl::set_error(MZL_ERR_INVALID_HANDLE, err);
    if (!ready(init, err)) return MZL_ERR_OUT_OF_MEMORY;
    H *h = nullptr;
    const vlx_error_code_t r = make(&h);
    if (r == 0 || r == MZL_ERR_NOT_SUPPORTED_ON_OS) *out = h;
    return r;
  } catch (...) {
    return mzl::set_error(MZL_ERR_OUT_OF_MEMORY, err);
  }
}

template <class Call>
vlx_error_code_t setting(vlx_error_code_t (*init)(), vlx_error_t *err, Call call) noexcept {
  try {
    clear(err);
    if (!ready(init, err)) return MZL_ERR_OUT_OF_MEMORY;
    return call();
  } catch (...) {
    return mzl::set_error(MZL_ERR_OUT_OF_MEMORY, err);
  }
}

template <class Test>
uint8_t path_test(const char *path, Test test) noexcept {
  try {
    return path && test(path) ? 1 : 0;
  } catch (...) {
    return 0;
  }
}

const char *uid_of(mzl_handle_t h) {
  if (!h || !mzl_has_persistent_uid(h, nullptr)) return nullptr;
  return mzl_persistent_uid(h, nullptr);
}

int compare(mzl_handle_t a, mzl_handle_t b) noexcept {
  try {
    const char *ua = uid_of(a);
    if (!ua) return -1;
    const char *ub = uid_of(b);
    if (!ub) return 1;
    return std::strcmp(ua, ub);
  } catch (...) {
    return -1;
  }
}

handle_base *hb(mzl_handle_t h) { return handle_base::from_opaque_handle(h); }

}  // namespace

extern "C" {

vlx_error_code_t mzl_file_system_mount_points(mzl_handle_t file_system, const char ***mount_points, uint16_t *count,
                                              vlx_error_t *err) {
  return setting(mzl_file_system_init, err, [&] {
    mzl::file_system_handle *fs = file_system ? mzl::file_system_handle::from_handle_base(hb(file_system)) : nullptr;
    if (!fs) return mzl::set_error(MZL_ERR_INVALID_HANDLE, err);
    return fs->file_system_mount_points(mount_points, count, err);
  });
}

vlx_error_code_t mzl_file_system_set_cache_file_enabled(uint8_t enabled, vlx_error_t *err) {
  return setting(mzl_file_system_init, err,
                 [&] { return mzl::file_system_handle::mzl_os_file_system_set_cache_file_enabled(enabled, err); });
}
vlx_error_code_t mzl_file_system_set_immediate_recache(vlx_error_t *err) {
  return setting(mzl_file_system_init, err,
                 [&] { return mzl::file_system_handle::mzl_os_file_system_set_immediate_recache(err); });
}
vlx_error_code_t mzl_file_system_set_recache_interval_seconds(uint32_t seconds, vlx_error_t *err) {
  return setting(mzl_file_system_init, err, [&] {
    return mzl::file_system_handle::mzl_os_file_system_set_recache_interval_seconds(seconds, err);
  });
}

vlx_error_code_t mzl_file_system_create_handle_from_pool_volume(mzl_handle_t pool_volume, mzl_handle_t *file_system,
                                                                vlx_error_t *err) {
  return setting(mzl_file_system_init, err, [&] {
    if (!file_system) return mzl::set_error(MZL_ERR_INVALID_HANDLE, err);
    mzl::file_system_handle *h = nullptr;
    vlx_error_code_t r = mzl::file_system_handle::mzl_os_file_system_create_handle_from_pool_volume(
        &h, err, pool_volume ? hb(pool_volume) : nullptr);
    if (r == 0) *file_system = h;
    return r;
  });
}

vlx_error_code_t mzl_file_system_create_handle_from_extent(mzl_handle_t extent, mzl_handle_t *file_system,
                                                           vlx_error_t *err) {
  return setting(mzl_file_system_init, err, [&] {
    if (!file_system) return mzl::set_error(MZL_ERR_INVALID_HANDLE, err);
    mzl::file_system_handle *h = nullptr;
    vlx_error_code_t r =
        mzl::file_system_handle::mzl_os_file_system_create_handle_from_extent(&h, err, extent ? hb(extent) : nullptr);
    if (r == 0) *file_system = h;
    return r;
  });
}

vlx_error_code_t mzl_pool_set_cache_file_enabled(uint8_t enabled, vlx_error_t *err) {
  return setting(mzl_pool_init, err, [&] { return mzl::pool_handle::mzl_os_pool_set_cache_file_enabled(enabled, err); });
}
vlx_error_code_t mzl_pool_set_immediate_recache(vlx_error_t *err) {
  return setting(mzl_pool_init, err, [&] { return mzl::pool_handle::mzl_os_pool_set_immediate_recache(err); });
}
vlx_error_code_t mzl_pool_set_recache_interval_seconds(uint32_t seconds, vlx_error_t *err) {
  return setting(mzl_pool_init, err,
                 [&] { return mzl::pool_handle::mzl_os_pool_set_recache_interval_seconds(seconds, err); });
}
vlx_error_code_t mzl_pool_volume_set_cache_file_enabled(uint8_t enabled, vlx_error_t *err) {
  return setting(mzl_pool_volume_init, err,
                 [&] { return mzl::pool_volume_handle::mzl_os_pool_volume_set_cache_file_enabled(enabled, err); });
}
vlx_error_code_t mzl_pool_volume_set_immediate_recache(vlx_error_t *err) {
  return setting(mzl_pool_volume_init, err,
                 [&] { return mzl::pool_volume_handle::mzl_os_pool_volume_set_immediate_recache(err); });
}
vlx_error_code_t mzl_pool_volume_set_recache_interval_seconds(uint32_t seconds, vlx_error_t *err) {
  return setting(mzl_pool_volume_init, err, [&] {
    return mzl::pool_volume_handle::mzl_os_pool_volume_set_recache_interval_seconds(seconds, err);
  });
}

uint8_t mzl_pool_iterate(mzl_handle_t *cursor, uint8_t free_previous, vlx_error_t *err) {
  return iterate<mzl::pool_handle>(mzl_pool_init, cursor, err, [&](mzl::pool_handle **c) {
    return mzl::pool_handle::mzl_os_pool_iterate(c, free_previous, err);
  });
}

uint8_t mzl_raid_iterate(mzl_handle_t *cursor, uint8_t free_previous, vlx_error_t *err) {
  return iterate<mzl::raid_handle>(mzl_raid_init, cursor, err, [&](mzl::raid_handle **c) {
    return mzl::raid_handle::mzl_os_raid_iterate(c, free_previous, err);
  });
}

uint8_t mzl_disk_iterate(mzl_handle_t *cursor, uint8_t free_previous, vlx_error_t *err) {
  return iterate<mzl::disk_handle>(mzl_disk_init, cursor, err, [&](mzl::disk_handle **c) {
    return mzl::disk_handle::mzl_os_disk_iterate(c, free_previous, err);
  });
}

uint8_t mzl_pool_volume_iterate_from_pool(mzl_handle_t pool, mzl_handle_t *cursor, uint8_t free_previous,
                                          vlx_error_t *err) {
  return iterate<mzl::pool_volume_handle>(mzl_pool_volume_init, cursor, err, [&](mzl::pool_volume_handle **c) {
    return mzl::pool_volume_handle::mzl_os_pool_volume_iterate_from_pool(c, pool ? hb(pool) : nullptr,
                                                                        free_previous, err);
  });
}

uint8_t mzl_extent_iterate_used_by_raid(mzl_handle_t raid, mzl_handle_t *cursor, uint8_t free_previous,
                                        vlx_error_t *err) {
  return iterate<mzl::extent_handle>(mzl_extent_init, cursor, err, [&](mzl::extent_handle **c) {
    return mzl::extent_handle::mzl_os_extent_iterate_used_by_raid(c, raid ? hb(raid) : nullptr, free_previous, err);
  });
}

uint8_t mzl_extent_iterate_used_by_pool(mzl_handle_t pool, mzl_handle_t *cursor, uint8_t free_previous,
                                        vlx_error_t *err) {
  return iterate<mzl::extent_handle>(mzl_extent_init, cursor, err, [&](mzl::extent_handle **c) {
    return mzl::extent_handle::mzl_os_extent_iterate_used_by_pool(c, pool ? hb(pool) : nullptr, free_previous, err);
  });
}

uint8_t mzl_extent_iterate_allocated_from_disk(mzl_handle_t disk, mzl_handle_t *cursor, uint8_t free_previous,
                                               vlx_error_t *err) {
  return iterate<mzl::extent_handle>(mzl_extent_init, cursor, err, [&](mzl::extent_handle **c) {
    return mzl::extent_handle::mzl_os_extent_iterate_allocated_from_disk(c, disk ? hb(disk) : nullptr,
                                                                         free_previous, err);
  });
}

uint8_t mzl_extent_iterate_allocated_from_raid(mzl_handle_t raid, mzl_handle_t *cursor, uint8_t free_previous,
                                               vlx_error_t *err) {
  return iterate<mzl::extent_handle>(mzl_extent_init, cursor, err, [&](mzl::extent_handle **c) {
    return mzl::extent_handle::mzl_os_extent_iterate_allocated_from_raid(c, raid ? hb(raid) : nullptr,
                                                                         free_previous, err);
  });
}

vlx_error_code_t mzl_pool_create_handle_by_path(mzl_handle_t *pool, vlx_error_t *err, const char *path) {
  return create<mzl::pool_handle>(mzl_pool_init, pool, err, [&](mzl::pool_handle **h) {
    return mzl::pool_handle::mzl_os_pool_create_handle_by_path(h, err, path);
  });
}

vlx_error_code_t mzl_raid_create_handle_by_path(mzl_handle_t *raid, vlx_error_t *err, const char *path) {
  return create<mzl::raid_handle>(mzl_raid_init, raid, err, [&](mzl::raid_handle **h) {
    return mzl::raid_handle::mzl_os_raid_create_handle_by_path(h, err, path);
  });
}

vlx_error_code_t mzl_disk_create_handle_by_path(mzl_handle_t *disk, vlx_error_t *err, const char *path) {
  return create<mzl::disk_handle>(mzl_disk_init, disk, err, [&](mzl::disk_handle **h) {
    return mzl::disk_handle::mzl_os_disk_create_handle_by_path(h, err, path);
  });
}

vlx_error_code_t mzl_pool_volume_create_handle_by_path(mzl_handle_t *pool_volume, vlx_error_t *err,
                                                       const char *path) {
  return create<mzl::pool_volume_handle>(mzl_pool_volume_init, pool_volume, err, [&](mzl::pool_volume_handle **h) {
    return mzl::pool_volume_handle::mzl_os_pool_volume_create_handle_by_path(h, err, path);
  });
}

vlx_error_code_t mzl_extent_create_handle_by_path(mzl_handle_t *extent, void *context, vlx_error_t *err,
                                                  const char *path) {
  return create<mzl::extent_handle>(mzl_extent_init, extent, err, [&](mzl::extent_handle **h) {
    return mzl::extent_handle::mzl_os_extent_create_handle_by_path(h, context, err, path);
  });
}

vlx_error_code_t mzl_raid_create_by_copy(mzl_handle_t source, mzl_handle_t *raid, vlx_error_t *err) {
  return create<mzl::raid_handle>(mzl_raid_init, raid, err, [&](mzl::raid_handle **h) {
    return mzl::raid_handle::mzl_os_raid_create_by_copy(h, err, source ? hb(source) : nullptr);
  });
}

vlx_error_code_t mzl_disk_create_by_copy(mzl_handle_t source, mzl_handle_t *disk, vlx_error_t *err) {
  return create<mzl::disk_handle>(mzl_disk_init, disk, err, [&](mzl::disk_handle **h) {
    return mzl::disk_handle::mzl_os_disk_create_by_copy(h, err, source ? hb(source) : nullptr);
  });
}

vlx_error_code_t mzl_pool_volume_create_by_copy(mzl_handle_t source, mzl_handle_t *pool_volume, vlx_error_t *err) {
  return create<mzl::pool_volume_handle>(mzl_pool_volume_init, pool_volume, err, [&](mzl::pool_volume_handle **h) {
    return mzl::pool_volume_handle::mzl_os_pool_volume_create_by_copy(h, err, source ? hb(source) : nullptr);
  });
}

vlx_error_code_t mzl_extent_create_by_copy(mzl_handle_t source, mzl_handle_t *extent, vlx_error_t *err) {
  return create<mzl::extent_handle>(mzl_extent_init, extent, err, [&](mzl::extent_handle **h) {
    return mzl::extent_handle::mzl_os_extent_create_by_copy(h, err, source ? hb(source) : nullptr);
  });
}

vlx_error_code_t mzl_disk_create_handle_from_vsu(mzl_handle_t vsu, mzl_handle_t *disk, vlx_error_t *err) {
  return setting(mzl_disk_init, err, [&] {
    if (!disk) return mzl::set_error(MZL_ERR_INVALID_HANDLE, err);
    return mzl::disk_handle::create_from_vsu(disk, err, vsu);
  });
}

uint8_t mzl_is_pool(const char *path, vlx_error_t *err) {
  return path_test(path, [&](const char *p) { return mzl::pool_handle::mzl_os_is_pool(p, err); });
}
uint8_t mzl_is_raid(const char *path, vlx_error_t *err) {
  return path_test(path, [&](const char *p) { return mzl::raid_handle::mzl_os_is_raid(p, err); });
}
uint8_t mzl_is_extent(const char *path, vlx_error_t *err) {
  return path_test(path, [&](const char *p) { return mzl::extent_handle::mzl_os_is_extent(p, err); });
}
uint8_t mzl_is_disk(const char *path, vlx_error_t *err) {
  return path_test(path, [&](const char *p) { return mzl::disk_handle::mzl_os_is_disk(p, err); });
}
uint8_t mzl_is_pool_volume(const char *path, vlx_error_t *err) {
  return path_test(path, [&](const char *p) { return mzl::pool_volume_handle::mzl_os_is_pool_volume(p, err); });
}

int mzl_compare_pool(mzl_handle_t a, mzl_handle_t b) { return compare(a, b); }
int mzl_compare_raid(mzl_handle_t a, mzl_handle_t b) { return compare(a, b); }
int mzl_compare_extent(mzl_handle_t a, mzl_handle_t b) { return compare(a, b); }
int mzl_compare_disk(mzl_handle_t a, mzl_handle_t b) { return compare(a, b); }
int mzl_compare_pool_volume(mzl_handle_t a, mzl_handle_t b) { return compare(a, b); }

}  // extern "C"
