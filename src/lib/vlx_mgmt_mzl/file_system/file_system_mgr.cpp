/*
 * Turns announcements of pool volumes and extents into file-system handles. A handler asks the
 * library for a file system on the announced parent through the matching create function, writes
 * its uuid back on the parent, then lets keep() list the handle and note it under the parent's
 * uuid. When the parent goes, drop() follows that note to the handle to remove. An extent is asked
 * only when the library marks it as used by a file system; a pool volume is asked without such a
 * check.
 */
#include "vlx_mgmt_mzl/file_system/file_system_mgr.h"

#include <boost/bind/bind.hpp>
#include <boost/make_shared.hpp>
#include <boost/pointer_cast.hpp>
#include <boost/thread/locks.hpp>

#include "vlx_mgmt_mzl/extent/extent_hnd.h"
#include "vlx_mgmt_mzl/file_system/file_system_hnd.h"
#include "vlx_mgmt_mzl/generated/enum_types.h"
#include "vlx_mgmt_mzl/pool_volume/pool_volume_hnd.h"

namespace vlx {

namespace {

using lock_t = boost::lock_guard<boost::recursive_mutex>;

// The result depends on the parent alone, so a parent announced twice yields the same uuid, which
// is how keep() recognises the repeat.
const_string_ptr_t file_system_uuid(managed_object_type::enumeration parent_type,
                                    const std::string& parent_uuid) {
  return boost::make_shared<const std::string>(std::to_string(static_cast<int>(parent_type)) +
                                               parent_uuid);
}

}  // namespace

vlx_logger file_system_mgr::logger() {
  static const vlx_logger l = get_logger("file_system_mgr");
  return l;
}

file_system_mgr::file_system_mgr(boost::shared_ptr<mzl_os_api> api, const vortel_data_mgr& data_mgr,
                                 ini_parser_ptr update_interval_parser)
    : mobj_mgr_bucket_impl(std::move(update_interval_parser)),
      api_(std::move(api)),
      extent_mgr_(data_mgr.get_mgr(managed_object_type::EXTENT)),
      pool_volume_mgr_(data_mgr.get_mgr(managed_object_type::POOL_VOLUME)) {
  logger();
}

file_system_mgr::~file_system_mgr() = default;

sdk_product_type::enumeration file_system_mgr::get_sdk_type() { return sdk_product_type::MZL_OS; }

managed_object_type::enumeration file_system_mgr::get_mobj_type() {
  return managed_object_type::FILE_SYSTEM;
}

// A manager that came back null from the lookup is skipped, and its kind of parent then yields no
// file systems. The slots hold a bare this, so the connections must not outlive this manager.
void file_system_mgr::init() {
  using namespace boost::placeholders;
  if (extent_mgr_) {
    connections_.push_back(extent_mgr_->register_mobj_availability(
        boost::bind(&file_system_mgr::extent_availablity_changed, this, _1, _2)));
  }
  if (pool_volume_mgr_) {
    connections_.push_back(pool_volume_mgr_->register_mobj_availability(
        boost::bind(&file_system_mgr::pool_volume_availablity_changed, this, _1, _2)));
  }
  mobj_mgr_bucket_impl::init();
}

boost::shared_ptr<file_system_hnd> file_system_mgr::create_file_system_hnd_from_pool_volume_hnd(
    const boost::shared_ptr<pool_volume_hnd>& volume) {
  if (!volume || !volume->get_uuid()) return {};
  void* source = volume->get_backing_handle(sdk_product_type::MZL_OS);
  void* fs = nullptr;
  vlx_error_t err{};
  // A call that reports success but leaves fs null also counts as no file system.
  if (source == nullptr || api_->file_system_create_handle_from_pool_volume(source, &fs, &err) != 0 ||
      fs == nullptr) {
    return {};
  }
  return boost::make_shared<file_system_hnd>(
      api_, file_system_uuid(managed_object_type::POOL_VOLUME, *volume->get_uuid()), fs,
      update_interval_settings_);
}

boost::shared_ptr<file_system_hnd> file_system_mgr::create_file_system_hnd_from_extent_hnd(
    const boost::shared_ptr<extent_hnd>& extent) {
  if (!extent || !extent->get_uuid()) return {};
  void* source = extent->get_backing_handle();
  void* fs = nullptr;
  vlx_error_t err{};
  if (source == nullptr || api_->file_system_create_handle_from_extent(source, &fs, &err) != 0 ||
      fs == nullptr) {
    return {};
  }
  return boost::make_shared<file_system_hnd>(
      api_, file_system_uuid(managed_object_type::EXTENT, *extent->get_uuid()), fs,
      update_interval_settings_);
}

// On a repeated announcement the newly made handle is discarded and the listed one stays, so
// holders of the old handle keep a current one. The caller holds the mutex.
void file_system_mgr::keep(const boost::shared_ptr<file_system_hnd>& fs,
                           std::map<std::string, std::string>& parents,
                           const std::string& parent_uuid) {
  if (handles_.find(*fs->get_uuid()) == handles_.end()) add_new_handle(fs);
  parents[parent_uuid] = *fs->get_uuid();
}

void file_system_mgr::drop(std::map<std::string, std::string>& parents,
                           const std::string& parent_uuid) {
  auto entry = parents.find(parent_uuid);
  if (entry == parents.end()) return;
  // Copied because erasing the entry destroys the string that remove_handle() still needs.
  const std::string fs = entry->second;
  parents.erase(entry);
  remove_handle(fs);
}

void file_system_mgr::pool_volume_availablity_changed(boost::shared_ptr<hnd_identity> handle,
                                                      bool available) {
  if (!handle || !handle->get_uuid()) return;
  // Removal needs only the parent's uuid, so it comes before the cast and works for any identity.
  // A parent without a file system has no entry, and drop() does nothing.
  if (!available) {
    lock_t lock(mgr_mutex_);
    drop(pool_volume_map_, *handle->get_uuid());
    return;
  }
  auto volume = boost::dynamic_pointer_cast<pool_volume_hnd>(handle);
  if (!volume) return;
  boost::shared_ptr<file_system_hnd> fs = create_file_system_hnd_from_pool_volume_hnd(volume);
  if (!fs) return;
  volume->set_parent_file_system(fs->get_uuid());
  // The library was asked before this point, so the mutex covers only the change to the list and
  // the map.
  lock_t lock(mgr_mutex_);
  keep(fs, pool_volume_map_, *volume->get_uuid());
}

void file_system_mgr::extent_availablity_changed(boost::shared_ptr<hnd_identity> handle,
                                                 bool available) {
  if (!handle || !handle->get_uuid()) return;
  if (!available) {
    lock_t lock(mgr_mutex_);
    drop(extent_map_, *handle->get_uuid());
    return;
  }
  auto extent = boost::dynamic_pointer_cast<extent_hnd>(handle);
  if (!extent) return;
  void* backing = extent->get_backing_handle();
  // The library is first asked whether the field is set at all, then for its value. An extent
  // marked SU_POOL returns here, before its used-by fields are touched, so they still name the
  // pool.
  if (backing == nullptr || api_->has_storage_used_by(backing, nullptr) == 0 ||
      api_->storage_used_by(backing, nullptr) != static_cast<std::uint64_t>(SU_FILESYSTEM)) {
    return;
  }
  boost::shared_ptr<file_system_hnd> fs = create_file_system_hnd_from_extent_hnd(extent);
  if (!fs) return;
  // Reached only once a file system was found; a failed creation leaves the extent's used-by
  // fields as they were. The uuid and the type are set together so that they describe the same
  // user.
  extent->set_used_by_obj(fs->get_uuid(), nullptr);
  extent->set_used_by_obj_type(managed_object_type::FILE_SYSTEM, nullptr);
  lock_t lock(mgr_mutex_);
  keep(fs, extent_map_, *extent->get_uuid());
}

}  // namespace vlx
