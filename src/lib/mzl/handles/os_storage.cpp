// The persistent-path list, the storage platform classes' static operations
// (each asks the platform factory) and the built-in factory's storage
// answers: this host has no storage discovery.
#include "mzl/handles/os_storage.h"

#include <cstdlib>
#include <cstring>

namespace mzl {

// Keeps lists of path strings and routes every static storage operation to the factory in use. The
// list owns a private copy of each string, so copying duplicates the texts and clearing frees
// them. The static operations hold no state: each looks up current_platform_factory() at the call,
// so a newly installed factory takes effect with the next one. The built-in factory at the end
// answers them when no other is installed; it finds nothing and writes no object.
persistent_path_manager::persistent_path_manager(const persistent_path_manager &other) {
  for (uint16_t i = 0; i < other.count_; ++i) add_path(other.paths_[i]);
}

persistent_path_manager &persistent_path_manager::operator=(const persistent_path_manager &other) {
  // Without this test, clear() would free the very paths that are about to be copied.
  if (this == &other) return *this;
  clear();
  for (uint16_t i = 0; i < other.count_; ++i) add_path(other.paths_[i]);
  return *this;
}

persistent_path_manager::~persistent_path_manager() { clear(); }

// Leaves an empty list that can be filled again: with a null array and capacity 0, the next
// add_path allocates from the start. Calling it twice does no harm, since free accepts null.
void persistent_path_manager::clear() {
  for (uint16_t i = 0; i < count_; ++i) std::free(paths_[i]);
  std::free(paths_);
  paths_ = nullptr;
  count_ = 0;
  capacity_ = 0;
}

// Appends a private copy of the text, so the caller keeps its own string. Duplicates are not
// looked for; the same path added twice is held twice. On any failure the paths already in the
// list stay as they were.
vlx_error_code_t persistent_path_manager::add_path(const char *text) {
  // The count is 16 bits wide: one more path would wrap it to 0 and lose
  // every path the list holds.
  if (count_ >= kMaxPaths) return MZL_ERR_INVALID_INPUT;
  if (!text) return MZL_ERR_INVALID_INPUT;
  if (count_ == capacity_) {
    // Capacity goes 4, 8, 16 and so on. The 32-bit type matters at the top: doubling 32768 gives
    // 65536, which 16 bits would turn into 0.
    const uint32_t slots = capacity_ ? capacity_ * 2 : 4;
    // Kept apart from paths_ until it is checked: a failed realloc leaves the old array valid, and
    // overwriting paths_ with null would lose it.
    auto grown = static_cast<char **>(std::realloc(paths_, size_t(slots) * sizeof(char *)));
    if (!grown) return MZL_ERR_OUT_OF_MEMORY;
    paths_ = grown;
    capacity_ = slots;
  }
  char *copy = strdup(text);
  // The array may have grown already, which is harmless: count_ is unchanged and the spare slots
  // wait for the next call.
  if (!copy) return MZL_ERR_OUT_OF_MEMORY;
  // The count rises only once the slot holds a real string, so clear() never frees an unset one.
  paths_[count_++] = copy;
  return 0;
}

// Marks the mount points as present and loaded only when the path was stored. A failed add leaves
// both bits as earlier calls set them, and its code goes back to the caller without an error
// object being filled in.
vlx_error_code_t file_system_handle_platform::add_mount_point(const char *text) {
  vlx_error_code_t r = mount_points.add_path(text);
  if (r == 0) {
    present |= 1u << MOUNT_POINTS;
    loaded |= 1u << MOUNT_POINTS;
  }
  return r;
}

// The platform object in an iteration's cursor belongs to its handle: the
// handle layer always passes a free flag of 0, and a step never frees it.
bool disk_handle_platform::mzl_is_disk(const char *path) { return current_platform_factory().is_disk(path); }
// Path creators take `err` before `path`, while copy creators take the source before `err`; the
// factory methods keep the same orders.
vlx_error_code_t disk_handle_platform::create_from_path(disk_handle_platform **out, vlx_error_t *err,
                                                        const char *path) {
  return current_platform_factory().disk_from_path(out, err, path);
}
vlx_error_code_t disk_handle_platform::create_from_copy(disk_handle_platform **out, const disk_handle_platform *src,
                                                        vlx_error_t *err) {
  return current_platform_factory().disk_from_copy(out, src, err);
}
// The free flag is accepted and dropped, so the factory never learns its value. On true the cursor
// holds a new object, which the caller must take over.
bool disk_handle_platform::iterate(disk_handle_platform **cursor, uint8_t, vlx_error_t *err) {
  return current_platform_factory().disk_iterate(cursor, err);
}

bool extent_handle_platform::mzl_os_is_extent(const char *path) { return current_platform_factory().is_extent(path); }
// `context` is handed through untouched; only the factory gives it a meaning.
vlx_error_code_t extent_handle_platform::create_from_path(extent_handle_platform **out, void *context,
                                                          vlx_error_t *err, const char *path) {
  return current_platform_factory().extent_from_path(out, context, err, path);
}
vlx_error_code_t extent_handle_platform::create_from_copy(extent_handle_platform **out,
                                                          const extent_handle_platform *src, vlx_error_t *err) {
  return current_platform_factory().extent_from_copy(out, src, err);
}
// This and the next three steps differ only in whose extents they walk. The cursor carries just
// the previous extent, so the owner is passed again on each step.
bool extent_handle_platform::iterate_used_by_raid(extent_handle_platform **cursor, raid_handle_platform *raid,
                                                  uint8_t, vlx_error_t *err) {
  return current_platform_factory().extent_iterate_used_by_raid(cursor, raid, err);
}
bool extent_handle_platform::iterate_allocated_from_raid(extent_handle_platform **cursor,
                                                         raid_handle_platform *raid, uint8_t, vlx_error_t *err) {
  return current_platform_factory().extent_iterate_allocated_from_raid(cursor, raid, err);
}
// The one extent walk that starts from a disk; the others take a raid or a pool.
bool extent_handle_platform::iterate_allocated_from_disk(extent_handle_platform **cursor,
                                                         disk_handle_platform *disk, uint8_t, vlx_error_t *err) {
  return current_platform_factory().extent_iterate_allocated_from_disk(cursor, disk, err);
}
bool extent_handle_platform::iterate_used_by_pool(extent_handle_platform **cursor, pool_handle_platform *pool,
                                                  uint8_t, vlx_error_t *err) {
  return current_platform_factory().extent_iterate_used_by_pool(cursor, pool, err);
}

bool raid_handle_platform::is_raid(const char *path) { return current_platform_factory().is_raid(path); }
vlx_error_code_t raid_handle_platform::create_from_path(raid_handle_platform **out, vlx_error_t *err,
                                                        const char *path) {
  return current_platform_factory().raid_from_path(out, err, path);
}
vlx_error_code_t raid_handle_platform::create_from_copy(raid_handle_platform **out, const raid_handle_platform *src,
                                                        vlx_error_t *err) {
  return current_platform_factory().raid_from_copy(out, src, err);
}
// Starts with a null cursor, like the disk iteration, and takes no owner because it walks all
// raids the factory knows.
bool raid_handle_platform::iterate(raid_handle_platform **cursor, uint8_t, vlx_error_t *err) {
  return current_platform_factory().raid_iterate(cursor, err);
}

bool pool_handle_platform::is_pool(const char *path) { return current_platform_factory().is_pool(path); }
vlx_error_code_t pool_handle_platform::create_from_path(pool_handle_platform **out, vlx_error_t *err,
                                                        const char *path) {
  return current_platform_factory().pool_from_path(out, err, path);
}
vlx_error_code_t pool_handle_platform::create_from_copy(pool_handle_platform **out, const pool_handle_platform *src,
                                                        vlx_error_t *err) {
  return current_platform_factory().pool_from_copy(out, src, err);
}
bool pool_handle_platform::iterate(pool_handle_platform **cursor, uint8_t, vlx_error_t *err) {
  return current_platform_factory().pool_iterate(cursor, err);
}
// No pool is passed in this or the next two calls, so the settings reach the factory as a whole
// and not a single pool.
vlx_error_code_t pool_handle_platform::set_cache_file_enabled(uint8_t on, vlx_error_t *err) {
  return current_platform_factory().pool_set_cache_file_enabled(on, err);
}
vlx_error_code_t pool_handle_platform::set_immediate_recache(vlx_error_t *err) {
  return current_platform_factory().pool_set_immediate_recache(err);
}
// The number of seconds is passed on unchecked, 0 included; any limit is up to the factory.
vlx_error_code_t pool_handle_platform::set_recache_interval_seconds(uint32_t seconds, vlx_error_t *err) {
  return current_platform_factory().pool_set_recache_interval_seconds(seconds, err);
}

bool pool_volume_handle_platform::is_pool_volume(const char *path) {
  return current_platform_factory().is_pool_volume(path);
}
vlx_error_code_t pool_volume_handle_platform::create_from_path(pool_volume_handle_platform **out, vlx_error_t *err,
                                                               const char *path) {
  return current_platform_factory().pool_volume_from_path(out, err, path);
}
vlx_error_code_t pool_volume_handle_platform::create_from_copy(pool_volume_handle_platform **out,
                                                               const pool_volume_handle_platform *src,
                                                               vlx_error_t *err) {
  return current_platform_factory().pool_volume_from_copy(out, src, err);
}
// Volumes are walked one pool at a time; there is no iteration over the volumes of all pools.
bool pool_volume_handle_platform::iterate_from_pool(pool_volume_handle_platform **cursor, pool_handle_platform *pool,
                                                    uint8_t, vlx_error_t *err) {
  return current_platform_factory().pool_volume_iterate_from_pool(cursor, pool, err);
}
// Goes to a factory method separate from the pool's, so changing the pool setting does not by
// itself change this one.
vlx_error_code_t pool_volume_handle_platform::set_cache_file_enabled(uint8_t on, vlx_error_t *err) {
  return current_platform_factory().pool_volume_set_cache_file_enabled(on, err);
}
vlx_error_code_t pool_volume_handle_platform::set_immediate_recache(vlx_error_t *err) {
  return current_platform_factory().pool_volume_set_immediate_recache(err);
}
vlx_error_code_t pool_volume_handle_platform::set_recache_interval_seconds(uint32_t seconds, vlx_error_t *err) {
  return current_platform_factory().pool_volume_set_recache_interval_seconds(seconds, err);
}

// File systems have no path test and no iteration of their own: they are reached from an extent, a
// pool volume or another file system object.
vlx_error_code_t file_system_handle_platform::create_from_extent(file_system_handle_platform **out,
                                                                 const extent_handle_platform *extent,
                                                                 vlx_error_t *err) {
  return current_platform_factory().file_system_from_extent(out, extent, err);
}
vlx_error_code_t file_system_handle_platform::create_from_pool_volume(file_system_handle_platform **out,
                                                                      const pool_volume_handle_platform *volume,
                                                                      vlx_error_t *err) {
  return current_platform_factory().file_system_from_pool_volume(out, volume, err);
}
vlx_error_code_t file_system_handle_platform::create_from_copy(file_system_handle_platform **out,
                                                               const file_system_handle_platform *src,
                                                               vlx_error_t *err) {
  return current_platform_factory().file_system_from_copy(out, src, err);
}
// Unlike the pool and pool-volume settings, this one is refused by the built-in factory, so
// callers must expect an error here.
vlx_error_code_t file_system_handle_platform::set_cache_file_enabled(uint8_t on, vlx_error_t *err) {
  return current_platform_factory().file_system_set_cache_file_enabled(on, err);
}
vlx_error_code_t file_system_handle_platform::set_immediate_recache(vlx_error_t *err) {
  return current_platform_factory().file_system_set_immediate_recache(err);
}
vlx_error_code_t file_system_handle_platform::set_recache_interval_seconds(uint32_t seconds, vlx_error_t *err) {
  return current_platform_factory().file_system_set_recache_interval_seconds(seconds, err);
}

// This host's answers: no storage object is ever found. The creators succeed
// without an object; the handle layer turns that into 15.
bool os_platform_factory::is_disk(const char *) { return false; }
// `*out` is not written although the result is 0. A caller must set it to null beforehand and test
// it afterwards, or it would read a stale pointer as a new disk.
vlx_error_code_t os_platform_factory::disk_from_path(disk_handle_platform **, vlx_error_t *, const char *) {
  return 0;
}
vlx_error_code_t os_platform_factory::disk_from_copy(disk_handle_platform **, const disk_handle_platform *,
                                                     vlx_error_t *) {
  return 0;
}
// Ends the walk at the first step and leaves the cursor alone, so an object already in it stays
// with its handle.
bool os_platform_factory::disk_iterate(disk_handle_platform **, vlx_error_t *) { return false; }

bool os_platform_factory::is_extent(const char *) { return false; }
// Neither the path nor the context is looked at, so even a null path gives 0 here.
vlx_error_code_t os_platform_factory::extent_from_path(extent_handle_platform **, void *, vlx_error_t *,
                                                       const char *) {
  return 0;
}
vlx_error_code_t os_platform_factory::extent_from_copy(extent_handle_platform **, const extent_handle_platform *,
                                                       vlx_error_t *) {
  return 0;
}
// All four extent walks end at once without touching the raid, disk or pool they are given.
bool os_platform_factory::extent_iterate_used_by_raid(extent_handle_platform **, raid_handle_platform *,
                                                      vlx_error_t *) {
  return false;
}
bool os_platform_factory::extent_iterate_allocated_from_raid(extent_handle_platform **, raid_handle_platform *,
                                                             vlx_error_t *) {
  return false;
}
bool os_platform_factory::extent_iterate_allocated_from_disk(extent_handle_platform **, disk_handle_platform *,
                                                             vlx_error_t *) {
  return false;
}
bool os_platform_factory::extent_iterate_used_by_pool(extent_handle_platform **, pool_handle_platform *,
                                                      vlx_error_t *) {
  return false;
}

bool os_platform_factory::is_raid(const char *) { return false; }
vlx_error_code_t os_platform_factory::raid_from_path(raid_handle_platform **, vlx_error_t *, const char *) {
  return 0;
}
// The source is ignored, so copying also gives 0 without an object, even when another factory made
// the source.
vlx_error_code_t os_platform_factory::raid_from_copy(raid_handle_platform **, const raid_handle_platform *,
                                                     vlx_error_t *) {
  return 0;
}
bool os_platform_factory::raid_iterate(raid_handle_platform **, vlx_error_t *) { return false; }

bool os_platform_factory::is_pool(const char *) { return false; }
vlx_error_code_t os_platform_factory::pool_from_path(pool_handle_platform **, vlx_error_t *, const char *) {
  return 0;
}
vlx_error_code_t os_platform_factory::pool_from_copy(pool_handle_platform **, const pool_handle_platform *,
                                                     vlx_error_t *) {
  return 0;
}
bool os_platform_factory::pool_iterate(pool_handle_platform **, vlx_error_t *) { return false; }
// The pool settings report success and store nothing, so a caller can apply them without first
// asking whether this host has pools.
vlx_error_code_t os_platform_factory::pool_set_cache_file_enabled(uint8_t, vlx_error_t *) { return 0; }
vlx_error_code_t os_platform_factory::pool_set_immediate_recache(vlx_error_t *) { return 0; }
vlx_error_code_t os_platform_factory::pool_set_recache_interval_seconds(uint32_t, vlx_error_t *) { return 0; }

bool os_platform_factory::is_pool_volume(const char *) { return false; }
vlx_error_code_t os_platform_factory::pool_volume_from_path(pool_volume_handle_platform **, vlx_error_t *,
                                                            const char *) {
  return 0;
}
vlx_error_code_t os_platform_factory::pool_volume_from_copy(pool_volume_handle_platform **,
                                                            const pool_volume_handle_platform *, vlx_error_t *) {
  return 0;
}
// Consistent with is_pool_volume above: no volume is recognised by path and none is listed.
bool os_platform_factory::pool_volume_iterate_from_pool(pool_volume_handle_platform **, pool_handle_platform *,
                                                        vlx_error_t *) {
  return false;
}
// Accepted without effect, as for pools; the result does not show that a cache setting is active.
vlx_error_code_t os_platform_factory::pool_volume_set_cache_file_enabled(uint8_t, vlx_error_t *) { return 0; }
vlx_error_code_t os_platform_factory::pool_volume_set_immediate_recache(vlx_error_t *) { return 0; }
vlx_error_code_t os_platform_factory::pool_volume_set_recache_interval_seconds(uint32_t, vlx_error_t *) {
  return 0;
}

// Refuses outright, unlike the other storage creators: the error is set here and does not depend
// on the caller noticing a missing object. `*out` is left unwritten.
vlx_error_code_t os_platform_factory::file_system_from_extent(file_system_handle_platform **,
                                                              const extent_handle_platform *, vlx_error_t *err) {
  return set_error(MZL_ERR_NOT_SUPPORTED_ON_OS, err);
}
vlx_error_code_t os_platform_factory::file_system_from_pool_volume(file_system_handle_platform **,
                                                                   const pool_volume_handle_platform *,
                                                                   vlx_error_t *err) {
  return set_error(MZL_ERR_NOT_SUPPORTED_ON_OS, err);
}
// Refused even with a valid source, so a file system object cannot be duplicated through the
// built-in factory.
vlx_error_code_t os_platform_factory::file_system_from_copy(file_system_handle_platform **,
                                                            const file_system_handle_platform *, vlx_error_t *err) {
  return set_error(MZL_ERR_NOT_SUPPORTED_ON_OS, err);
}
// The three file-system settings answer the same error as the creators, where the pool ones answer
// 0. Code that applies all settings in a row has to allow for this difference.
vlx_error_code_t os_platform_factory::file_system_set_cache_file_enabled(uint8_t, vlx_error_t *err) {
  return set_error(MZL_ERR_NOT_SUPPORTED_ON_OS, err);
}
vlx_error_code_t os_platform_factory::file_system_set_immediate_recache(vlx_error_t *err) {
  return set_error(MZL_ERR_NOT_SUPPORTED_ON_OS, err);
}
vlx_error_code_t os_platform_factory::file_system_set_recache_interval_seconds(uint32_t, vlx_error_t *err) {
  return set_error(MZL_ERR_NOT_SUPPORTED_ON_OS, err);
}

}  // namespace mzl
