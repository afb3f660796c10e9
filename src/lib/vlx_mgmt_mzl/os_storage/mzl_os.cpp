/*
 * Provides the C entry points of the OS-storage library and forwards them to the handle classes.
 * Most calls follow one path: clear the caller's error record, build the kind's tables, check the
 * opaque handle's class, then run the class function with exceptions turned into error codes. The
 * templates at the top hold that path, and the entry points supply the kind, its init function and
 * the call to make. mzl_os_init and mzl_os_fini bracket the library's life and share one flag.
 * Handles given out by the cursors and creates go back through mzl_os_destroy, or through a cursor
 * step asked to free the previous one.
 */
#include "vlx_mgmt_mzl/os_storage/mzl_os.h"

#include <string.h>

#include <map>
#include <new>
#include <string>

#include "vlx_mgmt/common/error_messages.h"
#include "vlx_mgmt_mzl/os_storage/object_handles.h"
#include "vlx_mgmt_mzl/os_storage/os_errors.h"

using namespace mzl_os;

namespace {

// A flag and not a count: after two starts a single mzl_os_fini stops the library for everyone. It
// has no lock, so starting and stopping must not run at the same time.
bool g_initialised = false;
std::map<uint64_t, std::string> mzl_os_errstring_map;

// Wipes what an earlier call left, so an old error is not taken for the result of this one.
void clear_record(vlx_error* err) {
  if (err) memset(err, 0, sizeof *err);
}

// No exception leaves a C entry point: memory running out is error 6,
// anything else error 11.
template <typename T, typename F>
T guarded(vlx_error* err, T fallback, F body) {
  // The body's result passes through unchanged; the fallback is returned only after an exception,
  // with the error already in the record.
  try {
    return body();
  } catch (const std::bad_alloc&) {
    set_error(ERR_OUT_OF_MEMORY, err);
  } catch (...) {
    set_error(ERR_INTERNAL, err);
  }
  return fallback;
}

// Clears the record and builds a kind's tables: error 6 when that fails.
vlx_error_code_t prepare(bool (*init)(), vlx_error* err) {
  // Cleared before init runs, so the error set below is not wiped again.
  clear_record(err);
  // Runs on each call that needs the kind's tables, and twice for one relation step, so every init
  // function has to cope with being called repeatedly.
  if (!init()) return set_error(ERR_OUT_OF_MEMORY, err);
  return 0;
}

// Gives null for a null handle and for one of another class, so one test covers both. The pointer
// must have come from to_opaque_handle: the cast back from void* takes it as a handle_base, and
// dynamic_cast then reads the object itself.
template <typename H>
H* as(void* handle) {
  return dynamic_cast<H*>(handle_base::from_opaque_handle(handle));
}

// A cursor step over kind H: a cursor holding another kind's handle counts
// as null and that handle is left alone.
template <typename H, typename Step>
uint8_t step_cursor(bool (*init)(), void** cursor, vlx_error* err, Step step) {
  if (prepare(init, err)) return 0;
  // This is the missing cursor variable. A null handle inside the variable is fine and reaches the
  // step as a null typed pointer.
  if (!cursor) {
    set_error(ERR_INVALID_HANDLE, err);
    return 0;
  }
  return guarded<uint8_t>(err, 0, [&]() -> uint8_t {
    // The step works on a typed local because a void** cannot stand in for an H**. The result is
    // written back over *cursor, so a caller who passed in another kind's handle must keep its own
    // copy to destroy it later.
    H* typed = as<H>(*cursor);
    bool more = step(&typed);
    *cursor = handle_base::to_opaque_handle(typed);
    // A 0 also comes from a failed prepare, a null cursor or a caught exception, so the value
    // alone does not tell the end from a failure. Those cases leave their error in err.
    return more ? 1 : 0;
  });
}

// A relation step: the parent must be of class Parent.
template <typename H, typename Parent, typename Step>
uint8_t step_relation(bool (*init)(), void* parent, void** cursor, vlx_error* err, Step step) {
  if (prepare(init, err)) return 0;
  // Tested before the cursor is looked at, so a wrong parent leaves *cursor as it was. The steps
  // receive the parent as a bare void*, which makes this the place where its class is established.
  if (!as<Parent>(parent)) {
    set_error(ERR_INVALID_HANDLE, err);
    return 0;
  }
  // Prepares a second time and clears the record again, which loses nothing because no error has
  // been set by this point.
  return step_cursor<H>(init, cursor, err, step);
}

template <typename F>
vlx_error_code_t create(bool (*init)(), vlx_error* err, F body) {
  // The body does not run unless the tables were built.
  if (vlx_error_code_t r = prepare(init, err)) return r;
  return guarded<vlx_error_code_t>(err, ERR_OUT_OF_MEMORY, body);
}

// Orders handles by the bytes of their persistent uids, so "disk10" sorts before "disk9". strcmp
// needs real strings, so a null uid counts as empty: it sorts before any other text, and two
// handles without a uid compare equal. Errors from the lookup are dropped.
int compare_uids(void* a, void* b) {
  const char* ua = mzl_os_persistent_uid(a, nullptr);
  const char* ub = mzl_os_persistent_uid(b, nullptr);
  return strcmp(ua ? ua : "", ub ? ub : "");
}

}  // namespace

extern "C" {

// Swallows exceptions because the caller is C. If memory runs out, the entry is missing and
// mzl_os_get_error_message returns null for that code. Running it again just assigns the same
// texts.
void mzl_os_init_error_strings(void) {
  try {
    mzl_os_errstring_map[ERR_OS_NONE] = "";
    mzl_os_errstring_map[ERR_OS_CACHE_NOT_READY] =
        "Cache of system data (LVM, blkid, etc) is not ready";
  } catch (...) {
  }
}

// Null means the code is not one of this library's. The text belongs to the map, so the caller
// must not free it. mzl_os_init hands this function to register_error_messages.
const char* mzl_os_get_error_message(uint64_t code) {
  auto it = mzl_os_errstring_map.find(code);
  return it == mzl_os_errstring_map.end() ? nullptr : it->second.c_str();
}

vlx_error_code_t mzl_os_init(void* access, vlx_error* err) {
  clear_record(err);
  // A repeated start succeeds without doing anything, and a different access value passed to it is
  // ignored.
  if (g_initialised) return 0;
  g_initialised = true;
  mzl_os_init_error_strings();
  // A start that fails leaves the library stopped, so the next one tries
  // again over a platform that started.
  if (vlx_error_code_t r = sms_library::init(err)) {
    g_initialised = false;
    return r;
  }
  // In place before mzl_base_init runs and taken back if that call fails.
  mzl_os_sdk_initdata = access;
  vlx_error_code_t r = mzl_base_init(private_access_code(), err);
  // Undoes the steps made so far, so that a later call starts from the beginning. When
  // sms_library::init itself fails, its exit is not called.
  if (r) {
    mzl_os_sdk_initdata = nullptr;
    sms_library::exit();
    g_initialised = false;
    return set_error(r, err);
  }
  // Comes last, so a failed start registers no messages.
  register_error_messages(VLX_OS_STORAGE_MESSAGES_KEY, mzl_os_get_error_message);
  return set_error(r, err);
}

void mzl_os_fini(void) {
  // Makes a second stop, or a stop without a start, do nothing.
  if (!g_initialised) return;
  mzl_os_sdk_initdata = nullptr;
  // Must come before the two shutdowns below, so the registered functions still run over a started
  // base and platform. The access data is already null by then, so they cannot use it.
  handle_base::call_destroy_functions();
  mzl_base_fini();
  sms_library::exit();
  g_initialised = false;
}

// Works for any kind, because the destructor is virtual from handle_identity down. Nulling the
// caller's variable makes a second destroy through it return ERR_INVALID_HANDLE instead of
// deleting twice. Other copies of the pointer are left dangling.
vlx_error_code_t mzl_os_destroy(void** handle, vlx_error* err) {
  clear_record(err);
  if (!handle || !*handle) return set_error(ERR_INVALID_HANDLE, err);
  delete handle_base::from_opaque_handle(*handle);
  *handle = nullptr;
  return 0;
}

// ---- cursors ----------------------------------------------------------------------

uint8_t mzl_os_disk_iterate(void** cursor, uint8_t free_previous, vlx_error* err) {
  // The lambda captures err and free_previous by reference, which is fine because the step runs
  // before this call returns.
  return step_cursor<disk_handle>(mzl_os_disk_init, cursor, err, [&](disk_handle** c) {
    return disk_handle::mzl_os_disk_iterate(c, free_previous, err);
  });
}

uint8_t mzl_os_pool_iterate(void** cursor, uint8_t free_previous, vlx_error* err) {
  return step_cursor<pool_handle>(mzl_os_pool_init, cursor, err, [&](pool_handle** c) {
    return pool_handle::mzl_os_pool_iterate(c, free_previous, err);
  });
}

uint8_t mzl_os_raid_iterate(void** cursor, uint8_t free_previous, vlx_error* err) {
  return step_cursor<raid_handle>(mzl_os_raid_init, cursor, err, [&](raid_handle** c) {
    return raid_handle::mzl_os_raid_iterate(c, free_previous, err);
  });
}

// The tables prepared are those of the extent, the kind the cursor yields, while the raid is only
// checked by class. The class function takes the cursor first and the parent second, the reverse
// of this entry point.
uint8_t mzl_os_extent_iterate_used_by_raid(void* parent, void** cursor, uint8_t free_previous,
                                           vlx_error* err) {
  return step_relation<extent_handle, raid_handle>(
      mzl_os_extent_init, parent, cursor, err, [&](extent_handle** c) {
        return extent_handle::mzl_os_extent_iterate_used_by_raid(c, parent, free_previous, err);
      });
}

uint8_t mzl_os_extent_iterate_used_by_pool(void* parent, void** cursor, uint8_t free_previous,
                                           vlx_error* err) {
  return step_relation<extent_handle, pool_handle>(
      mzl_os_extent_init, parent, cursor, err, [&](extent_handle** c) {
        return extent_handle::mzl_os_extent_iterate_used_by_pool(c, parent, free_previous, err);
      });
}

// The parent is a disk here; a raid or pool handle is turned down with ERR_INVALID_HANDLE before
// the step runs.
uint8_t mzl_os_extent_iterate_allocated_from_disk(void* parent, void** cursor,
                                                  uint8_t free_previous, vlx_error* err) {
  return step_relation<extent_handle, disk_handle>(
      mzl_os_extent_init, parent, cursor, err, [&](extent_handle** c) {
        return extent_handle::mzl_os_extent_iterate_allocated_from_disk(c, parent, free_previous,
                                                                        err);
      });
}

// Uses the same classes and tables as mzl_os_extent_iterate_used_by_raid. Only the step function
// differs, so neither the compiler nor the class check would notice if the two were mixed up.
uint8_t mzl_os_extent_iterate_allocated_from_raid(void* parent, void** cursor,
                                                  uint8_t free_previous, vlx_error* err) {
  return step_relation<extent_handle, raid_handle>(
      mzl_os_extent_init, parent, cursor, err, [&](extent_handle** c) {
        return extent_handle::mzl_os_extent_iterate_allocated_from_raid(c, parent, free_previous,
                                                                        err);
      });
}

// The one relation here that yields pool volumes instead of extents, so it prepares the pool
// volume tables.
uint8_t mzl_os_pool_volume_iterate_from_pool(void* pool, void** cursor, uint8_t free_previous,
                                             vlx_error* err) {
  return step_relation<pool_volume_handle, pool_handle>(
      mzl_os_pool_volume_init, pool, cursor, err, [&](pool_volume_handle** c) {
        return pool_volume_handle::mzl_os_pool_volume_iterate_from_pool(c, pool, free_previous,
                                                                        err);
      });
}

// ---- creates ------------------------------------------------------------------------

vlx_error_code_t mzl_os_disk_create_handle_by_path(void** out, vlx_error* err, const char* path) {
  // The same err goes to create and to the class function: create clears it first, and whatever
  // the class function writes reaches the caller.
  return create(mzl_os_disk_init, err,
                [&] { return disk_handle::mzl_os_disk_create_handle_by_path(out, err, path); });
}

vlx_error_code_t mzl_os_pool_create_handle_by_path(void** out, vlx_error* err, const char* path) {
  return create(mzl_os_pool_init, err,
                [&] { return pool_handle::mzl_os_pool_create_handle_by_path(out, err, path); });
}

vlx_error_code_t mzl_os_pool_volume_create_handle_by_path(void** out, vlx_error* err,
                                                          const char* path) {
  return create(mzl_os_pool_volume_init, err, [&] {
    return pool_volume_handle::mzl_os_pool_volume_create_handle_by_path(out, err, path);
  });
}

vlx_error_code_t mzl_os_raid_create_handle_by_path(void** out, vlx_error* err, const char* path) {
  return create(mzl_os_raid_init, err,
                [&] { return raid_handle::mzl_os_raid_create_handle_by_path(out, err, path); });
}

// Has two outputs of the same type, so swapping out and extra would still compile; keep their
// order in step with the class function.
vlx_error_code_t mzl_os_extent_create_handle_by_path(void** out, void** extra, vlx_error* err,
                                                     const char* path) {
  return create(mzl_os_extent_init, err, [&] {
    return extent_handle::mzl_os_extent_create_handle_by_path(out, extra, err, path);
  });
}

// Both names are plain strings passed on in order, and the compiler would not catch a swap.
vlx_error_code_t mzl_os_pool_volume_create_handle_by_name(void** out, vlx_error* err,
                                                          const char* name1, const char* name2) {
  return create(mzl_os_pool_volume_init, err, [&] {
    return pool_volume_handle::mzl_os_pool_volume_create_handle_by_name(out, err, name1, name2);
  });
}

// The source comes first here but last in the class function; the other copies and the two file
// system creates below turn the order around in the same way.
vlx_error_code_t mzl_os_disk_create_by_copy(void* source, void** out, vlx_error* err) {
  return create(mzl_os_disk_init, err,
                [&] { return disk_handle::mzl_os_disk_create_by_copy(out, err, source); });
}

vlx_error_code_t mzl_os_extent_create_by_copy(void* source, void** out, vlx_error* err) {
  return create(mzl_os_extent_init, err,
                [&] { return extent_handle::mzl_os_extent_create_by_copy(out, err, source); });
}

vlx_error_code_t mzl_os_pool_volume_create_by_copy(void* source, void** out, vlx_error* err) {
  return create(mzl_os_pool_volume_init, err, [&] {
    return pool_volume_handle::mzl_os_pool_volume_create_by_copy(out, err, source);
  });
}

vlx_error_code_t mzl_os_raid_create_by_copy(void* source, void** out, vlx_error* err) {
  return create(mzl_os_raid_init, err,
                [&] { return raid_handle::mzl_os_raid_create_by_copy(out, err, source); });
}

// The source is an extent but the new handle is a file system, so it is the file system tables
// that get prepared.
vlx_error_code_t mzl_os_file_system_create_handle_from_extent(void* source, void** out,
                                                              vlx_error* err) {
  return create(mzl_os_file_system_init, err, [&] {
    return file_system_handle::mzl_os_file_system_create_handle_from_extent(out, err, source);
  });
}

vlx_error_code_t mzl_os_file_system_create_handle_from_pool_volume(void* source, void** out,
                                                                   vlx_error* err) {
  return create(mzl_os_file_system_init, err, [&] {
    return file_system_handle::mzl_os_file_system_create_handle_from_pool_volume(out, err,
                                                                                source);
  });
}

// Takes neither path nor source, so the output and the record are its only arguments.
vlx_error_code_t mzl_os_create_cluster_handle(void** out, vlx_error* err) {
  return create(mzl_os_cluster_init, err,
                [&] { return cluster_handle::mzl_os_create_cluster_handle(out, err); });
}

// ---- tests and comparisons ------------------------------------------------------------

uint8_t mzl_os_is_disk(const char* path, vlx_error* err) {
  // The tests skip prepare, so err is not cleared on this level; it goes straight to the class
  // function. The bool becomes exactly 1 or 0 for C callers.
  return disk_handle::mzl_os_is_disk(path, err) ? 1 : 0;
}
uint8_t mzl_os_is_extent(const char* path, vlx_error* err) {
  return extent_handle::mzl_os_is_extent(path, err) ? 1 : 0;
}
uint8_t mzl_os_is_pool(const char* path, vlx_error* err) {
  return pool_handle::mzl_os_is_pool(path, err) ? 1 : 0;
}
uint8_t mzl_os_is_pool_volume(const char* path, vlx_error* err) {
  return pool_volume_handle::mzl_os_is_pool_volume(path, err) ? 1 : 0;
}
uint8_t mzl_os_is_raid(const char* path, vlx_error* err) {
  return raid_handle::mzl_os_is_raid(path, err) ? 1 : 0;
}
uint8_t mzl_os_is_host_cluster_master(vlx_error* err) {
  return cluster_handle::mzl_os_is_host_cluster_master(err) ? 1 : 0;
}

// The arguments are the handles themselves. qsort passes pointers to array elements, so sorting an
// array of handles needs a small wrapper that dereferences them. The kinds are not compared, only
// the uids.
int mzl_os_compare_disk(void* a, void* b) { return compare_uids(a, b); }
int mzl_os_compare_extent(void* a, void* b) { return compare_uids(a, b); }
int mzl_os_compare_pool(void* a, void* b) { return compare_uids(a, b); }
int mzl_os_compare_pool_volume(void* a, void* b) { return compare_uids(a, b); }
int mzl_os_compare_raid(void* a, void* b) { return compare_uids(a, b); }
int mzl_os_compare_container(void* a, void* b) { return compare_uids(a, b); }

// ---- handle operations ----------------------------------------------------------------

vlx_error_code_t mzl_os_persistent_paths(void* handle, const char*** paths, uint16_t* count,
                                         vlx_error* err) {
  // Clears the record directly because the handle's kind is known only at run time, which leaves
  // no single init function to give to prepare.
  clear_record(err);
  // Kinds that do not derive from access_handle are turned down here just like a null handle.
  access_handle* h = as<access_handle>(handle);
  if (!h) return set_error(ERR_INVALID_HANDLE, err);
  return guarded<vlx_error_code_t>(err, ERR_OUT_OF_MEMORY,
                                   [&] { return h->persistent_paths(paths, count, err); });
}

vlx_error_code_t mzl_os_clear_cache(void* handle, vlx_error* err) {
  clear_record(err);
  // Asks for less than mzl_os_persistent_paths does: each access_handle is also a cachable_handle,
  // but not the other way round.
  cachable_handle* h = as<cachable_handle>(handle);
  if (!h) return set_error(ERR_INVALID_HANDLE, err);
  // With the base clear_cache, text pointers obtained earlier from this handle become invalid
  // here, and the next load_group_for_id loads its group again.
  return h->clear_cache(err);
}

vlx_error_code_t mzl_os_file_system_mount_points(void* handle, const char*** points,
                                                 uint16_t* count, vlx_error* err) {
  if (vlx_error_code_t r = prepare(mzl_os_file_system_init, err)) return r;
  // Only a file system handle will do, since the mount point call belongs to that class and not to
  // a shared base.
  file_system_handle* h = as<file_system_handle>(handle);
  if (!h) return set_error(ERR_INVALID_HANDLE, err);
  return guarded<vlx_error_code_t>(
      err, ERR_OUT_OF_MEMORY, [&] { return h->file_system_mount_points(points, count, err); });
}

// ---- options --------------------------------------------------------------------------

vlx_error_code_t mzl_os_set_blkid_async_enabled(uint8_t enabled, vlx_error* err) {
  // The options take no handle: each calls a static function of its class, so the setting is not
  // tied to one object. If the tables cannot be built, the setting is left alone.
  if (vlx_error_code_t r = prepare(mzl_os_file_system_init, err)) return r;
  return file_system_handle::mzl_os_set_blkid_async_enabled(enabled, err);
}
vlx_error_code_t mzl_os_file_system_set_cache_file_enabled(uint8_t enabled, vlx_error* err) {
  if (vlx_error_code_t r = prepare(mzl_os_file_system_init, err)) return r;
  return file_system_handle::mzl_os_file_system_set_cache_file_enabled(enabled, err);
}
vlx_error_code_t mzl_os_file_system_set_immediate_recache(vlx_error* err) {
  if (vlx_error_code_t r = prepare(mzl_os_file_system_init, err)) return r;
  return file_system_handle::mzl_os_file_system_set_immediate_recache(err);
}
vlx_error_code_t mzl_os_file_system_set_recache_interval_seconds(uint32_t seconds,
                                                                 vlx_error* err) {
  // The number of seconds is passed on as given, 0 included.
  if (vlx_error_code_t r = prepare(mzl_os_file_system_init, err)) return r;
  return file_system_handle::mzl_os_file_system_set_recache_interval_seconds(seconds, err);
}
vlx_error_code_t mzl_os_set_lvm_async_enabled(uint8_t enabled, vlx_error* err) {
  // The LVM option belongs to the pool class, so the pool tables are prepared, not those of the
  // file system as for blkid.
  if (vlx_error_code_t r = prepare(mzl_os_pool_init, err)) return r;
  return pool_handle::mzl_os_set_lvm_async_enabled(enabled, err);
}
vlx_error_code_t mzl_os_pool_set_cache_file_enabled(uint8_t enabled, vlx_error* err) {
  if (vlx_error_code_t r = prepare(mzl_os_pool_init, err)) return r;
  return pool_handle::mzl_os_pool_set_cache_file_enabled(enabled, err);
}
vlx_error_code_t mzl_os_pool_set_immediate_recache(vlx_error* err) {
  if (vlx_error_code_t r = prepare(mzl_os_pool_init, err)) return r;
  return pool_handle::mzl_os_pool_set_immediate_recache(err);
}
vlx_error_code_t mzl_os_pool_set_recache_interval_seconds(uint32_t seconds, vlx_error* err) {
  if (vlx_error_code_t r = prepare(mzl_os_pool_init, err)) return r;
  return pool_handle::mzl_os_pool_set_recache_interval_seconds(seconds, err);
}
// Pool volumes have their own cache entries over their own class; calling the pool entries above
// does not go through these functions.
vlx_error_code_t mzl_os_pool_volume_set_cache_file_enabled(uint8_t enabled, vlx_error* err) {
  if (vlx_error_code_t r = prepare(mzl_os_pool_volume_init, err)) return r;
  return pool_volume_handle::mzl_os_pool_volume_set_cache_file_enabled(enabled, err);
}
vlx_error_code_t mzl_os_pool_volume_set_immediate_recache(vlx_error* err) {
  if (vlx_error_code_t r = prepare(mzl_os_pool_volume_init, err)) return r;
  return pool_volume_handle::mzl_os_pool_volume_set_immediate_recache(err);
}
vlx_error_code_t mzl_os_pool_volume_set_recache_interval_seconds(uint32_t seconds,
                                                                 vlx_error* err) {
  if (vlx_error_code_t r = prepare(mzl_os_pool_volume_init, err)) return r;
  return pool_volume_handle::mzl_os_pool_volume_set_recache_interval_seconds(seconds, err);
}

}  // extern "C"
