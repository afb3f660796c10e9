/*
 * Finds extents through their containers: the extents cut from a disk or a RAID set, and those
 * used by a RAID set or a pool. Availability callbacks from the disk, pool and RAID managers start
 * a walk of the container that came, or forget the one that went; discover_objects repeats the
 * walks for the containers already known. Each walk updates the container's uuid set and
 * listed_by_, which decides how long an extent's handle lives. From those sets the class works out
 * which disk extents a pool finally rests on and signals them. The manager mutex guards the
 * callbacks and the discovery pass.
 */
#include "vlx_mgmt_mzl/extent/extent_mgr.h"

#include <vector>

#include <boost/bind/bind.hpp>
#include <boost/make_shared.hpp>
#include <boost/pointer_cast.hpp>
#include <boost/thread/locks.hpp>

#include "vlx_mgmt_mzl/disk/disk_hnd.h"
#include "vlx_mgmt_mzl/extent/extent_hnd.h"
#include "vlx_mgmt_mzl/pool/pool_hnd.h"
#include "vlx_mgmt_mzl/raid/raid_hnd.h"

namespace vlx {

namespace {

using lock_t = boost::lock_guard<boost::recursive_mutex>;

}  // namespace

vlx_logger extent_mgr::logger() {
  static const vlx_logger l = get_logger("extent_mgr");
  return l;
}

// The three container managers are looked up once, here. Any of them may be null, and init() then
// registers nothing for it.
extent_mgr::extent_mgr(boost::shared_ptr<mzl_os_api> api, const vortel_data_mgr& data_mgr,
                       ini_parser_ptr update_interval_parser)
    : mobj_mgr_bucket_impl(std::move(update_interval_parser)),
      api_(std::move(api)),
      disk_mgr_(data_mgr.get_mgr(managed_object_type::DISK)),
      pool_mgr_(data_mgr.get_mgr(managed_object_type::POOL)),
      raid_mgr_(data_mgr.get_mgr(managed_object_type::RAID)) {
  logger();
}

extent_mgr::~extent_mgr() {
  pool_with_disk_extents_signal_.disconnect_all_slots();
  extent_used_by_raid_signal_.disconnect_all_slots();
}

sdk_product_type::enumeration extent_mgr::get_sdk_type() { return sdk_product_type::MZL_OS; }

managed_object_type::enumeration extent_mgr::get_mobj_type() { return managed_object_type::EXTENT; }

// Containers enter the maps only through these callbacks, so a manager that is null here leaves
// its relations empty and discovery has nothing to walk for them.
void extent_mgr::init() {
  using namespace boost::placeholders;
  if (disk_mgr_) {
    connections_.push_back(disk_mgr_->register_mobj_availability(
        boost::bind(&extent_mgr::disk_availablity_changed, this, _1, _2)));
  }
  if (pool_mgr_) {
    connections_.push_back(pool_mgr_->register_mobj_availability(
        boost::bind(&extent_mgr::pool_availablity_changed, this, _1, _2)));
  }
  if (raid_mgr_) {
    connections_.push_back(raid_mgr_->register_mobj_availability(
        boost::bind(&extent_mgr::raid_availablity_changed, this, _1, _2)));
  }
  mobj_mgr_bucket_impl::init();
}

boost::signals2::connection extent_mgr::register_pool_with_disk_extents_availability(
    const pool_with_disk_extents_fn_t& slot) {
  return pool_with_disk_extents_signal_.connect(slot);
}

boost::signals2::connection extent_mgr::register_extent_used_by_raid(
    const extent_used_by_raid_fn_t& slot) {
  return extent_used_by_raid_signal_.connect(slot);
}

// The pool case leaves the switch and shares the final return, so every path returns a map.
extent_mgr::container_map_t& extent_mgr::map_of(relation r) {
  switch (r) {
    case allocated_from_disk:
      return disk_extents_map_;
    case used_by_raid:
      return raid_used_extents_map_;
    case allocated_from_raid:
      return raid_allocated_extents_map_;
    case used_by_pool:
      break;
  }
  return pool_extents_map_;
}

// Null means that the container has no OS-storage handle or is not of the class the relation
// expects; walk() then treats it as listing nothing. RAID sets and pools are asked for the handle
// of this one product, a disk for its single handle.
void* extent_mgr::sdk_handle_of(relation r, hnd_base& handle) {
  switch (r) {
    case allocated_from_disk:
      return handle.get_backing_handle();
    case used_by_raid:
    case allocated_from_raid: {
      auto* raid = dynamic_cast<raid_hnd*>(&handle);
      return raid ? raid->get_backing_raid_handle(sdk_product_type::MZL_OS) : nullptr;
    }
    case used_by_pool:
      break;
  }
  auto* pool = dynamic_cast<pool_hnd*>(&handle);
  return pool ? pool->get_backing_handle(sdk_product_type::MZL_OS) : nullptr;
}

// Re-reads one container's extents and brings the handles in line. Returns true when an extent was
// added or removed; an extent that merely gained or lost one of several containers does not count.
// The callers hold the manager mutex.
bool extent_mgr::walk(relation r, const boost::shared_ptr<hnd_base>& handle) {
  const_string_ptr_t container_uuid = handle->get_uuid();
  if (!container_uuid) return false;
  container_map_t& map = map_of(r);
  auto entry = map.find(*container_uuid);
  if (entry == map.end()) {
    entry = map.emplace(*container_uuid, container{handle, boost::make_shared<extent_uuid_set_t>()})
                .first;
  }
  // The set is held by its own reference, because a listener called during the walk may erase the
  // map entry.
  const boost::shared_ptr<extent_uuid_set_t> listed = entry->second.extents;
  extent_uuid_set_t previous;
  // The set is emptied in place and filled again, and whatever is left in previous is gone from
  // the container. With E1 and E2 listed before and E2 and E3 now, previous ends as E1 and the set
  // as E2, E3.
  previous.swap(*listed);

  bool changed = false;
  void* parent = sdk_handle_of(r, *handle);
  void* cursor = nullptr;
  // Tells the next step whether the library should release the handle it gave last. It starts
  // false because there is none before the first step, and must be false after a handle has gone
  // to a new extent_hnd, which would otherwise be left with a released one.
  bool release_previous = false;
  auto step = [&]() -> bool {
    const std::uint8_t flag = release_previous ? 1 : 0;
    switch (r) {
      case allocated_from_disk:
        return api_->extent_iterate_allocated_from_disk(parent, &cursor, flag, nullptr) != 0;
      case used_by_raid:
        return api_->extent_iterate_used_by_raid(parent, &cursor, flag, nullptr) != 0;
      case allocated_from_raid:
        return api_->extent_iterate_allocated_from_raid(parent, &cursor, flag, nullptr) != 0;
      case used_by_pool:
        break;
    }
    return api_->extent_iterate_used_by_pool(parent, &cursor, flag, nullptr) != 0;
  };
  // Without a parent handle no step is made, so all extents listed before stay in previous and are
  // released below.
  while (parent != nullptr && step()) {
    const char* uid =
        api_->has_persistent_uid(cursor, nullptr) != 0 ? api_->persistent_uid(cursor, nullptr)
                                                       : nullptr;
    // An extent without a uid cannot be keyed, so it is passed over and its handle goes back with
    // the next step.
    if (uid == nullptr || *uid == '\0') {
      release_previous = true;
      continue;
    }
    auto extent_uuid = boost::make_shared<const std::string>(uid);
    listed->insert(*extent_uuid);
    previous.erase(*extent_uuid);
    // Notes this container as one reason to keep the extent. The entry is a set, so listing the
    // same extent again adds nothing.
    listed_by_[*extent_uuid].insert({r, *container_uuid});

    // The extent may be known from another container. A disk slice that a pool uses is met in both
    // walks and has one handle, which carries both relations.
    auto extent = boost::dynamic_pointer_cast<extent_hnd>(get_mobj_handle(*extent_uuid));
    const bool is_new = !extent;
    if (is_new) {
      // The new handle owns the listed OS-storage handle from here on.
      extent = boost::make_shared<extent_hnd>(api_, extent_uuid, cursor);
      release_previous = false;
    } else {
      release_previous = true;
    }
    switch (r) {
      case allocated_from_disk:
        extent->set_allocated_from_obj(container_uuid, nullptr);
        extent->set_allocated_from_obj_type(managed_object_type::DISK, nullptr);
        break;
      case allocated_from_raid:
        extent->set_allocated_from_obj(container_uuid, nullptr);
        extent->set_allocated_from_obj_type(managed_object_type::RAID, nullptr);
        break;
      case used_by_raid:
        extent->set_used_by_obj(container_uuid, nullptr);
        extent->set_used_by_obj_type(managed_object_type::RAID, nullptr);
        // Sent on every walk, not just for new extents. A new extent is added to the manager only
        // further down, so a listener should use the handle it is passed and not look it up by
        // uuid.
        extent_used_by_raid_signal_(extent, handle);
        break;
      case used_by_pool:
        extent->set_used_by_obj(container_uuid, nullptr);
        extent->set_used_by_obj_type(managed_object_type::POOL, nullptr);
        break;
    }
    // Added after its relations are set, so that whoever learns of the extent from the manager can
    // already ask what it belongs to.
    if (is_new) {
      add_new_handle(extent);
      changed = true;
    }
  }
  for (const std::string& gone : previous) {
    if (release(r, *container_uuid, gone)) changed = true;
  }
  return changed;
}

// Takes away one container's claim and removes the handle when no claim is left. If disk D1 and
// pool P1 both list E1, losing D1 leaves one claim and returns false; losing P1 as well empties
// the set, and E1 is removed.
bool extent_mgr::release(relation r, const std::string& container_uuid,
                         const std::string& extent_uuid) {
  auto listers = listed_by_.find(extent_uuid);
  if (listers != listed_by_.end()) {
    listers->second.erase({r, container_uuid});
    if (!listers->second.empty()) return false;
    listed_by_.erase(listers);
  }
  return remove_handle(extent_uuid);
}

// Drops the container first and its extents after. The local reference keeps the uuid set alive
// once the map entry is erased, and a listener called by a removal no longer finds the container.
// An unknown container is ignored.
void extent_mgr::forget_container(relation r, const std::string& container_uuid) {
  container_map_t& map = map_of(r);
  auto entry = map.find(container_uuid);
  if (entry == map.end()) return;
  const boost::shared_ptr<extent_uuid_set_t> listed = entry->second.extents;
  map.erase(entry);
  for (const std::string& extent_uuid : *listed) release(r, container_uuid, extent_uuid);
}

// Walks only known containers; new ones come in through the availability callbacks. Every
// container is walked even after a change was seen, since the result is just a flag for the whole
// pass.
bool extent_mgr::discover_objects() {
  lock_t lock(mgr_mutex_);
  bool changed = false;
  for (relation r : {allocated_from_disk, used_by_raid, allocated_from_raid, used_by_pool}) {
    // A listener may change the maps while a walk announces; walk what was
    // known when the pass began.
    std::vector<boost::shared_ptr<hnd_base>> known;
    for (const auto& entry : map_of(r)) known.push_back(entry.second.handle);
    for (const auto& handle : known) {
      if (walk(r, handle)) changed = true;
    }
  }
  return changed;
}

// A handle without a uuid is ignored, as there is no key for it. Going away needs only the uuid,
// while coming needs a real disk_hnd to walk.
void extent_mgr::disk_availablity_changed(boost::shared_ptr<hnd_identity> handle, bool available) {
  if (!handle || !handle->get_uuid()) return;
  lock_t lock(mgr_mutex_);
  if (!available) {
    forget_container(allocated_from_disk, *handle->get_uuid());
    return;
  }
  if (auto disk = boost::dynamic_pointer_cast<disk_hnd>(handle)) walk(allocated_from_disk, disk);
}

// A RAID set is a container twice over: extents are cut from it, and other extents are its
// members. Both relations are walked or forgotten together.
void extent_mgr::raid_availablity_changed(boost::shared_ptr<hnd_identity> handle, bool available) {
  if (!handle || !handle->get_uuid()) return;
  const std::string uuid = *handle->get_uuid();
  lock_t lock(mgr_mutex_);
  if (!available) {
    forget_container(allocated_from_raid, uuid);
    forget_container(used_by_raid, uuid);
    return;
  }
  auto raid = boost::dynamic_pointer_cast<raid_hnd>(handle);
  if (!raid) return;
  walk(allocated_from_raid, raid);
  walk(used_by_raid, raid);
  // Pools announced before this set got the leaf disk extents that were
  // reachable then; those resting on it are told their whole set now.
  std::vector<std::string> pools;
  // The names are copied, and each pool is looked up again below, because a listener of the signal
  // may change the map during the loop.
  for (const auto& entry : pool_extents_map_) pools.push_back(entry.first);
  for (const std::string& pool : pools) {
    auto entry = pool_extents_map_.find(pool);
    if (entry == pool_extents_map_.end()) continue;
    extent_uuid_set_t leaves;
    std::set<std::string> crossed;
    std::set<std::string> visiting;
    for (const std::string& e : *entry->second.extents) leaves_of(e, leaves, &crossed, visiting);
    // Only pools whose descent went through this set are told. If pool P uses E5, cut from R1 with
    // disk extents E1 and E2 as members, the arrival of R1 sends P with E1 and E2; a pool lying
    // straight on disks hears nothing.
    if (crossed.count(uuid) != 0) pool_with_disk_extents_signal_(pool, leaves);
  }
}

void extent_mgr::pool_availablity_changed(boost::shared_ptr<hnd_identity> handle, bool available) {
  if (!handle || !handle->get_uuid()) return;
  lock_t lock(mgr_mutex_);
  if (!available) {
    forget_container(used_by_pool, *handle->get_uuid());
    return;
  }
  auto pool = boost::dynamic_pointer_cast<pool_hnd>(handle);
  if (!pool) return;
  walk(used_by_pool, pool);
  // Must follow the walk, since the leaves are worked out from the pool's set that the walk has
  // just filled.
  announce_pool(*pool->get_uuid());
}

// Sends the pool's whole set of leaves, also when it is empty, so a listener can replace what it
// had instead of merging.
void extent_mgr::announce_pool(const std::string& pool_uuid) {
  boost::shared_ptr<extent_uuid_set_t> leaves = get_disk_extents_for_pool(pool_uuid);
  pool_with_disk_extents_signal_(pool_uuid, *leaves);
}

// Null for a RAID set that was never walked or has been forgotten, as opposed to an empty set for
// one without members. The result is the manager's own set, which a later walk refills in place,
// not a copy.
boost::shared_ptr<extent_uuid_set_t> extent_mgr::extents_used_by_raid(
    const std::string& raid_uuid) const {
  lock_t lock(mgr_mutex_);
  auto entry = raid_used_extents_map_.find(raid_uuid);
  return entry == raid_used_extents_map_.end() ? boost::shared_ptr<extent_uuid_set_t>()
                                               : entry->second.extents;
}

// Adds to the caller's set without clearing it, so the leaves of several extents can be gathered
// in one.
void extent_mgr::find_leaf_disk_extents(const std::string& extent_uuid,
                                        extent_uuid_set_t& into) const {
  std::set<std::string> visiting;
  leaves_of(extent_uuid, into, nullptr, visiting);
}

// Goes down from an extent to the disk extents beneath it. A disk slice is its own leaf; a slice
// of a RAID set is replaced by that set's members, each followed in the same way, so nested sets
// work too. An extent that is unknown or has no known source adds nothing. raids_crossed may be
// null; when given, it collects every set met, also one whose members are not known yet.
void extent_mgr::leaves_of(const std::string& extent_uuid, extent_uuid_set_t& into,
                           std::set<std::string>* raids_crossed,
                           std::set<std::string>& visiting) const {
  auto extent = boost::dynamic_pointer_cast<extent_hnd>(get_mobj_handle(extent_uuid));
  if (!extent) return;
  if (extent->is_allocated_from_disk()) {
    into.insert(extent_uuid);
    return;
  }
  const_string_ptr_t raid = extent->get_allocated_from_raid_uuid();
  if (!raid) return;
  if (raids_crossed) raids_crossed->insert(*raid);
  // A RAID set that the library reports as resting on itself would send
  // the descent round for ever; each set is entered once per path.
  if (!visiting.insert(*raid).second) return;
  if (auto members = extents_used_by_raid(*raid)) {
    // Iterates over a copy, so the loop does not depend on the shared set staying unchanged during
    // the descent.
    const extent_uuid_set_t copy = *members;
    for (const std::string& member : copy) leaves_of(member, into, raids_crossed, visiting);
  }
  // The set is taken off the path again so that another branch may enter it. Leaves reached twice
  // that way are kept once, as the result is a set.
  visiting.erase(*raid);
}

// Never null: an unknown pool gives an empty set. The set is built anew for each call, so the
// caller may keep or change it.
boost::shared_ptr<extent_uuid_set_t> extent_mgr::get_disk_extents_for_pool(
    const std::string& pool_uuid) const {
  lock_t lock(mgr_mutex_);
  auto leaves = boost::make_shared<extent_uuid_set_t>();
  auto entry = pool_extents_map_.find(pool_uuid);
  if (entry == pool_extents_map_.end()) return leaves;
  std::set<std::string> visiting;
  for (const std::string& e : *entry->second.extents) leaves_of(e, *leaves, nullptr, visiting);
  return leaves;
}

}  // namespace vlx
