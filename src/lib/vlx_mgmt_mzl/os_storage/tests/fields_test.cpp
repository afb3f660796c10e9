// The field table and the checks of the exported getters: names and types,
// groups per kind, table builds and the destroy-function list, the private
// rule, shared checks, presence tests, group clears and comparisons.
#include <string>
#include <vector>

#include "os_test_support.h"
#include "vlx_mgmt_mzl/os_storage/handle_base.h"

namespace mzl_os_test {
namespace {

using fields = os_storage;

TEST_F(fields, NamesShowOnlyWithTheAccessCode) {
  EXPECT_STREQ(mzl_os_sdk_get_field_name(0), "none");
  EXPECT_STREQ(mzl_os_sdk_get_field_name(3), "internal data");  // stopped: no access
  start(wrong_access());
  EXPECT_STREQ(mzl_os_sdk_get_field_name(3), "internal data");
  EXPECT_STREQ(mzl_os_sdk_get_field_name(0), "none");
  mzl_os_fini();
  start();
  EXPECT_STREQ(mzl_os_sdk_get_field_name(3), "device_major");
  EXPECT_STREQ(mzl_os_sdk_get_field_name(28), "vendor");
  EXPECT_STREQ(mzl_os_sdk_get_field_name(29), "internal data");
}

TEST_F(fields, TypesOfFields) {
  vlx_error e = dirty_record();
  EXPECT_EQ(mzl_os_sdk_get_type_for_field(20, &e), 5u);
  EXPECT_EQ(mzl_os_sdk_get_type_for_field(5, &e), 4u);
  EXPECT_EQ(mzl_os_sdk_get_type_for_field(11, &e), 7u);
  EXPECT_TRUE(same_record(e, dirty_record()));
  EXPECT_EQ(mzl_os_sdk_get_type_for_field(29, &e), 0u);
  EXPECT_EQ(e.code, 4u);
  EXPECT_STREQ(e.message, "Invalid attribute 29 specified for object .");
}

TEST_F(fields, GroupsOfAField) {
  ASSERT_TRUE(mzl_os_disk_init());
  ASSERT_TRUE(mzl_os_pool_init());
  uint16_t group = 99;
  vlx_error e{};
  EXPECT_EQ(mzl_os_disk_convert_id_to_group(2, &group, &e), 20u);
  EXPECT_STREQ(e.message, "The object does not support this interface method.");
  EXPECT_EQ(group, 99);
  EXPECT_EQ(mzl_os_disk_convert_id_to_group(29, &group, &e), 20u);
  EXPECT_EQ(mzl_os_pool_convert_id_to_group(13, &group, &e), 0u);
  EXPECT_EQ(group, 2);
  EXPECT_EQ(mzl_os_pool_convert_id_to_group(5, &group, &e), 0u);
  EXPECT_EQ(group, 1);
  // Unbuilt tables know no field.
  EXPECT_EQ(mzl_os_raid_convert_id_to_group(5, &group, &e), 20u);
  mzl_os::handle_base::call_destroy_functions();
}

int g_destroys = 0;
void count_destroy() { ++g_destroys; }
// Rebuilds the disk tables while the list runs: a second fini of disk later
// in the list would free them again.
void rebuild_disk() {
  ++g_destroys;
  mzl_os_disk_init();
}

TEST_F(fields, ATableIsBuiltOnceAndFreedOnceByTheDestroyList) {
  g_destroys = 0;
  mzl_os::handle_base::call_destroy_functions();  // an empty list does nothing
  EXPECT_EQ(g_destroys, 0);
  ASSERT_TRUE(mzl_os_disk_init());
  mzl_os::handle_base::register_destroy_function(rebuild_disk);
  ASSERT_TRUE(mzl_os_disk_init());  // built: registers nothing
  mzl_os::handle_base::register_destroy_function(count_destroy);
  mzl_os::handle_base::call_destroy_functions();
  EXPECT_EQ(g_destroys, 2);
  EXPECT_TRUE(mzl_os::disk_layout.tables->built);
  // The list ran once and was emptied; the rebuild registered disk anew.
  mzl_os::handle_base::call_destroy_functions();
  EXPECT_EQ(g_destroys, 2);
  EXPECT_FALSE(mzl_os::disk_layout.tables->built);
}

TEST_F(fields, APrivateFieldNeedsTheAccessCodeOrTheOverride) {
  full_disk("/dev/sda");
  const struct {
    const char* what;
    bool unlocked;
    bool override_on;
    uint32_t major;
    uint32_t code;
  } cases[] = {
      {"without the code", false, false, 0, 17},
      {"with the code", true, false, 8, 0},
      {"with the override", false, true, 8, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    start(c.unlocked ? access_code() : wrong_access());
    void* h = open(mzl_os::KIND_DISK, "/dev/sda");
    mzl_os::handle_base::from_opaque_handle(h)->set_private_override(c.override_on);
    vlx_error e{};
    EXPECT_EQ(mzl_os_device_major(h, &e), c.major);
    EXPECT_EQ(e.code, c.code);
    if (c.code) {
      EXPECT_STREQ(e.message, "device_major is not available.");
    }
    EXPECT_EQ(mzl_os_has_device_major(h, &e), c.code ? 0 : 1);
    // A field of a shared check reads without the code.
    EXPECT_STREQ(mzl_os_device_name(h, &e), "/dev/sda-name");
    EXPECT_EQ(e.code, 0u);
    EXPECT_EQ(mzl_os_sector_count(h, &e), 1000u);
    destroy(h);
    mzl_os_fini();
  }
}

TEST_F(fields, HandleChecksRefuseNullAndOtherKinds) {
  full_disk("/dev/sda");
  world().add(mzl_os::KIND_POOL, "vg0");
  start();
  void* disk = open(mzl_os::KIND_DISK, "/dev/sda");
  void* pool = open(mzl_os::KIND_POOL, "vg0");
  vlx_error e{};
  EXPECT_EQ(mzl_os_device_major(nullptr, &e), 0u);
  EXPECT_STREQ(e.message, "Invalid handle.");
  EXPECT_STREQ(mzl_os_device_name(nullptr, &e), "");
  EXPECT_EQ(e.code, 1u);
  EXPECT_EQ(mzl_os_device_major(pool, &e), 0u);
  EXPECT_EQ(e.code, 20u);
  EXPECT_STREQ(e.message, "The object does not support this interface method.");
  EXPECT_EQ(mzl_os_sector_count(pool, &e), 0u);  // container: no pools
  EXPECT_EQ(e.code, 20u);
  EXPECT_STREQ(mzl_os_device_path(pool, &e), "");  // access: no pools
  EXPECT_EQ(e.code, 20u);
  EXPECT_EQ(mzl_os_cachable_validate_handle(pool, &e), 0u);
  EXPECT_EQ(mzl_os_physical_extent_data_validate_handle(disk, &e), 20u);
  EXPECT_EQ(mzl_os_id_validate_field(nullptr, 5, &e), 20u);
  EXPECT_EQ(mzl_os_disk_validate_field(nullptr, 3, &e), 1u);
  destroy(disk);
  destroy(pool);
}

TEST_F(fields, APresenceTestOfAnAbsentValueNamesTheField) {
  object_script& d = full_disk("/dev/sda");
  d.item(9).available = false;  // size_bytes
  start();
  void* h = open(mzl_os::KIND_DISK, "/dev/sda");
  vlx_error e{};
  EXPECT_EQ(mzl_os_has_size_bytes(h, &e), 0);
  EXPECT_EQ(e.code, 17u);
  EXPECT_STREQ(e.message, "size_bytes is not available.");
  EXPECT_EQ(mzl_os_has_size_bytes(nullptr, &e), 0);
  EXPECT_EQ(e.code, 1u);
  destroy(h);
}

TEST_F(fields, AClearedGroupLoadsAgainOnTheNextRead) {
  full_disk("/dev/sda");
  start();
  void* h = open(mzl_os::KIND_DISK, "/dev/sda");
  vlx_error e{};
  EXPECT_EQ(mzl_os_size_bytes(h, &e), 512000u);
  mzl_os::handle_base* b = mzl_os::handle_base::from_opaque_handle(h);
  b->store_uint64_value(22, 1);
  EXPECT_EQ(mzl_os_size_bytes(h, &e), 1u);
  EXPECT_EQ(mzl_os_disk_clear_group(h, 0, &e), 0u);  // no such group: nothing removed
  EXPECT_EQ(mzl_os_size_bytes(h, &e), 1u);
  EXPECT_EQ(mzl_os_disk_clear_group(h, 1, &e), 0u);
  EXPECT_FALSE(b->has_uint64_value(22));
  EXPECT_FALSE(b->has_string_value(5));
  EXPECT_EQ(mzl_os_size_bytes(h, &e), 512000u);
  EXPECT_STREQ(mzl_os_device_name(h, &e), "/dev/sda-name");
  destroy(h);
}

TEST_F(fields, AHandleThatOutlivesTheStopCannotBeReadUntilTheKindIsBuiltAgain) {
  full_disk("/dev/sda");
  start();
  void* h = open(mzl_os::KIND_DISK, "/dev/sda");
  mzl_os_fini();
  vlx_error e{};
  EXPECT_EQ(mzl_os_device_major(h, &e), 0u);
  EXPECT_EQ(e.code, 20u);
  EXPECT_STREQ(mzl_os_device_name(h, &e), "");
  EXPECT_EQ(e.code, 20u);
  start();
  void* cursor = nullptr;
  EXPECT_EQ(mzl_os_disk_iterate(&cursor, 1, &e), 1);  // builds the disk tables
  EXPECT_EQ(mzl_os_disk_iterate(&cursor, 1, &e), 0);
  EXPECT_EQ(mzl_os_device_major(h, &e), 8u);
  destroy(h);
}

TEST_F(fields, ComparisonsOrderByPersistentUid) {
  full_disk("/dev/sda", "uid-a");
  full_disk("/dev/sdb", "uid-b");
  world().add(mzl_os::KIND_DISK, "/dev/sdx");  // no uid
  world().add(mzl_os::KIND_DISK, "/dev/sdy");  // no uid
  start();
  void* a = open(mzl_os::KIND_DISK, "/dev/sda");
  void* b = open(mzl_os::KIND_DISK, "/dev/sdb");
  void* x = open(mzl_os::KIND_DISK, "/dev/sdx");
  void* y = open(mzl_os::KIND_DISK, "/dev/sdy");
  EXPECT_LT(mzl_os_compare_disk(a, b), 0);
  EXPECT_GT(mzl_os_compare_disk(b, a), 0);
  EXPECT_EQ(mzl_os_compare_disk(a, a), 0);
  EXPECT_EQ(mzl_os_compare_disk(x, y), 0);
  EXPECT_LT(mzl_os_compare_disk(x, a), 0);
  EXPECT_GT(mzl_os_compare_container(a, y), 0);
  for (void* h : {a, b, x, y}) destroy(h);
}

}  // namespace
}  // namespace mzl_os_test
