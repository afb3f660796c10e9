// The extent handle: one extent of the host (a piece of a disk or RAID set
// that RAID sets and pools are built from), over its platform object, with
// the operations that make extent handles from a path, as a copy, and by
// walking the extents used by a RAID set or a pool or allocated from a disk
// or a RAID set.
#pragma once

#include "mzl/handles/os_storage_handles.h"

namespace mzl {

class MZL_INTERNAL extent_handle : public platform_handle<access_handle, extent_handle_platform> {
 public:
  uint64_t get_handle_type() const override;
  const char *get_object_name() const override { return "extent"; }
  // Group 1 holds every attribute; other groups load nothing.
  vlx_error_code_t load_group(uint16_t group, vlx_error_t *err) override;
  vlx_error_code_t get_group_id_for_field(uint32_t id, uint16_t *group, vlx_error_t *err) override;
  // Fetched once; an extent whose paths were never filled answers none.
  vlx_error_code_t persistent_paths(const char ***paths, uint16_t *count, vlx_error_t *err) override;
  static extent_handle *from_handle_base(handle_base *h) { return dynamic_cast<extent_handle *>(h); }

  static bool mzl_os_is_extent(const char *path, vlx_error_t *err);
  // `context` goes to the platform unchanged.
  static vlx_error_code_t mzl_os_extent_create_handle_by_path(extent_handle **out, void *context, vlx_error_t *err,
                                                              const char *path);
  static vlx_error_code_t mzl_os_extent_create_by_copy(extent_handle **out, vlx_error_t *err, handle_base *source);
  // A parent of the wrong kind (or null): 1, the cursor as it was.
  static bool mzl_os_extent_iterate_used_by_raid(extent_handle **cursor, handle_base *raid, uint8_t free_previous,
                                                 vlx_error_t *err);
  static bool mzl_os_extent_iterate_used_by_pool(extent_handle **cursor, handle_base *pool, uint8_t free_previous,
                                                 vlx_error_t *err);
  static bool mzl_os_extent_iterate_allocated_from_disk(extent_handle **cursor, handle_base *disk,
                                                        uint8_t free_previous, vlx_error_t *err);
  static bool mzl_os_extent_iterate_allocated_from_raid(extent_handle **cursor, handle_base *raid,
                                                        uint8_t free_previous, vlx_error_t *err);
};

}  // namespace mzl
