// The management schema: its records, value names and per-type answers,
// checked against values typed from the schema's lists.
#include <map>
#include <type_traits>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "vlx_mgmt/common/attribute_table.h"
#include "vlx_mgmt/common/generated/mgmt_attributes.h"
#include "vlx_mgmt/common/mgmt_attribute_table_provider.h"

namespace {

using vlx::attribute_table;
using vlx::attribute_type;
using vlx::managed_object_type;
namespace oa = vlx::object_attributes;

// Record lookups run through the static provider list in attribute_table, so a provider left over
// from another test would affect the results. SetUp and TearDown both clear that state, which
// keeps the tests independent of their order.
class VlxMgmtSchema : public ::testing::Test {
 protected:
  void SetUp() override {
    attribute_table::finalize();
    // The list shares ownership of the provider, so nothing here deletes it. Constructing a
    // provider also installs new value name maps on the global records, so a map pointer taken in
    // one test must not be compared with one from another.
    attribute_table::providers_.push_back(
        boost::shared_ptr<vlx::attribute_table_provider>(new vlx::mgmt_attribute_table_provider));
  }
  void TearDown() override { attribute_table::finalize(); }
};

// Compresses the array into (type, count) runs and compares those with the expected list. The
// counts add up to 150: 12 + 4 + 10 + 14 + 4 + 21 + 28 + 5 + 5 + 39 + 4 + 4.
TEST_F(VlxMgmtSchema, RecordsPerTypeInListOrder) {
  // An assertion, because the loops here and in SchemaWideCounts use the literal 150 as their
  // bound.
  ASSERT_EQ(vlx::mgmt_attribute_count, 150);
  // The array has one slot more than the count, and that slot holds a null end marker.
  EXPECT_EQ(vlx::mgmt_attribute_table[150], nullptr);
  const std::vector<std::pair<uint32_t, int>> runs = {
      {12, 12}, {11, 4}, {8, 10}, {9, 14}, {10, 4}, {16, 21},
      {5, 28},  {34, 5}, {35, 5}, {1, 39},  {3, 4},  {4, 4}};
  std::vector<std::pair<uint32_t, int>> seen;
  for (int i = 0; i < 150; ++i) {
    const attribute_type* a = vlx::mgmt_attribute_table[i];
    ASSERT_NE(a, nullptr);
    // A new run starts whenever the type changes, so a type whose records were split into two
    // places would give an extra pair and fail the comparison. The empty test has to come first,
    // since back() needs an element.
    if (seen.empty() || seen.back().first != a->mobj_type) seen.push_back({a->mobj_type, 0});
    ++seen.back().second;
  }
  EXPECT_EQ(seen, runs);
  EXPECT_EQ(vlx::mgmt_attribute_table[0], &oa::agent_push_info_downtime_reason);
  // Index 11 is the end of the first run: type 12 fills slots 0 to 11.
  EXPECT_EQ(vlx::mgmt_attribute_table[11], &oa::agent_push_info_uuid);
  EXPECT_EQ(vlx::mgmt_attribute_table[149], &oa::label_uuid);
}

TEST_F(VlxMgmtSchema, SampledRecords) {
  // Expected values are written as plain numbers instead of being taken from the schema's own
  // constants, so a changed constant shows up as a failure.
  const struct {
    const attribute_type* rec;
    uint16_t key;
    const char* name;
    const char* display;
    uint32_t type, datatype, storage;
  } rows[] = {
      {&oa::host_current_command_progress, 422, "host:current_command_progress",
       "Current Operation Progress", 1, 1, 9},
      {&oa::agent_push_info_next_scheduled_push_time, 287, "agent_push_info:next_scheduled_push_time",
       "", 12, 4, 5},
      {&oa::alert_history_parent_obj, 244, "alert_history:parent_obj", "", 8, 6, 6},
      {&oa::alert_rule_enabled, 253, "alert_rule:enabled", "Enabled", 9, 1, 1},
      {&oa::host_enabled_commands, 218, "host:enabled_commands", "", 1, 9, 4},
      {&oa::host_clock_difference, 1807, "host:clock_difference", "", 1, 1, 3},
      {&oa::host_parent_cluster, 1088, "host:parent_cluster", "", 1, 5, 6},
      {&oa::bug_report_target_uri, 2109, "bug_report:target_uri", "", 16, 2, 6},
      {&oa::bug_report_status, 414, "bug_report:status", "Operation Status", 16, 8, 8},
      {&oa::command_uuid, 1, "command:uuid", "", 5, 2, 6},
      {&oa::zrs_config_data_defaults, 1223, "zrs_config:data_defaults", "", 34, 8, 8},
      {&oa::label_name, 271, "label:name", "Label", 4, 2, 6},
      {&oa::host_timestamp_offline, 319, "host:timestamp_offline", "Agent Offline Since", 1, 4, 4},
  };
  for (const auto& r : rows) {
    // The expectations below are shared by the rows, so the trace is what tells which record
    // failed.
    SCOPED_TRACE(r.name);
    EXPECT_EQ(r.rec->key, r.key);
    EXPECT_EQ(r.rec->name, r.name);
    EXPECT_EQ(r.rec->display_name, r.display);
    EXPECT_EQ(r.rec->alt_name, "");
    EXPECT_EQ(r.rec->mobj_type, r.type);
    EXPECT_EQ(r.rec->datatype, r.datatype);
    EXPECT_EQ(r.rec->storage_type, r.storage);
  }
}

// Totals over the whole array catch a changed record that the sampled rows do not cover. A schema
// change that adds or removes a display name, map or reference must update the totals at the end.
TEST_F(VlxMgmtSchema, SchemaWideCounts) {
  int displays = 0, maps = 0, refs = 0, typed_refs = 0, self_based = 0;
  for (int i = 0; i < 150; ++i) {
    const attribute_type* a = vlx::mgmt_attribute_table[i];
    displays += !a->display_name.empty();
    EXPECT_TRUE(a->alt_name.empty());
    EXPECT_GE(a->key, 1);
    EXPECT_LE(a->key, 2110);
    // Datatypes 8 and 9 carry a map from number to name, and the else branch checks that the other
    // datatypes have none.
    if (a->datatype == 8 || a->datatype == 9) {
      ASSERT_TRUE(a->enum_names) << a->name;
      ++maps;
    } else {
      EXPECT_FALSE(a->enum_names) << a->name;
    }
    // Comparing two booleans checks both directions: datatypes 5 and 6 must have a target list,
    // and no other datatype may have one.
    EXPECT_EQ(a->ref_targets != nullptr, a->datatype == 5 || a->datatype == 6) << a->name;
    refs += a->ref_targets != nullptr;
    typed_refs += a->ref_type_attribute != nullptr;
    // A record with no counterpart among the command records links to itself instead of holding
    // null, so code can follow command_attribute without a null check.
    self_based += a->command_attribute == a;
  }
  EXPECT_EQ(displays, 31);
  EXPECT_EQ(maps, 26);
  EXPECT_EQ(refs, 14);
  // These four are the records whose type links ReferencesAndLinks checks by name.
  EXPECT_EQ(typed_refs, 4);
  // The 18 exceptions are the bug_report records for the common operation fields, which link to
  // the matching command records.
  EXPECT_EQ(self_based, 150 - 18);
}

TEST_F(VlxMgmtSchema, ReferencesAndLinks) {
  const uint32_t* t = oa::alert_history_parent_obj.ref_targets;
  std::vector<uint32_t> targets;
  // A target list carries no length. It ends at the first 0, so type 0 can never be a target.
  for (; *t != 0; ++t) targets.push_back(*t);
  // Must stop the test on a mismatch, because index 27 is read below.
  ASSERT_EQ(targets.size(), 28u);
  EXPECT_EQ(targets[0], managed_object_type::ADAPTER);
  EXPECT_EQ(targets[1], managed_object_type::APPLIANCE);
  EXPECT_EQ(targets[2], managed_object_type::BOOT_RAID);
  EXPECT_EQ(targets[27], managed_object_type::VME_HOST);
  EXPECT_EQ(oa::alert_history_parent_obj.ref_type_attribute, &oa::alert_history_parent_obj_type);
  EXPECT_EQ(oa::alert_history_parent_obj.ref_type_attribute->key, 243);
  // Compares addresses: the record points at the named array itself, not at a copy.
  EXPECT_EQ(oa::alert_history_parent_obj_ref_targets, oa::alert_history_parent_obj.ref_targets);

  // Fifteen targets and the closing 0. Copying 16 elements brings the end marker into the
  // comparison, so a list that goes on past the fifteenth target fails too.
  const std::vector<uint32_t> op_targets = {38, 1, 42, 45, 2, 54, 55, 56, 27, 28, 26, 48, 41, 60, 63, 0};
  for (const attribute_type* a : {&oa::bug_report_op_parent_obj, &oa::command_op_parent_obj}) {
    EXPECT_EQ(std::vector<uint32_t>(a->ref_targets, a->ref_targets + 16), op_targets) << a->name;
  }
  EXPECT_EQ(oa::bug_report_op_parent_obj.ref_type_attribute, &oa::bug_report_op_parent_obj_type);
  EXPECT_EQ(oa::command_op_parent_obj.ref_type_attribute, &oa::command_op_parent_obj_type);
  // Having a type record does not depend on the number of targets. This reference allows only NBM
  // and has one, while the email subscriber reference below also checks its first target but has
  // none.
  EXPECT_EQ(oa::label_assoc_labelled_obj.ref_type_attribute, &oa::label_assoc_labelled_obj_type);
  EXPECT_EQ(oa::label_assoc_labelled_obj.ref_targets[0], managed_object_type::NBM);
  EXPECT_EQ(oa::label_assoc_labelled_obj.ref_targets[1], 0u);
  EXPECT_EQ(oa::host_parent_cluster_ref_targets[0], managed_object_type::CLUSTER);
  EXPECT_EQ(oa::alert_subscription_parent_email_subscriber.ref_targets[0],
            managed_object_type::ALERT_EMAIL_SUBSCRIBER);
  EXPECT_EQ(oa::alert_subscription_parent_email_subscriber.ref_type_attribute, nullptr);

  EXPECT_EQ(oa::bug_report_result_code.command_attribute, &oa::command_result_code);
  EXPECT_EQ(oa::bug_report_result_code.command_attribute->key, 1060);
  EXPECT_EQ(oa::bug_report_type.command_attribute, &oa::command_type);
  EXPECT_EQ(oa::bug_report_vme_task_id.command_attribute, &oa::command_vme_task_id);
  // The target_uri, mobj_type and out_filename records are the 3 of the 21 bug_report records that
  // are not common operation fields, so they link to themselves.
  EXPECT_EQ(oa::bug_report_target_uri.command_attribute, &oa::bug_report_target_uri);
  EXPECT_EQ(oa::bug_report_mobj_type.command_attribute, &oa::bug_report_mobj_type);
  EXPECT_EQ(oa::bug_report_out_filename.command_attribute, &oa::bug_report_out_filename);
  EXPECT_EQ(oa::command_status.command_attribute, &oa::command_status);
}

TEST_F(VlxMgmtSchema, ValueNames) {
  ASSERT_EQ(oa::command_mobj_type.enum_names->size(), 70u);
  EXPECT_EQ(oa::command_mobj_type.enum_names->at(0), "NONE");
  EXPECT_EQ(oa::host_enabled_commands.enum_names->size(), 21u);
  // The keys of this map are bit values, not positions: 32768 is 0x8000, although the map has just
  // 21 entries.
  EXPECT_EQ(oa::host_enabled_commands.enum_names->at(32768), "DOWNLOAD_FIRMWARE_FILE");
  EXPECT_EQ(*oa::host_online_status.enum_names,
            (vlx::enum_name_map{{0, "ONLINE"}, {1, "OFFLINE"}, {2, "DISCONNECTED"}, {3, "PROXY"}}));
  // The keys 1, 2 and 4 look like bits of a set, yet the datatype is 8 and not the 9 of
  // host_enabled_commands. The shape of the keys does not tell the datatype.
  EXPECT_EQ(oa::zrs_config_data_defaults.datatype, 8u);
  EXPECT_EQ(*oa::zrs_config_data_defaults.enum_names,
            (vlx::enum_name_map{{1, "DEBUG_INFO"}, {2, "SYSLOG_INFO"}, {4, "HOSTID_INFO"}}));
  // Bit 2 has no name here, so code must not assume that the keys are consecutive.
  EXPECT_EQ(*oa::host_enabled_products.enum_names,
            (vlx::enum_name_map{{1, "MZL"}, {4, "MZL_PELK"}, {8, "HLV"}, {16, "MGMT"}, {32, "MZL_OS"}}));
  EXPECT_EQ(oa::command_meta_command_type.enum_names->count(5), 0u);
  EXPECT_EQ(oa::alert_history_alert_status.enum_names->at(3), "AS_MOBJ_GONE");
  EXPECT_EQ(oa::alert_subscription_send_when.enum_names->at(3), "ANSW_CONDITION_BOTH");
  EXPECT_EQ(oa::agent_push_info_target_type.enum_names->at(1), "PTE_KORV");
  // Each record has its own map.
  EXPECT_NE(oa::command_status.enum_names.get(), oa::bug_report_status.enum_names.get());

  // 0x8003 is 0x8000 + 0x2 + 0x1, so three names come back, with the name of the highest bit last.
  auto names = attribute_table::get_enumset_strings_from_value(&oa::host_enabled_commands, 0x8003);
  std::vector<std::string> texts;
  // The result holds pointers to strings. The text is copied out because comparing the elements
  // directly would compare addresses.
  for (const auto& n : *names) texts.push_back(*n);
  EXPECT_EQ(texts, (std::vector<std::string>{"ATTACH_NBM", "DETACH_NBM", "DOWNLOAD_FIRMWARE_FILE"}));
  EXPECT_EQ(attribute_table::get_enum_value_from_string(&oa::command_status, "running"), 3u);
  EXPECT_EQ(*attribute_table::get_enum_string_from_value(&oa::command_mobj_type, 0), "NONE");
}

TEST_F(VlxMgmtSchema, SecondProviderReplacesMaps) {
  // Holding a copy of the pointer keeps the old map alive. Without it the map could be freed and
  // its address reused, and the comparison of contents would read freed memory.
  auto before = oa::host_online_status.enum_names;
  // Construction alone replaces the maps; this provider is never added to the list. The contents
  // stay equal, but raw map pointers held from before no longer match the records.
  vlx::mgmt_attribute_table_provider again;
  EXPECT_NE(oa::host_online_status.enum_names.get(), before.get());
  EXPECT_EQ(*oa::host_online_status.enum_names, *before);
}

// A short name or display name can fit several records, and the later one in the array wins.
// "uuid" gives 270, the label record in the last slot, while "host:uuid" gives 23. "Operation
// Status" is also the display name of bug_report:status, key 414, but the answer is 5. Text made
// of digits, such as "1059", is taken as a key.
TEST_F(VlxMgmtSchema, NameLookupsFindTheLaterRecord) {
  const struct {
    const char* text;
    uint16_t key;
  } cases[] = {
      {"Enabled", 253},          {"Rule", 257},        {"Operation Status", 5},
      {"zrs_enabled", 278},      {"uuid", 270},        {"mobj_type", 24},
      {"status", 5},             {"enabled", 253},     {"host:uuid", 23},
      {"1059", 1059},            {"Current Operation", 420}, {"target_uri", 2109},
  };
  for (const auto& c : cases) {
    const attribute_type* a = attribute_table::get_attribute_by_string(c.text);
    ASSERT_NE(a, nullptr) << c.text;
    EXPECT_EQ(a->key, c.key) << c.text;
  }
  EXPECT_EQ(attribute_table::get_attribute_by_string("2110"), nullptr);
  EXPECT_EQ(attribute_table::get_attribute_by_key(0), nullptr);
}

TEST_F(VlxMgmtSchema, PerTypeAnswers) {
  // Eleven of the twelve types in the array have a uuid record. The twelfth, BUG_REPORT, is
  // checked below and gives null.
  const struct {
    uint32_t type;
    uint16_t uuid;
  } uuids[] = {{1, 23},   {3, 266},  {4, 270},  {5, 1},     {8, 238},    {9, 245},
               {10, 256}, {11, 260}, {12, 279}, {34, 1227}, {35, 1216}};
  for (const auto& u : uuids) {
    const attribute_type* a = attribute_table::get_uuid_attribute(static_cast<managed_object_type::enumeration>(u.type));
    ASSERT_NE(a, nullptr) << u.type;
    EXPECT_EQ(a->key, u.uuid);
  }
  EXPECT_EQ(attribute_table::get_uuid_attribute(managed_object_type::BUG_REPORT), nullptr);
  // NBM has no records in the array at all, and the answer is the same null as for a type that
  // merely lacks a uuid.
  EXPECT_EQ(attribute_table::get_uuid_attribute(managed_object_type::NBM), nullptr);
  EXPECT_EQ(attribute_table::get_alias_attribute(managed_object_type::HOST), nullptr);
  EXPECT_EQ(attribute_table::get_alias_attribute(managed_object_type::ALERT_EMAIL_SUBSCRIBER),
            &oa::alert_email_subscriber_alias);
  // The alias and default alias lookups are separate: HOST gives null for the first and its
  // hostname record for the second.
  EXPECT_EQ(attribute_table::get_default_alias_attribute(managed_object_type::HOST), &oa::host_hostname);
  EXPECT_EQ(attribute_table::get_default_alias_attribute(managed_object_type::COMMAND), nullptr);
  EXPECT_EQ(attribute_table::get_is_available_attribute(managed_object_type::HOST), &oa::host_is_available);
  EXPECT_EQ(attribute_table::get_is_available_attribute(managed_object_type::LABEL), nullptr);
  EXPECT_EQ(attribute_table::get_parent_agent_uuid_attribute(managed_object_type::COMMAND),
            &oa::command_parent_agent_uuid);
  EXPECT_EQ(attribute_table::get_parent_agent_uuid_attribute(managed_object_type::AGENT_PUSH_INFO),
            &oa::agent_push_info_parent_agent_uuid);
  EXPECT_EQ(attribute_table::get_parent_agent_uuid_attribute(managed_object_type::HOST), nullptr);

  EXPECT_TRUE(attribute_table::attribute_is_command_param_in(&oa::bug_report_target_uri));
  EXPECT_FALSE(attribute_table::attribute_is_command_param_in(&oa::bug_report_out_filename));
  EXPECT_TRUE(attribute_table::attribute_is_command_param_out(&oa::bug_report_out_filename));
  EXPECT_FALSE(attribute_table::attribute_is_command_param_out(&oa::bug_report_target_uri));
  EXPECT_FALSE(attribute_table::attribute_is_scrubbed(&oa::command_params));
}

// The caller owns the set it receives: clearing one leaves the other at 14 keys.
TEST_F(VlxMgmtSchema, CriticalKeysInANewSetPerCall) {
  auto a = attribute_table::get_critical_attributes();
  auto b = attribute_table::get_critical_attributes();
  EXPECT_NE(a.get(), b.get());
  EXPECT_EQ(a->count(), 14);
  std::vector<uint32_t> keys;
  // The loop variable stays 32 bits wide so that it is compared with npos before being narrowed
  // for get_next.
  for (uint32_t k = a->get_first(); k != vlx::attribute_bitset::npos; k = a->get_next(static_cast<unsigned short>(k))) {
    keys.push_back(k);
  }
  EXPECT_EQ(keys, (std::vector<uint32_t>{4, 5, 8, 9, 13, 409, 410, 414, 415, 416, 417, 1059, 1060, 1448}));
  a->clear();
  EXPECT_EQ(b->count(), 14);
}

TEST_F(VlxMgmtSchema, TypeListsFollowTheArray) {
  auto host = attribute_table::get_attributes_for_objtype(managed_object_type::HOST);
  ASSERT_TRUE(host);
  EXPECT_EQ(host->size(), 39u);
  EXPECT_EQ(host->front(), &oa::host_agent_version);
  // The list keeps array order, not key order: host_uuid has key 23 but comes last, after records
  // with keys such as 1807.
  EXPECT_EQ(host->back(), &oa::host_uuid);
  auto bits = attribute_table::get_attribute_bitset_for_objtype(managed_object_type::BUG_REPORT);
  ASSERT_TRUE(bits);
  EXPECT_EQ(bits->count(), 21);
  EXPECT_TRUE(bits->has_attribute(2109));
  // A type without records gives a null pointer, not an empty list, so callers must test the
  // result before using it.
  EXPECT_FALSE(attribute_table::get_attributes_for_objtype(managed_object_type::NBM));
}

}  // namespace

// The common operation fields as the generated X-macro gives them, with
// their value types.
namespace vlx {
// Each entry of the included list becomes a member, so decltype can read its type; no object is
// ever created. The struct sits in namespace vlx because the list's type names have to resolve
// there.
struct op_fields_probe {
// The macro must be defined before the include. A later test defines it again with a different
// body, which relies on the included list undefining it at its end.
#define VLX_OP_FIELD(name, type) type name;
#include "vlx_mgmt/common/generated/op_fields.inc"
};
// These checks run at compile time, so a changed field type stops the build instead of failing a
// test. They cover nine of the 18 fields.
static_assert(std::is_same_v<decltype(op_fields_probe::batch_uuid), const_string_ptr_t>);
static_assert(std::is_same_v<decltype(op_fields_probe::is_latest), uint8_t>);
static_assert(std::is_same_v<decltype(op_fields_probe::suppress_alerts), uint8_t>);
static_assert(std::is_same_v<decltype(op_fields_probe::progress_percent), uint32_t>);
static_assert(std::is_same_v<decltype(op_fields_probe::timestamp_user_initiated), uint64_t>);
static_assert(std::is_same_v<decltype(op_fields_probe::op_parent_obj_type), managed_object_type::enumeration>);
static_assert(std::is_same_v<decltype(op_fields_probe::status), operation_status::enumeration>);
static_assert(std::is_same_v<decltype(op_fields_probe::type), operation_type::enumeration>);
static_assert(std::is_same_v<decltype(op_fields_probe::vme_task_id), const_string_ptr_t>);
}  // namespace vlx

namespace {

TEST_F(VlxMgmtSchema, OperationFieldsInOrderLinkedToTheCommand) {
  std::vector<std::string> names;
// This expansion drops the type and turns the name into text, so the same list yields strings at
// run time.
#define VLX_OP_FIELD(name, type) names.push_back(#name);
#include "vlx_mgmt/common/generated/op_fields.inc"
  // The fields are in alphabetical order, and a new one must be added at the same place here.
  EXPECT_EQ(names, (std::vector<std::string>{
                       "batch_uuid", "is_latest", "op_parent_obj", "op_parent_obj_type", "origin_cm",
                       "phase", "progress_percent", "result_code", "result_msg", "source", "status",
                       "sub_operations_executed", "suppress_alerts", "timestamp_end",
                       "timestamp_start", "timestamp_user_initiated", "type", "vme_task_id"}));
  for (const std::string& n : names) {
    // The type prefix is needed: a bare name such as "status" fits both records and would find
    // only the later one.
    const attribute_type* op = attribute_table::get_attribute_by_name("bug_report:" + n);
    const attribute_type* cmd = attribute_table::get_attribute_by_name("command:" + n);
    ASSERT_NE(op, nullptr) << n;
    ASSERT_NE(cmd, nullptr) << n;
    EXPECT_EQ(op->command_attribute, cmd) << n;
    // The link is one step deep: bug_report points to command, and command points to itself, so
    // following it again changes nothing.
    EXPECT_EQ(cmd->command_attribute, cmd) << n;
  }
}

}  // namespace
