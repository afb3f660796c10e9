// The appliance product's attribute records: their number and kinds, keys
// unique over every schema, records that the attribute table does not know
// but that work by reference, and the operation types' links to the command
// records.
#include <gtest/gtest.h>

#include <cctype>
#include <map>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "purveyor_test_support.h"
#include "vlx_agent_payload/generated/appliance_attributes.h"
#include "vlx_mgmt/common/attribute_table.h"
#include "vlx_mgmt/common/generated/mgmt_attributes.h"
#include "vlx_mgmt_mzl/generated/mzl_attributes.h"
#include "vlx_mgmt_mzl/generated/mzl_os_attributes.h"

namespace {

using namespace purveyor_test;
using vlx::attribute_type;
namespace oa = vlx::object_attributes;
using mot = managed_object_type;

std::vector<const attribute_type*> records() {
  std::vector<const attribute_type*> out;
  for (const attribute_type* const* a = vlx::appliance_attribute_table; *a != nullptr; ++a)
    out.push_back(*a);
  return out;
}

// The code of a record's value and storage kinds.
std::string code_of(const attribute_type* a) {
  static const std::map<std::pair<uint32_t, uint32_t>, std::string> codes = {
      {{1, 1}, "uint8"}, {{1, 2}, "uint16"},   {{1, 3}, "uint32"}, {{2, 6}, "text"},
      {{3, 7}, "float"}, {{4, 4}, "uint64"},   {{4, 5}, "int64"},  {{5, 6}, "uuid"},
      {{6, 6}, "object"}, {{8, 8}, "enum"},    {{9, 4}, "enum set"}};
  auto it = codes.find({a->datatype, a->storage_type});
  return it == codes.end() ? "?" : it->second;
}

std::vector<uint32_t> targets_of(const attribute_type* a) {
  std::vector<uint32_t> out;
  for (const uint32_t* t = a->ref_targets; t != nullptr && *t != 0; ++t) out.push_back(*t);
  return out;
}

using appliance_schema = providers;

TEST_F(appliance_schema, records_types_and_kinds) {
  const auto all = records();
  EXPECT_EQ(all.size(), 252u);
  std::set<uint32_t> types;
  std::map<std::string, int> by_code;
  for (const attribute_type* a : all) {
    types.insert(a->mobj_type);
    ++by_code[code_of(a)];
    EXPECT_FALSE(a->enum_names) << a->name << ": no value names";
    EXPECT_TRUE(a->alt_name.empty()) << a->name;
    std::string lower = managed_object_type::to_string(a->mobj_type);
    for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    EXPECT_EQ(a->name.substr(0, a->name.find(':')), lower) << "named after its type";
  }
  EXPECT_EQ(types.size(), 23u);
  EXPECT_EQ(by_code, (std::map<std::string, int>{{"text", 102},
                                                 {"enum", 41},
                                                 {"uint8", 29},
                                                 {"uuid", 30},
                                                 {"enum set", 17},
                                                 {"uint64", 12},
                                                 {"uint32", 8},
                                                 {"int64", 6},
                                                 {"float", 3},
                                                 {"uint16", 2},
                                                 {"object", 2}}));
}

TEST_F(appliance_schema, keys_are_unique_across_all_four_schemas) {
  std::map<uint16_t, std::string> seen;
  for (const attribute_type* const* table :
       {vlx::mgmt_attribute_table, vlx::mzl_attribute_table, vlx::mzl_os_attribute_table,
        vlx::appliance_attribute_table}) {
    for (const attribute_type* const* a = table; *a != nullptr; ++a) {
      auto [it, fresh] = seen.emplace((*a)->key, (*a)->name);
      EXPECT_TRUE(fresh) << (*a)->name << " has the key of " << it->second;
    }
  }
  for (const attribute_type* a : records()) {
    EXPECT_GE(a->key, 1230) << a->name;
    EXPECT_LE(a->key, 2110) << a->name;
  }
}

TEST_F(appliance_schema, the_attribute_table_does_not_know_them_but_they_work_by_reference) {
  EXPECT_EQ(vlx::attribute_table::get_attribute_by_name("port:ip_address"), nullptr);
  EXPECT_EQ(vlx::attribute_table::get_attribute_by_key(1633), nullptr);
  EXPECT_EQ(vlx::attribute_table::get_uuid_attribute(mot::PORT), nullptr);
  EXPECT_NE(vlx::attribute_table::get_attribute_by_key(oa::nbm_uuid.key), nullptr)
      << "the device schema is registered";
  attribute_bitset b;
  b.set_attribute(&oa::port_ip_address);
  b.set_attribute(&oa::port_port_mode);
  EXPECT_EQ(keys_of(b), (std::vector<unsigned>{1633, 1816}));
  EXPECT_EQ(oa::port_ip_address.name, "port:ip_address");
  EXPECT_EQ(oa::port_ip_address.display_name, "IP Address");
}

TEST_F(appliance_schema, display_names_and_references) {
  EXPECT_EQ(oa::target_target_current_warnings.display_name, "Status");
  EXPECT_EQ(code_of(&oa::target_target_current_warnings), "enum set");
  EXPECT_EQ(oa::port_alias.display_name, "Alias");
  EXPECT_EQ(oa::port_bytes_received.display_name, "");
  EXPECT_EQ(code_of(&oa::drive_uuid), "uuid");
  EXPECT_EQ(targets_of(&oa::drive_uuid), (std::vector<uint32_t>{mot::NBM}));
  EXPECT_EQ(targets_of(&oa::port_cna_uuid), (std::vector<uint32_t>{mot::CNA}));
  EXPECT_EQ(oa::port_cna_uuid.ref_type_attribute, nullptr);
  for (const attribute_type* a : records())
    if (a->datatype != 5 && a->datatype != 6) {
      EXPECT_EQ(a->ref_targets, nullptr) << a->name;
    }
}

TEST_F(appliance_schema, the_operation_types_link_to_the_command_records) {
  const std::vector<uint32_t> op_targets = {
      mot::APPLIANCE, mot::HOST,  mot::INITIATOR,     mot::INITIATOR_GROUP, mot::NBM,
      mot::HLV_CACHE_INSTANCE,    mot::HLV_DRIVER,    mot::PHYSICAL_CACHE_DEV,
      mot::POOL,      mot::POOL_VOLUME, mot::RAID,    mot::SNMP_SETTINGS,   mot::TARGET,
      mot::VM,        mot::VME_HOST};
  const std::set<std::string> shared = {
      "batch_uuid", "is_latest", "op_parent_obj", "op_parent_obj_type", "origin_cm", "phase",
      "progress_percent", "result_code", "result_msg", "source", "status",
      "sub_operations_executed", "suppress_alerts", "timestamp_end", "timestamp_start",
      "timestamp_user_initiated", "type", "vme_task_id"};
  struct op {
    uint32_t type;
    const attribute_type& parent;
    const attribute_type& parent_type;
  };
  for (const op& o : {op{mot::APPLIANCE_CREATE_POOL, oa::appliance_create_pool_op_parent_obj,
                         oa::appliance_create_pool_op_parent_obj_type},
                      op{mot::APPLIANCE_VALIDATE_SOFTWARE_UPDATE,
                         oa::appliance_validate_software_update_op_parent_obj,
                         oa::appliance_validate_software_update_op_parent_obj_type}}) {
    SCOPED_TRACE(o.parent.name);
    EXPECT_EQ(targets_of(&o.parent), op_targets);
    EXPECT_EQ(o.parent.ref_type_attribute, &o.parent_type);
    int linked = 0;
    for (const attribute_type* a : records()) {
      if (a->mobj_type != o.type) continue;
      const std::string attr = a->name.substr(a->name.find(':') + 1);
      if (shared.count(attr)) {
        ASSERT_NE(a->command_attribute, nullptr) << a->name;
        EXPECT_EQ(a->command_attribute->name, "command:" + attr);
        EXPECT_EQ(a->command_attribute->mobj_type, mot::COMMAND);
        ++linked;
      } else {
        EXPECT_EQ(a->command_attribute, a) << a->name << " is its own base";
      }
    }
    EXPECT_EQ(linked, 18);
  }
  EXPECT_EQ(oa::appliance_create_pool_status.command_attribute, &oa::command_status);
  EXPECT_EQ(oa::appliance_create_pool_status.display_name, "Operation Status");
  EXPECT_EQ(oa::appliance_create_pool_mobj_type.command_attribute,
            &oa::appliance_create_pool_mobj_type);
  for (const attribute_type* a : records()) {
    if (a->mobj_type != mot::APPLIANCE_CREATE_POOL &&
        a->mobj_type != mot::APPLIANCE_VALIDATE_SOFTWARE_UPDATE) {
      EXPECT_EQ(a->command_attribute, a) << a->name;
    }
  }
}

}  // namespace
