// The device and OS-storage attribute records as the library loads them,
// before any table provider exists: no provider is built in this program, so
// every enumeration record must still be without value names. Expected values
// are typed from the schema's tables.
#include <cctype>
#include <map>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "vlx_mgmt/common/generated/mgmt_attributes.h"
#include "vlx_mgmt_mzl/generated/mzl_attributes.h"
#include "vlx_mgmt_mzl/generated/mzl_os_attributes.h"

namespace {

using vlx::attribute_type;
using vlx::managed_object_type;
namespace oa = vlx::object_attributes;

std::vector<const attribute_type*> records(const attribute_type* const* table) {
  std::vector<const attribute_type*> out;
  for (; *table != nullptr; ++table) out.push_back(*table);
  return out;
}

std::vector<uint32_t> targets(const attribute_type& a) {
  std::vector<uint32_t> out;
  for (const uint32_t* t = a.ref_targets; t != nullptr && *t != 0; ++t) out.push_back(*t);
  return out;
}

// The run of types along the array, with the count of each run.
std::vector<std::pair<uint32_t, int>> type_runs(const std::vector<const attribute_type*>& recs) {
  std::vector<std::pair<uint32_t, int>> runs;
  for (const attribute_type* a : recs) {
    if (runs.empty() || runs.back().first != a->mobj_type) runs.push_back({a->mobj_type, 0});
    ++runs.back().second;
  }
  return runs;
}

// What every record of either product must satisfy.
void expect_record_rules(const attribute_type* a) {
  SCOPED_TRACE(a->name);
  EXPECT_TRUE(a->alt_name.empty());
  EXPECT_FALSE(a->enum_names) << "a map before any provider";
  EXPECT_EQ(a->ref_targets != nullptr, a->datatype == 5 || a->datatype == 6);
  EXPECT_EQ(a->ref_type_attribute != nullptr, a->datatype == 6);
  ASSERT_NE(a->command_attribute, nullptr);
  if (a->ref_type_attribute != nullptr) {
    EXPECT_EQ(a->ref_type_attribute->name, a->name + "_type");
    EXPECT_EQ(a->ref_type_attribute->datatype, 8u);
  }
  // The part before the colon is the lower-case name of the record's type.
  std::string type_name = managed_object_type::to_string(a->mobj_type);
  for (char& c : type_name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  EXPECT_EQ(a->name.substr(0, a->name.find(':')), type_name);
}

TEST(VlxMzlSchemaRecords, DeviceArrayOrderAndCounts) {
  ASSERT_EQ(vlx::mzl_attribute_count, 572);
  const auto recs = records(vlx::mzl_attribute_table);
  ASSERT_EQ(recs.size(), 572u);
  const std::vector<std::pair<uint32_t, int>> expected = {
      {managed_object_type::ADAPTER, 56},     {managed_object_type::HOST_DOWNLOAD_FIRMWARE, 22},
      {managed_object_type::NBM_ATTACH, 21},  {managed_object_type::NBM_DETACH, 20},
      {managed_object_type::NBM_FORMAT, 40},  {managed_object_type::NBM_POOL_REL, 3},
      {managed_object_type::NBM_RAID_REL, 3}, {managed_object_type::NBM_UPDATE, 71},
      {managed_object_type::NBM, 318},        {managed_object_type::VSU, 18}};
  EXPECT_EQ(type_runs(recs), expected);
  for (size_t i = 1; i < recs.size(); ++i) {
    if (recs[i]->mobj_type != recs[i - 1]->mobj_type) continue;
    const std::string a = recs[i - 1]->name.substr(recs[i - 1]->name.find(':') + 1);
    const std::string b = recs[i]->name.substr(recs[i]->name.find(':') + 1);
    EXPECT_LT(a, b) << "byte order within a type";
  }
  EXPECT_EQ(recs.front(), &oa::adapter_board_kind);
  EXPECT_EQ(recs.back(), &oa::vsu_vsu_type);
}

TEST(VlxMzlSchemaRecords, DeviceKindsDisplayNamesAndReferences) {
  std::map<std::pair<uint32_t, uint32_t>, int> nbm_pairs;
  int nbm_displays = 0, maps = 0, sets = 0, refs = 0, operation_status = 0, based = 0;
  std::set<uint16_t> keys;
  std::set<std::string> names;
  for (const attribute_type* a : records(vlx::mzl_attribute_table)) {
    expect_record_rules(a);
    EXPECT_TRUE(keys.insert(a->key).second) << a->key;
    EXPECT_TRUE(names.insert(a->name).second) << a->name;
    EXPECT_GE(a->key, 35);
    EXPECT_LE(a->key, 2097);
    if (a->mobj_type == managed_object_type::NBM) {
      ++nbm_pairs[{a->datatype, a->storage_type}];
      nbm_displays += !a->display_name.empty();
    }
    maps += a->datatype == 8 || a->datatype == 9;
    sets += a->datatype == 9;
    refs += a->ref_targets != nullptr;
    operation_status += a->display_name == "Operation Status";
    if (a->command_attribute != a) {
      ++based;
      EXPECT_EQ(a->command_attribute->mobj_type, managed_object_type::COMMAND) << a->name;
      EXPECT_EQ(a->command_attribute->name.substr(8), a->name.substr(a->name.find(':') + 1));
    }
  }
  const std::map<std::pair<uint32_t, uint32_t>, int> expected = {
      {{1, 1}, 49}, {{1, 2}, 16}, {{1, 3}, 100}, {{1, 9}, 1}, {{2, 6}, 39}, {{3, 7}, 42},
      {{4, 4}, 34}, {{4, 5}, 4},  {{5, 6}, 2},   {{8, 8}, 24}, {{9, 4}, 7}};
  EXPECT_EQ(nbm_pairs, expected);
  EXPECT_EQ(nbm_displays, 43);
  EXPECT_EQ(maps, 75);
  EXPECT_EQ(sets, 7);
  EXPECT_EQ(refs, 14);
  EXPECT_EQ(operation_status, 5);
  EXPECT_EQ(based, 5 * 18);
}

struct sampled_row {
  const attribute_type* rec;
  uint16_t key;
  const char* name;
  const char* display;
  uint32_t type, datatype, storage;
};

void expect_rows(const std::vector<sampled_row>& rows) {
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    EXPECT_EQ(r.rec->key, r.key);
    EXPECT_EQ(r.rec->name, r.name);
    EXPECT_EQ(r.rec->display_name, r.display);
    EXPECT_EQ(r.rec->mobj_type, r.type);
    EXPECT_EQ(r.rec->datatype, r.datatype);
    EXPECT_EQ(r.rec->storage_type, r.storage);
  }
}

TEST(VlxMzlSchemaRecords, DeviceSampledRows) {
  expect_rows({
      {&oa::nbm_current_command_progress, 102, "nbm:current_command_progress",
       "Current Operation Progress", 2, 1, 9},
      {&oa::nbm_serial_number, 107, "nbm:serial_number", "Nubrim S/N", 2, 2, 6},
      {&oa::nbm_is_available, 62, "nbm:is_available", "Parent Agent Online", 2, 1, 1},
      {&oa::nbm_first_use_ts, 534, "nbm:first_use_ts", "", 2, 4, 5},
      {&oa::nbm_fpga_bank_clk_hz, 1984, "nbm:fpga_bank_clk_Hz", "", 2, 1, 3},
      {&oa::nbm_current_errors, 513, "nbm:current_errors", "", 2, 9, 4},
      {&oa::adapter_board_kind, 754, "adapter:board_kind", "Adapter Board Kind", 6, 8, 8},
      {&oa::vsu_device_name, 68, "vsu:device_name", "Block Device Name", 13, 2, 6},
      {&oa::nbm_raid_rel_parent_raid, 815, "nbm_raid_rel:parent_raid", "", 31, 5, 6},
      {&oa::host_download_firmware_op_parent_obj, 1191, "host_download_firmware:op_parent_obj", "",
       52, 6, 6},
      {&oa::host_download_firmware_status, 1199, "host_download_firmware:status",
       "Operation Status", 52, 8, 8},
      {&oa::nbm_attach_sub_operations_executed, 735, "nbm_attach:sub_operations_executed", "", 17,
       2, 6},
      {&oa::nbm_attach_mobj_type, 725, "nbm_attach:mobj_type", "", 17, 8, 8},
      {&oa::nbm_detach_vme_task_id, 1744, "nbm_detach:vme_task_id", "", 18, 2, 6},
      {&oa::nbm_format_op_parent_obj, 786, "nbm_format:op_parent_obj", "", 19, 6, 6},
      {&oa::nbm_update_status, 395, "nbm_update:status", "Operation Status", 20, 8, 8},
      {&oa::nbm_update_result_code, 1058, "nbm_update:result_code", "", 20, 4, 4},
      {&oa::nbm_update_uefi_before_ver, 2097, "nbm_update:uefi_before_ver", "", 20, 2, 6},
  });
}

TEST(VlxMzlSchemaRecords, OperationFieldsMirrorTheCommand) {
  const std::vector<uint32_t> op_targets = {38, 1, 42, 45, 2, 54, 55, 56, 27, 28, 26, 48, 41, 60, 63};
  EXPECT_EQ(targets(oa::host_download_firmware_op_parent_obj), op_targets);
  EXPECT_EQ(oa::host_download_firmware_op_parent_obj.ref_type_attribute->key, 1192);
  EXPECT_EQ(oa::host_download_firmware_op_parent_obj.command_attribute->key, 11);
  EXPECT_EQ(oa::host_download_firmware_op_parent_obj.command_attribute, &oa::command_op_parent_obj);
  // Each operation type's op_parent_obj names the op_parent_obj_type of its own type.
  const std::vector<std::pair<const attribute_type*, const attribute_type*>> typed = {
      {&oa::nbm_attach_op_parent_obj, &oa::nbm_attach_op_parent_obj_type},
      {&oa::nbm_detach_op_parent_obj, &oa::nbm_detach_op_parent_obj_type},
      {&oa::nbm_format_op_parent_obj, &oa::nbm_format_op_parent_obj_type},
      {&oa::nbm_update_op_parent_obj, &oa::nbm_update_op_parent_obj_type}};
  for (const auto& [ref, type_attr] : typed) {
    SCOPED_TRACE(ref->name);
    EXPECT_EQ(ref->ref_type_attribute, type_attr);
    EXPECT_EQ(targets(*ref), op_targets);
    EXPECT_EQ(ref->command_attribute, &oa::command_op_parent_obj);
  }
  EXPECT_EQ(oa::nbm_attach_sub_operations_executed.command_attribute->key, 13);
  EXPECT_EQ(oa::nbm_update_vme_task_id.command_attribute->key, 1738);
  EXPECT_EQ(oa::nbm_format_result_msg.command_attribute, &oa::command_result_msg);
  // mobj_type is not a common field: it is its own base.
  EXPECT_EQ(oa::nbm_attach_mobj_type.command_attribute, &oa::nbm_attach_mobj_type);
  EXPECT_EQ(oa::host_download_firmware_mobj_type.command_attribute,
            &oa::host_download_firmware_mobj_type);
  // Ordinary records are their own base, with no type attribute and no targets.
  EXPECT_EQ(oa::nbm_uuid.command_attribute, &oa::nbm_uuid);
  EXPECT_EQ(oa::nbm_uuid.ref_type_attribute, nullptr);
  EXPECT_EQ(oa::nbm_uuid.ref_targets, nullptr);
  EXPECT_EQ(targets(oa::nbm_parent_adapter), std::vector<uint32_t>{managed_object_type::ADAPTER});
  EXPECT_EQ(targets(oa::vsu_child_disk), std::vector<uint32_t>{managed_object_type::DISK});
  EXPECT_EQ(vlx::object_attributes::nbm_parent_adapter_ref_targets[1], 0u);
}

TEST(VlxMzlSchemaRecords, OsStorageArrayAndCounts) {
  ASSERT_EQ(vlx::mzl_os_attribute_count, 119);
  const auto recs = records(vlx::mzl_os_attribute_table);
  ASSERT_EQ(recs.size(), 119u);
  const std::vector<std::pair<uint32_t, int>> expected = {
      {managed_object_type::CLUSTER, 5},      {managed_object_type::DISK, 19},
      {managed_object_type::EXTENT, 18},      {managed_object_type::FILE_SYSTEM, 9},
      {managed_object_type::POOL_VOLUME, 33}, {managed_object_type::POOL, 19},
      {managed_object_type::RAID, 16}};
  EXPECT_EQ(type_runs(recs), expected);
  const std::vector<const attribute_type*> disk_head = {
      &oa::disk_device_major, &oa::disk_device_minor, &oa::disk_device_name,
      &oa::disk_device_path,  &oa::disk_is_available, &oa::disk_is_nbm,
      &oa::disk_mobj_type,    &oa::disk_model};
  EXPECT_EQ(std::vector<const attribute_type*>(recs.begin() + 5, recs.begin() + 13), disk_head);
  int maps = 0, refs = 0;
  for (const attribute_type* a : recs) {
    expect_record_rules(a);
    EXPECT_EQ(a->command_attribute, a) << a->name;
    EXPECT_GE(a->key, 170);
    EXPECT_LE(a->key, 2102);
    maps += a->datatype == 8 || a->datatype == 9;
    refs += a->ref_targets != nullptr;
  }
  EXPECT_EQ(maps, 21);
  EXPECT_EQ(refs, 10);
}

TEST(VlxMzlSchemaRecords, OsStorageSampledRows) {
  expect_rows({
      {&oa::extent_allocated_from_obj, 1020, "extent:allocated_from_obj", "", 25, 6, 6},
      {&oa::pool_volume_parent_pool, 993, "pool_volume:parent_pool", "Parent Pool", 28, 5, 6},
      {&oa::pool_is_available, 1012, "pool:is_available", "Is Online", 27, 1, 1},
      {&oa::pool_mobj_type, 1013, "pool:mobj_type", "", 27, 8, 8},
      {&oa::file_system_file_system_flags, 1123, "file_system:file_system_flags", "", 29, 9, 4},
      {&oa::pool_volume_t10pi_mode, 2102, "pool_volume:t10pi_mode", "T10-PI Protection Type", 28, 2,
       6},
      {&oa::pool_volume_block_size, 2101, "pool_volume:block_size", "Block Size", 28, 1, 3},
      {&oa::pool_size_bytes, 1018, "pool:size_bytes", "Size", 27, 4, 4},
      {&oa::pool_volume_size_bytes, 997, "pool_volume:size_bytes", "Capacity (bytes)", 28, 4, 4},
      {&oa::disk_size_bytes, 969, "disk:size_bytes", "", 24, 4, 4},
      {&oa::cluster_cluster_name, 1031, "cluster:cluster_name", "Cluster Name", 32, 2, 6},
      {&oa::raid_raid_type, 236, "raid:raid_type", "Raid Type", 26, 8, 8},
  });
  EXPECT_EQ(targets(oa::extent_allocated_from_obj),
            (std::vector<uint32_t>{managed_object_type::DISK, managed_object_type::RAID}));
  EXPECT_EQ(oa::extent_allocated_from_obj.ref_type_attribute->key, 1011);
  EXPECT_EQ(targets(oa::extent_used_by_obj),
            (std::vector<uint32_t>{managed_object_type::FILE_SYSTEM, managed_object_type::POOL,
                                   managed_object_type::RAID}));
  EXPECT_EQ(oa::extent_used_by_obj.ref_type_attribute, &oa::extent_used_by_obj_type);
  EXPECT_EQ(targets(oa::pool_volume_parent_pool), std::vector<uint32_t>{managed_object_type::POOL});
  EXPECT_EQ(oa::pool_volume_parent_pool.ref_type_attribute, nullptr);
  EXPECT_EQ(targets(oa::raid_parent_agent_uuid), std::vector<uint32_t>{managed_object_type::HOST});
}

TEST(VlxMzlSchemaRecords, KeysAndNamesUniqueAcrossProducts) {
  std::set<uint16_t> keys;
  std::set<std::string> names;
  for (const attribute_type* const* table :
       {vlx::mzl_attribute_table, vlx::mzl_os_attribute_table, vlx::mgmt_attribute_table}) {
    for (const attribute_type* a : records(table)) {
      EXPECT_TRUE(keys.insert(a->key).second) << a->key;
      EXPECT_TRUE(names.insert(a->name).second) << a->name;
    }
  }
  EXPECT_EQ(keys.size(), 572u + 119u + 150u);
}

}  // namespace
