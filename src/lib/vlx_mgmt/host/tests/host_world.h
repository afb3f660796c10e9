// A real data manager with the management product's host managers (the
// compound host manager for HOST, the management host manager joined to it
// by a post-create function, as the product does) and, when asked, a fake
// device product whose host manager reports the hosts a test gives it.
#pragma once

#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <boost/make_shared.hpp>

#include "host_test_support.h"
#include "vlx_mgmt/common/tests/data_mgr_test_support.h"
#include "vlx_mgmt/common/vortel_data_mgr.h"
#include "vlx_mgmt/host/host_mgr.h"
#include "vlx_mgmt/host/mgmt_host_mgr.h"

namespace host_test {

using vlx::managed_object_type;
using vlx::sdk_product_type;

// What the device product reports for one host; every attribute is
// optional, so a test states only the ones it looks at.
struct device_values {
  std::map<std::uint16_t, std::string> texts;   // string attributes by key
  std::map<std::uint16_t, std::uint8_t> flags;  // uint8 attributes by key
};

// The device product's host handle: its record is made from the values the
// test staged, at every refresh.
class device_host_hnd : public vlx::hnd_base {
 public:
  explicit device_host_hnd(const std::string& uuid) : hnd_base(str(uuid), managed_object_type::HOST) {}

  void stage(device_values v) {
    std::lock_guard<std::mutex> lock(mutex_);
    staged_ = std::move(v);
  }
  void init() override { update_data_cache(false); }
  void update_data_cache(bool) override {
    refresh_cached_record(record_, [this] {
      device_values v;
      {
        std::lock_guard<std::mutex> lock(mutex_);
        v = staged_;
      }
      auto r = boost::make_shared<vlx::host_priv>();
      r->set_uuid(uuid_);
      for (const auto& t : v.texts) r->set_string_val(t.first, str(t.second));
      for (const auto& f : v.flags) r->set_uint8_val(f.first, f.second);
      return r;
    });
  }
  // on_read runs first: a compound rebuild reads this record in the middle
  // of its merge, so a test can look at what is published at that moment.
  vlx::mobj_bucket_ptr get_generic_cached_data() override {
    if (on_read) on_read();
    return read_cached_record(record_);
  }
  bool rescan_required() const override { return false; }
  void* get_backing_handle() const override { return nullptr; }

  std::function<void()> on_read;

 private:
  std::mutex mutex_;
  device_values staged_;
  boost::shared_ptr<vlx::host_priv> record_;
};

// The device product's host manager: reports exactly the hosts the test
// added and has not removed.
class device_host_mgr : public vlx::mobj_mgr_base {
 public:
  explicit device_host_mgr(vlx::ini_parser_ptr settings) : mobj_mgr_base(std::move(settings)) {}
  managed_object_type::enumeration get_mobj_type() override { return managed_object_type::HOST; }
  sdk_product_type::enumeration get_sdk_type() override { return sdk_product_type::MZL; }
  boost::shared_ptr<device_host_hnd> report(const std::string& uuid, device_values v) {
    auto h = boost::make_shared<device_host_hnd>(uuid);
    h->stage(std::move(v));
    boost::lock_guard<boost::recursive_mutex> lock(mgr_mutex_);
    add_new_handle(h);
    return h;
  }
  void drop(const std::string& uuid) {
    boost::lock_guard<boost::recursive_mutex> lock(mgr_mutex_);
    remove_handle(uuid);
  }
  vlx::mobj_bucket_ptr get_generic_cached_data(const std::string& uuid) override {
    vlx::hnd_base_ptr h = get_mobj_handle(uuid);
    return h ? h->get_generic_cached_data() : vlx::mobj_bucket_ptr();
  }
};

class host_world {
 public:
  // Registers the products, then builds the data manager.
  explicit host_world(boost::shared_ptr<vlx::mgmt_api> api, bool with_device = true)
      : log_(std::make_shared<std::vector<std::string>>()) {
    auto mgmt = boost::make_shared<dm_test::fake_product>(sdk_product_type::MGMT,
                                                          std::vector<sdk_product_type::enumeration>{},
                                                          log_);
    mgmt->on_register_managers = [this, api](vlx::vortel_data_mgr& dm) {
      dm.register_manager_creator(managed_object_type::HOST, [this](const vlx::vortel_data_mgr& d) {
        hosts = boost::make_shared<vlx::host_mgr>(d.get_update_interval_parser());
        return hosts;
      });
      dm.register_post_create_fn([this, api](const vlx::vortel_data_mgr& d) {
        this->mgmt = boost::make_shared<vlx::mgmt_host_mgr>(api, d);
        vlx::get_manager<managed_object_type::HOST>(d)->register_sub_mgr(this->mgmt);
      });
    };
    vlx::vortel_data_mgr::register_product(mgmt);
    if (with_device) {
      auto mzl = boost::make_shared<dm_test::fake_product>(
          sdk_product_type::MZL, std::vector<sdk_product_type::enumeration>{sdk_product_type::MGMT},
          log_);
      mzl->on_register_managers = [this](vlx::vortel_data_mgr& dm) {
        dm.register_post_create_fn([this](const vlx::vortel_data_mgr& d) {
          device = boost::make_shared<device_host_mgr>(d.get_update_interval_parser());
          vlx::get_manager<managed_object_type::HOST>(d)->register_sub_mgr(device);
        });
      };
      vlx::vortel_data_mgr::register_product(mzl);
    }
    dm = std::make_unique<vlx::vortel_data_mgr>(nullptr, false, false);
  }
  ~host_world() {
    dm.reset();
    vlx::vortel_data_mgr::parent_agent_uuid_.reset();
  }
  host_world(const host_world&) = delete;
  host_world& operator=(const host_world&) = delete;

  // The compound host handle of the uuid, or null.
  vlx::host_hnd* compound(const std::string& uuid) const {
    return dynamic_cast<vlx::host_hnd*>(hosts->get_mobj_handle(uuid).get());
  }

  boost::shared_ptr<vlx::host_mgr> hosts;
  boost::shared_ptr<vlx::mgmt_host_mgr> mgmt;
  boost::shared_ptr<device_host_mgr> device;
  std::unique_ptr<vlx::vortel_data_mgr> dm;

 private:
  dm_test::event_log log_;
};

// The fixture of the operations that run on this agent's host: a world
// without the device product over a counting management API, on the test
// clock, and the compound handle of the host "U".
class agent_host_test : public ::testing::Test {
 protected:
  // Builds the world, refreshes it once and looks the host up.
  void start_agent_host() {
    vlx::vortel_data_mgr::parent_agent_uuid_ = str("U");
    w_ = std::make_unique<host_world>(mgmt_api_, false);
    w_->dm->update_cache();
    host_ = boost::dynamic_pointer_cast<vlx::host_hnd>(w_->hosts->get_mobj_handle("U"));
    ASSERT_TRUE(host_);
  }
  // The host's record after one more refresh.
  boost::shared_ptr<vlx::host_priv> host_record() {
    w_->dm->update_cache();
    return w_->hosts->get_cached_private_data("U");
  }

  clock_scope clock_;
  boost::shared_ptr<counting_mgmt_api> mgmt_api_ = boost::make_shared<counting_mgmt_api>();
  std::unique_ptr<host_world> w_;
  boost::shared_ptr<vlx::host_hnd> host_;
};

}  // namespace host_test
