// The device and OS-storage attribute table providers: value names attached
// to every enumeration record, the text lookups, the per-type roles, command
// parameters and critical sets, alone and through the attribute table.
#include <map>
#include <set>
#include <string>
#include <vector>

#include <boost/weak_ptr.hpp>
#include <gtest/gtest.h>

#include "vlx_mgmt/common/attribute_table.h"
#include "vlx_mgmt/common/generated/mgmt_attributes.h"
#include "vlx_mgmt/common/mgmt_attribute_table_provider.h"
#include "vlx_mgmt_mzl/generated/mzl_attributes.h"
#include "vlx_mgmt_mzl/generated/mzl_os_attributes.h"
#include "vlx_mgmt_mzl/mzl_attribute_table_provider.h"
#include "vlx_mgmt_mzl/mzl_os_attribute_table_provider.h"

namespace {

using vlx::attribute_table;
using vlx::attribute_type;
using vlx::managed_object_type;
namespace oa = vlx::object_attributes;
using mt = managed_object_type;

// Keeps the records of datatype 8 or 9, which must carry a name map according to
// EveryEnumerationRecordHasAMapOfItsOwn. The table ends with a null pointer, not a count. The
// result keeps table order, so an index into it can also serve for data collected alongside, as
// ASecondProviderReplacesEveryMap does.
std::vector<const attribute_type*> enum_records(const attribute_type* const* table) {
  std::vector<const attribute_type*> out;
  for (; *table != nullptr; ++table) {
    if ((*table)->datatype == 8 || (*table)->datatype == 9) out.push_back(*table);
  }
  return out;
}

// Copies the strings out of their pointers so that a list can be compared by value. A null list
// and an empty one both come back as an empty vector, so callers can't tell them apart here. The
// elements are dereferenced unchecked and must not be null.
std::vector<std::string> texts(const boost::shared_ptr<vlx::string_list>& names) {
  std::vector<std::string> out;
  if (names) {
    for (const auto& n : *names) out.push_back(*n);
  }
  return out;
}

// Turns a missing record into key 0, so a 0 in the expected rows below means that no record was
// found, and a failed lookup shows up as a mismatch instead of a null dereference.
uint16_t key_of(const attribute_type* a) { return a == nullptr ? 0 : a->key; }

// Both products registered, device first, as the products initialise.
class VlxMzlProviders : public ::testing::Test {
 protected:
  // The provider list is static and outlives a single test, so finalize runs before the two
  // providers are registered and again in TearDown.
  void SetUp() override {
    attribute_table::finalize();
    mzl_.reset(new vlx::mzl_attribute_table_provider);
    os_.reset(new vlx::mzl_os_attribute_table_provider);
    attribute_table::providers_.push_back(mzl_);
    attribute_table::providers_.push_back(os_);
  }
  void TearDown() override { attribute_table::finalize(); }

  // Shared with the table's provider list. Holding them here lets a test ask one product directly
  // and then put the same question through attribute_table.
  boost::shared_ptr<vlx::mzl_attribute_table_provider> mzl_;
  boost::shared_ptr<vlx::mzl_os_attribute_table_provider> os_;
};

TEST_F(VlxMzlProviders, EveryEnumerationRecordHasAMapOfItsOwn) {
  for (const attribute_type* const* table : {vlx::mzl_attribute_table, vlx::mzl_os_attribute_table}) {
    // Holds map addresses, not contents: two records may have equal rows but not the same map
    // object. It starts empty for each table, so sharing is looked for within one product's
    // records.
    std::set<const vlx::enum_name_map*> maps;
    for (const attribute_type* const* a = table; *a != nullptr; ++a) {
      if ((*a)->datatype == 8 || (*a)->datatype == 9) {
        // Has to be an ASSERT, since the next line dereferences the map.
        ASSERT_TRUE((*a)->enum_names) << (*a)->name;
        EXPECT_FALSE((*a)->enum_names->empty()) << (*a)->name;
        // insert reports false in second when the address is already in the set, which means an
        // earlier record of this table uses the same map.
        EXPECT_TRUE(maps.insert((*a)->enum_names.get()).second) << (*a)->name << " shares a map";
      } else {
        EXPECT_FALSE((*a)->enum_names) << (*a)->name;
      }
    }
    // The loop variable is compared with the table's address to pick the expected count: 75
    // enumeration records for the device product, 21 for OS storage.
    EXPECT_EQ(maps.size(), table == vlx::mzl_attribute_table ? 75u : 21u);
  }
}

TEST_F(VlxMzlProviders, ValueNamesOfTheDeviceRecords) {
  // Equal rows, but in two maps: a row added under 0x40000000 for the FPGA result must not turn up
  // in the SMP one. The edit lands in a shared record and lasts until another provider is
  // constructed, which the next SetUp does.
  EXPECT_EQ(*oa::nbm_update_fpga_result.enum_names, *oa::nbm_update_smp_result.enum_names);
  EXPECT_NE(oa::nbm_update_fpga_result.enum_names.get(), oa::nbm_update_smp_result.enum_names.get());
  (*oa::nbm_update_fpga_result.enum_names)[0x40000000] = "ADDED";
  EXPECT_EQ(oa::nbm_update_smp_result.enum_names->count(0x40000000), 0u);

  vlx::string_ptr_t name;
  ASSERT_TRUE(mzl_->get_enum_string_from_value(&oa::nbm_current_command, 8, name));
  EXPECT_EQ(*name, "UPDATE_FW_NBM");
  EXPECT_EQ(oa::nbm_current_command.enum_names->size(), 21u);
  // A value without a row makes the lookup return false; no substitute text is expected.
  EXPECT_FALSE(mzl_->get_enum_string_from_value(&oa::adapter_board_kind, 16, name));
  // Comparing the whole map catches an extra row as well as a missing or renamed one.
  EXPECT_EQ(*oa::vsu_vsu_state.enum_names,
            (vlx::enum_name_map{{0, "VSU_STATE_OFFLINE"}, {1, "VSU_STATE_ONLINE"}}));
  EXPECT_EQ(*oa::vsu_vsu_type.enum_names,
            (vlx::enum_name_map{{0, "VSU_TYPE_BLOCK"}, {1, "VSU_TYPE_CACHE"}, {2, "VSU_TYPE_SPARSE"}}));
  EXPECT_EQ(*oa::nbm_update_status.enum_names,
            (vlx::enum_name_map{{0, "WAITING"}, {1, "QUEUED"}, {2, "INIT"}, {3, "RUNNING"},
                                {4, "STOPPED"}, {5, "BEING_CANCELED"}}));
  // Every managed-object type, not only the device product's.
  EXPECT_EQ(oa::nbm_attach_mobj_type.enum_names->size(), 70u);
  // at throws for a missing key and so fails the test, whereas operator[] would quietly add an
  // empty row to the record's map.
  EXPECT_EQ(oa::nbm_attach_mobj_type.enum_names->at(0), "NONE");
  EXPECT_EQ(oa::host_download_firmware_op_parent_obj_type.enum_names->at(52), "HOST_DOWNLOAD_FIRMWARE");
  EXPECT_EQ(oa::vsu_mobj_type.enum_names->at(28), "POOL_VOLUME");

  boost::shared_ptr<vlx::string_list> names;
  // Zero has no bits set, so the set lookup reports false and yields no names.
  EXPECT_FALSE(mzl_->get_enumset_strings_from_value(&oa::nbm_current_errors, 0, names));
  EXPECT_TRUE(texts(names).empty());
  // Bits without a row (0x400 and the top bit) are left out.
  ASSERT_TRUE(mzl_->get_enumset_strings_from_value(&oa::nbm_current_errors,
                                                   0x601 | (uint64_t{1} << 63), names));
  // 0x601 is 0x400 + 0x200 + 0x1. With 0x400 and bit 63 dropped, 0x200 and 0x1 remain, hence two
  // names. The call still succeeds although some bits had no name.
  EXPECT_EQ(texts(names),
            (std::vector<std::string>{"NBM_ERR_FAILED_STATE", "NBM_ERR_PCIE_FATAL_ERRORS"}));
  uint64_t value = 0;
  // The text is in lower case and still resolves to 8, the value that nbm_current_command spells
  // UPDATE_FW_NBM above.
  ASSERT_TRUE(mzl_->get_enum_value_from_string(&oa::nbm_update_type, "update_fw_nbm", value));
  EXPECT_EQ(value, 8u);
}

TEST_F(VlxMzlProviders, ValueNamesOfTheOsStorageRecords) {
  vlx::string_ptr_t name;
  ASSERT_TRUE(os_->get_enum_string_from_value(&oa::raid_raid_type, 100, name));
  EXPECT_EQ(*name, "RT_RAID_100");
  EXPECT_EQ(oa::raid_raid_type.enum_names->size(), 17u);
  // The values have a gap: 12 has no row, yet the map holds 24. Only twelve values (0 to 11) lie
  // below 12, so other rows lie above it, and the row count must not be taken for the highest
  // value.
  EXPECT_FALSE(os_->get_enum_string_from_value(&oa::file_system_file_system_type, 12, name));
  EXPECT_EQ(oa::file_system_file_system_type.enum_names->size(), 24u);
  // The same record and value give different answers by lookup. Read as a single value, 0 matches
  // the row POOL_WARN_NONE; read as a set of bits, 0 contains nothing, so the second lookup
  // returns false with no names.
  ASSERT_TRUE(os_->get_enum_string_from_value(&oa::pool_pool_current_warnings, 0, name));
  EXPECT_EQ(*name, "POOL_WARN_NONE");
  boost::shared_ptr<vlx::string_list> names;
  EXPECT_FALSE(os_->get_enumset_strings_from_value(&oa::pool_pool_current_warnings, 0, names));
  EXPECT_TRUE(texts(names).empty());
  EXPECT_EQ(*oa::file_system_file_system_flags.enum_names,
            (vlx::enum_name_map{{1, "FS_FLAG_IS_BOOT_DEVICE"}, {2, "FS_FLAG_CONTAINS_PAGE_FILE"}}));
  EXPECT_EQ(*oa::extent_storage_used_by.enum_names,
            (vlx::enum_name_map{{0, "SU_NONE"}, {1, "SU_DISK"}, {2, "SU_RAID"}, {3, "SU_POOL"},
                                {4, "SU_FILESYSTEM"}}));
  EXPECT_NE(oa::extent_storage_used_by.enum_names.get(), oa::extent_storage_allocated_from.enum_names.get());
  // Keyed by record address, so a row refers to exactly one record even where names or keys
  // repeat. The two object-type records have 70 rows, as the device product's nbm_attach_mobj_type
  // does.
  const std::map<const attribute_type*, size_t> sizes = {
      {&oa::raid_raid_status, 3},           {&oa::raid_raid_current_errors, 2},
      {&oa::raid_raid_current_warnings, 4}, {&oa::pool_pool_current_errors, 2},
      {&oa::pool_volume_pool_volume_current_errors, 2},
      {&oa::pool_volume_pool_volume_current_warnings, 3},
      {&oa::cluster_mobj_type, 70},         {&oa::extent_allocated_from_obj_type, 70}};
  for (const auto& [rec, size] : sizes) EXPECT_EQ(rec->enum_names->size(), size) << rec->name;
}

// Constructing a provider installs new name maps in the static records, even when another provider
// of the same kind is alive. The test notes the maps, constructs a second provider and checks that
// the old maps are gone and the new ones have equal rows.
TEST_F(VlxMzlProviders, ASecondProviderReplacesEveryMap) {
  for (const attribute_type* const* table : {vlx::mzl_attribute_table, vlx::mzl_os_attribute_table}) {
    const auto recs = enum_records(table);
    // Weak pointers watch the old maps without owning them. Shared pointers here would keep the
    // maps alive and expired() could not become true. The rows are therefore copied by value, to
    // have something to compare with afterwards.
    std::vector<boost::weak_ptr<vlx::enum_name_map>> old;
    std::vector<vlx::enum_name_map> rows;
    for (const attribute_type* a : recs) {
      old.push_back(a->enum_names);
      rows.push_back(*a->enum_names);
    }
    if (table == vlx::mzl_attribute_table) {
      // Lives only to the end of this block, so the checks below also show that the maps it
      // installed outlast it.
      vlx::mzl_attribute_table_provider again;
    } else {
      vlx::mzl_os_attribute_table_provider again;
    }
    for (size_t i = 0; i < recs.size(); ++i) {
      SCOPED_TRACE(recs[i]->name);
      // Nothing else held the earlier map, so it is gone.
      EXPECT_TRUE(old[i].expired());
      ASSERT_TRUE(recs[i]->enum_names);
      EXPECT_EQ(*recs[i]->enum_names, rows[i]);
    }
    // Guards the loop above, which would pass without checking anything if no enumeration records
    // had been collected.
    EXPECT_EQ(recs.size(), table == vlx::mzl_attribute_table ? 75u : 21u);
  }
  // The registered providers read the new maps.
  EXPECT_EQ(*attribute_table::get_enum_string_from_value(&oa::nbm_current_command, 8), "UPDATE_FW_NBM");
}

// get_attribute_by_string takes several spellings: a plain name, a display name, a name with its
// type prefix, or the key in decimal. "serial_number" and "Nubrim S/N" both lead to 107, and
// "1191" to key 1191.
TEST_F(VlxMzlProviders, TextLookupsAndTheLastRecordWins) {
  const struct {
    const char* text;
    uint16_t key;
  } device[] = {{"status", 395},          {"Operation Status", 395}, {"uuid", 657},
                {"serial_number", 107},   {"nbm:fpga_bank_clk_Hz", 1984},
                {"Nubrim S/N", 107},      {"Block Device Name", 68}, {"1191", 1191}};
  for (const auto& c : device) EXPECT_EQ(key_of(mzl_->get_attribute_by_string(c.text)), c.key) << c.text;
  // Differs from the accepted spelling above only in "hz" for "Hz", so letter case matters for
  // this name in both lookups.
  EXPECT_EQ(mzl_->get_attribute_by_name("nbm:fpga_bank_clk_hz"), nullptr);
  EXPECT_EQ(mzl_->get_attribute_by_string("nbm:fpga_bank_clk_hz"), nullptr);
  // Compared by address, which pins down the record that answers and not merely its key.
  EXPECT_EQ(mzl_->get_attribute_by_key(1191), &oa::host_download_firmware_op_parent_obj);
  // Key 970 belongs to the OS-storage product, where it is the disk's uuid. A provider answers
  // null for the other product's keys; 63, the module's uuid, is the reverse case below.
  EXPECT_EQ(mzl_->get_attribute_by_key(970), nullptr);
  EXPECT_EQ(key_of(os_->get_attribute_by_string("Device Name")), 985);
  // The same text gives a different record per provider: 1009 here, the RAID uuid, but 657 from
  // the device provider, the VSU uuid.
  EXPECT_EQ(key_of(os_->get_attribute_by_string("uuid")), 1009);
  EXPECT_EQ(os_->get_attribute_by_key(63), nullptr);

  // The list for a type has a fixed order, of which the first eight entries are checked. A type
  // that the provider doesn't serve gives a null pointer, not an empty list, as the last line of
  // this test shows for DISK.
  auto disk = os_->get_attributes_for_objtype(mt::DISK);
  ASSERT_TRUE(disk);
  std::vector<const attribute_type*> head(disk->begin(), std::next(disk->begin(), 8));
  EXPECT_EQ(head, (std::vector<const attribute_type*>{
                      &oa::disk_device_major, &oa::disk_device_minor, &oa::disk_device_name,
                      &oa::disk_device_path, &oa::disk_is_available, &oa::disk_is_nbm,
                      &oa::disk_mobj_type, &oa::disk_model}));
  EXPECT_EQ(disk->size(), 19u);
  EXPECT_EQ(mzl_->get_attributes_for_objtype(mt::NBM)->size(), 318u);
  EXPECT_EQ(mzl_->get_attribute_bitset_for_objtype(mt::NBM_UPDATE)->count(), 71);
  EXPECT_FALSE(mzl_->get_attributes_for_objtype(mt::DISK));
}

// Expected attribute keys for one object type, with 0 where the provider must return no record for
// that role.
struct role_row {
  uint32_t type;
  uint16_t uuid, available, alias, default_alias, parent_agent;
};

// Works through the base class, so one helper serves both products. The trace adds the type's name
// to a failure, since the rows share the same five check lines.
void expect_roles(const vlx::attribute_table_provider& p, const std::vector<role_row>& rows) {
  for (const auto& r : rows) {
    const auto t = static_cast<mt::enumeration>(r.type);
    SCOPED_TRACE(mt::to_string(t));
    EXPECT_EQ(key_of(p.get_uuid_attribute(t)), r.uuid);
    EXPECT_EQ(key_of(p.get_is_available_attribute(t)), r.available);
    EXPECT_EQ(key_of(p.get_alias_attribute(t)), r.alias);
    EXPECT_EQ(key_of(p.get_default_alias_attribute(t)), r.default_alias);
    EXPECT_EQ(key_of(p.get_parent_agent_uuid_attribute(t)), r.parent_agent);
  }
}

TEST_F(VlxMzlProviders, RolesPerType) {
  expect_roles(*mzl_, {{mt::NBM, 63, 62, 146, 107, 66},
                       {mt::ADAPTER, 35, 167, 0, 0, 37},
                       {mt::VSU, 657, 648, 0, 0, 0},
                       {mt::NBM_POOL_REL, 979, 0, 0, 0, 0},
                       {mt::NBM_RAID_REL, 814, 0, 0, 0, 0},
                       {mt::NBM_ATTACH, 0, 0, 0, 0, 0},
                       {mt::NBM_UPDATE, 0, 0, 0, 0, 0},
                       {mt::HOST_DOWNLOAD_FIRMWARE, 0, 0, 0, 0, 0},
                       {mt::HOST, 0, 0, 0, 0, 0},
                       {mt::DISK, 0, 0, 0, 0, 0},
                       {mt::NONE, 0, 0, 0, 0, 0}});
  // The answers are the provider's own records.
  EXPECT_EQ(mzl_->get_default_alias_attribute(mt::NBM), &oa::nbm_serial_number);
  EXPECT_EQ(mzl_->get_alias_attribute(mt::NBM), &oa::nbm_alias);
  // The counterpart of the device rows: DISK has roles here and none there, while NBM,
  // NBM_POOL_REL and NBM_RAID_REL have theirs only in the device product.
  expect_roles(*os_, {{mt::DISK, 970, 960, 0, 0, 963},
                      {mt::EXTENT, 176, 183, 0, 0, 178},
                      {mt::RAID, 1009, 1001, 0, 999, 334},
                      {mt::POOL, 1019, 1012, 0, 1010, 1014},
                      {mt::POOL_VOLUME, 998, 989, 0, 987, 992},
                      {mt::FILE_SYSTEM, 986, 182, 0, 0, 170},
                      {mt::CLUSTER, 1044, 1042, 0, 1031, 0},
                      {mt::HOST, 0, 0, 0, 0, 0},
                      {mt::NBM, 0, 0, 0, 0, 0},
                      {mt::NBM_POOL_REL, 0, 0, 0, 0, 0},
                      {mt::NBM_RAID_REL, 0, 0, 0, 0, 0}});
  // Through the table, each product answers for its own types.
  EXPECT_EQ(key_of(attribute_table::get_uuid_attribute(mt::NBM_POOL_REL)), 979);
  EXPECT_EQ(key_of(attribute_table::get_uuid_attribute(mt::POOL)), 1019);
  // CLUSTER has a uuid record (1044) but no parent agent, and the table passes that on as null.
  EXPECT_EQ(attribute_table::get_parent_agent_uuid_attribute(mt::CLUSTER), nullptr);
}

TEST_F(VlxMzlProviders, CommandParameters) {
  int in = 0, out = 0, both = 0;
  for (const attribute_type* const* a = vlx::mzl_attribute_table; *a != nullptr; ++a) {
    const bool i = mzl_->attribute_is_command_param_in(*a);
    const bool o = mzl_->attribute_is_command_param_out(*a);
    in += i;
    // A bool adds 0 or 1. A record that is both input and output is counted in all three totals,
    // so 40 + 60 - 21 = 79 distinct records are parameters.
    out += o;
    both += i && o;
    // Parameters may occur only on the five command types listed; one on an ordinary object such
    // as NBM fails here.
    if (i || o) {
      const uint32_t t = (*a)->mobj_type;
      EXPECT_TRUE(t == mt::NBM_ATTACH || t == mt::NBM_DETACH || t == mt::NBM_FORMAT ||
                  t == mt::NBM_UPDATE || t == mt::HOST_DOWNLOAD_FIRMWARE)
          << (*a)->name;
    }
    EXPECT_FALSE(mzl_->attribute_is_scrubbed(*a));
  }
  EXPECT_EQ(in, 40);
  EXPECT_EQ(out, 60);
  EXPECT_EQ(both, 21);
  // Covers the four combinations: both directions, input only, output only and neither.
  // nbm_update_status is the neither case on a command type, so the type alone doesn't make a
  // record a parameter.
  const struct {
    const attribute_type* rec;
    bool in, out;
  } cases[] = {{&oa::nbm_format_size_bytes, true, true},
               {&oa::nbm_detach_force, true, false},
               {&oa::nbm_update_part_number, false, true},
               {&oa::nbm_update_override_part_number, true, false},
               {&oa::nbm_attach_scan_mode, true, true},
               {&oa::host_download_firmware_firmware_file_port, true, true},
               {&oa::nbm_format_disallow_overformat, false, true},
               {&oa::nbm_uuid, false, false},
               {&oa::nbm_update_status, false, false}};
  for (const auto& c : cases) {
    EXPECT_EQ(mzl_->attribute_is_command_param_in(c.rec), c.in) << c.rec->name;
    EXPECT_EQ(mzl_->attribute_is_command_param_out(c.rec), c.out) << c.rec->name;
    EXPECT_EQ(attribute_table::attribute_is_command_param_out(c.rec), c.out) << c.rec->name;
  }
  for (const attribute_type* const* a = vlx::mzl_os_attribute_table; *a != nullptr; ++a) {
    EXPECT_FALSE(os_->attribute_is_command_param_in(*a));
    EXPECT_FALSE(os_->attribute_is_command_param_out(*a));
    EXPECT_FALSE(os_->attribute_is_scrubbed(*a));
  }
}

// A lookup by name returns null when nothing matches, and callers may pass that result straight
// on. The third provider comes from the common library and is asked directly, without being
// registered.
TEST_F(VlxMzlProviders, NullAttributeIsNoParameterInAnyProvider) {
  vlx::mgmt_attribute_table_provider mgmt;
  const vlx::attribute_table_provider* providers[] = {mzl_.get(), os_.get(), &mgmt};
  for (const vlx::attribute_table_provider* p : providers) {
    EXPECT_FALSE(p->attribute_is_command_param_in(nullptr));
    EXPECT_FALSE(p->attribute_is_command_param_out(nullptr));
    EXPECT_FALSE(p->attribute_is_scrubbed(nullptr));
  }
  // A name that found nothing asked through the table.
  EXPECT_FALSE(attribute_table::attribute_is_command_param_in(
      attribute_table::get_attribute_by_name("nbm_format:no_such")));
}

TEST_F(VlxMzlProviders, CriticalSetsAreFreshPerCall) {
  // 38 keys, the figure the counts below rely on. The set sorts them, so their order here doesn't
  // matter.
  const std::set<uint32_t> expected = {
      1194, 1195, 1196, 1199, 1200, 1201, 1202, 729, 730, 1062, 734, 735, 736, 737,
      339,  340,  1057, 343,  344,  345,  346,  789, 791, 1063, 804, 805, 807, 808,
      383,  390,  1058, 395,  396,  397,  398,  513, 514, 563};
  auto a = mzl_->get_critical_attributes();
  auto b = mzl_->get_critical_attributes();
  ASSERT_TRUE(a && b);
  EXPECT_NE(a.get(), b.get());
  std::set<uint32_t> keys;
  // The bitset is walked with get_first and get_next until npos, which marks the end.
  for (uint32_t k = a->get_first(); k != vlx::attribute_bitset::npos; k = a->get_next(k)) keys.insert(k);
  EXPECT_EQ(keys, expected);
  // 63 is not in the critical set and 513 is. One key added and one removed would leave a shared
  // set at 38 as well, so the membership checks on b, not the count, show that the two sets are
  // separate.
  a->set_attribute(63);
  a->unset_attribute(513);
  EXPECT_FALSE(b->has_attribute(63));
  EXPECT_TRUE(b->has_attribute(513));
  EXPECT_EQ(mzl_->get_critical_attributes()->count(), 38);

  auto c = os_->get_critical_attributes();
  auto d = os_->get_critical_attributes();
  ASSERT_TRUE(c && d);
  EXPECT_NE(c.get(), d.get());
  // No critical attributes means an empty set, not a null pointer, so callers can use the result
  // directly. Adding 970 to this copy must not show in a later call.
  EXPECT_EQ(c->count(), 0);
  c->set_attribute(970);
  EXPECT_EQ(os_->get_critical_attributes()->count(), 0);
  // Joined through the table: the OS-storage product adds nothing.
  EXPECT_EQ(attribute_table::get_critical_attributes()->count(), 38);
}

}  // namespace
