/*
 * Keeps one handle per volume by scanning pools and comparing each scan with the last one. The
 * pool manager's availability signal brings in a pool and triggers its first scan; later list
 * refreshes rescan the pools in the map, and a changed pool record forces such a refresh. The base
 * class holds the handles, while the pools map holds each pool with its set of volume uuids, and
 * the two must change together under the manager mutex. A volume made by name enters through
 * create_from_sdk_handle.
 */
#include "vlx_mgmt_mzl/pool_volume/mzl_pool_volume_mgr.h"

#include <vector>

#include <boost/bind/bind.hpp>
#include <boost/make_shared.hpp>
#include <boost/thread/locks.hpp>

#include "vlx_mgmt_mzl/pool/pool_hnd.h"
#include "vlx_mgmt_mzl/pool_volume/mzl_pool_volume_hnd.h"

namespace vlx {

vlx_logger mzl_pool_volume_mgr::logger() {
  static const vlx_logger l = get_logger("mzl_pool_volume_mgr");
  return l;
}

// The pool manager is looked up once, here. With a null one, init connects no signal and
// get_pool_uuid finds no pool.
mzl_pool_volume_mgr::mzl_pool_volume_mgr(boost::shared_ptr<mzl_os_api> api,
                                         object_manager_ptr host_manager,
                                         const vortel_data_mgr& data_mgr,
                                         ini_parser_ptr update_interval_parser)
    : mobj_mgr_base(std::move(update_interval_parser)),
      api_(std::move(api)),
      helper_(boost::make_shared<replicated_handle_helper>(std::move(host_manager))),
      pool_mgr_(data_mgr.get_mgr(managed_object_type::POOL)) {}

mzl_pool_volume_mgr::~mzl_pool_volume_mgr() = default;

managed_object_type::enumeration mzl_pool_volume_mgr::get_mobj_type() {
  return managed_object_type::POOL_VOLUME;
}

sdk_product_type::enumeration mzl_pool_volume_mgr::get_sdk_type() {
  return sdk_product_type::MZL_OS;
}

void mzl_pool_volume_mgr::init() {
  if (pool_mgr_) {
    using namespace boost::placeholders;
    connections_.push_back(pool_mgr_->register_mobj_availability(
        boost::bind(&mzl_pool_volume_mgr::pool_availablity_changed, this, _1, _2)));
    connections_.push_back(pool_mgr_->register_mobj_changes(
        boost::bind(&mzl_pool_volume_mgr::pool_changed, this, _1, _2, _3, _4)));
  }
  mobj_mgr_base::init();
}

// Scans one pool and brings its set and handles in line; the caller holds the manager mutex. With
// {a, b} from the last scan and a walk giving a and d, a keeps its handle, d gets a new one and b,
// left over, is removed. True when a handle came or went.
bool mzl_pool_volume_mgr::update_pool_volumes_allocated_from_pool(
    const boost::shared_ptr<pool_hnd>& pool) {
  const_string_ptr_t pool_uuid = pool->get_uuid();
  auto it = pools_.find(*pool_uuid);
  if (it == pools_.end()) {
    it = pools_.emplace(*pool_uuid, pool_entry_t(pool, boost::make_shared<std::set<std::string>>()))
             .first;
  }
  uuid_set_ptr kept = it->second.second;
  std::set<std::string> previous;
  // Empties the set in place rather than replacing it, since get_volume_uuids hands out this very
  // object.
  previous.swap(*kept);

  bool changed = false;
  void* pool_handle = pool->get_backing_handle(sdk_product_type::MZL_OS);
  void* cursor = nullptr;
  // Tells the next step whether to destroy the handle the cursor now holds: true for one nobody
  // took, false for one a new volume handle owns, which would otherwise be destroyed twice.
  bool release_previous = false;
  while (api_->pool_volume_iterate_from_pool(pool_handle, &cursor, release_previous ? 1 : 0,
                                             nullptr) != 0) {
    const char* uid =
        api_->has_persistent_uid(cursor, nullptr) != 0 ? api_->persistent_uid(cursor, nullptr)
                                                       : nullptr;
    // Without a uid there is no key to hold the volume by, so it is passed over and its handle
    // goes back with the next step.
    if (uid == nullptr || *uid == '\0') {
      release_previous = true;
      continue;
    }
    const std::string uuid = uid;
    kept->insert(uuid);
    auto seen = previous.find(uuid);
    if (seen != previous.end()) {
      // Known volume: struck off so the removal loop below spares it. The handle made earlier
      // stays in use and the scan's own goes back.
      previous.erase(seen);
      release_previous = true;
      continue;
    }
    // The new handle owns the cursor's library handle from here on.
    auto handle = boost::make_shared<mzl_pool_volume_hnd>(
        api_, helper_, boost::make_shared<const std::string>(uuid), cursor,
        update_interval_settings_);
    release_previous = false;
    add_pool_volume_handle(handle, pool_uuid);
    changed = true;
  }
  // The base class's version is called because its result tells whether a handle was there; this
  // class's answers true each time. The set needs no edit, as it was refilled above.
  for (const auto& gone : previous) {
    if (mobj_mgr_base::remove_handle(gone)) changed = true;
  }
  return changed;
}

void mzl_pool_volume_mgr::add_pool_volume_handle(
    const boost::shared_ptr<mzl_pool_volume_hnd>& handle, const_string_ptr_t pool_uuid) {
  // The parent pool goes into the record at the handle's first refresh.
  handle->set_parent_pool(std::move(pool_uuid));
  add_new_handle(handle);
}

// Puts a volume made by name into the set, so the next scan takes it as known instead of making a
// second handle. A pool not in the map is ignored.
void mzl_pool_volume_mgr::add_pool_volume_uuid_for_pool(const std::string& pool_uuid,
                                                        const std::string& volume_uuid) {
  auto it = pools_.find(pool_uuid);
  if (it != pools_.end()) it->second.second->insert(volume_uuid);
}

void mzl_pool_volume_mgr::remove_pool_volume_uuid(const std::string& volume_uuid) {
  auto handle = boost::dynamic_pointer_cast<mzl_pool_volume_hnd>(get_mobj_handle(volume_uuid));
  if (!handle || !handle->has_parent_pool()) return;
  auto it = pools_.find(*handle->get_parent_pool());
  if (it != pools_.end()) it->second.second->erase(volume_uuid);
}

bool mzl_pool_volume_mgr::remove_handle(const std::string& uuid) {
  boost::lock_guard<boost::recursive_mutex> lock(mgr_mutex_);
  // First, while the handle can still be looked up: its parent pool tells which set to shorten.
  remove_pool_volume_uuid(uuid);
  mobj_mgr_base::remove_handle(uuid);
  return true;
}

bool mzl_pool_volume_mgr::discover_objects() {
  boost::lock_guard<boost::recursive_mutex> lock(mgr_mutex_);
  VLX_LOG_DEBUG(logger(), "Wiping mzl_os' lvm cache");
  // Asked once, before the walks, so that one recache serves all the pools.
  api_->pool_volume_set_immediate_recache(nullptr);
  // A copy: a scan's availability signals may reach code that changes the
  // pools map.
  std::vector<boost::shared_ptr<pool_hnd>> pools;
  for (const auto& entry : pools_) pools.push_back(entry.second.first);
  bool changed = false;
  for (const auto& pool : pools) {
    // The scan runs whatever `changed` already says, so a change in one pool does not keep the
    // next from being scanned.
    if (update_pool_volumes_allocated_from_pool(pool)) changed = true;
  }
  return changed;
}

void mzl_pool_volume_mgr::pool_availablity_changed(boost::shared_ptr<hnd_identity> identity,
                                                   bool available) {
  if (!identity || !identity->get_uuid()) return;
  if (available) {
    auto pool = boost::dynamic_pointer_cast<pool_hnd>(identity);
    if (!pool) return;
    boost::lock_guard<boost::recursive_mutex> lock(mgr_mutex_);
    update_pool_volumes_allocated_from_pool(pool);
    return;
  }
  boost::lock_guard<boost::recursive_mutex> lock(mgr_mutex_);
  auto it = pools_.find(*identity->get_uuid());
  if (it == pools_.end()) return;
  // A copy: a slot of the availability signal may ask for the pool's set.
  const std::set<std::string> volumes = *it->second.second;
  for (const auto& uuid : volumes) mobj_mgr_base::remove_handle(uuid);
  // Erased by key, as the removals above run other code that may have altered the map and left
  // `it` stale.
  pools_.erase(*identity->get_uuid());
}

void mzl_pool_volume_mgr::pool_changed(managed_object_type::enumeration type,
                                       const std::string& /*uuid*/,
                                       const attribute_bitset& /*changed*/,
                                       const attribute_bitset& /*removed*/) {
  // A change in one pool refreshes the volumes of all pools; the uuid and the attributes are not
  // looked at.
  if (type == managed_object_type::POOL) update_cache(true);
}

mzl_pool_volume_mgr::uuid_set_ptr mzl_pool_volume_mgr::get_volume_uuids(
    const std::string& pool_uuid) {
  boost::lock_guard<boost::recursive_mutex> lock(mgr_mutex_);
  auto it = pools_.find(pool_uuid);
  return it == pools_.end() ? uuid_set_ptr() : it->second.second;
}

// Goes through the pools in uuid order and returns the first whose record has the id; pools
// without a record or an id are passed over.
std::string mzl_pool_volume_mgr::get_pool_uuid(const std::string& pool_id) {
  if (!pool_mgr_) return {};
  std::set<std::string> uuids;
  pool_mgr_->get_mobj_uuids(uuids);
  for (const auto& uuid : uuids) {
    auto pool = boost::dynamic_pointer_cast<pool_hnd>(pool_mgr_->get_mobj_handle(uuid));
    auto record = pool ? pool->get_cached_data() : boost::shared_ptr<pool_priv>();
    if (record && record->has_pool_id() && record->get_pool_id() &&
        *record->get_pool_id() == pool_id) {
      return uuid;
    }
  }
  return {};
}

void mzl_pool_volume_mgr::create_from_sdk_handle(const void* /*sdk_handle*/,
                                                 std::map<std::string, std::string>& values) {
  const std::string uuid = values["uuid"];
  const std::string pool_id = values["pool"];
  // Before this manager's mutex: the pool manager's is taken first always.
  const std::string pool_uuid = get_pool_uuid(pool_id);

  boost::lock_guard<boost::recursive_mutex> lock(mgr_mutex_);
  VLX_LOG_DEBUG(logger(), "Wiping mzl_os' lvm cache");
  api_->pool_volume_set_immediate_recache(nullptr);
  vlx_error_t err{};
  void* created = nullptr;
  if (api_->pool_volume_create_handle_by_name(&created, &err, values["name"].c_str(),
                                              pool_id.c_str()) != 0) {
    return;
  }
  auto handle = boost::make_shared<mzl_pool_volume_hnd>(
      api_, helper_, boost::make_shared<const std::string>(uuid), created,
      update_interval_settings_);
  // An unmatched pool id still gives a non-null parent pointer, so the record has a parent pool
  // field even then.
  add_pool_volume_handle(handle, boost::make_shared<const std::string>(pool_uuid));
  add_pool_volume_uuid_for_pool(pool_uuid, uuid);
}

boost::shared_ptr<pool_volume_priv> mzl_pool_volume_mgr::get_cached_private_data(
    const std::string& uuid) {
  auto handle = boost::dynamic_pointer_cast<mzl_pool_volume_hnd>(get_mobj_handle(uuid));
  return handle ? handle->get_cached_data() : boost::shared_ptr<pool_volume_priv>();
}

boost::shared_ptr<pool_volume> mzl_pool_volume_mgr::get_cached_data(const std::string& uuid) {
  return get_cached_private_data(uuid);
}

mobj_bucket_ptr mzl_pool_volume_mgr::get_generic_cached_data(const std::string& uuid) {
  return get_cached_data(uuid);
}

mobj_bucket_ptr mzl_pool_volume_mgr::get_generic_cached_private_data(const std::string& uuid) {
  return get_cached_private_data(uuid);
}

}  // namespace vlx
