/*
 * Implements the owned path list, the start and exit hooks, and the static and instance methods of
 * the platform classes. Most static calls go through one shared pointer, g_finder, which begins at
 * a built-in platform_finder whose base methods give the "nothing found" answers; installing
 * another finder redirects those calls at once. A few operations have no finder counterpart and
 * are answered right here. Instance methods keep a path list and its bits in the two masks in
 * step, while item(k) counts through the kind's item list until it reaches k. Macros stamp out the
 * bodies that differ only in the kind's name.
 */
#include "vlx_mgmt_mzl/os_storage/platform.h"

#include <stdlib.h>
#include <string.h>

#include <stdexcept>
#include <vector>

#include "vlx_mgmt_mzl/os_storage/os_errors.h"

namespace mzl_os {

// ---- persistent_path_manager ------------------------------------------------

persistent_path_manager::persistent_path_manager(const persistent_path_manager& other) {
  // Makes a deep copy: each text is duplicated through add_path, so the two lists can be cleared
  // in either order. The members' default initializers have already made this list empty, which
  // add_path relies on. An empty source gives a null array with n = 0, and the loop never reads
  // it.
  uint16_t n = 0;
  const char** src = other.get_ptr_array(&n);
  for (uint16_t i = 0; i < n; ++i) add_path(src[i]);
}

// Frees the texts and the array. Running it after an explicit clear() does no harm, because
// clear() leaves a null array and a zero count.
persistent_path_manager::~persistent_path_manager() { clear(); }

// Grows the array if it is full, then duplicates the text, and raises the count last, so any early
// return leaves the visible entries unchanged. On success err is not written; callers have to go
// by the returned code. Duplicates are kept as separate entries.
vlx_error_code_t persistent_path_manager::add_path(const char* path, vlx_error* err) {
  // The count is 16 bits wide: a 65536th entry would wrap it.
  if (count_ >= max_paths) return set_error(ERR_OUT_OF_MEMORY, err);
  // The unsigned 1u makes the sum 32 bits wide, matching capacity_. With 4 entries in 4 slots, 5 >
  // 4 triggers growth; with 3 entries, 4 > 4 is false and the free slot is used.
  if (count_ + 1u > capacity_) {
    // Doubling keeps the number of reallocations small: 4, 8, 16 and so on up to 32768.
    uint32_t want = capacity_ ? capacity_ * 2 : 4;
    // The doubling after 32768 would give 65536, one more than the count can reach, so it is cut
    // to 65535.
    if (want > max_paths) want = max_paths;
    // The result goes into a separate pointer because realloc leaves the old block allocated when
    // it fails; assigning straight to paths_ would lose the existing entries.
    void* grown = realloc(paths_, want * sizeof(char*));
    if (!grown) return set_error(ERR_OUT_OF_MEMORY, err);
    // Only the array of pointers may have moved. The texts stay where they are, but an array
    // pointer obtained earlier from get_ptr_array is no longer valid.
    paths_ = static_cast<char**>(grown);
    capacity_ = want;
  }
  // A null path is stored as an empty text, so no entry in the array is ever null.
  char* copy = strdup(path ? path : "");
  // The array may already have grown here. That is harmless, since paths_ and capacity_ agree and
  // the spare slot serves the next call.
  if (!copy) return set_error(ERR_OUT_OF_MEMORY, err);
  paths_[count_++] = copy;
  return 0;
}

// Hands out the internal array without copying. It stays valid only until the list grows, is
// cleared or is destroyed, so callers must not free it or hold it across those calls. The array
// has no null terminator, which makes the count necessary for walking it.
const char** persistent_path_manager::get_ptr_array(uint16_t* count) const {
  // A caller that wants only the array may pass null for the count.
  if (count) *count = count_;
  return const_cast<const char**>(paths_);
}

// Texts go first, because the array holds the only pointers to them. Resetting all three members
// returns the list to its initial state, so add_path can start again at 4 slots and a second
// clear() does nothing.
void persistent_path_manager::clear() {
  for (uint16_t i = 0; i < count_; ++i) free(paths_[i]);
  free(paths_);
  paths_ = nullptr;
  count_ = 0;
  capacity_ = 0;
}

// ---- sms_library ------------------------------------------------------------

namespace {

// The vector is a function-local static, built on the first call. Registration therefore works
// even from another file's static initializer, whatever order those run in.
std::vector<void (*)()>& exit_funcs() {
  static std::vector<void (*)()> funcs;
  return funcs;
}

// A plain instance of the base class, so its virtual methods are the default answers defined
// below.
platform_finder g_hypervisor;
// Never null: it starts at g_hypervisor and set_platform_finder swaps a null for it. The
// forwarding functions depend on this and call through it unchecked.
platform_finder* g_finder = &g_hypervisor;

// The shared refusal: error 15 goes to the caller's record and is also the return value.
vlx_error_code_t not_supported(vlx_error* err) { return set_error(ERR_NOT_SUPPORTED_ON_OS, err); }

}  // namespace

// Just the pointer is stored, so the finder must stay alive until another one, or null, is
// installed. The swap takes no lock, so it must not run while other threads are calling the
// platform classes.
void set_platform_finder(platform_finder* finder) { g_finder = finder ? finder : &g_hypervisor; }

vlx_error_code_t sms_library::init(vlx_error* err) { return g_finder->init(err); }

// The pointer is stored unchecked and later called, so it must not be null. A function registered
// twice is called twice.
void sms_library::register_destroy_function(void (*fn)()) { exit_funcs().push_back(fn); }

void sms_library::exit() {
  std::vector<void (*)()> funcs;
  // The list is emptied before anything runs. A function that registers another one during exit
  // then adds to the fresh list instead of the vector being looped over, and that newcomer waits
  // for the next exit(). A repeated exit() with no new registrations calls nothing.
  funcs.swap(exit_funcs());
  for (void (*fn)() : funcs) fn();
}

// ---- the hypervisor's answers -----------------------------------------------

vlx_error_code_t platform_finder::init(vlx_error* err) { return set_error(0, err); }
// Like the other refusing creates below, this leaves the output pointer unwritten. The caller must
// check the returned code before using it.
vlx_error_code_t platform_finder::cluster_create(cluster_handle_platform**, vlx_error* err) {
  return not_supported(err);
}
vlx_error_code_t platform_finder::disk_create_from_path(disk_handle_platform**, vlx_error* err,
                                                        const char*) {
  return not_supported(err);
}
vlx_error_code_t platform_finder::disk_create_from_copy(disk_handle_platform**,
                                                        disk_handle_platform*, vlx_error* err) {
  return not_supported(err);
}
// False ends the iteration at the first step. Neither the cursor nor the error record is touched,
// here or in the other default iterations, so both keep what the caller put there.
bool platform_finder::disk_iterate(disk_handle_platform**, uint8_t, vlx_error*) { return false; }
bool platform_finder::is_disk(const char*) { return false; }
vlx_error_code_t platform_finder::extent_create_from_path(extent_handle_platform**, void**,
                                                          vlx_error* err, const char*) {
  return not_supported(err);
}
vlx_error_code_t platform_finder::extent_create_from_copy(extent_handle_platform**,
                                                          extent_handle_platform*,
                                                          vlx_error* err) {
  return not_supported(err);
}
bool platform_finder::extent_iterate_used_by_raid(extent_handle_platform**, raid_handle_platform*,
                                                  uint8_t, vlx_error*) {
  return false;
}
bool platform_finder::extent_iterate_allocated_from_raid(extent_handle_platform**,
                                                         raid_handle_platform*, uint8_t,
                                                         vlx_error*) {
  return false;
}
bool platform_finder::extent_iterate_allocated_from_disk(extent_handle_platform**,
                                                         disk_handle_platform*, uint8_t,
                                                         vlx_error*) {
  return false;
}
bool platform_finder::extent_iterate_used_by_pool(extent_handle_platform**, pool_handle_platform*,
                                                  uint8_t, vlx_error*) {
  return false;
}
bool platform_finder::is_extent(const char*) { return false; }
vlx_error_code_t platform_finder::file_system_create_from_extent(file_system_handle_platform**,
                                                                 extent_handle_platform*,
                                                                 vlx_error* err) {
  return not_supported(err);
}
vlx_error_code_t platform_finder::file_system_create_from_pool_volume(
    file_system_handle_platform**, pool_volume_handle_platform*, vlx_error* err) {
  return not_supported(err);
}
vlx_error_code_t platform_finder::pool_create_from_path(pool_handle_platform**, vlx_error* err,
                                                        const char*) {
  return not_supported(err);
}
bool platform_finder::pool_iterate(pool_handle_platform**, uint8_t, vlx_error*) { return false; }
bool platform_finder::is_pool(const char*) { return false; }
vlx_error_code_t platform_finder::pool_volume_create_from_path(pool_volume_handle_platform**,
                                                               vlx_error* err, const char*) {
  return not_supported(err);
}
vlx_error_code_t platform_finder::pool_volume_create_from_name(pool_volume_handle_platform**,
                                                               vlx_error* err, const char*,
                                                               const char*) {
  return not_supported(err);
}
vlx_error_code_t platform_finder::pool_volume_create_from_copy(pool_volume_handle_platform**,
                                                               pool_volume_handle_platform*,
                                                               vlx_error* err) {
  return not_supported(err);
}
bool platform_finder::pool_volume_iterate_from_pool(pool_volume_handle_platform**,
                                                    pool_handle_platform*, uint8_t, vlx_error*) {
  return false;
}
bool platform_finder::is_pool_volume(const char*) { return false; }
vlx_error_code_t platform_finder::raid_create_from_path(raid_handle_platform**, vlx_error* err,
                                                        const char*) {
  return not_supported(err);
}
vlx_error_code_t platform_finder::raid_create_from_copy(raid_handle_platform**,
                                                        raid_handle_platform*, vlx_error* err) {
  return not_supported(err);
}
bool platform_finder::raid_iterate(raid_handle_platform**, uint8_t, vlx_error*) { return false; }
bool platform_finder::is_raid(const char*) { return false; }

// ---- the platform classes' statics -------------------------------------------

// A kind's cache options, each answering ANSWER (an expression of err).
#define MZL_OS_RECACHE_ANSWERS(kind, ANSWER)                                                     \
  vlx_error_code_t kind##_handle_platform::set_cache_file_enabled(uint8_t, vlx_error* err) {     \
    return ANSWER;                                                                             \
  }                                                                                            \
  vlx_error_code_t kind##_handle_platform::set_immediate_recache(vlx_error* err) {               \
    return ANSWER;                                                                             \
  }                                                                                            \
  vlx_error_code_t kind##_handle_platform::set_recache_interval_seconds(uint32_t,                \
                                                                         vlx_error* err) {     \
    return ANSWER;                                                                             \
  }

// The statics that hand their question to the installed finder as it is.
#define MZL_OS_FORWARD_CREATE_FROM_PATH(kind)                                             \
  vlx_error_code_t kind##_handle_platform::create_from_path(kind##_handle_platform** out, \
                                                            vlx_error* err,               \
                                                            const char* path) {           \
    return g_finder->kind##_create_from_path(out, err, path);                             \
  }
// The copy form passes its arguments in the same order on both sides, with err last, whereas the
// path form puts err before the path. An override has to follow the order of its own form.
#define MZL_OS_FORWARD_CREATE_FROM_COPY(kind)                                             \
  vlx_error_code_t kind##_handle_platform::create_from_copy(kind##_handle_platform** out, \
                                                            kind##_handle_platform* source, \
                                                            vlx_error* err) {             \
    return g_finder->kind##_create_from_copy(out, source, err);                           \
  }
#define MZL_OS_FORWARD_ITERATE(kind)                                                      \
  bool kind##_handle_platform::iterate(kind##_handle_platform** cursor, uint8_t flag,     \
                                       vlx_error* err) {                                  \
    return g_finder->kind##_iterate(cursor, flag, err);                                   \
  }

// Turns exceptions thrown by the finder into error 11. The other forwarding functions have no such
// guard, so whatever a finder throws there reaches their caller.
vlx_error_code_t cluster_handle_platform::create(cluster_handle_platform** out, vlx_error* err) {
  try {
    return g_finder->cluster_create(out, err);
  } catch (const std::runtime_error& e) {
    return set_errorf(ERR_INTERNAL, err, e.what());
  } catch (...) {
    // Reached by anything not derived from std::runtime_error, such as std::bad_alloc. The
    // catch-all has to stay last, as the language requires.
    return set_error(ERR_INTERNAL, err);
  }
}

MZL_OS_FORWARD_CREATE_FROM_PATH(disk)
MZL_OS_FORWARD_CREATE_FROM_COPY(disk)
MZL_OS_FORWARD_ITERATE(disk)
bool disk_handle_platform::mzl_is_disk(const char* path) { return g_finder->is_disk(path); }

// Written out by hand because the extra output parameter does not fit the path macro; it is passed
// on untouched.
vlx_error_code_t extent_handle_platform::create_from_path(extent_handle_platform** out,
                                                          void** extra, vlx_error* err,
                                                          const char* path) {
  return g_finder->extent_create_from_path(out, extra, err, path);
}
MZL_OS_FORWARD_CREATE_FROM_COPY(extent)
bool extent_handle_platform::iterate_used_by_raid(extent_handle_platform** cursor,
                                                  raid_handle_platform* parent, uint8_t flag,
                                                  vlx_error* err) {
  return g_finder->extent_iterate_used_by_raid(cursor, parent, flag, err);
}
bool extent_handle_platform::iterate_allocated_from_raid(extent_handle_platform** cursor,
                                                         raid_handle_platform* parent,
                                                         uint8_t flag, vlx_error* err) {
  return g_finder->extent_iterate_allocated_from_raid(cursor, parent, flag, err);
}
bool extent_handle_platform::iterate_allocated_from_disk(extent_handle_platform** cursor,
                                                         disk_handle_platform* parent,
                                                         uint8_t flag, vlx_error* err) {
  return g_finder->extent_iterate_allocated_from_disk(cursor, parent, flag, err);
}
bool extent_handle_platform::iterate_used_by_pool(extent_handle_platform** cursor,
                                                  pool_handle_platform* parent, uint8_t flag,
                                                  vlx_error* err) {
  return g_finder->extent_iterate_used_by_pool(cursor, parent, flag, err);
}
bool extent_handle_platform::mzl_os_is_extent(const char* path) {
  return g_finder->is_extent(path);
}

vlx_error_code_t file_system_handle_platform::create_from_extent(
    file_system_handle_platform** out, extent_handle_platform* source, vlx_error* err) {
  return g_finder->file_system_create_from_extent(out, source, err);
}
vlx_error_code_t file_system_handle_platform::create_from_pool_volume(
    file_system_handle_platform** out, pool_volume_handle_platform* source, vlx_error* err) {
  return g_finder->file_system_create_from_pool_volume(out, source, err);
}
// Answered here without asking the finder, which has no matching operation. An installed finder
// therefore cannot make file systems copyable; a new virtual method would be needed for that.
vlx_error_code_t file_system_handle_platform::create_from_copy(file_system_handle_platform**,
                                                               file_system_handle_platform*,
                                                               vlx_error* err) {
  return not_supported(err);
}
// Also fixed at error 15, whichever finder is installed.
vlx_error_code_t file_system_handle_platform::set_blkid_async_enabled(uint8_t, vlx_error* err) {
  return not_supported(err);
}
// The second argument is pasted into each of the three bodies, where err names that function's own
// parameter. File systems refuse all three options with error 15, while pools and pool volumes
// accept them with 0 and do nothing.
MZL_OS_RECACHE_ANSWERS(file_system, not_supported(err))

MZL_OS_FORWARD_CREATE_FROM_PATH(pool)
vlx_error_code_t pool_handle_platform::create_from_copy(pool_handle_platform**,
                                                        pool_handle_platform*, vlx_error* err) {
  return not_supported(err);
}
MZL_OS_FORWARD_ITERATE(pool)
bool pool_handle_platform::is_pool(const char* path) { return g_finder->is_pool(path); }
// Refused with error 15, unlike the pool's three cache options below, which report success.
vlx_error_code_t pool_handle_platform::set_lvm_async_enabled(uint8_t, vlx_error* err) {
  return not_supported(err);
}
// The volume manager's cache options have nothing to govern here.
MZL_OS_RECACHE_ANSWERS(pool, set_error(0, err))

MZL_OS_FORWARD_CREATE_FROM_PATH(pool_volume)
vlx_error_code_t pool_volume_handle_platform::create_from_name(pool_volume_handle_platform** out,
                                                               vlx_error* err, const char* name1,
                                                               const char* name2) {
  return g_finder->pool_volume_create_from_name(out, err, name1, name2);
}
MZL_OS_FORWARD_CREATE_FROM_COPY(pool_volume)
bool pool_volume_handle_platform::iterate_from_pool(pool_volume_handle_platform** cursor,
                                                    pool_handle_platform* parent, uint8_t flag,
                                                    vlx_error* err) {
  return g_finder->pool_volume_iterate_from_pool(cursor, parent, flag, err);
}
bool pool_volume_handle_platform::is_pool_volume(const char* path) {
  return g_finder->is_pool_volume(path);
}
// As with pools, these report success without storing the value, so a later query or iteration
// behaves no differently.
MZL_OS_RECACHE_ANSWERS(pool_volume, set_error(0, err))

MZL_OS_FORWARD_CREATE_FROM_PATH(raid)
MZL_OS_FORWARD_CREATE_FROM_COPY(raid)
MZL_OS_FORWARD_ITERATE(raid)
bool raid_handle_platform::is_raid(const char* path) { return g_finder->is_raid(path); }
#undef MZL_OS_FORWARD_ITERATE
#undef MZL_OS_FORWARD_CREATE_FROM_COPY
#undef MZL_OS_FORWARD_CREATE_FROM_PATH

// ---- platform objects ---------------------------------------------------------

namespace {

// Shared by the kinds that own a path list. The object can be const because its masks and items
// are mutable. The bit comes from the kind's paths_item: 10 for a disk gives 0x400, 8 for a pool
// volume gives 0x100.
template <typename P>
vlx_error_code_t add_path_of(const P& p, persistent_path_manager& list, const char* path) {
  // A failed add returns before the masks are touched, so they never announce a path that was not
  // stored.
  if (vlx_error_code_t r = list.add_path(path)) return r;
  // Adding a path marks the item as loaded as well as available, even if fetch_item was never
  // called for it.
  p.loaded_mask |= 1u << P::paths_item;
  p.available_mask |= 1u << P::paths_item;
  return 0;
}

// Undoes both marks, so the item counts as not yet fetched again, rather than as fetched and
// empty. The other items' bits are kept.
template <typename P>
void clear_paths_of(const P& p, persistent_path_manager& list) {
  p.loaded_mask &= ~(1u << P::paths_item);
  p.available_mask &= ~(1u << P::paths_item);
  list.clear();
}

}  // namespace

// A kind with a persistent path list: its destructor empties the list.
#define MZL_OS_PERSISTENT_PATHS_OF(kind)                                                     \
  kind##_handle_platform::~kind##_handle_platform() { clear_persistent_paths(); }            \
  vlx_error_code_t kind##_handle_platform::add_persistent_path(const char* path) const {     \
    return add_path_of(*this, persistent_paths, path);                                       \
  }                                                                                          \
  void kind##_handle_platform::clear_persistent_paths() const {                              \
    clear_paths_of(*this, persistent_paths);                                                 \
  }

// Defined out of line although defaulted; the two text members release themselves.
cluster_handle_platform::~cluster_handle_platform() = default;

// The destructor clears the list while the object's masks still exist; the list's own destructor
// then finds nothing left to free. The constant paths_item must equal the position of
// persistent_paths in the kind's item list, or the mask bits would describe a different item than
// item(k) returns.
MZL_OS_PERSISTENT_PATHS_OF(disk)

MZL_OS_PERSISTENT_PATHS_OF(extent)

file_system_handle_platform::~file_system_handle_platform() { clear_mount_points(); }
// Sets bit 3 (value 8) in both masks, through the same helper as the persistent paths.
vlx_error_code_t file_system_handle_platform::add_mount_point(const char* path) const {
  return add_path_of(*this, mount_points, path);
}
// Calls the list directly instead of clear_paths_of, which would also drop the mask bits. After an
// add and a clear, item 3 therefore still reads as loaded and available, with an empty list.
void file_system_handle_platform::clear_mount_points() const { mount_points.clear(); }

// Pools hold no path list, so there is nothing to clear and no paths_item constant.
pool_handle_platform::~pool_handle_platform() = default;

// Here paths_item is 8: the six shared volume items take 0 to 5 and the two physical extent items
// take 6 and 7. Adding an item to the shared volume list would shift this position, and the RAID
// one too.
MZL_OS_PERSISTENT_PATHS_OF(pool_volume)

MZL_OS_PERSISTENT_PATHS_OF(raid)

// item(k) of each kind, from its item list.
#define MZL_OS_ITEM_CASE(type, name) \
  if (k == i++) return item_ref::of(name);
#define MZL_OS_ITEM_FN(kind, LIST)                  \
  item_ref kind##_handle_platform::item(uint32_t k) const { \
    uint32_t i = 0;                                 \
    LIST(MZL_OS_ITEM_CASE)                          \
    return {};                                      \
  }
MZL_OS_ITEM_FN(cluster, MZL_OS_CLUSTER_ITEMS)
MZL_OS_ITEM_FN(disk, MZL_OS_DISK_ITEMS)
MZL_OS_ITEM_FN(extent, MZL_OS_EXTENT_ITEMS)
MZL_OS_ITEM_FN(file_system, MZL_OS_FILE_SYSTEM_ITEMS)
MZL_OS_ITEM_FN(pool, MZL_OS_POOL_ITEMS)
MZL_OS_ITEM_FN(pool_volume, MZL_OS_POOL_VOLUME_ITEMS)
MZL_OS_ITEM_FN(raid, MZL_OS_RAID_ITEMS)
#undef MZL_OS_ITEM_FN
#undef MZL_OS_ITEM_CASE

}  // namespace mzl_os
