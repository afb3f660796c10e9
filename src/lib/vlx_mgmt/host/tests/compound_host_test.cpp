// The compound host over a real data manager, with the management product's
// host manager and a fake device product's host manager as sub-managers:
// which handles exist, how their records merge, the current command, and
// readers and setters racing the update pass.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "host_world.h"
#include "vlx_mgmt/common/error_messages.h"
#include "vlx_mgmt/common/generated/mgmt_attributes.h"

namespace {

using host_test::device_values;
using host_test::host_world;
using host_test::str;
using vlx::managed_object_type;
using vlx::operation_type;
using vlx::sdk_product_type;
namespace oa = vlx::object_attributes;

// The device product's view of the host: a host name that the management
// product reports too, and attributes only the device product has.
device_values device_view(const std::string& name = "device-name") {
  device_values v;
  v.texts[oa::host_hostname.key] = name;
  v.texts[oa::host_existing_drivers.key] = "vlx";
  v.flags[oa::host_driver_loaded.key] = 1;
  return v;
}

class compound_host : public ::testing::Test {
 protected:
  void SetUp() override {
    mzl_base_init_error_strings();
    vlx::mgmt_host_mgr::set_enabled_commands(0x5FEFC3F);
    vlx::vortel_data_mgr::parent_agent_uuid_ = str("U");
    w_ = std::make_unique<host_world>(api_);
    w_->hosts->register_mobj_availability([this](boost::shared_ptr<vlx::hnd_identity> h, bool up) {
      availability_.push_back((up ? "up " : "down ") + *h->get_uuid());
    });
  }
  void TearDown() override {
    w_.reset();
    vlx::mgmt_host_mgr::set_enabled_commands(0);
  }
  void pass() { w_->dm->update_cache(); }
  boost::shared_ptr<vlx::host_priv> merged(const std::string& uuid) {
    return w_->hosts->get_cached_private_data(uuid);
  }

  host_test::clock_scope clock_;
  boost::shared_ptr<host_test::counting_mgmt_api> api_ =
      boost::make_shared<host_test::counting_mgmt_api>();
  std::unique_ptr<host_world> w_;
  std::vector<std::string> availability_;
};

TEST_F(compound_host, both_report_the_host) {
  w_->device->report("U", device_view());
  pass();
  ASSERT_EQ(w_->hosts->get_handles().size(), 1u);
  vlx::host_hnd* u = w_->compound("U");
  ASSERT_TRUE(u);
  EXPECT_TRUE(u->get_sub_handle(sdk_product_type::MZL));
  EXPECT_TRUE(u->get_sub_handle(sdk_product_type::MGMT));
  EXPECT_EQ(u->get_mgmt_host_hnd(), w_->mgmt->get_host_hnd());
  EXPECT_EQ(*u->get_settable_field_precedence(),
            (std::list<sdk_product_type::enumeration>{sdk_product_type::MZL, sdk_product_type::MGMT}));
  auto r = merged("U");
  ASSERT_TRUE(r);
  EXPECT_EQ(*r->get_hostname(), "device-name") << "the device value wins";
  EXPECT_EQ(r->get_driver_loaded(), 1);
  EXPECT_EQ(r->get_enabled_commands(), 0x5FEFC3Fu) << "only the management product has it";
  EXPECT_EQ(*r->get_agent_version(), "3.15.0.31");
  EXPECT_EQ(w_->hosts->get_sdk_type(), 17u);
  EXPECT_EQ(w_->hosts->get_mobj_type(), managed_object_type::HOST);
  EXPECT_EQ(availability_, std::vector<std::string>{"up U"});
  EXPECT_EQ(vlx::get_manager<managed_object_type::HOST>(*w_->dm), w_->hosts);
}

TEST_F(compound_host, a_device_host_from_the_second_pass_joins_from_that_pass) {
  pass();
  ASSERT_TRUE(w_->compound("U"));
  EXPECT_FALSE(merged("U")->has_driver_loaded());
  EXPECT_EQ(*merged("U")->get_hostname(), "host-a");

  w_->device->report("U", device_view());
  pass();
  vlx::host_hnd* u = w_->compound("U");
  EXPECT_TRUE(u->get_sub_handle(sdk_product_type::MZL));
  EXPECT_EQ(merged("U")->get_driver_loaded(), 1);
  EXPECT_EQ(*merged("U")->get_hostname(), "device-name");
  EXPECT_EQ(availability_, std::vector<std::string>{"up U"}) << "still the same compound host";

  // Its changes now reach the compound host at once.
  mobj_test::change_recorder changes;
  w_->hosts->register_mobj_changes(changes.slot());
  auto dev = boost::dynamic_pointer_cast<host_test::device_host_hnd>(
      u->get_sub_handle(sdk_product_type::MZL));
  ASSERT_TRUE(dev);
  dev->stage(device_view("renamed"));
  dev->update_data_cache(false);
  EXPECT_EQ(*merged("U")->get_hostname(), "renamed");
  ASSERT_FALSE(changes.events.empty());
  EXPECT_EQ(changes.events.back().changed, std::vector<std::uint32_t>{oa::host_hostname.key});
}

TEST_F(compound_host, a_host_the_management_product_drops_keeps_its_last_record) {
  device_values v;
  v.texts[oa::host_hostname.key] = "device-name";
  w_->device->report("U", v);
  pass();
  w_->mgmt->remove_handle("U");
  pass();
  vlx::host_hnd* u = w_->compound("U");
  ASSERT_TRUE(u);
  EXPECT_TRUE(u->get_sub_handle(sdk_product_type::MGMT)) << "the last sub-handle stays";
  auto r = merged("U");
  EXPECT_EQ(*r->get_hostname(), "device-name");
  EXPECT_EQ(r->get_enabled_commands(), 0x5FEFC3Fu) << "the management record fills the rest";
  EXPECT_EQ(*r->get_agent_version(), "3.15.0.31");
}

TEST_F(compound_host, a_host_nobody_reports_goes_once) {
  w_->device->report("U", device_view());
  pass();
  w_->device->drop("U");
  w_->mgmt->remove_handle("U");
  pass();
  pass();
  EXPECT_FALSE(w_->compound("U"));
  EXPECT_TRUE(w_->hosts->get_handles().empty());
  EXPECT_EQ(availability_, (std::vector<std::string>{"up U", "down U"}));
  EXPECT_FALSE(w_->hosts->get_host_cached_data());
}

TEST_F(compound_host, the_smallest_uuid_is_the_host) {
  w_.reset();
  vlx::vortel_data_mgr::parent_agent_uuid_ = str("b-host");
  w_ = std::make_unique<host_world>(api_);
  w_->device->report("a-host", device_view("from-a"));
  pass();
  ASSERT_EQ(w_->hosts->get_handles().size(), 2u);
  auto host = w_->hosts->get_host_cached_data();
  ASSERT_TRUE(host);
  EXPECT_EQ(*host->get_uuid(), "a-host");
  EXPECT_EQ(*host->get_hostname(), "from-a");
  EXPECT_EQ(*w_->hosts->get_cached_data("b-host")->get_uuid(), "b-host");
}

TEST_F(compound_host, remove_handle_where_one_product_lacks_the_host) {
  w_->device->report("V", device_view());
  pass();
  EXPECT_FALSE(w_->hosts->remove_handle("U")) << "the device product does not know U";
  // The rebuild still ran: U, gone from the management manager, is gone.
  EXPECT_FALSE(w_->compound("U"));
  EXPECT_TRUE(w_->compound("V"));
  EXPECT_EQ(availability_, (std::vector<std::string>{"up U", "up V", "down U"}));
}

TEST_F(compound_host, a_host_without_a_management_handle) {
  w_->device->report("D", device_view());
  pass();
  vlx::host_hnd* d = w_->compound("D");
  ASSERT_TRUE(d);
  EXPECT_FALSE(d->get_mgmt_host_hnd());
  EXPECT_EQ(d->get_enabled_commands(), 0u) << "no command is enabled";
  host_test::log_capture log("host_hnd");
  d->set_current_command(operation_type::CREATE_SYSTEM_LOG);
  d->set_current_command_phase(str("phase"));
  d->set_current_command_progress(5);
  d->clear_current_command();
  d->clear_current_command_phase();
  d->clear_current_command_progress();
  EXPECT_EQ(log.at(log4cxx::Level::DEBUG_INT).size(), 6u) << "each no-op is logged";
  pass();
  EXPECT_FALSE(merged("D")->has_current_command());
  EXPECT_FALSE(merged("D")->has_current_command_progress());
  // The management host is untouched by them.
  EXPECT_FALSE(merged("U")->has_current_command());
}

TEST_F(compound_host, no_merged_record_before_the_first_refresh) {
  EXPECT_FALSE(w_->hosts->get_host_cached_data());
  EXPECT_FALSE(w_->hosts->get_cached_data("U"));
  EXPECT_FALSE(w_->hosts->get_generic_cached_private_data("U"));
  vlx::host_hnd fresh(str("U"));
  EXPECT_FALSE(fresh.get_generic_cached_data());
  EXPECT_FALSE(fresh.get_merged_record());
  EXPECT_FALSE(fresh.get_cached_data()->has_uuid()) << "the caller's copy is an empty record";
}

TEST_F(compound_host, the_current_command_through_the_compound_host) {
  pass();
  vlx::host_hnd* u = w_->compound("U");
  ASSERT_TRUE(u);
  const vlx::const_string_ptr_t phase = str("Generating system log");
  u->set_current_command(operation_type::CREATE_SYSTEM_LOG);
  u->set_current_command_phase(phase);
  u->set_current_command_progress(250);
  EXPECT_FALSE(merged("U")->has_current_command()) << "only from the next refresh";
  pass();
  auto r = merged("U");
  EXPECT_EQ(r->get_current_command(), operation_type::CREATE_SYSTEM_LOG);
  EXPECT_EQ(r->get_current_command_phase(), phase) << "the text is shared, not copied";
  EXPECT_EQ(r->get_current_command_progress(), 250);
  EXPECT_EQ(r->get_uint64_val(oa::host_current_command_progress.key), 250u);

  // An operation passes 300 on as its low 8 bits.
  const int progress = 300;
  u->set_current_command_progress(static_cast<std::uint8_t>(progress));
  pass();
  EXPECT_EQ(merged("U")->get_current_command_progress(), 44);

  u->clear_current_command_phase();
  u->clear_current_command_progress();
  u->clear_current_command();
  pass();
  r = merged("U");
  EXPECT_FALSE(r->has_current_command());
  EXPECT_FALSE(r->has_current_command_phase());
  EXPECT_FALSE(r->has_current_command_progress());
}

TEST_F(compound_host, field_updates_go_to_each_product) {
  w_->device->report("U", device_view());
  pass();
  auto update = boost::make_shared<vlx::host_priv>();
  update->set_full_agent_refresh(1);
  vlx_error_t err{};
  // The device fake accepts nothing (18); the management handle takes it.
  EXPECT_EQ(w_->compound("U")->modify_object(update, err), 0u);
  EXPECT_TRUE(w_->dm->get_requests()->full_agent_refresh);
  EXPECT_TRUE(w_->dm->update_object(update, "U"));
}

// Whatever a reader takes while a rebuild merges is a whole record: the
// previous merge, never the new one half filled.
TEST_F(compound_host, a_rebuild_publishes_only_whole_records) {
  auto device = w_->device->report("U", device_view());
  pass();
  vlx::host_hnd* u = w_->compound("U");
  ASSERT_TRUE(u);
  const auto before = u->get_merged_record();
  std::vector<boost::shared_ptr<vlx::host_priv>> seen;
  device->on_read = [&] { seen.push_back(u->get_merged_record()); };
  pass();
  device->on_read = nullptr;
  ASSERT_FALSE(seen.empty());
  for (const auto& r : seen) {
    ASSERT_TRUE(r);
    EXPECT_TRUE(r->has_driver_loaded() && r->has_enabled_commands() && r->has_agent_version());
  }
  EXPECT_EQ(seen.front(), before) << "the previous record until the new one is whole";
  EXPECT_NE(u->get_merged_record(), before);
}

// A reader on another thread takes the merged record while the update pass
// rebuilds it: every record it sees is whole (both products' attributes of
// one generation), never a record being filled. Setters of the current
// command and of held values run on further threads at the same time.
TEST_F(compound_host, readers_and_setters_during_update_passes) {
  auto device = w_->device->report("U", device_view("gen-0"));
  pass();
  vlx::host_hnd* u = w_->compound("U");
  ASSERT_TRUE(u);
  std::atomic<bool> stop{false};
  std::atomic<int> torn{0}, seen{0}, sets{0};
  std::thread reader([&] {
    auto whole = [](const boost::shared_ptr<vlx::host_priv>& r) {
      return r && r->has_driver_loaded() && r->has_enabled_commands() && r->has_agent_version() &&
             r->has_hostname() && r->has_existing_drivers();
    };
    while (!stop) {
      // Straight from the handle, without the manager's mutex that the
      // update pass holds, and through the manager between passes.
      if (!whole(u->get_merged_record())) ++torn;
      if (!whole(u->get_cached_data())) ++torn;
      if (!whole(w_->hosts->get_cached_private_data("U"))) ++torn;
      ++seen;
    }
  });
  std::thread setter([&] {
    for (int i = 0; !stop; ++i) {
      u->set_current_command(operation_type::CREATE_SYSTEM_LOG);
      u->set_current_command_progress(static_cast<std::uint8_t>(i));
      u->set_current_command_phase(str(i % 2 ? "a" : "b"));
      if (i % 5 == 0) u->clear_current_command();
      w_->mgmt->set_zrs_enabled(i % 2 == 0);
      (void)u->get_enabled_commands();
      ++sets;
    }
  });
  // The threads may not have run at all by the time 200 passes end: the
  // passes start once both run, and go on until the reader has taken
  // records during them.
  while (seen == 0 || sets == 0) std::this_thread::yield();
  const int before = seen;
  constexpr int kPasses = 200, kReadsDuring = 100, kMostPasses = 100000;
  int gen = 0;
  while ((gen < kPasses || seen - before < kReadsDuring) && gen < kMostPasses) {
    ++gen;
    device->stage(device_view("gen-" + std::to_string(gen)));
    pass();
  }
  const int during = seen - before;
  stop = true;
  reader.join();
  setter.join();
  EXPECT_EQ(torn, 0);
  EXPECT_GE(during, kReadsDuring) << "the reader took records while " << gen << " passes ran";
}

}  // namespace
