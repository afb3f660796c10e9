// What the OS-storage managers' tests share: the OS-storage handles'
// fixture (scripted OS-storage API, captured log, ownership check at the
// end) with the managers' loggers captured too, a recorder of availability
// signals, and the OS-storage product as a test product that registers
// these managers when the data manager gathers volume information, as the
// product plug-in does.
#pragma once

#include <functional>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include <boost/make_shared.hpp>

#include "os_handle_test_support.h"
#include "vlx_mgmt/common/tests/data_mgr_test_support.h"
#include "vlx_mgmt/common/vortel_data_mgr.h"
#include "vlx_mgmt_mzl/cluster/cluster_mgr.h"
#include "vlx_mgmt_mzl/disk/disk_mgr.h"
#include "vlx_mgmt_mzl/pool/mzl_pool_mgr.h"
#include "vlx_mgmt_mzl/pool/pool_mgr.h"
#include "vlx_mgmt_mzl/pool_volume/mzl_pool_volume_mgr.h"
#include "vlx_mgmt_mzl/pool_volume/pool_volume_mgr.h"
#include "vlx_mgmt_mzl/raid/mzl_raid_mgr.h"
#include "vlx_mgmt_mzl/raid/raid_mgr.h"

namespace os_manager_test {

using vlx::managed_object_type;
using vlx::sdk_product_type;

// "+uuid" and "-uuid" for each availability signal, in order.
class availability_log {
 public:
  void watch(vlx::object_manager_base& mgr) {
    mgr.register_mobj_availability([this](boost::shared_ptr<vlx::hnd_identity> h, bool up) {
      std::lock_guard<std::mutex> lock(mutex_);
      events_.push_back((up ? "+" : "-") + *h->get_uuid());
    });
  }
  std::vector<std::string> take() {
    std::lock_guard<std::mutex> lock(mutex_);
    std::vector<std::string> out;
    out.swap(events_);
    return out;
  }

 private:
  std::mutex mutex_;
  std::vector<std::string> events_;
};

inline std::set<std::string> uuids_of(const vlx::object_manager& mgr) {
  std::set<std::string> out;
  mgr.get_mobj_uuids(out);
  return out;
}

class manager_fixture : public os_handle_test::os_fixture {
 protected:
  void SetUp() override {
    os_fixture::SetUp();
    for (const char* name : {"disk_mgr", "cluster_mgr", "mzl_pool_mgr", "mzl_raid_mgr",
                             "mzl_pool_volume_mgr", "pool_mgr", "pool_volume_mgr", "raid_mgr",
                             "mobj_mgr_base"}) {
      vlx::vlx_logger l = vlx::get_logger(name);
      l->removeAllAppenders();
      l->addAppender(capture_);
      l->setLevel(log4cxx::Level::getDebug());
      loggers_.push_back(l);
    }
  }

  // An OS-storage object that reports the persistent uid.
  void object(const std::string& o, const std::string& uid) {
    os_->field_text(o, "persistent_uid", uid);
  }
  // The objects each kept handle of a discovery denotes, by uuid.
  std::map<std::string, std::string> objects_of(const vlx::sdk_handle_map_t& found) const {
    std::map<std::string, std::string> out;
    for (const auto& e : found) out[e.first] = os_->object_of(e.second);
    return out;
  }
  // Lines the captured loggers wrote at the level (log4cxx integer).
  std::size_t count_logged(int level, const std::string& text) const {
    std::size_t n = 0;
    for (const auto& m : logged(level)) n += m == text;
    return n;
  }

  availability_log announced_;
};

// The OS-storage product of the data manager: when the data manager gathers
// volume information it registers the disk, cluster and the three compound
// managers, and after they are made the pool, RAID and pool-volume
// sub-managers, over the test's API and host manager.
class os_storage_world {
 public:
  // `more` registers further managers beside these (when they are
  // registered at all), as a later product would.
  using registrar_t = std::function<void(vlx::vortel_data_mgr&)>;
  os_storage_world(boost::shared_ptr<vlx::mzl_os_api> api, vlx::object_manager_ptr hosts,
                   bool gather_volume_information, registrar_t more = {})
      : api_(std::move(api)), hosts_(std::move(hosts)), more_(std::move(more)) {
    auto product = boost::make_shared<dm_test::fake_product>(
        sdk_product_type::MZL_OS, std::vector<sdk_product_type::enumeration>{},
        std::make_shared<std::vector<std::string>>());
    product->on_register_managers = [this](vlx::vortel_data_mgr& dm) { register_managers(dm); };
    vlx::vortel_data_mgr::register_product(product);
    dm = std::make_unique<vlx::vortel_data_mgr>(nullptr, gather_volume_information, false);
    dm->init();
  }
  ~os_storage_world() { dm.reset(); }

  boost::shared_ptr<vlx::pool_mgr> pools() const {
    return vlx::get_manager<managed_object_type::POOL>(*dm);
  }
  boost::shared_ptr<vlx::pool_volume_mgr> volumes() const {
    return vlx::get_manager<managed_object_type::POOL_VOLUME>(*dm);
  }
  boost::shared_ptr<vlx::raid_mgr> raids() const {
    return vlx::get_manager<managed_object_type::RAID>(*dm);
  }
  boost::shared_ptr<vlx::mzl_pool_mgr> os_pools() const {
    return boost::dynamic_pointer_cast<vlx::mzl_pool_mgr>(
        pools()->get_sub_mgr(sdk_product_type::MZL_OS));
  }
  boost::shared_ptr<vlx::mzl_pool_volume_mgr> os_volumes() const {
    return boost::dynamic_pointer_cast<vlx::mzl_pool_volume_mgr>(
        volumes()->get_sub_mgr(sdk_product_type::MZL_OS));
  }

  std::unique_ptr<vlx::vortel_data_mgr> dm;

 private:
  void register_managers(vlx::vortel_data_mgr& dm) {
    if (!dm.get_gather_volume_information()) return;
    auto api = api_;
    auto hosts = hosts_;
    dm.register_manager_creator(managed_object_type::DISK, [api](const vlx::vortel_data_mgr& d) {
      return boost::make_shared<vlx::disk_mgr>(api, d.get_update_interval_parser());
    });
    dm.register_manager_creator(managed_object_type::CLUSTER,
                                [api](const vlx::vortel_data_mgr& d) {
                                  return boost::make_shared<vlx::cluster_mgr>(
                                      api, d, d.get_update_interval_parser());
                                });
    dm.register_manager_creator(managed_object_type::POOL, [](const vlx::vortel_data_mgr& d) {
      return boost::make_shared<vlx::pool_mgr>(d.get_update_interval_parser());
    });
    dm.register_manager_creator(managed_object_type::RAID, [](const vlx::vortel_data_mgr& d) {
      return boost::make_shared<vlx::raid_mgr>(d.get_update_interval_parser());
    });
    dm.register_manager_creator(managed_object_type::POOL_VOLUME,
                                [hosts](const vlx::vortel_data_mgr& d) {
                                  return boost::make_shared<vlx::pool_volume_mgr>(
                                      hosts, d.get_update_interval_parser());
                                });
    dm.register_mobj_dependency(managed_object_type::POOL, managed_object_type::POOL_VOLUME);
    dm.register_post_create_fn([api, hosts](const vlx::vortel_data_mgr& d) {
      auto parser = d.get_update_interval_parser();
      vlx::get_manager<managed_object_type::POOL>(d)->register_sub_mgr(
          boost::make_shared<vlx::mzl_pool_mgr>(api, hosts, parser));
      vlx::get_manager<managed_object_type::RAID>(d)->register_sub_mgr(
          boost::make_shared<vlx::mzl_raid_mgr>(api, parser));
      vlx::get_manager<managed_object_type::POOL_VOLUME>(d)->register_sub_mgr(
          boost::make_shared<vlx::mzl_pool_volume_mgr>(api, hosts, d, parser));
    });
    if (more_) more_(dm);
  }

  boost::shared_ptr<vlx::mzl_os_api> api_;
  vlx::object_manager_ptr hosts_;
  registrar_t more_;
};

}  // namespace os_manager_test
