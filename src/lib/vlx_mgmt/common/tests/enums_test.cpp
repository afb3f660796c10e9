// The framework's enumeration classes: the managed-object types with their
// active types and accepted names, the product types, and the management
// enumerations, each against values typed from their tables.
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "vlx_mgmt/common/enum_table.h"
#include "vlx_mgmt/common/generated/enums.h"

namespace {

using vlx::managed_object_type;
using mobj = managed_object_type::enumeration;

constexpr uint64_t kAll = ~uint64_t{0};

mobj T(uint32_t v) { return static_cast<mobj>(v); }

TEST(VlxManagedObjectType, TableBoundsAndGaps) {
  EXPECT_EQ(managed_object_type::row_count, 70);
  EXPECT_EQ(managed_object_type::MIN, 0);
  EXPECT_EQ(managed_object_type::MAX, 80);
  for (uint32_t gap : {7u, 14u, 15u, 21u, 22u, 23u, 33u, 58u, 69u, 70u, 78u}) {
    EXPECT_FALSE(managed_object_type::is_valid(T(gap))) << gap;
    EXPECT_EQ(managed_object_type::to_string(T(gap)), "?unknown") << gap;
  }
  EXPECT_STREQ(managed_object_type::get_description(T(7)), "?unknown");
  EXPECT_STREQ(managed_object_type::get_description(T(36)), "");
  EXPECT_STREQ(managed_object_type::get_description(T(2)), "Nubrim");
  EXPECT_STREQ(managed_object_type::get_description(T(30)), "Nubrim to Pool relationship");
  EXPECT_STREQ(managed_object_type::get_description(T(80)), "T10-PI");
  EXPECT_EQ(managed_object_type::to_string(T(51)), "APPLIANCE_VALIDATE_SOFTWARE_UPDATE");
  EXPECT_EQ(managed_object_type::to_string(managed_object_type::T10PI), "T10PI");
  EXPECT_TRUE(managed_object_type::is_valid(T(16)));
  EXPECT_TRUE(managed_object_type::is_valid("VME_HOST"));
  EXPECT_FALSE(managed_object_type::is_valid("vme_host"));

  int empty = 0;
  for (const auto& row : managed_object_type::descriptions) empty += row.name[0] == '\0';
  EXPECT_EQ(empty, 18);
}

TEST(VlxManagedObjectType, FromStringIsExact) {
  EXPECT_EQ(managed_object_type::from_string("nbm"), kAll);
  EXPECT_EQ(managed_object_type::from_string("NBM"), 2u);
  EXPECT_EQ(managed_object_type::from_string("NONE"), 0u);
  EXPECT_EQ(managed_object_type::from_string(""), kAll);
  EXPECT_EQ(managed_object_type::from_string("NBM "), kAll);
}

TEST(VlxManagedObjectType, ActiveTypes) {
  const uint32_t expected[] = {1,  2,  3,  4,  5,  6,  8,  9,  10, 11, 12, 13, 24, 25,
                               26, 27, 28, 29, 30, 31, 32, 34, 35, 38, 41, 42, 43, 44,
                               45, 46, 47, 48, 49, 50, 53, 54, 55, 56, 57, 59, 60, 61,
                               63, 67, 72, 73, 74, 75, 76, 77, 79, 80};
  ASSERT_EQ(managed_object_type::active_type_count, 52);
  for (int i = 0; i < 52; ++i) EXPECT_EQ(managed_object_type::active_object_types[i], expected[i]);
  EXPECT_EQ(managed_object_type::active_object_types[52], 0u);
  EXPECT_STREQ(managed_object_type::active_object_names[0], "host");
  EXPECT_STREQ(managed_object_type::active_object_names[33], "qel_software_appliance_rel");

  EXPECT_FALSE(managed_object_type::is_valid_object_type(T(0)));
  EXPECT_FALSE(managed_object_type::is_valid_object_type(T(16)));
  EXPECT_FALSE(managed_object_type::is_valid_object_type(T(7)));
  EXPECT_TRUE(managed_object_type::is_valid_object_type(T(80)));
  EXPECT_FALSE(managed_object_type::get_name(T(16)));
  EXPECT_FALSE(managed_object_type::get_name(T(0)));
  ASSERT_TRUE(managed_object_type::get_name(T(2)));
  EXPECT_EQ(*managed_object_type::get_name(T(2)), "nbm");
  EXPECT_EQ(*managed_object_type::get_name(T(28)), "pool_volume");
  // A new text on every call.
  EXPECT_NE(managed_object_type::get_name(T(2)).get(), managed_object_type::get_name(T(2)).get());
}

TEST(VlxManagedObjectType, LookupEnum) {
  const struct {
    const char* text;
    uint32_t type;
  } cases[] = {
      {"nbm", 2},           {"Nbm", 2},          {"NBM", 2},           {"Quillon", 2},
      {"quillon", 2},       {"QUILLON", 2},      {"agent", 1},         {"AGENT", 1},
      {"Host", 1},          {"alert_trigger", 9}, {"AlertRule", 9},    {"alertrule", 9},
      {"poolvolume", 28},   {"PoolVolume", 28},  {"POOL_VOLUME", 28},  {"pool_volume", 28},
      {"PCI Adapter", 6},   {"PCI ADAPTER", 6},  {"T10Pi", 80},        {"t10pi", 80},
      {"T10pi", 0},         {"operation", 5},    {"OPERATION", 5},     {"Vsu", 13},
      {"NbmPoolRel", 30},   {"nbmpoolrel", 30},  {"QelSoftwareApplianceRel", 50},
      {"qelsoftwareappliancerel", 50},           {"NBM_ATTACH", 0},    {"", 0},
      {"bug_report", 0},    {"NONE", 0},         {"pci adapter", 0},   {"vcenter", 59},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(managed_object_type::lookup_enum(c.text), c.type) << '"' << c.text << '"';
  }
}

TEST(VlxManagedObjectType, AllTypesAndOperationTypes) {
  auto all = managed_object_type::all_types();
  ASSERT_TRUE(all);
  EXPECT_EQ(all->size(), 70u);
  EXPECT_EQ(all->count(managed_object_type::NONE), 1u);
  EXPECT_EQ(all->count(T(80)), 1u);
  EXPECT_EQ(all->count(T(7)), 0u);
  EXPECT_NE(all.get(), managed_object_type::all_types().get());

  auto ops = boost::shared_ptr<std::set<mobj>>(new std::set<mobj>{managed_object_type::NBM_ATTACH});
  managed_object_type::mgmt_operation_types(ops);
  EXPECT_EQ(*ops, (std::set<mobj>{managed_object_type::BUG_REPORT, managed_object_type::NBM_ATTACH}));
}

TEST(VlxSdkProductType, MaskLookups) {
  using vlx::sdk_product_type;
  EXPECT_EQ(sdk_product_type::MIN, 1);
  EXPECT_EQ(sdk_product_type::MAX, 32);
  EXPECT_EQ(sdk_product_type::to_string(49), "MZL, MGMT, MZL_OS");
  EXPECT_EQ(sdk_product_type::to_string(2), "");
  EXPECT_EQ(sdk_product_type::to_string(0), "");
  EXPECT_EQ(sdk_product_type::convert_to_set(63),
            (std::set<sdk_product_type::enumeration>{sdk_product_type::MZL, sdk_product_type::MZL_PELK,
                                                     sdk_product_type::HLV, sdk_product_type::MGMT,
                                                     sdk_product_type::MZL_OS}));
  EXPECT_EQ(sdk_product_type::from_string("mzl"), 0u);
  EXPECT_EQ(sdk_product_type::from_string("MGMT"), 16u);
  EXPECT_TRUE(sdk_product_type::is_valid(sdk_product_type::MZL_OS));
  EXPECT_FALSE(sdk_product_type::is_valid(static_cast<sdk_product_type::enumeration>(2)));
  EXPECT_TRUE(sdk_product_type::is_valid("HLV"));
}

TEST(VlxOperationType, MembersDescriptionsAndMasks) {
  using vlx::operation_type;
  EXPECT_EQ(operation_type::row_count, 21);
  EXPECT_EQ(operation_type::MIN, 1);
  EXPECT_EQ(operation_type::MAX, 67108864);
  EXPECT_EQ(operation_type::to_string(3), "ATTACH_NBM, DETACH_NBM");
  EXPECT_EQ(operation_type::to_string(64), "");
  auto all = operation_type::convert_to_set(0x5FEFC3F);
  EXPECT_EQ(all.size(), 21u);
  uint64_t uni = 0;
  for (auto m : all) uni |= m;
  EXPECT_EQ(uni, 0x5FEFC3Fu);
  EXPECT_TRUE(operation_type::convert_to_set(0x20003C0).empty());  // 64..512 and 2^25
  EXPECT_STREQ(operation_type::get_description(3), "?unknown");
  EXPECT_STREQ(operation_type::get_description(1), "Attach an Nubrim device.");
  EXPECT_STREQ(operation_type::get_description(524288), "Install/Uninstall Software to VME host.");
  EXPECT_STREQ(operation_type::get_description(67108864), "Scan physical cache devices.");
  EXPECT_EQ(operation_type::from_string("ATTACH_NBM"), 1u);
  EXPECT_EQ(operation_type::from_string("attach_nbm"), 0u);
  EXPECT_EQ(operation_type::from_string("DOWNLOAD_FIRMWARE_FILE"), 32768u);
  EXPECT_EQ(operation_type::SCAN_PHYSICAL_CACHE_DEVS, 67108864u);
}

TEST(VlxManagementEnumerations, ClassTable) {
  struct row {
    const char* cls;
    int rows, min, max;
    uint64_t not_found;
  };
  const row expected[] = {
      {"operation_status", vlx::operation_status::row_count, vlx::operation_status::MIN,
       vlx::operation_status::MAX, vlx::operation_status::from_string("?")},
      {"agent_feature", vlx::agent_feature::row_count, vlx::agent_feature::MIN,
       vlx::agent_feature::MAX, vlx::agent_feature::from_string("?")},
      {"alert_history_procedure_trigger", vlx::alert_history_procedure_trigger::row_count,
       vlx::alert_history_procedure_trigger::MIN, vlx::alert_history_procedure_trigger::MAX,
       vlx::alert_history_procedure_trigger::from_string("?")},
      {"alert_notification_send_when", vlx::alert_notification_send_when::row_count,
       vlx::alert_notification_send_when::MIN, vlx::alert_notification_send_when::MAX,
       vlx::alert_notification_send_when::from_string("?")},
      {"alert_rule_procedure_type", vlx::alert_rule_procedure_type::row_count,
       vlx::alert_rule_procedure_type::MIN, vlx::alert_rule_procedure_type::MAX,
       vlx::alert_rule_procedure_type::from_string("?")},
      {"alert_status", vlx::alert_status::row_count, vlx::alert_status::MIN,
       vlx::alert_status::MAX, vlx::alert_status::from_string("?")},
      {"alert_type", vlx::alert_type::row_count, vlx::alert_type::MIN, vlx::alert_type::MAX,
       vlx::alert_type::from_string("?")},
      {"event_level", vlx::event_level::row_count, vlx::event_level::MIN, vlx::event_level::MAX,
       vlx::event_level::from_string("?")},
      {"zrs_data", vlx::zrs_data::row_count, vlx::zrs_data::MIN, vlx::zrs_data::MAX,
       vlx::zrs_data::from_string("?")},
      {"host_online_status", vlx::host_online_status::row_count, vlx::host_online_status::MIN,
       vlx::host_online_status::MAX, vlx::host_online_status::from_string("?")},
      {"idp_type", vlx::idp_type::row_count, vlx::idp_type::MIN, vlx::idp_type::MAX,
       vlx::idp_type::from_string("?")},
      {"ldap_search_scope", vlx::ldap_search_scope::row_count, vlx::ldap_search_scope::MIN,
       vlx::ldap_search_scope::MAX, vlx::ldap_search_scope::from_string("?")},
      {"meta_command_type", vlx::meta_command_type::row_count, vlx::meta_command_type::MIN,
       vlx::meta_command_type::MAX, vlx::meta_command_type::from_string("?")},
      {"mobj_update_type", vlx::mobj_update_type::row_count, vlx::mobj_update_type::MIN,
       vlx::mobj_update_type::MAX, vlx::mobj_update_type::from_string("?")},
      {"operational_mode", vlx::operational_mode::row_count, vlx::operational_mode::MIN,
       vlx::operational_mode::MAX, vlx::operational_mode::from_string("?")},
      {"push_target_type", vlx::push_target_type::row_count, vlx::push_target_type::MIN,
       vlx::push_target_type::MAX, vlx::push_target_type::from_string("?")},
      {"role_type", vlx::role_type::row_count, vlx::role_type::MIN, vlx::role_type::MAX,
       vlx::role_type::from_string("?")},
      {"sort_direction", vlx::sort_direction::row_count, vlx::sort_direction::MIN,
       vlx::sort_direction::MAX, vlx::sort_direction::from_string("?")},
      {"transfer_failure_reason", vlx::transfer_failure_reason::row_count,
       vlx::transfer_failure_reason::MIN, vlx::transfer_failure_reason::MAX,
       vlx::transfer_failure_reason::from_string("?")},
  };
  // Rows, MIN, MAX and not-found value as the class table gives them.
  const row typed[] = {
      {"operation_status", 6, 0, 5, kAll},   {"agent_feature", 6, 1, 32, 0},
      {"alert_history_procedure_trigger", 2, 0, 1, kAll},
      {"alert_notification_send_when", 4, 0, 3, kAll},
      {"alert_rule_procedure_type", 2, 0, 1, kAll},
      {"alert_status", 5, 0, 4, kAll},       {"alert_type", 4, 0, 3, kAll},
      {"event_level", 4, 0, 3, kAll},        {"zrs_data", 3, 1, 4, 0},
      {"host_online_status", 4, 0, 3, kAll}, {"idp_type", 3, 0, 2, kAll},
      {"ldap_search_scope", 3, 0, 2, kAll},  {"meta_command_type", 7, 1, 8, 0},
      {"mobj_update_type", 4, 0, 3, kAll},   {"operational_mode", 3, 0, 2, kAll},
      {"push_target_type", 3, 0, 2, kAll},   {"role_type", 5, 0, 8, kAll},
      {"sort_direction", 3, 0, 2, kAll},     {"transfer_failure_reason", 3, 0, 2, kAll},
  };
  ASSERT_EQ(std::size(expected), std::size(typed));
  for (size_t i = 0; i < std::size(typed); ++i) {
    SCOPED_TRACE(typed[i].cls);
    EXPECT_EQ(expected[i].rows, typed[i].rows);
    EXPECT_EQ(expected[i].min, typed[i].min);
    EXPECT_EQ(expected[i].max, typed[i].max);
    EXPECT_EQ(expected[i].not_found, typed[i].not_found);
  }
}

TEST(VlxManagementEnumerations, EdgeCases) {
  EXPECT_EQ(vlx::role_type::to_string(0), "");
  EXPECT_EQ(vlx::role_type::from_string("ROLE_UNKNOWN"), 0u);
  EXPECT_EQ(vlx::role_type::from_string("ROLE_ADMIN"), kAll);
  EXPECT_EQ(vlx::role_type::to_string(0xF), "ROLE_AGENT, ROLE_SERVER_ADMIN, ROLE_DEVICE_ADMIN, ROLE_USER");
  EXPECT_EQ(vlx::role_type::convert_to_set(0xFF).size(), 4u);
  EXPECT_EQ(vlx::role_type::convert_to_set(0xFF).count(vlx::role_type::ROLE_UNKNOWN), 0u);

  using mct = vlx::meta_command_type;
  EXPECT_EQ(mct::to_string(static_cast<mct::enumeration>(5)), "?unknown");
  EXPECT_FALSE(mct::is_valid(static_cast<mct::enumeration>(5)));
  EXPECT_EQ(mct::from_string(""), 0u);
  EXPECT_EQ(mct::to_string(mct::CHECK_RESERVE_CONFIG_PHYSICAL_CACHE), "CHECK_RESERVE_CONFIG_PHYSICAL_CACHE");

  using as = vlx::alert_status;
  EXPECT_STREQ(as::get_description(as::AS_ARCHIVED), "Archived by user");
  EXPECT_STREQ(as::get_description(as::AS_TRIGGER_CHANGED), "Trigger Changed");
  EXPECT_STREQ(as::get_description(static_cast<as::enumeration>(5)), "?unknown");
  EXPECT_EQ(as::to_string(as::AS_ARCHIVED), "AS_ARCHIVED");

  EXPECT_EQ(vlx::zrs_data::to_string(7), "DEBUG_INFO, SYSLOG_INFO, HOSTID_INFO");
  EXPECT_EQ(vlx::agent_feature::to_string(0x22), "BUG_REPORT, SWAP");
  EXPECT_EQ(vlx::operation_status::to_string(vlx::operation_status::BEING_CANCELED), "BEING_CANCELED");
  EXPECT_EQ(vlx::operation_status::from_string("running"), kAll);
  EXPECT_EQ(vlx::operation_status::from_string("RUNNING"), 3u);
  EXPECT_EQ(vlx::ldap_search_scope::to_string(vlx::ldap_search_scope::ONE_LEVEL), "ONE_LEVEL");
  EXPECT_EQ(vlx::push_target_type::from_string("PTE_KORV_AND_ZRS"), 2u);
  EXPECT_EQ(vlx::transfer_failure_reason::to_string(vlx::transfer_failure_reason::TF_NOT_FOUND),
            "TF_NOT_FOUND");
  EXPECT_EQ(vlx::operational_mode::to_string(vlx::operational_mode::VCENTER), "VCENTER");
}

// The shared row lookups, over a table of their own.
TEST(VlxEnumTable, RowLookups) {
  const vlx::enum_row rows[] = {{0, "ZERO"}, {1, "ONE"}, {4, "FOUR"}, {4, "FOUR_AGAIN"}};
  EXPECT_TRUE(vlx::enum_rows_contain_value(rows, 4, 4));
  EXPECT_FALSE(vlx::enum_rows_contain_value(rows, 4, 4 | (uint64_t{1} << 32)));
  EXPECT_STREQ(vlx::enum_rows_name_of(rows, 4, 4), "FOUR");
  EXPECT_STREQ(vlx::enum_rows_name_of(rows, 4, 2), "?unknown");
  EXPECT_TRUE(vlx::enum_rows_contain_name(rows, 4, "ONE"));
  EXPECT_FALSE(vlx::enum_rows_contain_name(rows, 4, "ON"));
  EXPECT_FALSE(vlx::enum_rows_contain_name(rows, 4, "one"));
  EXPECT_EQ(vlx::enum_rows_value_of(rows, 4, "FOUR_AGAIN", 9), 4u);
  EXPECT_EQ(vlx::enum_rows_value_of(rows, 4, "", 9), 9u);
  EXPECT_EQ(vlx::enum_rows_join_names(rows, 4, 5), "ONE, FOUR, FOUR_AGAIN");
  EXPECT_EQ(vlx::enum_rows_join_names(rows, 4, 0), "");
  // A count of 0 or less finds nothing.
  EXPECT_FALSE(vlx::enum_rows_contain_value(rows, 0, 0));
  EXPECT_FALSE(vlx::enum_rows_contain_value(rows, -1, 0));
  EXPECT_STREQ(vlx::enum_rows_name_of(rows, -3, 0), "?unknown");
  EXPECT_FALSE(vlx::enum_rows_contain_name(rows, 0, "ZERO"));
  EXPECT_EQ(vlx::enum_rows_value_of(rows, -1, "ZERO", 7), 7u);
  EXPECT_EQ(vlx::enum_rows_join_names(rows, 0, 5), "");
  auto map = vlx::make_enum_name_map(rows, 3);
  EXPECT_EQ(*map, (vlx::enum_name_map{{0, "ZERO"}, {1, "ONE"}, {4, "FOUR"}}));
}

}  // namespace
