#include "vlx_mgmt_mzl/vsu/vsu_mgr.h"

#include <set>
#include <vector>

#include <boost/make_shared.hpp>
#include <boost/thread/locks.hpp>

#include "vlx_mgmt_mzl/disk/generated/disk.h"
#include "vlx_mgmt_mzl/extent/extent_hnd.h"
#include "vlx_mgmt_mzl/generated/mzl_api.h"
#include "vlx_mgmt_mzl/nbm/nbm_hnd.h"

namespace vlx {
namespace {

// The device path a unit's record shows, or null.
const std::string* device_path_of(const vsu_hnd& handle) {
  auto record = handle.get_cached_data();
  if (!record || !record->has_device_path() || !record->get_device_path()) return nullptr;
  return record->get_device_path().get();
}

}  // namespace

vlx_logger vsu_mgr::logger() {
  static const vlx_logger l = get_logger("vsu_mgr");
  return l;
}

// The data manager's debug flag changes nothing here.
vsu_mgr::vsu_mgr(boost::shared_ptr<mzl_api> api, const vortel_data_mgr& data_mgr)
    : mobj_mgr_bucket_impl(data_mgr.get_update_interval_parser()),
      api_(std::move(api)),
      nbm_mgr_(data_mgr.get_mgr(managed_object_type::NBM)),
      disk_mgr_(data_mgr.get_mgr(managed_object_type::DISK)) {}

vsu_mgr::~vsu_mgr() = default;

managed_object_type::enumeration vsu_mgr::get_mobj_type() { return managed_object_type::VSU; }

sdk_product_type::enumeration vsu_mgr::get_sdk_type() { return sdk_product_type::MZL; }

boost::shared_ptr<vsu> vsu_mgr::get_cached_data(const std::string& uuid) {
  return mobj_mgr_bucket_impl::get_cached_data(uuid);
}

boost::shared_ptr<vsu_priv> vsu_mgr::get_cached_private_data(const std::string& uuid) {
  return mobj_mgr_bucket_impl::get_cached_private_data(uuid);
}

const_string_ptr_t vsu_mgr::get_vsu_uuid(void* vsu_sdk_handle, const std::string& nbm_uuid) {
  if (api_->has_persistent_uid(vsu_sdk_handle, nullptr) == 0) return {};
  const char* uid = api_->persistent_uid(vsu_sdk_handle, nullptr);
  // An empty uid names nothing: every such unit of a module would share
  // one uuid.
  if (uid == nullptr || *uid == '\0') return {};
  return boost::make_shared<const std::string>(nbm_uuid + "_" + uid);
}

boost::shared_ptr<vsu_hnd_map_t> vsu_mgr::get_current_vsus() {
  auto current = boost::make_shared<vsu_hnd_map_t>();
  if (!nbm_mgr_) return current;
  std::set<std::string> modules;
  nbm_mgr_->get_mobj_uuids(modules);
  for (const std::string& module_uuid : modules) {
    auto module = boost::dynamic_pointer_cast<nbm_hnd>(nbm_mgr_->get_mobj_handle(module_uuid));
    if (!module) continue;
    void* parent = module->get_backing_handle();
    void* cursor = nullptr;
    // Set while the cursor's unit belongs to no handle: the next step then
    // destroys it.
    bool release_previous = false;
    try {
      while (api_->vsu_iterate(parent, &cursor, release_previous ? 1 : 0, nullptr) != 0) {
        release_previous = true;
        const_string_ptr_t uuid = get_vsu_uuid(cursor, module_uuid);
        if (!uuid) continue;
        auto handle = boost::make_shared<vsu_hnd>(api_, uuid, cursor, update_interval_settings_);
        release_previous = false;
        handle->parent_nbm_ = boost::make_shared<const std::string>(module_uuid);
        (*current)[*uuid] = handle;
      }
    } catch (...) {
      if (release_previous && cursor != nullptr) api_->destroy(&cursor, nullptr);
      throw;
    }
  }
  return current;
}

bool vsu_mgr::remove_vsus(const vsu_hnd_map_t& current) {
  std::vector<std::string> vanished;
  for (const auto& entry : handles_) {
    if (current.find(entry.first) == current.end()) vanished.push_back(entry.first);
  }
  for (const std::string& uuid : vanished) {
    if (auto handle = boost::dynamic_pointer_cast<vsu_hnd>(handles_[uuid])) {
      if (auto module = handle->get_parent_nbm()) {
        auto listed = nbm_vsus_.find(*module);
        if (listed != nbm_vsus_.end()) listed->second.remove(uuid);
      }
      // A later unit of the same path owns the entry by now; its link
      // stays.
      if (const std::string* path = device_path_of(*handle)) {
        auto indexed = device_path_vsu_.find(*path);
        if (indexed != device_path_vsu_.end() && indexed->second == uuid) {
          device_path_vsu_.erase(indexed);
        }
      }
    }
    remove_handle(uuid);
  }
  return !vanished.empty();
}

bool vsu_mgr::add_vsus(const vsu_hnd_map_t& current) {
  bool added = false;
  for (const auto& entry : current) {
    if (handles_.find(entry.first) != handles_.end()) continue;
    added = true;
    const vsu_hnd_ptr& handle = entry.second;
    nbm_vsus_[*handle->get_parent_nbm()].push_back(entry.first);
    add_new_handle(handle);
    if (const std::string* path = device_path_of(*handle)) device_path_vsu_[*path] = entry.first;
  }
  return added;
}

bool vsu_mgr::discover_objects() {
  bool changed = false;
  {
    boost::lock_guard<boost::recursive_mutex> lock(mgr_mutex_);
    boost::shared_ptr<vsu_hnd_map_t> current = get_current_vsus();
    changed = remove_vsus(*current);
    changed = add_vsus(*current) || changed;
    // The units known before this pass release their fresh second handles.
    current.reset();
  }
  if (disk_mgr_) {
    // Disks of new units are found at once, not at the disks' own interval.
    // Not under this manager's mutex: the disks' refresh announces them to
    // the managers that follow (extents, then the module relations), which
    // ask this manager with their own mutexes held.
    if (changed) disk_mgr_->update_cache(true);
    link_vsus_to_disks();
  }
  return changed;
}

void vsu_mgr::link_vsus_to_disks() {
  if (!disk_mgr_) return;
  // The disks are read before this manager's mutex is taken, for the same
  // lock order: (disk uuid, device path) of each module disk.
  std::vector<std::pair<std::string, std::string>> module_disks;
  std::set<std::string> disks;
  disk_mgr_->get_mobj_uuids(disks);
  for (const std::string& disk_uuid : disks) {
    auto disk = vlx::get_cached_private_data<disk_priv>(*disk_mgr_, disk_uuid);
    if (!disk || !disk->has_is_nbm() || disk->get_is_nbm() == 0 || !disk->has_device_path() ||
        !disk->get_device_path()) {
      continue;
    }
    module_disks.emplace_back(disk_uuid, *disk->get_device_path());
  }
  boost::lock_guard<boost::recursive_mutex> lock(mgr_mutex_);
  for (const auto& [disk_uuid, device_path] : module_disks) {
    auto indexed = device_path_vsu_.find(device_path);
    if (indexed == device_path_vsu_.end()) continue;
    if (auto unit = boost::dynamic_pointer_cast<vsu_hnd>(get_mobj_handle(indexed->second))) {
      unit->set_child_disk(boost::make_shared<const std::string>(disk_uuid), nullptr);
    } else {
      VLX_LOG_ERROR(logger(), "unable to retrieve VSU uuid '" << indexed->second << "'");
    }
  }
}

std::list<std::string> vsu_mgr::get_vsu_uuids_for_nbm(boost::shared_ptr<nbm_hnd> nbm) {
  std::list<std::string> out;
  auto record = nbm ? nbm->get_cached_data() : boost::shared_ptr<nbm_priv>();
  if (!record || !record->has_uuid() || !record->get_uuid()) return out;
  boost::lock_guard<boost::recursive_mutex> lock(mgr_mutex_);
  auto listed = nbm_vsus_.find(*record->get_uuid());
  if (listed != nbm_vsus_.end()) out = listed->second;
  return out;
}

std::list<vsu_hnd_ptr> vsu_mgr::get_vsus_for_nbm(boost::shared_ptr<nbm_hnd> nbm) {
  std::list<vsu_hnd_ptr> out;
  boost::lock_guard<boost::recursive_mutex> lock(mgr_mutex_);
  for (const std::string& uuid : get_vsu_uuids_for_nbm(std::move(nbm))) {
    // The index and the handle map change together, so every listed unit
    // has its handle.
    if (auto unit = boost::dynamic_pointer_cast<vsu_hnd>(get_mobj_handle(uuid))) {
      out.push_back(unit);
    }
  }
  return out;
}

const_string_ptr_t vsu_mgr::get_parent_nbm_uuid_for_disk(const_string_ptr_t disk_uuid) {
  if (!disk_uuid) return {};
  // No lock across the walk: each look-up takes the mutex briefly.
  std::set<std::string> units;
  get_mobj_uuids(units);
  for (const std::string& uuid : units) {
    auto unit = boost::dynamic_pointer_cast<vsu_hnd>(get_mobj_handle(uuid));
    if (!unit || !unit->has_child_disk()) continue;
    const_string_ptr_t child = unit->get_child_disk();
    if (!child || *child != *disk_uuid || !unit->has_parent_nbm()) continue;
    return unit->get_parent_nbm();
  }
  return {};
}

const_string_ptr_t vsu_mgr::get_parent_nbm_uuid_for_extent(boost::shared_ptr<extent_hnd> extent) {
  auto record = extent ? extent->get_cached_data() : boost::shared_ptr<extent_priv>();
  if (!record || !record->has_allocated_from_obj_type() ||
      record->get_allocated_from_obj_type() != managed_object_type::DISK ||
      !record->has_allocated_from_obj()) {
    return {};
  }
  return get_parent_nbm_uuid_for_disk(record->get_allocated_from_obj());
}

}  // namespace vlx
