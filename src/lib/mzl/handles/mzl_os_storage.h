/* The C interface of the host, its cluster and its storage objects (disks,
 * extents, RAID sets, pools, pool volumes, file systems): creation,
 * iteration, path tests, comparison, mount points, the recache settings.
 * Their attributes are read with the attribute functions of mzl_api.h.
 *
 * A cursor is the address of a handle, null before the first step; each
 * step writes the next handle into it and answers true, or writes null and
 * answers false at the end. With `free_previous` set the step destroys the
 * handle the cursor held, so a walk that always sets it owns only the
 * newest handle. A cursor holding a handle of another kind counts as empty:
 * it is overwritten and that handle is left alone.
 *
 * No creator hands out a handle without an operating-system object behind
 * it: where the host has no such object (on this host, for every kind) the
 * answer is 15 "Not supported on current OS." */
#pragma once

#include <stdint.h>

#include "mzl/handles/mzl_sdk.h"

#ifdef __cplusplus
extern "C" {
#endif

MZL_EXPORT vlx_error_code_t mzl_host_create(mzl_handle_t *host, vlx_error_t *err);
MZL_EXPORT vlx_error_code_t mzl_create_cluster_handle(mzl_handle_t *cluster, vlx_error_t *err);

/* The array stays owned by the handle until its next cache clear or its end. */
MZL_EXPORT vlx_error_code_t mzl_file_system_mount_points(mzl_handle_t file_system, const char ***mount_points,
                                                         uint16_t *count, vlx_error_t *err);
MZL_EXPORT vlx_error_code_t mzl_file_system_set_cache_file_enabled(uint8_t enabled, vlx_error_t *err);
MZL_EXPORT vlx_error_code_t mzl_file_system_set_immediate_recache(vlx_error_t *err);
MZL_EXPORT vlx_error_code_t mzl_file_system_set_recache_interval_seconds(uint32_t seconds, vlx_error_t *err);
MZL_EXPORT vlx_error_code_t mzl_file_system_create_handle_from_pool_volume(mzl_handle_t pool_volume,
                                                                           mzl_handle_t *file_system,
                                                                           vlx_error_t *err);
MZL_EXPORT vlx_error_code_t mzl_file_system_create_handle_from_extent(mzl_handle_t extent, mzl_handle_t *file_system,
                                                                      vlx_error_t *err);

MZL_EXPORT vlx_error_code_t mzl_pool_set_cache_file_enabled(uint8_t enabled, vlx_error_t *err);
MZL_EXPORT vlx_error_code_t mzl_pool_set_immediate_recache(vlx_error_t *err);
MZL_EXPORT vlx_error_code_t mzl_pool_set_recache_interval_seconds(uint32_t seconds, vlx_error_t *err);
MZL_EXPORT vlx_error_code_t mzl_pool_volume_set_cache_file_enabled(uint8_t enabled, vlx_error_t *err);
MZL_EXPORT vlx_error_code_t mzl_pool_volume_set_immediate_recache(vlx_error_t *err);
MZL_EXPORT vlx_error_code_t mzl_pool_volume_set_recache_interval_seconds(uint32_t seconds, vlx_error_t *err);

MZL_EXPORT uint8_t mzl_pool_iterate(mzl_handle_t *cursor, uint8_t free_previous, vlx_error_t *err);
MZL_EXPORT uint8_t mzl_raid_iterate(mzl_handle_t *cursor, uint8_t free_previous, vlx_error_t *err);
MZL_EXPORT uint8_t mzl_disk_iterate(mzl_handle_t *cursor, uint8_t free_previous, vlx_error_t *err);
/* A parent of the wrong kind: 1, false, the cursor as it was. */
MZL_EXPORT uint8_t mzl_pool_volume_iterate_from_pool(mzl_handle_t pool, mzl_handle_t *cursor, uint8_t free_previous,
                                                     vlx_error_t *err);
MZL_EXPORT uint8_t mzl_extent_iterate_used_by_raid(mzl_handle_t raid, mzl_handle_t *cursor, uint8_t free_previous,
                                                   vlx_error_t *err);
MZL_EXPORT uint8_t mzl_extent_iterate_used_by_pool(mzl_handle_t pool, mzl_handle_t *cursor, uint8_t free_previous,
                                                   vlx_error_t *err);
MZL_EXPORT uint8_t mzl_extent_iterate_allocated_from_disk(mzl_handle_t disk, mzl_handle_t *cursor,
                                                          uint8_t free_previous, vlx_error_t *err);
MZL_EXPORT uint8_t mzl_extent_iterate_allocated_from_raid(mzl_handle_t raid, mzl_handle_t *cursor,
                                                          uint8_t free_previous, vlx_error_t *err);

MZL_EXPORT vlx_error_code_t mzl_pool_create_handle_by_path(mzl_handle_t *pool, vlx_error_t *err, const char *path);
MZL_EXPORT vlx_error_code_t mzl_raid_create_handle_by_path(mzl_handle_t *raid, vlx_error_t *err, const char *path);
MZL_EXPORT vlx_error_code_t mzl_disk_create_handle_by_path(mzl_handle_t *disk, vlx_error_t *err, const char *path);
MZL_EXPORT vlx_error_code_t mzl_pool_volume_create_handle_by_path(mzl_handle_t *pool_volume, vlx_error_t *err,
                                                                  const char *path);
/* `context` goes to the operating-system layer unchanged. */
MZL_EXPORT vlx_error_code_t mzl_extent_create_handle_by_path(mzl_handle_t *extent, void *context, vlx_error_t *err,
                                                             const char *path);

/* A source of another kind: 1. */
MZL_EXPORT vlx_error_code_t mzl_raid_create_by_copy(mzl_handle_t source, mzl_handle_t *raid, vlx_error_t *err);
MZL_EXPORT vlx_error_code_t mzl_disk_create_by_copy(mzl_handle_t source, mzl_handle_t *disk, vlx_error_t *err);
MZL_EXPORT vlx_error_code_t mzl_pool_volume_create_by_copy(mzl_handle_t source, mzl_handle_t *pool_volume,
                                                           vlx_error_t *err);
MZL_EXPORT vlx_error_code_t mzl_extent_create_by_copy(mzl_handle_t source, mzl_handle_t *extent, vlx_error_t *err);

/* The disk that carries a virtual storage unit: 12 when the unit's module
 * has no serial number, 2 when no disk matches. */
MZL_EXPORT vlx_error_code_t mzl_disk_create_handle_from_vsu(mzl_handle_t vsu, mzl_handle_t *disk, vlx_error_t *err);

/* Path tests: the record is neither cleared nor written. */
MZL_EXPORT uint8_t mzl_is_pool(const char *path, vlx_error_t *err);
MZL_EXPORT uint8_t mzl_is_raid(const char *path, vlx_error_t *err);
MZL_EXPORT uint8_t mzl_is_extent(const char *path, vlx_error_t *err);
MZL_EXPORT uint8_t mzl_is_disk(const char *path, vlx_error_t *err);
MZL_EXPORT uint8_t mzl_is_pool_volume(const char *path, vlx_error_t *err);

/* By persistent unique id: -1 when `a` has none, 1 when only `b` has none,
 * else the byte-wise comparison of the two. */
MZL_EXPORT int mzl_compare_pool(mzl_handle_t a, mzl_handle_t b);
MZL_EXPORT int mzl_compare_raid(mzl_handle_t a, mzl_handle_t b);
MZL_EXPORT int mzl_compare_extent(mzl_handle_t a, mzl_handle_t b);
MZL_EXPORT int mzl_compare_disk(mzl_handle_t a, mzl_handle_t b);
MZL_EXPORT int mzl_compare_pool_volume(mzl_handle_t a, mzl_handle_t b);

#ifdef __cplusplus
}  /* extern "C" */
#endif
