#include "vlx_mgmt_mzl/os_storage/object_handles.h"

#include <string.h>

#include <new>
#include <string>

#include "vlx_mgmt_mzl/os_storage/generated/mzl_os_generated.h"
#include "vlx_mgmt_mzl/os_storage/os_errors.h"

namespace mzl_os {

namespace {

// Stores one available item under its field, as the step says.
void store_item(handle_base& h, const item_ref& item, const load_step& step) {
  switch (item.kind) {
    case item_ref::text:
      h.store_string_value(step.field, static_cast<std::string*>(item.value)->c_str(), step.limit);
      break;
    case item_ref::u8:
      h.store_uint8_value(step.field, *static_cast<uint8_t*>(item.value));
      break;
    case item_ref::u32:
      if (step.kind == step_kind::widened)
        h.store_uint64_value(step.field, *static_cast<uint32_t*>(item.value));
      else
        h.store_uint32_value(step.field, *static_cast<uint32_t*>(item.value));
      break;
    case item_ref::u64:
      h.store_uint64_value(step.field, *static_cast<uint64_t*>(item.value));
      break;
    case item_ref::none:
    case item_ref::paths:
      break;
  }
}

uint8_t item_byte(const item_ref& item) {
  return item.kind == item_ref::u8 ? *static_cast<uint8_t*>(item.value) : 0;
}

}  // namespace

template <typename P>
vlx_error_code_t run_loader(handle_base& h, const P& p, const group_loader& loader,
                            vlx_error* local) {
  vlx_error_code_t result = ERR_INTERNAL;
  for (size_t i = 0; i < loader.count; ++i) {
    const load_step& step = loader.steps[i];
    bool available = read_item(p, step.item, local);
    switch (step.kind) {
      case step_kind::fetch_only:
        break;
      case step_kind::flags:
        if (available && read_item(p, step.second, local)) {
          uint64_t flags = item_byte(p.item(step.item));
          if (item_byte(p.item(step.second))) flags |= 2;
          h.store_uint64_value(step.field, flags);
        }
        break;
      default:
        if (available) store_item(h, p.item(step.item), step);
        break;
    }
    if (result) result = vlx_error_code_of(*local);
  }
  return result;
}

template vlx_error_code_t run_loader(handle_base&, const cluster_handle_platform&,
                                     const group_loader&, vlx_error*);
template vlx_error_code_t run_loader(handle_base&, const disk_handle_platform&,
                                     const group_loader&, vlx_error*);
template vlx_error_code_t run_loader(handle_base&, const extent_handle_platform&,
                                     const group_loader&, vlx_error*);
template vlx_error_code_t run_loader(handle_base&, const file_system_handle_platform&,
                                     const group_loader&, vlx_error*);
template vlx_error_code_t run_loader(handle_base&, const pool_handle_platform&,
                                     const group_loader&, vlx_error*);
template vlx_error_code_t run_loader(handle_base&, const pool_volume_handle_platform&,
                                     const group_loader&, vlx_error*);
template vlx_error_code_t run_loader(handle_base&, const raid_handle_platform&,
                                     const group_loader&, vlx_error*);

namespace {

// A -- create by path or name: the handle first, then the platform object.
template <typename H, typename Create>
vlx_error_code_t create_handle(void** out, vlx_error* err, Create create) {
  H* h = new (std::nothrow) H;
  if (!h) return set_error(ERR_OUT_OF_MEMORY, err);
  typename H::platform_type* p = nullptr;
  vlx_error_code_t status = create(&p);
  if (status) {
    delete h;
    return status;
  }
  try {
    h->adopt(p);
  } catch (const std::bad_alloc&) {
    delete p;
    delete h;
    return set_error(ERR_OUT_OF_MEMORY, err);
  }
  *out = handle_base::to_opaque_handle(h);
  return status;
}

// B -- from another handle, whose class is tested by its dynamic type.
template <typename H, typename Source, typename Create>
vlx_error_code_t create_from(void** out, vlx_error* err, void* source, Create create) {
  Source* src = dynamic_cast<Source*>(handle_base::from_opaque_handle(source));
  if (!src) return set_error(ERR_INVALID_HANDLE, err);
  return create_handle<H>(out, err, [&](typename H::platform_type** p) {
    return create(p, src->platform());
  });
}

// D -- one cursor step. `more` is the platform's step from the cursor's
// platform object (null before the first step).
template <typename H, typename Step>
bool cursor_step(H** cursor, uint8_t free_previous, vlx_error* err, Step step) {
  H* fresh = new (std::nothrow) H;
  if (!fresh) {
    set_error(ERR_OUT_OF_MEMORY, err);
    return false;
  }
  H* previous = *cursor;
  typename H::platform_type* c = previous ? previous->platform() : nullptr;
  bool more = step(&c);
  if (!more) c = nullptr;
  try {
    fresh->adopt(c);
  } catch (const std::bad_alloc&) {
    delete c;
    delete fresh;
    set_error(ERR_OUT_OF_MEMORY, err);
    return false;
  }
  if (free_previous && previous) delete previous;
  if (!more) {
    delete fresh;
    fresh = nullptr;
  }
  *cursor = fresh;
  return more;
}

template <typename Parent>
Parent* parent_of(void* parent, vlx_error* err) {
  Parent* p = dynamic_cast<Parent*>(handle_base::from_opaque_handle(parent));
  if (!p) set_error(ERR_INVALID_HANDLE, err);
  return p;
}

// E -- the kinds that record their groups.
template <typename H>
vlx_error_code_t load_all(H& h, uint16_t group, vlx_error* err,
                          vlx_error_code_t (H::*loader)(vlx_error*)) {
  if (group == 1) return (h.*loader)(err);
  return h.set_group_result(group, uint64_t{0}, err);
}

}  // namespace

// ---- cluster --------------------------------------------------------------------

const kind_layout& cluster_handle::layout() const { return cluster_layout; }

vlx_error_code_t cluster_handle::load_group(uint16_t group, vlx_error* err) {
  if (group != 1) return ERR_NOT_IMPLEMENTED;
  return load_group_cluster_info(group, err);
}

vlx_error_code_t cluster_handle::load_group_cluster_info(uint16_t group, vlx_error* err) {
  cluster_handle_platform* p = platform();
  if (!p) return 0;
  vlx_error local{};
  vlx_error_code_t result = ERR_INTERNAL;
  try {
    result = run_loader(*this, *p, *loader_of(group), &local);
  } catch (...) {
    if (result) result = ERR_INTERNAL;
  }
  // The group is never recorded, but a failure still reaches the caller.
  if (result) {
    if (vlx_error_code_of(local) == result)
      copy_error(err, &local);
    else
      set_error(result, err);
  }
  return result;
}

vlx_error_code_t cluster_handle::mzl_os_create_cluster_handle(void** out, vlx_error* err) {
  cluster_handle_platform* p = nullptr;
  if (vlx_error_code_t r = cluster_handle_platform::create(&p, err)) return r;
  cluster_handle* h = new (std::nothrow) cluster_handle;
  if (!h) {
    delete p;
    return set_error(ERR_OUT_OF_MEMORY, err);
  }
  try {
    h->adopt(p);
  } catch (const std::bad_alloc&) {
    delete p;
    delete h;
    return set_error(ERR_OUT_OF_MEMORY, err);
  }
  *out = to_opaque_handle(h);
  return 0;
}

bool cluster_handle::mzl_os_is_host_cluster_master(vlx_error* err) {
  if (err) memset(err, 0, sizeof *err);
  return false;
}

// ---- what the kinds share ---------------------------------------------------------

// The layout, and a group loader that loads every group at once.
#define MZL_OS_LAYOUT_LOADING_ALL(kind)                                          \
  const kind_layout& kind##_handle::layout() const { return kind##_layout; }     \
  vlx_error_code_t kind##_handle::load_group(uint16_t group, vlx_error* err) {   \
    return load_all(*this, group, err, &kind##_handle::load_group_##kind##_all); \
  }

// The layout, and the loaders of a kind whose group 1 is its dynamic items
// and group 2 its static ones.
#define MZL_OS_LAYOUT_LOADING_TWO(kind)                                          \
  const kind_layout& kind##_handle::layout() const { return kind##_layout; }     \
  vlx_error_code_t kind##_handle::load_group(uint16_t group, vlx_error* err) {   \
    if (group == 1) return load_group_##kind##_dynamic(err);                     \
    if (group == 2) return load_group_##kind##_static(err);                      \
    return set_group_result(group, uint64_t{0}, err);                            \
  }

// The platform object's persistent path list, handed out.
#define MZL_OS_PERSISTENT_PATHS_OF(kind)                                                        \
  vlx_error_code_t kind##_handle::persistent_paths(const char*** paths, uint16_t* count,        \
                                                   vlx_error* err) {                            \
    return platform_paths(&kind##_handle_platform::persistent_paths, paths, count, err);        \
  }

// A handle over the platform object found at a path.
#define MZL_OS_CREATE_BY_PATH(kind)                                                 \
  vlx_error_code_t kind##_handle::mzl_os_##kind##_create_handle_by_path(            \
      void** out, vlx_error* err, const char* path) {                               \
    return create_handle<kind##_handle>(out, err, [&](kind##_handle_platform** p) { \
      return kind##_handle_platform::create_from_path(p, err, path);                \
    });                                                                             \
  }

// A handle over a copy of another handle's platform object.
#define MZL_OS_CREATE_BY_COPY(kind)                                                              \
  vlx_error_code_t kind##_handle::mzl_os_##kind##_create_by_copy(void** out, vlx_error* err,     \
                                                                 void* source) {                 \
    return create_from<kind##_handle, kind##_handle>(                                            \
        out, err, source, [&](kind##_handle_platform** p, kind##_handle_platform* src) {         \
          return kind##_handle_platform::create_from_copy(p, src, err);                          \
        });                                                                                      \
  }

// One step of the iteration over every object of the kind.
#define MZL_OS_ITERATE(kind)                                                              \
  bool kind##_handle::mzl_os_##kind##_iterate(kind##_handle** cursor, uint8_t free_previous, \
                                              vlx_error* err) {                           \
    return cursor_step(cursor, free_previous, err, [&](kind##_handle_platform** c) {      \
      return kind##_handle_platform::iterate(c, 0, err);                                  \
    });                                                                                   \
  }

// The kind's system-data cache options, as its platform class answers them.
#define MZL_OS_RECACHE_OPTIONS_OF(kind)                                                   \
  vlx_error_code_t kind##_handle::mzl_os_##kind##_set_cache_file_enabled(uint8_t enabled, \
                                                                        vlx_error* err) { \
    return kind##_handle_platform::set_cache_file_enabled(enabled, err);                  \
  }                                                                                       \
  vlx_error_code_t kind##_handle::mzl_os_##kind##_set_immediate_recache(vlx_error* err) { \
    return kind##_handle_platform::set_immediate_recache(err);                            \
  }                                                                                       \
  vlx_error_code_t kind##_handle::mzl_os_##kind##_set_recache_interval_seconds(           \
      uint32_t seconds, vlx_error* err) {                                                 \
    return kind##_handle_platform::set_recache_interval_seconds(seconds, err);            \
  }

// Whether a path names an object of the kind, as the platform's test answers.
#define MZL_OS_IS_KIND(kind, platform_test)                          \
  bool kind##_handle::mzl_os_is_##kind(const char* path, vlx_error*) { \
    return kind##_handle_platform::platform_test(path);                \
  }

// One step of the iteration over the extents related to a parent object.
#define MZL_OS_EXTENTS_OF(relation, parent_kind)                                              \
  bool extent_handle::mzl_os_extent_iterate_##relation(extent_handle** cursor, void* parent,  \
                                                       uint8_t free_previous, vlx_error* err) { \
    parent_kind##_handle* p = parent_of<parent_kind##_handle>(parent, err);                   \
    if (!p) return false;                                                                     \
    return cursor_step(cursor, free_previous, err, [&](extent_handle_platform** c) {          \
      return extent_handle_platform::iterate_##relation(c, p->platform(), 0, err);            \
    });                                                                                       \
  }

// ---- disk -----------------------------------------------------------------------

MZL_OS_LAYOUT_LOADING_ALL(disk)

MZL_OS_PERSISTENT_PATHS_OF(disk)

MZL_OS_CREATE_BY_PATH(disk)

MZL_OS_CREATE_BY_COPY(disk)

MZL_OS_ITERATE(disk)

MZL_OS_IS_KIND(disk, mzl_is_disk)

// ---- extent ---------------------------------------------------------------------

MZL_OS_LAYOUT_LOADING_ALL(extent)

MZL_OS_PERSISTENT_PATHS_OF(extent)

vlx_error_code_t extent_handle::mzl_os_extent_create_handle_by_path(void** out, void** extra,
                                                                    vlx_error* err,
                                                                    const char* path) {
  return create_handle<extent_handle>(out, err, [&](extent_handle_platform** p) {
    return extent_handle_platform::create_from_path(p, extra, err, path);
  });
}

MZL_OS_CREATE_BY_COPY(extent)

MZL_OS_EXTENTS_OF(used_by_pool, pool)

MZL_OS_EXTENTS_OF(allocated_from_disk, disk)

MZL_OS_EXTENTS_OF(allocated_from_raid, raid)

MZL_OS_EXTENTS_OF(used_by_raid, raid)

MZL_OS_IS_KIND(extent, mzl_os_is_extent)

// ---- file system -----------------------------------------------------------------

MZL_OS_LAYOUT_LOADING_ALL(file_system)

vlx_error_code_t file_system_handle::clear_cache(vlx_error* err) {
  if (file_system_handle_platform* p = platform()) p->clear_mount_points();
  return platform_handle::clear_cache(err);
}

vlx_error_code_t file_system_handle::file_system_mount_points(const char*** points,
                                                              uint16_t* count, vlx_error* err) {
  return platform_paths(&file_system_handle_platform::mount_points, points, count, err);
}

vlx_error_code_t file_system_handle::mzl_os_file_system_create_handle_from_extent(
    void** out, vlx_error* err, void* source) {
  return create_from<file_system_handle, extent_handle>(
      out, err, source, [&](file_system_handle_platform** p, extent_handle_platform* src) {
        return file_system_handle_platform::create_from_extent(p, src, err);
      });
}

vlx_error_code_t file_system_handle::mzl_os_file_system_create_handle_from_pool_volume(
    void** out, vlx_error* err, void* source) {
  return create_from<file_system_handle, pool_volume_handle>(
      out, err, source, [&](file_system_handle_platform** p, pool_volume_handle_platform* src) {
        return file_system_handle_platform::create_from_pool_volume(p, src, err);
      });
}

vlx_error_code_t file_system_handle::mzl_os_set_blkid_async_enabled(uint8_t enabled,
                                                                    vlx_error* err) {
  return file_system_handle_platform::set_blkid_async_enabled(enabled, err);
}
MZL_OS_RECACHE_OPTIONS_OF(file_system)

// ---- pool -------------------------------------------------------------------------

MZL_OS_LAYOUT_LOADING_TWO(pool)

MZL_OS_CREATE_BY_PATH(pool)

MZL_OS_ITERATE(pool)

MZL_OS_IS_KIND(pool, is_pool)
vlx_error_code_t pool_handle::mzl_os_set_lvm_async_enabled(uint8_t enabled, vlx_error* err) {
  return pool_handle_platform::set_lvm_async_enabled(enabled, err);
}
MZL_OS_RECACHE_OPTIONS_OF(pool)

// ---- pool volume ------------------------------------------------------------------

MZL_OS_LAYOUT_LOADING_TWO(pool_volume)

MZL_OS_PERSISTENT_PATHS_OF(pool_volume)

MZL_OS_CREATE_BY_PATH(pool_volume)

vlx_error_code_t pool_volume_handle::mzl_os_pool_volume_create_handle_by_name(
    void** out, vlx_error* err, const char* name1, const char* name2) {
  return create_handle<pool_volume_handle>(out, err, [&](pool_volume_handle_platform** p) {
    return pool_volume_handle_platform::create_from_name(p, err, name1, name2);
  });
}

MZL_OS_CREATE_BY_COPY(pool_volume)

bool pool_volume_handle::mzl_os_pool_volume_iterate_from_pool(pool_volume_handle** cursor,
                                                              void* pool, uint8_t free_previous,
                                                              vlx_error* err) {
  pool_handle* parent = parent_of<pool_handle>(pool, err);
  if (!parent) return false;
  return cursor_step(cursor, free_previous, err, [&](pool_volume_handle_platform** c) {
    return pool_volume_handle_platform::iterate_from_pool(c, parent->platform(), 0, err);
  });
}

MZL_OS_IS_KIND(pool_volume, is_pool_volume)
MZL_OS_RECACHE_OPTIONS_OF(pool_volume)

// ---- RAID -------------------------------------------------------------------------

MZL_OS_LAYOUT_LOADING_ALL(raid)

MZL_OS_PERSISTENT_PATHS_OF(raid)

MZL_OS_CREATE_BY_PATH(raid)

MZL_OS_CREATE_BY_COPY(raid)

MZL_OS_ITERATE(raid)

MZL_OS_IS_KIND(raid, is_raid)

}  // namespace mzl_os
