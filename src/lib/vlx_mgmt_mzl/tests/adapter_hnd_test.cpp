// The adapter handle over the scripted device API and the test clock: the
// frame's refresh steps, snapshots, logging of failed library calls,
// ownership of the library handle, and the short product name.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "handle_test_support.h"
#include "vlx_mgmt_mzl/adapter/adapter_hnd.h"
#include "vlx_mgmt_mzl/adapter/product_name_short_table.h"

namespace {

using handle_test::change;
using vlx::adapter_priv;

enum class kind { number, real, text };
struct scripted_field {
  const char* name;
  kind k;
};

// The 40 static fields in the order the handle reads them.
const std::vector<scripted_field> k_static = {
    {"external_power_connected", kind::number}, {"external_power_override", kind::number},
    {"power_limit_watts", kind::real},          {"power_monitor_enabled", kind::number},
    {"board_kind", kind::number},               {"board_name", kind::text},
    {"external_power_requirement", kind::number}, {"vlx_serial_number", kind::text},
    {"has_adapter", kind::number},              {"min_driver_version", kind::text},
    {"num_expected_nbm", kind::number},         {"oem", kind::number},
    {"oem_part_number_replacement", kind::text}, {"oem_serial_number", kind::text},
    {"oem_sku", kind::text},                    {"part_number_ea", kind::text},
    {"part_number_legacy", kind::text},         {"part_number_ma", kind::text},
    {"part_number_pa", kind::text},             {"part_number_sku", kind::text},
    {"powercut_holdup_type", kind::number},     {"product_name", kind::text},
    {"product_name_short", kind::text},         {"required_pcie_bandwidth_mbps", kind::number},
    {"serial_number", kind::text},              {"smp_app_major_ver", kind::number},
    {"smp_app_micro_ver", kind::number},        {"smp_app_minor_ver", kind::number},
    {"smp_app_nano_ver", kind::number},         {"smp_app_version", kind::text},
    {"smp_boot_major_ver", kind::number},       {"smp_boot_micro_ver", kind::number},
    {"smp_boot_minor_ver", kind::number},       {"smp_boot_nano_ver", kind::number},
    {"smp_boot_version", kind::text},           {"pcie_bandwidth_compatibility", kind::number},
    {"pcie_bandwidth_mbps", kind::real},        {"pcie_link_lanes", kind::number},
    {"pcie_link_speed_gtps", kind::number},     {"pcie_slot_power_watts", kind::real},
};
const std::vector<const char*> k_pci = {"has_pcie_correctable_errors", "has_pcie_errors",
                                        "has_pcie_fatal_errors", "has_pcie_nonfatal_errors",
                                        "has_pcie_unrecognized_reqs"};
const std::vector<const char*> k_hw = {"bus_amps",       "bus_min_volts", "bus_peak_amps",
                                       "bus_peak_volts", "bus_peak_watts", "bus_volts",
                                       "bus_watts"};

// The key of an adapter attribute by its name, from the record's own table.
std::uint16_t key_of(const std::string& name) {
  for (const auto* table : {&vlx::adapter::own_attributes, &adapter_priv::own_attributes}) {
    for (int i = 0; i < table->count; ++i) {
      if (name == table->rows[i].name) return table->rows[i].key;
    }
  }
  ADD_FAILURE() << "no adapter attribute " << name;
  return 0;
}

class adapter_hnd_test : public handle_test::handle_fixture {
 protected:
  void SetUp() override {
    handle_fixture::SetUp();
    int n = 1;
    for (const auto& f : k_static) {
      if (f.k == kind::text) {
        api_->field_text("adapter", f.name, std::string(f.name) + "-text");
      } else if (f.k == kind::real) {
        api_->field_real("adapter", f.name, n + 0.5);
      } else {
        api_->field_number("adapter", f.name, static_cast<std::uint64_t>(n));
      }
      ++n;
    }
    for (const char* f : k_pci) api_->field_number("adapter", f, 1);
    for (const char* f : k_hw) api_->field_real("adapter", f, 12.25);
  }
  void release_handles() override { handle_.reset(); }

  boost::shared_ptr<vlx::adapter_hnd> make(std::map<std::string, int> intervals = {}) {
    settings_ = boost::make_shared<handle_test::interval_settings>(std::move(intervals));
    return boost::make_shared<vlx::adapter_hnd>(api_, text("SN-1"), api_->make_handle("adapter"),
                                                settings_);
  }
  std::size_t pci_reads() const { return api_->calls("adapter", "has_has_pcie_errors"); }
  std::size_t hw_reads() const { return api_->calls("adapter", "has_bus_volts"); }

  boost::shared_ptr<handle_test::interval_settings> settings_;
  boost::shared_ptr<vlx::adapter_hnd> handle_;
};

TEST_F(adapter_hnd_test, first_refresh_fills_statics_groups_and_identity_without_a_signal) {
  vlx::vortel_data_mgr::parent_agent_uuid_ = text("agent-7");
  handle_ = make();
  watch(*handle_);
  EXPECT_FALSE(handle_->get_cached_data());
  handle_->init();
  auto r = handle_->get_cached_data();
  ASSERT_TRUE(r);
  for (const auto& f : k_static) EXPECT_TRUE(r->has_val(key_of(f.name))) << f.name;
  for (const char* f : k_pci) EXPECT_TRUE(r->has_val(key_of(f))) << f;
  for (const char* f : k_hw) EXPECT_TRUE(r->has_val(key_of(f))) << f;
  EXPECT_EQ(r->get_all_set_attrs()->count(), 40 + 5 + 7 + 4);
  EXPECT_EQ(r->get_is_available(), 1);
  EXPECT_EQ(r->get_mobj_type(), vlx::managed_object_type::ADAPTER);
  EXPECT_EQ(static_cast<int>(r->get_mobj_type()), 6);
  ASSERT_TRUE(r->get_parent_agent_uuid());
  EXPECT_EQ(*r->get_parent_agent_uuid(), "agent-7");
  EXPECT_EQ(*r->get_uuid(), "SN-1");
  EXPECT_EQ(*r->get_board_name(), "board_name-text");
  EXPECT_FLOAT_EQ(r->get_power_limit_watts(), 3.5f);
  EXPECT_EQ(r->get_num_expected_nbm(), 11);
  EXPECT_EQ(static_cast<int>(r->get_oem()), 12);
  EXPECT_FLOAT_EQ(r->get_bus_amps(), 12.25f);
  EXPECT_TRUE(take_changes().empty());
  // Opened and closed once around the groups; nothing was cleared yet.
  EXPECT_EQ(api_->calls("adapter", "open"), 1u);
  EXPECT_EQ(api_->calls("adapter", "close"), 1u);
  EXPECT_EQ(api_->calls("adapter", "clear_cache"), 0u);
}

TEST_F(adapter_hnd_test, without_a_parent_agent_uuid_the_record_has_none) {
  handle_ = make();
  handle_->init();
  EXPECT_FALSE(handle_->get_cached_data()->has_parent_agent_uuid());
}

// The refresh steps of one handle, in order, from the first refresh at t0.
TEST_F(adapter_hnd_test, clock_steps_read_each_group_once_per_interval) {
  handle_ = make();
  watch(*handle_);
  struct step {
    const char* what;
    std::int64_t at;  // seconds after t0
    bool force;
    std::function<void()> edit;
    int pci_reads;  // reads of each group in this step
    int hw_reads;
    std::vector<std::uint16_t> changed;
    std::vector<std::uint16_t> removed;
  };
  const std::vector<step> steps = {
      {"first init", 0, false, [] {}, 1, 1, {}, {}},
      {"within both intervals", 30, false,
       [this] { api_->field_real("adapter", "bus_volts", 11.0); }, 0, 0, {}, {}},
      {"both groups due; the changed bus reading is seen now", 60, false, [] {}, 1, 1,
       {key_of("bus_volts")}, {}},
      {"a PCIe flag no longer reported", 120, false,
       [this] { api_->remove_field("adapter", "has_pcie_errors"); }, 1, 1, {},
       {key_of("has_pcie_errors")}},
      {"forced one second later", 121, true, [] {}, 1, 1, {}, {}},
      {"59 s after the forced read", 180, false, [] {}, 0, 0, {}, {}},
      {"one interval after the forced read", 181, false,
       [this] { api_->field_number("adapter", "has_pcie_fatal_errors", 0); }, 1, 1,
       {key_of("has_pcie_fatal_errors")}, {}},
  };
  std::int64_t now = 0;
  for (const auto& s : steps) {
    SCOPED_TRACE(s.what);
    advance_s(s.at - now);
    now = s.at;
    s.edit();
    std::size_t pci = pci_reads(), hw = hw_reads();
    auto before = handle_->get_cached_data();
    if (now == 0) {
      handle_->init();
    } else {
      handle_->update_data_cache(s.force);
    }
    EXPECT_EQ(pci_reads() - pci, static_cast<std::size_t>(s.pci_reads));
    EXPECT_EQ(hw_reads() - hw, static_cast<std::size_t>(s.hw_reads));
    // Every getter of a group goes with its group.
    EXPECT_EQ(api_->calls("adapter", "has_bus_amps"), hw_reads());
    EXPECT_EQ(api_->calls("adapter", "has_has_pcie_unrecognized_reqs"), pci_reads());
    auto changes = take_changes();
    if (s.changed.empty() && s.removed.empty()) {
      EXPECT_TRUE(changes.empty());
    } else {
      ASSERT_EQ(changes.size(), 1u);
      EXPECT_EQ(changes[0].changed, s.changed);
      EXPECT_EQ(changes[0].removed, s.removed);
    }
    auto after = handle_->get_cached_data();
    EXPECT_NE(before, after) << "each refresh publishes a new record";
  }
  auto r = handle_->get_cached_data();
  EXPECT_FALSE(r->has_has_pcie_errors());
  EXPECT_FLOAT_EQ(r->get_bus_volts(), 11.0f);
  // Static fields were read once, by the first refresh.
  EXPECT_EQ(api_->calls("adapter", "has_board_name"), 1u);
}

TEST_F(adapter_hnd_test, an_interval_of_zero_reads_its_group_on_every_refresh) {
  handle_ = make({{"adapter:adapter_hardware_info", 0}});
  handle_->init();
  for (int i = 1; i <= 3; ++i) {
    advance_s(1);
    handle_->update_data_cache(false);
    EXPECT_EQ(hw_reads(), static_cast<std::size_t>(1 + i));
    EXPECT_EQ(pci_reads(), 1u);
  }
  // Each key was asked once, whatever the number of refreshes.
  EXPECT_EQ(settings_->asked(), (std::vector<std::string>{"adapter:adapter_dynamic_pci",
                                                          "adapter:adapter_hardware_info"}));
}

TEST_F(adapter_hnd_test, open_failing_on_the_first_refresh_leaves_statics_and_identity) {
  api_->fail("adapter", "open", vlx_make_error_code(27, 0), 1);
  handle_ = make();
  watch(*handle_);
  handle_->init();
  auto r = handle_->get_cached_data();
  EXPECT_EQ(r->get_all_set_attrs()->count(), 40 + 3);  // no parent agent uuid is known
  for (const char* f : k_hw) EXPECT_FALSE(r->has_val(key_of(f)));
  EXPECT_TRUE(r->has_uuid());
  EXPECT_EQ(api_->calls("adapter", "close"), 0u);
  EXPECT_EQ(hw_reads(), 0u);
  auto debug = logged(log4cxx::Level::DEBUG_INT);
  ASSERT_EQ(debug.size(), 1u);
  EXPECT_EQ(debug[0].rfind("mzl_open: The driver is not loaded. (27)", 0), 0u) << debug[0];
  // The next refresh opens and reads every group, as a first read.
  advance_s(15);
  handle_->update_data_cache(false);
  EXPECT_EQ(hw_reads(), 1u);
  EXPECT_TRUE(handle_->get_cached_data()->has_bus_volts());
  ASSERT_EQ(take_changes().size(), 1u);
}

TEST_F(adapter_hnd_test, open_failing_every_time_never_gains_group_fields_or_signals) {
  api_->fail("adapter", "open", vlx_make_error_code(27, 0));
  handle_ = make();
  watch(*handle_);
  for (int i = 0; i < 3; ++i) {
    handle_->update_data_cache(i == 2);
    advance_s(61);
  }
  EXPECT_FALSE(handle_->get_cached_data()->has_bus_volts());
  EXPECT_TRUE(take_changes().empty());
}

TEST_F(adapter_hnd_test, a_snapshot_handed_out_never_changes) {
  handle_ = make();
  handle_->init();
  auto first = handle_->get_cached_data();
  const float amps = first->get_bus_amps();
  const auto keys = handle_test::keys_of(*first->get_all_set_attrs());
  api_->field_real("adapter", "bus_amps", 99.0);
  api_->remove_field("adapter", "has_pcie_errors");
  advance_s(60);
  handle_->update_data_cache(false);
  auto second = handle_->get_cached_data();
  EXPECT_NE(first, second);
  EXPECT_FLOAT_EQ(first->get_bus_amps(), amps);
  EXPECT_EQ(handle_test::keys_of(*first->get_all_set_attrs()), keys);
  EXPECT_FLOAT_EQ(second->get_bus_amps(), 99.0f);
  // The generic record is the same object.
  EXPECT_EQ(handle_->get_generic_cached_data().get(), handle_->get_cached_data().get());
}

TEST_F(adapter_hnd_test, clear_cache_failing_is_logged_and_the_groups_are_still_read) {
  handle_ = make();
  handle_->init();
  api_->fail("adapter", "clear_cache", vlx_make_error_code(11, 0));
  api_->field_real("adapter", "bus_watts", 40.0);
  advance_s(60);
  handle_->update_data_cache(false);
  const std::string line = "Failed to clear cache for handle uuid SN-1.  Data will be inaccurate.";
  EXPECT_EQ(logged(log4cxx::Level::ERROR_INT), std::vector<std::string>{line});
  EXPECT_EQ(os_texts(), std::vector<std::string>{line});
  EXPECT_FLOAT_EQ(handle_->get_cached_data()->get_bus_watts(), 40.0f);
}

TEST_F(adapter_hnd_test, destroy_failing_is_logged_and_the_handle_still_let_go) {
  handle_ = make();
  handle_->init();
  api_->fail("adapter", "destroy", vlx_make_error_code(11, 0));
  handle_.reset();
  const std::string line = "Failed to destroy handle (type: adapter, sdk: mzl).";
  EXPECT_EQ(logged(log4cxx::Level::ERROR_INT), std::vector<std::string>{line});
  EXPECT_EQ(os_texts(), std::vector<std::string>{line});
  EXPECT_EQ(api_->calls("destroy"), 1u);
}

TEST_F(adapter_hnd_test, a_null_library_handle_calls_nothing) {
  {
    vlx::adapter_hnd h(api_, text("d-x"), nullptr, nullptr);
    EXPECT_EQ(h.get_backing_handle(), nullptr);
  }
  EXPECT_TRUE(api_->log().empty());
}

TEST_F(adapter_hnd_test, modify_object_is_not_implemented_and_compare_asks_the_library) {
  handle_ = make();
  handle_->init();
  vlx_error_t err{};
  EXPECT_EQ(handle_->modify_object(boost::make_shared<adapter_priv>(), err),
            vlx_make_error_code(18, 0));
  EXPECT_EQ(err.code, 18u);
  void* same = api_->make_handle("adapter");
  void* other = api_->make_handle("adapter-2");
  EXPECT_EQ(handle_->compare_adapter_handle(same), 0);
  EXPECT_NE(handle_->compare_adapter_handle(other), 0);
  auto pairs = api_->comparisons();
  ASSERT_EQ(pairs.size(), 2u);
  EXPECT_EQ(pairs[0].first, same);  // the other handle first, then our own
  EXPECT_EQ(pairs[0].second, handle_->get_backing_handle());
  for (void* h : {same, other}) api_->destroy(&h, nullptr);
  EXPECT_FALSE(handle_->rescan_required());
}

TEST_F(adapter_hnd_test, short_product_name_from_the_device_or_the_name_table) {
  struct row {
    const char* what;
    const char* reported_short;  // null: not reported
    const char* product_name;    // null: not reported
    const char* expect;          // null: absent
  };
  const row rows[] = {
      {"reported short name stands", "KVX", "Kelvane 1.2TB", "KVX"},
      {"long name in the table", nullptr, "Kelvane 1.2TB", "KV1200"},
      {"test row of the table", nullptr, "Kelvane Test Adapter", "KV-TEST"},
      {"the match is case-sensitive", nullptr, "kelvane 1.2tb", nullptr},
      {"a prefix is no match", nullptr, "Kelvane 1.2", nullptr},
      {"unknown long name", nullptr, "Some Other Card", nullptr},
      {"no product name", nullptr, nullptr, nullptr},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.what);
    if (r.reported_short) {
      api_->field_text("adapter", "product_name_short", r.reported_short);
    } else {
      api_->remove_field("adapter", "product_name_short");
    }
    if (r.product_name) {
      api_->field_text("adapter", "product_name", r.product_name);
    } else {
      api_->remove_field("adapter", "product_name");
    }
    handle_ = make();
    handle_->init();
    auto rec = handle_->get_cached_data();
    if (r.expect) {
      ASSERT_TRUE(rec->has_product_name_short());
      EXPECT_EQ(*rec->get_product_name_short(), r.expect);
    } else {
      EXPECT_FALSE(rec->has_product_name_short());
    }
    handle_.reset();
  }
}

TEST(product_name_short_table, lookup_rule) {
  EXPECT_STREQ(vlx::product_name_short_table::map_long_product_name_to_short("Kelvane 1.2TB"),
               "KV1200");
  EXPECT_EQ(vlx::product_name_short_table::map_long_product_name_to_short("Kelvane 1.2TB "),
            nullptr);
  EXPECT_EQ(vlx::product_name_short_table::map_long_product_name_to_short(""), nullptr);
  EXPECT_EQ(vlx::product_name_short_table::map_long_product_name_to_short(nullptr), nullptr);
  // The table ends with a null long name.
  int n = 0;
  while (vlx::product_name_short_table::rows[n].long_name != nullptr) ++n;
  EXPECT_GE(n, 2);
}

}  // namespace
