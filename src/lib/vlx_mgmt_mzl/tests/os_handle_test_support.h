// Shared pieces of the OS-storage and relation handles' tests: the device
// handles' fixture (test clock, intervals, captured log, change recorder)
// with the scripted OS-storage API beside the scripted device API, the
// handles' loggers captured, and this agent's host as the replicated-handle
// helper finds it through a host manager.
#pragma once

#include <set>
#include <string>

#include <boost/make_shared.hpp>

#include "handle_test_support.h"
#include "vlx_mgmt/common/managed_object/object_manager.h"
#include "vlx_mgmt/host/host_hnd.h"
#include "vlx_mgmt/common/replicated_handle_helper.h"
#include "vlx_mgmt_mzl/testing/scripted_mzl_os_api.h"

namespace os_handle_test {

// Whether two records hold the same: comparing them finds no attribute
// changed and none removed.
template <class R>
bool same_record(const R& a, const R& b) {
  vlx::attribute_bitset changed;
  vlx::attribute_bitset removed;
  a.compare(b, changed, removed);
  return !changed.any() && !removed.any();
}

// The host manager: the agent's host handle, once the test adds it.
class host_manager : public vlx::object_manager {
 public:
  void get_mobj_uuids(std::set<std::string>&) const override {}
  vlx::mobj_bucket_ptr get_generic_cached_data(const std::string&) override { return {}; }
  vlx::mobj_bucket_ptr get_generic_cached_private_data(const std::string&) override { return {}; }
  boost::signals2::connection register_mobj_availability(const vlx::mobj_availability_fn_t&) override {
    return {};
  }
  boost::signals2::connection register_mobj_changes(const vlx::mobj_changes_fn_t&) override {
    return {};
  }
  void unregister(boost::signals2::connection&) override {}
  vlx::managed_object_type::enumeration get_mobj_type() override {
    return vlx::managed_object_type::HOST;
  }
  void init() override {}
  bool discover_objects() override { return true; }
  void update_cache(bool) override {}
  vlx::hnd_base_ptr get_mobj_handle(const std::string& uuid) const override {
    auto it = handles.find(uuid);
    return it == handles.end() ? vlx::hnd_base_ptr() : it->second;
  }
  vlx::sdk_product_type::enumeration get_sdk_type() override {
    return vlx::sdk_product_type::MGMT;
  }
  vlx::mobj_handle_map_t& get_handles() override { return handles; }
  void register_pass_through(vlx::hnd_base_ptr) override {}
  vlx_error_code_t lookup_handle(void**, const std::string&, vlx_error_t&) override { return 0; }
  bool remove_handle(const std::string&) override { return true; }

  vlx::mobj_handle_map_t handles;
};

// One product's view of the host, whose record the test sets.
class host_view : public vlx::hnd_base {
 public:
  explicit host_view(const std::string& agent)
      : hnd_base(boost::make_shared<const std::string>(agent), vlx::managed_object_type::HOST) {}
  void init() override {}
  void update_data_cache(bool) override {}
  vlx::mobj_bucket_ptr get_generic_cached_data() override { return record; }
  bool rescan_required() const override { return false; }
  void* get_backing_handle() const override { return nullptr; }
  boost::shared_ptr<vlx::host_priv> record = boost::make_shared<vlx::host_priv>();
};

class os_fixture : public handle_test::handle_fixture {
 protected:
  void SetUp() override {
    handle_fixture::SetUp();
    for (const char* name : {"nbm_pool_rel_hnd_gen", "nbm_raid_rel_hnd_gen", "disk_hnd_gen",
                             "cluster_hnd_gen", "extent_hnd_gen", "file_system_hnd_gen",
                             "raid_hnd_gen", "pool_hnd_gen", "pool_volume_hnd_gen"}) {
      vlx::vlx_logger l = vlx::get_logger(name);
      l->removeAllAppenders();
      l->addAppender(capture_);
      l->setLevel(log4cxx::Level::getDebug());
      loggers_.push_back(l);
    }
    os_ = boost::make_shared<vlx_testing::scripted_mzl_os_api>();
    hosts_ = boost::make_shared<host_manager>();
    helper_ = boost::make_shared<vlx::replicated_handle_helper>(hosts_);
  }

  void TearDown() override {
    helper_.reset();
    host_.reset();
    view_.reset();
    handle_fixture::TearDown();
    EXPECT_EQ(os_->ownership_faults(), std::vector<std::string>());
  }

  // This agent's host, in a cluster (cluster != null) and marked as its
  // master or not (master < 0: the record has no master flag). Called again,
  // the same host object reports the new record.
  void host_known(const char* cluster, int master) {
    if (!host_) {
      vlx::vortel_data_mgr::parent_agent_uuid_ = text("agent-1");
      host_ = boost::make_shared<vlx::host_hnd>(text("agent-1"));
      view_ = boost::make_shared<host_view>("agent-1");
      host_->add_sub_handle(vlx::sdk_product_type::MGMT, view_);
      hosts_->handles["agent-1"] = host_;
    }
    view_->record = boost::make_shared<vlx::host_priv>();
    if (cluster != nullptr) view_->record->set_parent_cluster(text(cluster));
    if (master >= 0) view_->record->set_is_cluster_master(static_cast<std::uint8_t>(master));
    host_->update_compound_handle();
  }
  // Forgets the host: a new helper, which has not found it.
  void host_unknown() {
    hosts_->handles.clear();
    host_.reset();
    view_.reset();
    helper_ = boost::make_shared<vlx::replicated_handle_helper>(hosts_);
  }

  static vlx::ini_parser_ptr intervals(std::map<std::string, int> values = {}) {
    return boost::make_shared<handle_test::interval_settings>(std::move(values));
  }

  // Reads of an object's getter since the log was last cleared.
  std::size_t reads(const std::string& object, const std::string& entry) const {
    return os_->calls(object, entry);
  }

  boost::shared_ptr<vlx_testing::scripted_mzl_os_api> os_;
  boost::shared_ptr<host_manager> hosts_;
  boost::shared_ptr<vlx::replicated_handle_helper> helper_;
  boost::shared_ptr<vlx::host_hnd> host_;
  boost::shared_ptr<host_view> view_;
};

}  // namespace os_handle_test
