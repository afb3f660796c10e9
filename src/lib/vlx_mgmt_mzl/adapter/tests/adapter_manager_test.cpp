// The adapter manager following a real flash-module manager over the
// scripted device API: one adapter per adapter serial number, announced
// with its first module and dropped with its last.
#include <gtest/gtest.h>

#include <array>
#include <functional>
#include <set>
#include <string>
#include <vector>

#include "nbm_manager_support.h"
#include "vlx_mgmt_mzl/adapter/adapter_mgr.h"
#include "vlx_mgmt_mzl/nbm/nbm_mgr.h"

namespace {

class adapter_manager_test : public nbm_mgr_test::module_fixture {
 protected:
  void SetUp() override {
    module_fixture::SetUp();
    auto settings = boost::make_shared<handle_test::interval_settings>();
    nbms_ = boost::make_shared<vlx::nbm_mgr>(api_, settings, false);
    adapters_ = boost::make_shared<vlx::adapter_mgr>(api_, nbms_, settings, false);
    adapters_->init();
    adapters_->register_mobj_availability([this](boost::shared_ptr<vlx::hnd_identity> h, bool up) {
      events_.push_back((up ? "+" : "-") + *h->get_uuid());
      if (on_adapter) on_adapter();
    });
  }
  void release_handles() override {
    adapters_.reset();
    nbms_.reset();
  }
  // Modules (object, serial) and the adapter object each one's adapter_create hands out.
  void card(const std::vector<std::array<std::string, 3>>& rows) {
    std::vector<std::string> objects;
    for (const auto& r : rows) {
      objects.push_back(r[0]);
      mapi_->module(r[0], r[1]);
      api_->creates("adapter_create", r[0], r[2]);
    }
    api_->iterates("nbm_iterate", "", objects);
  }
  std::vector<std::string> take_events() {
    std::vector<std::string> out;
    out.swap(events_);
    return out;
  }
  std::set<std::string> adapter_uuids() const {
    std::set<std::string> out;
    adapters_->get_mobj_uuids(out);
    return out;
  }

  boost::shared_ptr<vlx::nbm_mgr> nbms_;
  boost::shared_ptr<vlx::adapter_mgr> adapters_;
  std::vector<std::string> events_;
  std::function<void()> on_adapter;
};

TEST_F(adapter_manager_test, adapters_follow_their_modules) {
  struct row {
    const char* what;
    std::function<void()> act;
    std::vector<std::string> events;
    std::set<std::string> held;
    std::function<void()> check;
  };
  const std::vector<row> rows = {
      {"two modules of one adapter",
       [&] {
         api_->field_text("a1", "serial_number", "ADP");
         api_->field_text("a2", "serial_number", "ADP");
         card({{"m1", "SN-A", "a1"}, {"m2", "SN-B", "a2"}});
         nbms_->discover_objects();
       },
       {"+ADP"}, {"ADP"},
       [&] {
         auto record = adapters_->get_cached_data("ADP");
         ASSERT_TRUE(record);
         EXPECT_EQ(adapters_->get_cached_data_for_nbm("SN-A").get(), record.get());
         EXPECT_EQ(adapters_->get_cached_data_for_nbm("SN-B").get(), record.get());
         EXPECT_EQ(adapters_->get_generic_cached_data("ADP").get(), record.get());
         // The two modules and the one adapter; the second module's adapter
         // handle was given back.
         EXPECT_EQ(api_->live_handles(), 3u);
         EXPECT_EQ(api_->object_of(adapters_->get_mobj_handle("ADP")->get_backing_handle()), "a1");
       }},
      {"one of them goes: the adapter stays",
       [&] {
         card({{"m2", "SN-B", "a2"}});
         nbms_->discover_objects();
       },
       {}, {"ADP"},
       [&] {
         EXPECT_FALSE(adapters_->get_cached_data_for_nbm("SN-A"));
         EXPECT_TRUE(adapters_->get_cached_data_for_nbm("SN-B"));
       }},
      {"the second goes too", [&] {
         card({});
         nbms_->discover_objects();
       },
       {"-ADP"}, {}, [&] { EXPECT_EQ(api_->live_handles(), 0u); }},
      {"adapters without a serial number (or an empty one) are named after their modules",
       [&] {
         api_->remove_field("a1", "serial_number");
         api_->field_text("a2", "serial_number", "");
         card({{"m1", "SN-A", "a1"}, {"m2", "SN-B", "a2"}});
         nbms_->discover_objects();
       },
       {"+dSN-A", "+dSN-B"}, {"dSN-A", "dSN-B"},
       [&] {
         auto a = boost::dynamic_pointer_cast<vlx::nbm_hnd>(nbms_->get_mobj_handle("SN-A"));
         ASSERT_TRUE(a);
         // The module names its parent as the manager names the adapter.
         EXPECT_EQ(*a->get_parent_adapter_uuid(), "dSN-A");
       }},
      {"a module announced again only rewrites its entry",
       [&] { adapters_->nbm_availablity_changed(nbms_->get_mobj_handle("SN-A"), true); }, {},
       {"dSN-A", "dSN-B"}, [&] { EXPECT_TRUE(adapters_->get_cached_data_for_nbm("SN-A")); }},
      {"an unknown module gone does nothing",
       [&] {
         auto stray = boost::make_shared<vlx::nbm_hnd>(
             api_, text("SN-X"), api_->make_handle("mx"),
             boost::make_shared<handle_test::interval_settings>());
         adapters_->nbm_availablity_changed(stray, false);
       },
       {}, {"dSN-A", "dSN-B"}, [] {}},
      {"a module without an adapter gets none",
       [&] {
         card({{"m1", "SN-A", "a1"}, {"m2", "SN-B", "a2"}});
         api_->iterates("nbm_iterate", "", {"m1", "m2", "m3"});
         mapi_->module("m3", "SN-C");
         nbms_->discover_objects();
       },
       {}, {"dSN-A", "dSN-B"},
       [&] {
         EXPECT_FALSE(adapters_->get_cached_data_for_nbm("SN-C"));
         EXPECT_EQ(logged_with(k_debug, "No adapter for Nubrim. Nubrim uuid: SN-C"), 2u)
             << "the adapter manager's and the module's own lookup";
       }},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.what);
    r.act();
    EXPECT_EQ(take_events(), r.events);
    EXPECT_EQ(adapter_uuids(), r.held);
    r.check();
  }
}

// A listed adapter whose first refresh has not run yet has no record, and
// a module it carries has none either.
TEST_F(adapter_manager_test, no_record_before_the_first_refresh) {
  api_->field_text("a1", "serial_number", "ADP");
  card({{"m1", "SN-A", "a1"}});
  bool seen = false;
  on_adapter = [&] {
    seen = true;
    EXPECT_TRUE(adapters_->get_mobj_handle("ADP"));
    EXPECT_FALSE(adapters_->get_cached_data("ADP"));
    EXPECT_FALSE(adapters_->get_cached_data_for_nbm("SN-A"));
  };
  nbms_->discover_objects();
  EXPECT_TRUE(seen);
  EXPECT_TRUE(adapters_->get_cached_data_for_nbm("SN-A"));
  EXPECT_EQ(adapters_->get_mobj_type(), vlx::managed_object_type::ADAPTER);
  EXPECT_EQ(adapters_->get_sdk_type(), vlx::sdk_product_type::MZL);
  EXPECT_FALSE(adapters_->get_cached_data("nope"));
  EXPECT_FALSE(adapters_->get_cached_data_for_nbm("nope"));
}

}  // namespace
