// The storage handles' generic code over counting fake platform objects:
// which field fills which attribute, the fetch-once rule and cache clear,
// the file-system flags, the persistent-path lists, the shared holder, and
// the creation, copy and iteration steps.
#include <functional>
#include <string>
#include <variant>

#include "mzl/handles/mzl_os_storage.h"
#include "os_fakes.h"

namespace mzl_test {
namespace {

using expected = std::variant<uint64_t, std::string>;

// One attribute of a kind: its id, the platform field that fills it, and
// what the kind's fully provided fake reads as.
struct field_row {
  uint32_t id;
  // The kind is the number by which the platform object is asked for the field. It indexes the
  // load counters, while the id names the attribute at the handle, and the two need not run in the
  // same order.
  uint32_t kind;
  expected value;
};

// A handle of a kind over a copy of the kind's fake, and the fake's load
// counts; the handle owns the fake.
struct made {
  // The tests delete this handle themselves, and that destroys the fake as well.
  mzl::handle_base *handle;
  // The function looks into the fake that the handle owns, so it must not be called once the
  // handle has been deleted.
  std::function<int(uint32_t)> loads;
};

template <class H, class F>
made over(const F &values, const std::set<uint32_t> &provides) {
  auto *h = new H;
  auto *f = new F(values);
  // The set passed in replaces the one copied with the values, so one filled fake serves both the
  // fully provided and the empty case.
  f->provides = provides;
  // From here the handle owns the fake; f is kept only for counting and must not be deleted.
  EXPECT_TRUE(h->take(f));
  // Some attributes are private and would read as 0 with code 17. The override unlocks them so
  // that the rows can check their real values.
  h->set_private_override(true);
  return {h, [f](uint32_t k) { return f->load_count(k); }};
}

std::set<uint32_t> every_kind() {
  std::set<uint32_t> all;
  // The range is wider than the fields of any kind in the tables below, which reach number 9 at
  // most, so no field is left out and the spare numbers do no harm.
  for (uint32_t k = 0; k < 16; ++k) all.insert(k);
  return all;
}

fake_disk disk_values() {
  fake_disk d;
  d.provides = every_kind();
  d.is_nbm = 7;  // any nonzero value: the flag is set
  d.device_name = "sdb";
  d.device_path = "/dev/sdb";
  d.persistent_uid = "wwn-0x5000";
  d.serial_number = "SN-DISK-1";
  d.device_major = 8;
  d.device_minor = 16;
  d.sector_size_bytes = 512;
  d.sector_count = 1000;
  // The size agrees with sectors times sector size, 1000 * 512 = 512000, but it is a field of its
  // own. The three numbers differ, so a field stored under the wrong attribute shows up.
  d.size_bytes = 512000;
  return d;
}

fake_extent extent_values() {
  fake_extent e;
  e.provides = every_kind();
  e.device_name = "sdb1";
  e.device_path = "/dev/sdb1";
  e.persistent_uid = "part-1";
  e.allocated_from_uid = "wwn-0x5000";
  e.sector_size_bytes = 4096;
  e.sector_count = 10;
  e.size_bytes = 40960;
  // The two storage kinds get different values, 3 and 5, so a mix-up between where an extent comes
  // from and what uses it would be noticed.
  e.storage_allocated_from = 3;
  e.storage_used_by = 5;
  return e;
}

fake_raid raid_values() {
  fake_raid r;
  r.provides = every_kind();
  r.device_name = "md0";
  r.device_path = "/dev/md0";
  r.persistent_uid = "md-uuid";
  r.sector_size_bytes = 512;
  r.sector_count = 2000;
  // This is 2000 * 512 = 1024000, a number that no other field of this fake has.
  r.size_bytes = 1024000;
  r.stripe_size_bytes = 65536;
  r.raid_type = 5;
  r.raid_status = 1;
  return r;
}

fake_pool pool_values() {
  fake_pool p;
  p.provides = every_kind();
  p.device_name = "vg0";
  p.persistent_uid = "vg-uuid";
  p.physical_extent_size_bytes = 4194304;
  p.physical_extent_count = 100;
  // The size equals 100 * 4194304 = 419430400, so the figures describe a consistent pool while
  // remaining separate fields.
  p.size_bytes = 419430400;
  return p;
}

fake_pool_volume volume_values() {
  fake_pool_volume v;
  v.provides = every_kind();
  v.device_name = "lv0";
  v.device_path = "/dev/vg0/lv0";
  v.persistent_uid = "lv-uuid";
  v.sector_size_bytes = 512;
  v.sector_count = 300;
  v.size_bytes = 153600;
  v.physical_extent_size_bytes = 4194304;
  // Seven extents of 4194304 bytes would be 29360128, not the 153600 that the sectors give. The
  // mismatch shows that the count and the size are each read from their own field and not worked
  // out from one another.
  v.physical_extent_count = 7;
  return v;
}

fake_file_system file_system_values() {
  fake_file_system f;
  // The two flag fields are not set here; the test of the flags fills them row by row.
  f.provides = every_kind();
  f.label = "data";
  f.used_bytes = 12345;
  f.type = 9;
  return f;
}

struct kind_case {
  const char *name;
  std::vector<field_row> rows;
  std::function<made(const std::set<uint32_t> &)> make;
};

std::vector<kind_case> kind_cases() {
  using mzl::disk_handle_platform;
  // Each row holds the attribute id, the field number and the expected value. The same id can have
  // another field number in another kind: 28 is field 1 of a disk but field 0 of the rest that
  // have it. The explicit value types choose the alternative of the variant, which must match for
  // two values to compare as equal.
  return {
      {"disk",
       {{215, 0, uint64_t(1)}, {28, 1, std::string("sdb")}, {29, 2, std::string("/dev/sdb")},
        {285, 3, std::string("wwn-0x5000")}, {331, 4, std::string("SN-DISK-1")}, {26, 5, uint64_t(8)},
        {27, 6, uint64_t(16)}, {326, 7, uint64_t(512)}, {325, 8, uint64_t(1000)}, {338, 9, uint64_t(512000)}},
       [](const std::set<uint32_t> &p) { return over<mzl::disk_handle>(disk_values(), p); }},
      {"extent",
       {{28, 0, std::string("sdb1")}, {29, 1, std::string("/dev/sdb1")}, {285, 2, std::string("part-1")},
        {2, 3, std::string("wwn-0x5000")}, {326, 4, uint64_t(4096)}, {325, 5, uint64_t(10)},
        {338, 6, uint64_t(40960)}, {358, 7, uint64_t(3)}, {359, 8, uint64_t(5)}},
       [](const std::set<uint32_t> &p) { return over<mzl::extent_handle>(extent_values(), p); }},
      {"raid",
       {{28, 0, std::string("md0")}, {29, 1, std::string("/dev/md0")}, {285, 2, std::string("md-uuid")},
        {326, 3, uint64_t(512)}, {325, 4, uint64_t(2000)}, {338, 5, uint64_t(1024000)}, {360, 6, uint64_t(65536)},
        {302, 7, uint64_t(5)}, {301, 8, uint64_t(1)}},
       [](const std::set<uint32_t> &p) { return over<mzl::raid_handle>(raid_values(), p); }},
      {"pool",
       {{28, 0, std::string("vg0")}, {285, 1, std::string("vg-uuid")}, {287, 2, uint64_t(4194304)},
        {286, 3, uint64_t(100)}, {338, 4, uint64_t(419430400)}},
       [](const std::set<uint32_t> &p) { return over<mzl::pool_handle>(pool_values(), p); }},
      {"pool_volume",
       {{28, 0, std::string("lv0")}, {29, 1, std::string("/dev/vg0/lv0")}, {285, 2, std::string("lv-uuid")},
        {326, 3, uint64_t(512)}, {325, 4, uint64_t(300)}, {338, 5, uint64_t(153600)},
        {287, 6, uint64_t(4194304)}, {286, 7, uint64_t(7)}},
       [](const std::set<uint32_t> &p) { return over<mzl::pool_volume_handle>(volume_values(), p); }},
      {"file_system",
       {{56, 0, std::string("data")}, {380, 1, uint64_t(12345)}, {57, 2, uint64_t(9)}},
       [](const std::set<uint32_t> &p) { return over<mzl::file_system_handle>(file_system_values(), p); }},
  };
}

// Reads attribute `id` of any kind by its value type; `has` answers the
// presence test.
expected read(mzl_handle_t h, uint32_t id, bool *has, vlx_error_t *err) {
  *has = mzl_sdk_has(h, id, err, mzl::shared_validate_field);
  // The value type comes from the library's own table, so a row needs only the id. Narrower
  // integers are widened to uint64_t, and texts are copied into a std::string that no longer
  // depends on the handle.
  switch (mzl_sdk_field_table[id].type) {
    case MZL_TYPE_STRING: return std::string(mzl_sdk_get_string(h, id, err, nullptr, mzl::shared_validate_field));
    case MZL_TYPE_UINT8: return uint64_t(mzl_sdk_get_uint8(h, id, err, nullptr, mzl::shared_validate_field));
    case MZL_TYPE_UINT32: return uint64_t(mzl_sdk_get_uint32(h, id, err, nullptr, mzl::shared_validate_field));
    case MZL_TYPE_UINT64: return mzl_sdk_get_uint64(h, id, err, nullptr, mzl::shared_validate_field);
    default: ADD_FAILURE() << "attribute " << id << " has no value type of these kinds"; return uint64_t(0);
  }
}

class storage : public platform_fixture {};

// The walk covers each row of each kind with the presence test first and the value second, so a
// field that loads but lands under another id fails in the row it belongs to.
TEST_F(storage, every_field_fills_its_own_attribute) {
  for (const kind_case &c : kind_cases()) {
    made m = c.make(every_kind());
    for (const field_row &r : c.rows) {
      bool has = false;
      vlx_error_t err{};
      EXPECT_EQ(read(m.handle, r.id, &has, &err), r.value) << c.name << " attribute " << r.id;
      EXPECT_TRUE(has) << c.name << " attribute " << r.id;
      EXPECT_EQ(err.code, 0) << c.name << " attribute " << r.id << ": " << err.message;
      // One load is enough although the presence test, the read and the neighbouring attributes of
      // the same group all came by.
      EXPECT_EQ(m.loads(r.kind), 1) << c.name << " field " << r.kind;
    }
    delete m.handle;
  }
}

TEST_F(storage, a_field_not_provided_reads_absent_and_loads_once_until_the_cache_is_cleared) {
  for (const kind_case &c : kind_cases()) {
    // The empty set makes every field unprovided while the fake still holds its values, so a value
    // showing through would mean that the provided bits were ignored.
    made m = c.make({});
    for (int round = 0; round < 2; ++round) {
      for (const field_row &r : c.rows) {
        // The flag starts as true, so the check proves that the presence test wrote false.
        bool has = true;
        vlx_error_t err{};
        read(m.handle, r.id, &has, &err);
        EXPECT_FALSE(has) << c.name << " attribute " << r.id;
      }
    }
    // Two rounds of two questions each gave one load: not provided is an answer that is
    // remembered, like a value.
    for (const field_row &r : c.rows) EXPECT_EQ(m.loads(r.kind), 1) << c.name << " field " << r.kind;
    vlx_error_t err{};
    // Clearing the cache drops those answers too, so one more round brings each count from 1 to 2.
    ASSERT_EQ(mzl_clear_cache(m.handle, &err), 0u);
    for (const field_row &r : c.rows) {
      bool has = true;
      read(m.handle, r.id, &has, &err);
    }
    for (const field_row &r : c.rows) EXPECT_EQ(m.loads(r.kind), 2) << c.name << " field " << r.kind;
    delete m.handle;
  }
}

// A failed field load becomes the group's result, also when an earlier
// field of the group loaded well; the fields that loaded are still stored.
TEST_F(storage, a_failed_field_load_is_the_group_result) {
  fake_disk values = disk_values();
  // One field of the group gets an error to return; the rest of the fake is complete, so the error
  // is the only thing that can spoil the group.
  values.fail = {{mzl::disk_handle_platform::SERIAL_NUMBER, MZL_ERR_IO}};
  made m = over<mzl::disk_handle>(values, every_kind());
  vlx_error_t err{};
  // The name itself loaded well, yet the getter gives an empty text and 35, because the result of
  // the whole group decides the answer.
  EXPECT_STREQ(mzl_device_name(m.handle, &err), "");
  EXPECT_EQ(err.code, 35);
  EXPECT_STREQ(err.message, "Failed to read from or write to the device.");
  // The group is recorded: the answer stays until the cache is cleared.
  EXPECT_STREQ(mzl_device_path(m.handle, &err), "");
  EXPECT_EQ(err.code, 35);
  EXPECT_EQ(m.loads(mzl::disk_handle_platform::SERIAL_NUMBER), 1);
  auto *disk = static_cast<mzl::disk_handle *>(m.handle);
  // Attribute 28 is the device name: it was stored in the handle although its getter above
  // reported the failure.
  EXPECT_TRUE(disk->has_string_value(28));
  delete m.handle;
}

TEST_F(storage, pool_extent_count_is_asked_once_per_cache_clear) {
  made m = over<mzl::pool_handle>(pool_values(), every_kind());
  vlx_error_t err{};
  EXPECT_EQ(mzl_physical_extent_count(m.handle, &err), 100u);
  // The repeated read is answered from the handle, so the count below is still 1; after the clear
  // it becomes 2.
  EXPECT_EQ(mzl_physical_extent_count(m.handle, &err), 100u);
  EXPECT_EQ(m.loads(mzl::pool_handle_platform::PHYSICAL_EXTENT_COUNT), 1);
  ASSERT_EQ(mzl_clear_cache(m.handle, &err), 0u);
  EXPECT_EQ(mzl_physical_extent_count(m.handle, &err), 100u);
  EXPECT_EQ(m.loads(mzl::pool_handle_platform::PHYSICAL_EXTENT_COUNT), 2);
  // Group 2 was never read: its fields were never asked for.
  EXPECT_EQ(m.loads(mzl::pool_handle_platform::PERSISTENT_UID), 0);
  delete m.handle;
}

TEST_F(storage, file_system_flags_come_from_both_flags) {
  struct row {
    std::set<uint32_t> provides;
    uint8_t first, second;
    bool present;
    uint64_t flags;
  };
  // The first flag contributes 1 and the second 2, each for any nonzero value: 0 and 9 give 2, 1
  // and 9 give 3. When either of the two fields is not provided the attribute is absent, even if
  // the other is set.
  const row rows[] = {
      {{4, 5}, 1, 0, true, 1}, {{4, 5}, 0, 9, true, 2}, {{4, 5}, 1, 9, true, 3},
      {{4, 5}, 0, 0, true, 0}, {{4}, 1, 9, false, 0},   {{5}, 1, 9, false, 0},
  };
  for (const row &r : rows) {
    fake_file_system f = file_system_values();
    f.first_flag = r.first;
    f.second_flag = r.second;
    made m = over<mzl::file_system_handle>(f, r.provides);
    vlx_error_t err{};
    EXPECT_EQ(mzl_has_file_system_flags(m.handle, &err), r.present) << int(r.first) << "/" << int(r.second);
    EXPECT_EQ(mzl_file_system_flags(m.handle, &err), r.flags) << int(r.first) << "/" << int(r.second);
    // Reading the flags loads the mount points as well, and the two questions together do so once.
    EXPECT_EQ(m.loads(mzl::file_system_handle_platform::MOUNT_POINTS), 1);
    delete m.handle;
  }
}

TEST_F(storage, added_paths_need_no_load_and_a_cleared_list_loads_again) {
  auto *d = new fake_disk(disk_values());
  // The handle lives on the stack and destroys the fake when the test ends, so neither is deleted
  // here and d stays usable up to the last line.
  mzl::disk_handle disk;
  ASSERT_TRUE(disk.take(d));
  // The paths are added at the platform object, as a load would do, and this alone marks the list
  // as loaded. That is why the count of loads is still 0 after the first question.
  ASSERT_EQ(d->add_persistent_path("/dev/disk/by-id/wwn-0x5000"), 0u);
  ASSERT_EQ(d->add_persistent_path("/dev/disk/by-path/pci-0:1"), 0u);
  const char **paths = nullptr;
  uint16_t count = 0;
  vlx_error_t err{};
  EXPECT_EQ(mzl_persistent_paths(&disk, &paths, &count, &err), 0u);
  ASSERT_EQ(count, 2);
  EXPECT_STREQ(paths[0], "/dev/disk/by-id/wwn-0x5000");
  EXPECT_STREQ(paths[1], "/dev/disk/by-path/pci-0:1");
  EXPECT_EQ(d->load_count(mzl::disk_handle_platform::PERSISTENT_PATHS), 0);
  // Clearing removes the texts and also the mark that the list is loaded, so the next question
  // goes to the fake, which adds no path: count 0 and a null array.
  d->clear_persistent_paths();
  EXPECT_EQ(mzl_persistent_paths(&disk, &paths, &count, &err), 0u);
  EXPECT_EQ(count, 0);
  EXPECT_EQ(paths, nullptr);
  EXPECT_EQ(d->load_count(mzl::disk_handle_platform::PERSISTENT_PATHS), 1);
  EXPECT_EQ(mzl_persistent_paths(&disk, &paths, &count, &err), 0u);
  // The empty list is remembered as well, so asking again does not load a second time.
  EXPECT_EQ(d->load_count(mzl::disk_handle_platform::PERSISTENT_PATHS), 1);
}

TEST(persistent_paths, a_copy_owns_its_own_texts) {
  mzl::persistent_path_manager source;
  ASSERT_EQ(source.add_path("/dev/a"), 0u);
  ASSERT_EQ(source.add_path("/dev/b"), 0u);
  mzl::persistent_path_manager copy(source);
  uint16_t n = 0;
  char **src = source.get_ptr_array(&n);
  // Index 5 is the letter after "/dev/", so the source now reads "/dev/z" while the copy must
  // still say "/dev/a".
  src[0][5] = 'z';  // a change to the source's text stays in the source
  // The source drops its texts before the copy is read; a copy that shared pointers would now be
  // reading freed memory.
  source.clear();
  char **paths = copy.get_ptr_array(&n);
  ASSERT_EQ(n, 2);
  EXPECT_STREQ(paths[0], "/dev/a");
  EXPECT_STREQ(paths[1], "/dev/b");
  EXPECT_EQ(source.get_ptr_array(&n), nullptr);
  EXPECT_EQ(n, 0);
}

TEST(persistent_paths, the_list_takes_what_its_count_can_state) {
  fake_extent e;
  // 65535 is the largest number the uint16_t count can hold, and the list must accept that many.
  for (uint32_t i = 0; i < 65535; ++i)
    ASSERT_EQ(e.add_persistent_path(std::to_string(i).c_str()), 0u) << i;
  // One more would wrap the count to 0: refused, with the list and the
  // platform's bits as they were.
  e.present = e.loaded = 0;
  // The refusal is 36. The bits were zeroed just before because the successful calls had set them,
  // and a refused path must not set them again.
  EXPECT_EQ(e.add_persistent_path("one more"), 36u);
  EXPECT_EQ(e.present, 0u);
  EXPECT_EQ(e.loaded, 0u);
  uint16_t n = 0;
  char **paths = e.persistent_paths.get_ptr_array(&n);
  EXPECT_EQ(n, 65535);
  EXPECT_STREQ(paths[0], "0");
  // With 65535 entries the last index is 65534, so the refused text has not replaced the final
  // one.
  EXPECT_STREQ(paths[65534], "65534");
}

TEST(platform_holder, the_last_release_destroys_the_object) {
  int destroyed = 0;
  auto *e = new fake_extent;
  e->destroyed = &destroyed;
  // The holder starts with one reference, which belongs to its creator.
  mzl::platform_holder *h = mzl::platform_holder::create(e);
  ASSERT_NE(h, nullptr);
  h->acquire();
  // The count goes from 1 to 2 with the acquire and back to 1 here, so the object must still be
  // there. The second release brings it to 0, after which neither h nor e may be used.
  h->release();
  EXPECT_EQ(destroyed, 0);
  EXPECT_EQ(h->object(), e);
  h->release();
  EXPECT_EQ(destroyed, 1);
  // A handle's holder goes with the handle, and a new object replaces the old.
  int first = 0, second = 0;
  auto *handle = new mzl::extent_handle;
  auto *a = new fake_extent;
  a->destroyed = &first;
  auto *b = new fake_extent;
  b->destroyed = &second;
  ASSERT_TRUE(handle->take(a));
  ASSERT_TRUE(handle->take(b));
  // Taking b gave up the handle's reference to a, the only one there was, so a went at that moment
  // and not with the handle.
  EXPECT_EQ(first, 1);
  EXPECT_EQ(second, 0);
  delete handle;
  EXPECT_EQ(second, 1);
}

TEST_F(storage, extent_paths_never_filled_and_the_refused_interface) {
  made m = over<mzl::extent_handle>(extent_values(), {});
  // Both outputs start with contents, a non-null array and 9, so the checks prove that an empty
  // list is written out as null and 0.
  const char *dummy[1] = {"x"};
  const char **paths = dummy;
  uint16_t count = 9;
  vlx_error_t err = sentinel();
  // An unprovided list is not an error for this call: it returns 0 with nothing in it, unlike the
  // scalar attributes, which read as absent.
  EXPECT_EQ(mzl_persistent_paths(m.handle, &paths, &count, &err), 0u);
  EXPECT_EQ(count, 0);
  EXPECT_EQ(paths, nullptr);
  EXPECT_EQ(err.code, 0);
  EXPECT_EQ(m.loads(mzl::extent_handle_platform::PERSISTENT_PATHS), 1);
  ASSERT_EQ(mzl_clear_cache(m.handle, &err), 0u);
  EXPECT_EQ(mzl_persistent_paths(m.handle, &paths, &count, &err), 0u);
  // The cache clear reaches the path list too, so the second question loads it again.
  EXPECT_EQ(m.loads(mzl::extent_handle_platform::PERSISTENT_PATHS), 2);

  EXPECT_STREQ(m.handle->get_object_name(), "extent");
  EXPECT_EQ(m.handle->get_handle_type(), uint64_t(MZL_HANDLE_EXTENT));
  EXPECT_EQ(mzl_open(m.handle, &err), 20u);
  EXPECT_STREQ(err.message, "The object does not support this interface method.");
  EXPECT_EQ(mzl_close(m.handle, &err), 20u);
  err = sentinel();
  EXPECT_FALSE(mzl_is_handle_open(m.handle, &err));
  EXPECT_EQ(err.code, 20);
  // Attribute 358 can be read on an extent but not set, which gives 5, whereas open and close do
  // not exist for this kind and give 20.
  EXPECT_EQ(mzl_sdk_set_uint64(m.handle, 358, 1, &err, nullptr, mzl::shared_validate_field), 5u);
  delete m.handle;
}

// Creation.

TEST_F(storage, creators_hand_out_handles_only_with_an_object) {
  factory.disks.objects = {disk_values()};
  // The fake factory finds an object only for the paths listed here; any other path gets no
  // object.
  factory.paths = {"/dev/sdb"};
  mzl_handle_t disk = nullptr;
  vlx_error_t err{};
  ASSERT_EQ(mzl_disk_create_handle_by_path(&disk, &err, "/dev/sdb"), 0u);
  ASSERT_NE(disk, nullptr);
  EXPECT_STREQ(mzl_serial_number(disk, &err), "SN-DISK-1");
  EXPECT_TRUE(mzl_is_disk("/dev/sdb", nullptr));

  int marker = 0;
  mzl_handle_t none = &marker;
  // The factory reports no error but has no object for this path. The creator turns that into 15
  // and sets the output to null.
  EXPECT_EQ(mzl_disk_create_handle_by_path(&none, &err, "/dev/sdc"), 15u);
  EXPECT_EQ(none, nullptr);
  EXPECT_STREQ(err.message, "Not supported on current OS.");

  factory.create_error = MZL_ERR_PERMISSION_DENIED;
  none = &marker;
  // An error from the factory itself is passed on unchanged, and in this case the output keeps its
  // old value.
  EXPECT_EQ(mzl_disk_create_handle_by_path(&none, &err, "/dev/sdb"), 3u);
  EXPECT_EQ(none, &marker);
  // The error is taken back before the copy is made, so that it cannot spoil the steps that
  // follow.
  factory.create_error = 0;

  // A copy has an object of its own, made from the source's.
  mzl_handle_t copy = nullptr;
  ASSERT_EQ(mzl_disk_create_by_copy(disk, &copy, &err), 0u);
  auto *a = mzl::disk_handle::from_handle_base(mzl::handle_base::from_opaque_handle(disk));
  auto *b = mzl::disk_handle::from_handle_base(mzl::handle_base::from_opaque_handle(copy));
  EXPECT_NE(a->platform(), b->platform());
  // The source is destroyed first on purpose: the copy must still answer from its own object.
  mzl_destroy(&disk, &err);
  EXPECT_STREQ(mzl_device_path(copy, &err), "/dev/sdb");
  mzl_destroy(&copy, &err);
}

TEST_F(storage, a_copy_needs_a_source_of_its_own_kind) {
  factory.raids.objects = {raid_values()};
  mzl_handle_t raid = nullptr;
  vlx_error_t err{};
  ASSERT_TRUE(mzl_raid_iterate(&raid, 0, &err));
  struct row {
    const char *name;
    vlx_error_code_t (*copy)(mzl_handle_t, mzl_handle_t *, vlx_error_t *);
    mzl_handle_t source;
    vlx_error_code_t want;
  };
  // The first three rows offer a valid handle of the wrong kind and the fourth a null one; each
  // must give 1 and leave the output alone. The last row shows that the same source is accepted by
  // its own kind.
  const row rows[] = {
      {"disk from raid", mzl_disk_create_by_copy, raid, 1},
      {"extent from raid", mzl_extent_create_by_copy, raid, 1},
      {"pool volume from raid", mzl_pool_volume_create_by_copy, raid, 1},
      {"raid from null", mzl_raid_create_by_copy, nullptr, 1},
      {"raid from raid", mzl_raid_create_by_copy, raid, 0},
  };
  for (const row &r : rows) {
    int marker = 0;
    mzl_handle_t out = &marker;
    EXPECT_EQ(r.copy(r.source, &out, &err), r.want) << r.name;
    if (r.want) {
      EXPECT_EQ(out, &marker) << r.name;
      EXPECT_STREQ(err.message, "Invalid handle.") << r.name;
    } else {
      EXPECT_EQ(mzl_raid_type(out, &err), 0u);  // private: locked
      EXPECT_EQ(err.code, 17);
      // A public attribute of the copy reads normally, so the 17 above comes from the lock and not
      // from an empty copy.
      EXPECT_STREQ(mzl_device_name(out, &err), "md0");
      mzl_destroy(&out, &err);
    }
  }
  mzl_destroy(&raid, &err);
}

TEST_F(storage, the_extent_context_reaches_the_platform) {
  factory.extents.objects = {extent_values()};
  // Only the address matters: the factory notes which pointer it was given, and that must be the
  // caller's own.
  int context = 0;
  mzl_handle_t extent = nullptr;
  vlx_error_t err{};
  ASSERT_EQ(mzl_extent_create_handle_by_path(&extent, &context, &err, "/dev/sdb1"), 0u);
  EXPECT_EQ(factory.seen_context, &context);
  EXPECT_STREQ(mzl_device_path(extent, &err), "/dev/sdb1");
  mzl_destroy(&extent, &err);
}

// Iteration.

TEST_F(storage, iterating_with_the_free_flag_leaves_only_the_newest_handle) {
  int destroyed = 0;
  factory.disks.objects = {disk_values(), disk_values(), disk_values()};
  factory.disks.destroyed = &destroyed;
  mzl_handle_t cursor = nullptr;
  vlx_error_t err{};
  int steps = 0;
  while (mzl_disk_iterate(&cursor, 1, &err)) {
    ++steps;
    ASSERT_NE(cursor, nullptr);
    // Every object made so far but the cursor's has gone.
    EXPECT_EQ(destroyed, steps - 1);
    EXPECT_STREQ(mzl_device_name(cursor, &err), "sdb");
  }
  EXPECT_EQ(steps, 3);
  EXPECT_EQ(cursor, nullptr);
  EXPECT_EQ(destroyed, 3);
  EXPECT_EQ(err.code, 0);
}

TEST_F(storage, without_the_free_flag_every_handle_stays_the_callers) {
  int destroyed = 0;
  factory.disks.objects = {disk_values(), disk_values()};
  factory.disks.destroyed = &destroyed;
  std::vector<mzl_handle_t> got;
  mzl_handle_t cursor = nullptr;
  vlx_error_t err{};
  while (mzl_disk_iterate(&cursor, 0, &err)) got.push_back(cursor);
  EXPECT_EQ(got.size(), 2u);
  EXPECT_EQ(cursor, nullptr);
  EXPECT_EQ(destroyed, 0);
  // The loop takes references because mzl_destroy needs the address of the handle variable.
  for (auto &h : got) mzl_destroy(&h, &err);
  EXPECT_EQ(destroyed, 2);
}

TEST_F(storage, relation_walks_check_their_parent_and_pass_its_object) {
  factory.pools.objects = {pool_values()};
  factory.volumes.objects = {volume_values(), volume_values()};
  factory.extents.objects = {extent_values()};
  mzl_handle_t pool = nullptr;
  vlx_error_t err{};
  ASSERT_TRUE(mzl_pool_iterate(&pool, 0, &err));
  // What the platform layer receives as the parent is the pool's platform object and not its
  // handle, so this is the pointer to compare with.
  const void *pool_platform = mzl::pool_handle::from_handle_base(mzl::handle_base::from_opaque_handle(pool))->platform();

  mzl_handle_t cursor = nullptr;
  int n = 0;
  while (mzl_pool_volume_iterate_from_pool(pool, &cursor, 1, &err)) ++n;
  EXPECT_EQ(n, 2);
  EXPECT_EQ(factory.seen_parent, pool_platform);
  // The noted parent is wiped so that the next check cannot pass on the value left by the volume
  // walk. The cursor is null again after that walk and can start the next one.
  factory.seen_parent = nullptr;
  ASSERT_TRUE(mzl_extent_iterate_used_by_pool(pool, &cursor, 1, &err));
  EXPECT_EQ(factory.seen_parent, pool_platform);

  // A parent of the wrong kind: 1 and the cursor as it was.
  mzl_handle_t held = cursor;
  EXPECT_FALSE(mzl_extent_iterate_used_by_raid(pool, &cursor, 1, &err));
  EXPECT_EQ(err.code, 1);
  EXPECT_EQ(cursor, held);
  mzl_handle_t none = nullptr;
  // The cursor holds an extent at this point, which is no pool and is refused as a parent.
  EXPECT_FALSE(mzl_pool_volume_iterate_from_pool(cursor, &none, 1, &err));
  EXPECT_EQ(err.code, 1);
  mzl_destroy(&cursor, &err);
  mzl_destroy(&pool, &err);
}

// The disk of a flash module.

TEST_F(storage, the_module_disk_is_the_nbm_disk_with_the_modules_serial) {
  fake_disk plain = disk_values();  // serial SN-DISK-1, but its flag unknown
  plain.provides = every_kind();
  plain.provides.erase(mzl::disk_handle_platform::IS_NBM);
  fake_disk other = disk_values();  // the flag known and 0
  other.is_nbm = 0;
  other.provides = every_kind();
  fake_disk module = disk_values();
  module.serial_number = "SN-MODULE-7";
  module.device_name = "vxa";
  module.provides = every_kind();
  // The right disk comes last, so the search has to pass two disks it must reject. Both carry the
  // serial SN-DISK-1, one with an unknown flag and one with a flag of 0.
  factory.disks.objects = {plain, other, module};
  struct row {
    const char *serial;
    vlx_error_code_t want;
    const char *name;
  };
  // The second row has a serial that exists, but on disks that do not count as modules, so it ends
  // with 2 just like a serial that no disk has.
  for (const row &r : {row{"SN-MODULE-7", 0, "vxa"}, row{"SN-DISK-1", 2, nullptr}, row{"SN-NONE", 2, nullptr}}) {
    mzl_handle_t disk = nullptr;
    vlx_error_t err = sentinel();
    EXPECT_EQ(mzl::disk_handle::find_by_module_serial(&disk, &err, r.serial), r.want) << r.serial;
    EXPECT_EQ(err.code, int32_t(r.want)) << r.serial;
    if (r.name) {
      ASSERT_NE(disk, nullptr);
      EXPECT_STREQ(mzl_device_name(disk, &err), r.name);
      mzl_destroy(&disk, &err);
    } else {
      EXPECT_EQ(disk, nullptr) << r.serial;
      EXPECT_STREQ(err.message, "Device not found.");
    }
  }
  // From the module's handle (which the call destroys): its serial number
  // picks the disk; without one, 12.
  auto *with_serial = new fake_handle(MZL_HANDLE_NBM);
  // The fake handle answers attribute 331, the serial number, from its script. The other handle
  // further down has no such entry and so leads to 12.
  with_serial->script[331] = std::string("SN-MODULE-7");
  mzl_handle_t found = nullptr;
  vlx_error_t e{};
  EXPECT_EQ(mzl::disk_handle::disk_of_module(&found, &e, with_serial), 0u) << e.message;
  ASSERT_NE(found, nullptr);
  EXPECT_STREQ(mzl_device_name(found, &e), "vxa");
  mzl_destroy(&found, &e);
  auto *without = new fake_handle(MZL_HANDLE_NBM);
  int marker = 0;
  found = &marker;
  // The missing serial is found before any disk is chosen, yet the output is set to null and does
  // not keep the marker.
  EXPECT_EQ(mzl::disk_handle::disk_of_module(&found, &e, without), 12u);
  EXPECT_EQ(found, nullptr);
  EXPECT_STREQ(e.message, "Missing serial_number required to perform function. [serial_number is not available.].");

  // The unknown flag is absent, not 0.
  mzl_handle_t cursor = nullptr;
  vlx_error_t err{};
  ASSERT_TRUE(mzl_disk_iterate(&cursor, 0, &err));
  // The flag is unlocked first, so that the false below can only mean that the value is missing
  // and not that it is private.
  mzl::handle_base::from_opaque_handle(cursor)->set_private_override(true);
  EXPECT_FALSE(mzl_has_is_nbm(cursor, &err));
  mzl_destroy(&cursor, &err);
  // A failing walk reports its own error.
  factory.iterate_error = MZL_ERR_IO;
  mzl_handle_t disk = nullptr;
  // There is no error record here, so the return value alone carries the 35. A failed walk is thus
  // not mistaken for a search that found nothing, which gives 2.
  EXPECT_EQ(mzl::disk_handle::find_by_module_serial(&disk, nullptr, "SN-MODULE-7"), 35u);
  EXPECT_EQ(disk, nullptr);
}

// File systems.

TEST_F(storage, file_system_of_a_pool_volume_and_its_mount_points) {
  factory.volumes.objects = {volume_values()};
  factory.pools.objects = {pool_values()};
  fake_file_system fs = file_system_values();
  factory.file_systems.objects = {fs};
  mzl_handle_t pool = nullptr, volume = nullptr, file_system = nullptr;
  vlx_error_t err{};
  ASSERT_TRUE(mzl_pool_iterate(&pool, 0, &err));
  ASSERT_TRUE(mzl_pool_volume_iterate_from_pool(pool, &volume, 0, &err));
  // The volume is no extent, so this creator refuses it with 1 and the output stays null; the
  // matching creator below takes the same handle.
  EXPECT_EQ(mzl_file_system_create_handle_from_extent(volume, &file_system, &err), 1u);
  EXPECT_EQ(file_system, nullptr);
  ASSERT_EQ(mzl_file_system_create_handle_from_pool_volume(volume, &file_system, &err), 0u);
  auto *h = mzl::file_system_handle::from_handle_base(mzl::handle_base::from_opaque_handle(file_system));
  // The cast holds because the fake factory made this object. The test needs the fake's own type
  // to add mount points and to read the load counter.
  auto *p = static_cast<fake_file_system *>(h->platform());
  ASSERT_EQ(p->add_mount_point("/srv"), 0u);
  ASSERT_EQ(p->add_mount_point("/mnt/data"), 0u);
  const char **points = nullptr;
  uint16_t count = 0;
  ASSERT_EQ(mzl_file_system_mount_points(file_system, &points, &count, &err), 0u);
  ASSERT_EQ(count, 2);
  EXPECT_STREQ(points[1], "/mnt/data");
  // Mount points added at the object count as loaded, so the question above was answered without a
  // load.
  EXPECT_EQ(p->load_count(mzl::file_system_handle_platform::MOUNT_POINTS), 0);
  // A cache clear empties the list; the next question fetches it.
  ASSERT_EQ(mzl_clear_cache(file_system, &err), 0u);
  ASSERT_EQ(mzl_file_system_mount_points(file_system, &points, &count, &err), 0u);
  EXPECT_EQ(count, 0);
  // The texts added by hand are gone and the fake supplies none, so the count is 0 after exactly
  // one load.
  EXPECT_EQ(p->load_count(mzl::file_system_handle_platform::MOUNT_POINTS), 1);
  EXPECT_EQ(mzl_file_system_mount_points(volume, &points, &count, &err), 1u);
  mzl_destroy(&file_system, &err);
  mzl_destroy(&volume, &err);
  mzl_destroy(&pool, &err);
}

}  // namespace
}  // namespace mzl_test
