// A disk manager for the storage-unit manager's linking tests: the data
// manager holds it for type DISK, and the unit manager sees it only through
// the object-manager interface. Its disks are the records the test puts in;
// it counts its refreshes, the forced ones apart, and each listing of its
// disks (one per linking pass).
#pragma once

#include <cstdint>
#include <map>
#include <set>
#include <string>

#include <boost/make_shared.hpp>

#include "handle_test_support.h"
#include "vlx_mgmt/common/managed_object/mobj_mgr_base.h"
#include "vlx_mgmt_mzl/disk/generated/disk.h"

namespace vsu_test {

class fake_disk_mgr : public vlx::mobj_mgr_base {
 public:
  fake_disk_mgr() : mobj_mgr_base(boost::make_shared<handle_test::interval_settings>()) {}

  vlx::managed_object_type::enumeration get_mobj_type() override {
    return vlx::managed_object_type::DISK;
  }
  vlx::sdk_product_type::enumeration get_sdk_type() override {
    return vlx::sdk_product_type::MZL_OS;
  }
  void update_cache(bool force) override {
    boost::lock_guard<boost::recursive_mutex> lock(mgr_mutex_);
    ++refreshes;
    if (force) ++forced;
  }
  void get_mobj_uuids(std::set<std::string>& uuids) const override {
    boost::lock_guard<boost::recursive_mutex> lock(mgr_mutex_);
    ++listings;
    for (const auto& d : disks_) uuids.insert(d.first);
  }
  vlx::mobj_bucket_ptr get_generic_cached_data(const std::string& uuid) override {
    return get_generic_cached_private_data(uuid);
  }
  vlx::mobj_bucket_ptr get_generic_cached_private_data(const std::string& uuid) override {
    boost::lock_guard<boost::recursive_mutex> lock(mgr_mutex_);
    auto it = disks_.find(uuid);
    return it == disks_.end() ? vlx::mobj_bucket_ptr() : it->second;
  }

  // A disk at the device path; is_nbm < 0 leaves the flag absent, an empty
  // path leaves the path absent.
  void disk(const std::string& uuid, const std::string& path, int is_nbm) {
    auto r = boost::make_shared<vlx::disk_priv>();
    if (!path.empty()) r->set_device_path(boost::make_shared<const std::string>(path));
    if (is_nbm >= 0) r->set_is_nbm(static_cast<std::uint8_t>(is_nbm));
    boost::lock_guard<boost::recursive_mutex> lock(mgr_mutex_);
    disks_[uuid] = r;
  }
  // A record of another kind under the uuid.
  void foreign(const std::string& uuid, vlx::mobj_bucket_ptr record) {
    boost::lock_guard<boost::recursive_mutex> lock(mgr_mutex_);
    disks_[uuid] = std::move(record);
  }
  void drop(const std::string& uuid) {
    boost::lock_guard<boost::recursive_mutex> lock(mgr_mutex_);
    disks_.erase(uuid);
  }

  int refreshes = 0;
  int forced = 0;
  mutable int listings = 0;

 private:
  std::map<std::string, vlx::mobj_bucket_ptr> disks_;
};

}  // namespace vsu_test
