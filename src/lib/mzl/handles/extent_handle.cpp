// The extent handle's group load, paths and static operations.
#include "mzl/handles/extent_handle.h"

#include "mzl/handles/generated/mzl_types.h"

namespace mzl {
namespace {

// Reads a storage extent's attributes and paths from a platform object, and finds or creates
// extents through that object's static functions. Creation and iteration go through shared
// helpers, to which each method passes only the platform call that differs. The four iterators
// first check that the parent handle is of the right kind, then walk one relation between the
// extent and a RAID, pool or disk.
enum : uint32_t {
  ID_ALLOCATED_FROM_UID = 2,
  ID_DEVICE_NAME = 28,
  ID_DEVICE_PATH = 29,
  ID_PERSISTENT_UID = 285,
  ID_SECTOR_COUNT = 325,
  ID_SECTOR_SIZE_BYTES = 326,
  ID_SIZE_BYTES = 338,
  ID_STORAGE_ALLOCATED_FROM = 358,
  ID_STORAGE_USED_BY = 359,
};

// The walk shared by the four relations: the parent's kind is checked
// first, then one step of the relation.
template <class Parent, class Step>
bool walk(extent_handle **cursor, handle_base *parent, uint8_t free_previous, vlx_error_t *err, Step step) {
  // The cast gives null for a handle of another kind, so a null parent and a wrong one end in the
  // same error. The cursor is not touched then, and as the end of a walk can also return false,
  // err is what tells them apart.
  Parent *p = parent ? dynamic_cast<Parent *>(parent) : nullptr;
  if (!p) {
    set_error(MZL_ERR_INVALID_HANDLE, err);
    return false;
  }
  // The step reports into the caller's err, captured here, and leaves the helper's own error
  // argument unused.
  return iterate_os_handle(cursor, free_previous, err, [&](extent_handle_platform **local, vlx_error_t *) {
    return step(local, p->platform(), err);
  });
}

}  // namespace

uint64_t extent_handle::get_handle_type() const { return MZL_HANDLE_EXTENT; }

vlx_error_code_t extent_handle::get_group_id_for_field(uint32_t id, uint16_t *group, vlx_error_t *err) {
  return mzl_extent_convert_id_to_group(id, group, err);
}

vlx_error_code_t extent_handle::load_group(uint16_t group, vlx_error_t *err) {
  // A group other than 1, or a handle without a platform object, is given result 0 and no
  // attribute is stored.
  if (group != 1 || !platform_) return set_group_result(group, vlx_error_code_t(0), err);
  using F = extent_handle_platform;
  // A reference and not a copy, so it shows what later reads write into the platform object.
  const F &p = *platform_;
  field_loader l(platform_, this);
  // The closing number of each text line is its limit: 100 for the name, 1024 for the path and 255
  // for the two identifiers.
  l.text(F::DEVICE_NAME, ID_DEVICE_NAME, p.device_name, 100);
  l.text(F::DEVICE_PATH, ID_DEVICE_PATH, p.device_path, 1024);
  l.text(F::PERSISTENT_UID, ID_PERSISTENT_UID, p.persistent_uid, 255);
  l.u64(F::SECTOR_COUNT, ID_SECTOR_COUNT, p.sector_count);
  l.u32(F::SECTOR_SIZE_BYTES, ID_SECTOR_SIZE_BYTES, p.sector_size_bytes);
  l.u64(F::SIZE_BYTES, ID_SIZE_BYTES, p.size_bytes);
  l.u64(F::STORAGE_USED_BY, ID_STORAGE_USED_BY, p.storage_used_by);
  l.u64(F::STORAGE_ALLOCATED_FROM, ID_STORAGE_ALLOCATED_FROM, p.storage_allocated_from);
  l.text(F::ALLOCATED_FROM_UID, ID_ALLOCATED_FROM_UID, p.allocated_from_uid, 255);
  // No result is checked between the nine fields, so each of them is tried before the group's
  // outcome is settled here.
  return l.finish(group, err);
}

// Passes on the pointer obtained from the platform object's list without copying it. Without a
// platform object the answer is a null array and a count of 0, still as a success. Either output
// may be null if the caller does not want it.
vlx_error_code_t extent_handle::persistent_paths(const char ***paths, uint16_t *count, vlx_error_t *) {
  uint16_t n = 0;
  char **array = nullptr;
  if (platform_) {
    // The list answers whatever the fetch gave, so the call succeeds.
    vlx_error_t pass{};
    // The error goes into a local that is then dropped, so it cannot contradict the returned
    // success.
    platform_->read(extent_handle_platform::PERSISTENT_PATHS, &pass);
    array = platform_->persistent_paths.get_ptr_array(&n);
  }
  if (paths) *paths = const_cast<const char **>(array);
  if (count) *count = n;
  return 0;
}

// Only forwards the question; the caller's err is not written.
bool extent_handle::mzl_os_is_extent(const char *path, vlx_error_t *) {
  return extent_handle_platform::mzl_os_is_extent(path);
}

vlx_error_code_t extent_handle::mzl_os_extent_create_handle_by_path(extent_handle **out, void *context,
                                                                    vlx_error_t *err, const char *path) {
  return create_os_handle(out, err, [&](extent_handle_platform **p) {
    return extent_handle_platform::create_from_path(p, context, err, path);
  });
}

// Copies from the source's platform object and not from the attributes stored in its handle. A
// null source and a handle of another kind are both refused before anything is created.
vlx_error_code_t extent_handle::mzl_os_extent_create_by_copy(extent_handle **out, vlx_error_t *err,
                                                             handle_base *source) {
  extent_handle *src = source ? from_handle_base(source) : nullptr;
  if (!src) return set_error(MZL_ERR_INVALID_HANDLE, err);
  return create_os_handle(out, err, [&](extent_handle_platform **p) {
    return extent_handle_platform::create_from_copy(p, src->platform(), err);
  });
}

// The caller's free_previous goes to the shared helper alone; the platform step always gets 0 in
// that position.
bool extent_handle::mzl_os_extent_iterate_used_by_raid(extent_handle **cursor, handle_base *raid,
                                                       uint8_t free_previous, vlx_error_t *err) {
  return walk<raid_handle>(cursor, raid, free_previous, err, [](extent_handle_platform **l, raid_handle_platform *p,
                                                                  vlx_error_t *e) {
    return extent_handle_platform::iterate_used_by_raid(l, p, 0, e);
  });
}

bool extent_handle::mzl_os_extent_iterate_used_by_pool(extent_handle **cursor, handle_base *pool,
                                                       uint8_t free_previous, vlx_error_t *err) {
  return walk<pool_handle>(cursor, pool, free_previous, err, [](extent_handle_platform **l, pool_handle_platform *p,
                                                                  vlx_error_t *e) {
    return extent_handle_platform::iterate_used_by_pool(l, p, 0, e);
  });
}

// A disk is accepted here, and a RAID or pool handle is refused by the kind check in walk.
bool extent_handle::mzl_os_extent_iterate_allocated_from_disk(extent_handle **cursor, handle_base *disk,
                                                              uint8_t free_previous, vlx_error_t *err) {
  return walk<disk_handle>(cursor, disk, free_previous, err, [](extent_handle_platform **l, disk_handle_platform *p,
                                                                  vlx_error_t *e) {
    return extent_handle_platform::iterate_allocated_from_disk(l, p, 0, e);
  });
}

// Takes the same parent type as the used-by-RAID walk and differs only in the platform call, so
// the compiler would not notice if the two were swapped.
bool extent_handle::mzl_os_extent_iterate_allocated_from_raid(extent_handle **cursor, handle_base *raid,
                                                              uint8_t free_previous, vlx_error_t *err) {
  return walk<raid_handle>(cursor, raid, free_previous, err, [](extent_handle_platform **l, raid_handle_platform *p,
                                                                  vlx_error_t *e) {
    return extent_handle_platform::iterate_allocated_from_raid(l, p, 0, e);
  });
}

}  // namespace mzl
