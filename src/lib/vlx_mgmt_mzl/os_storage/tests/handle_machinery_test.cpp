// The handles' value cache over the test platform: sticky group results,
// availability, the file-system flags, presence, refused setters, errno
// translation and the cache and group clears.
#include <errno.h>

#include "os_test_support.h"
#include "vlx_mgmt_mzl/os_storage/accessors.h"
#include "vlx_mgmt_mzl/os_storage/handle_base.h"

namespace mzl_os_test {
namespace {

using mzl_os::handle_base;

// The fixture works below the exported functions as well as through them: base() reaches the
// object behind a handle, and file_system() builds one whose two flag items can each be given or
// withheld. Tests call start() before they open anything.
class machinery : public os_storage {
 protected:
  handle_base* base(void* h) { return handle_base::from_opaque_handle(h); }

  // A file system on an extent, with items 4 and 5 as given.
  void* file_system(bool boot_available, uint64_t boot, bool page_available, uint64_t page) {
    world().add(mzl_os::KIND_EXTENT, "/dev/sdb1");
    object_script& fs = world().add(mzl_os::KIND_FILE_SYSTEM, "fs", "/dev/sdb1", "from_extent");
    fs.item(0).text = "data";
    fs.item(3).paths = {"/mnt/data"};
    fs.item(4).number = boot;
    fs.item(4).available = boot_available;
    fs.item(5).number = page;
    fs.item(5).available = page_available;
    // The file system is created from an open extent handle, so the extent comes first. It stays
    // in extent_ for TearDown to destroy, while the returned handle belongs to the test.
    extent_ = open(mzl_os::KIND_EXTENT, "/dev/sdb1");
    void* h = nullptr;
    vlx_error e{};
    // EXPECT is used because ASSERT returns without a value, which a function with a result does
    // not allow.
    EXPECT_EQ(mzl_os_file_system_create_handle_from_extent(extent_, &h, &e), 0u) << e.message;
    return h;
  }

  void TearDown() override {
    // The extent handle has to go while the library and the scripted world of the base fixture
    // still exist.
    if (extent_) destroy(extent_);
    os_storage::TearDown();
  }

  void* extent_ = nullptr;
};

// The result of a group load is kept with the group. The test follows it through repeated reads, a
// group clear that reuses the platform object's items, and a cache clear that makes the platform
// fetch them anew.
TEST_F(machinery, AFailedFirstItemFailsTheGroupStickilyUntilACacheClear) {
  object_script& d = full_disk("/dev/sda");
  // Item 1 is the first item of the disk's group, and its failure decides the result of the whole
  // group. The stored message is the text for code 11 followed by the item's own text.
  d.item(1).available = false;
  d.item(1).error = 11;
  d.item(1).error_text = "udev is gone";
  start();
  void* h = open(mzl_os::KIND_DISK, "/dev/sda");
  const int fetched_once = d.total_fetches();
  EXPECT_EQ(fetched_once, 0);  // nothing is fetched before a read

  // Every field of the group reports the stored failure, message and all.
  for (int round = 0; round < 2; ++round) {
    vlx_error e{};
    EXPECT_STREQ(mzl_os_device_path(h, &e), "");
    EXPECT_EQ(e.code, 11u);
    EXPECT_STREQ(e.message, "Internal failure. udev is gone");
    // The record is emptied before each call, so a code or message found in it was written by that
    // call and is not left over from the one before.
    e = vlx_error{};
    EXPECT_EQ(mzl_os_size_bytes(h, &e), 0u);
    EXPECT_STREQ(e.message, "Internal failure. udev is gone");
    e = vlx_error{};
    EXPECT_EQ(mzl_os_has_vendor(h, &e), 0);
    EXPECT_EQ(e.code, 11u);
  }
  EXPECT_EQ(d.fetches(1), 1);
  EXPECT_EQ(d.total_fetches(), 14);  // each of the group's items once, none again

  // A group clear loads again from what the platform object holds: no item
  // is fetched, the failed item stays without value, and the group now
  // counts as loaded well.
  vlx_error e{};
  EXPECT_EQ(mzl_os_disk_clear_group(h, 1, &e), 0u);
  EXPECT_EQ(mzl_os_size_bytes(h, &e), 512000u);
  EXPECT_EQ(e.code, 0u);
  EXPECT_EQ(mzl_os_has_device_name(h, &e), 0);
  EXPECT_EQ(d.total_fetches(), 14);

  // A cache clear asks the platform again, and the failure is back.
  EXPECT_EQ(mzl_os_clear_cache(h, &e), 0u);
  EXPECT_EQ(mzl_os_size_bytes(h, &e), 0u);
  EXPECT_STREQ(e.message, "Internal failure. udev is gone");
  // One fetch for the first load and one after the cache clear. The group clear in between added
  // none.
  EXPECT_EQ(d.fetches(1), 2);
  destroy(h);
}

// Compare with the test above: here item 4, not the first, has no value. Its error 2 is dropped,
// and the other fields of the group stay readable.
TEST_F(machinery, ALaterItemWithoutValueLeavesTheGroupLoadedAndTheFieldAbsent) {
  object_script& d = full_disk("/dev/sda");
  d.item(4).available = false;
  d.item(4).error = 2;
  start();
  void* h = open(mzl_os::KIND_DISK, "/dev/sda");
  vlx_error e{};
  EXPECT_STREQ(mzl_os_device_name(h, &e), "/dev/sda-name");
  EXPECT_EQ(e.code, 0u);
  EXPECT_STREQ(mzl_os_serial_number(h, &e), "");
  EXPECT_EQ(e.code, 0u);  // absent is no error for a getter
  EXPECT_EQ(mzl_os_has_serial_number(h, &e), 0);
  // The getter gives an empty text with code 0, so a caller who must tell absent from empty has to
  // ask the has function, which answers 0 and sets 17.
  EXPECT_EQ(e.code, 17u);
  EXPECT_STREQ(e.message, "serial_number is not available.");
  destroy(h);
}

// A nonzero boot item gives bit 1 and a nonzero page-file item gives bit 2. The page value 7
// counts simply as set, so "both" yields 1 + 2 = 3. If either item has no value, the field is
// absent and reads 0, even when the other item is set.
TEST_F(machinery, TheFileSystemFlagsNeedBothFlagItems) {
  start();
  const struct {
    const char* what;
    bool boot_available;
    uint64_t boot;
    bool page_available;
    uint64_t page;
    bool present;
    uint64_t flags;
  } cases[] = {
      {"page file only", true, 0, true, 1, true, 2},
      {"boot device only", true, 1, true, 0, true, 1},
      {"both", true, 1, true, 7, true, 3},
      {"page-file item without value", true, 1, false, 1, false, 0},
      {"boot item without value", false, 1, true, 1, false, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    world_.reset();
    // The extent of the previous case is released here because file_system() stores a new one in
    // extent_, and TearDown destroys just the last.
    if (extent_) destroy(extent_);
    extent_ = nullptr;
    void* fs = file_system(c.boot_available, c.boot, c.page_available, c.page);
    vlx_error e{};
    EXPECT_EQ(mzl_os_file_system_flags(fs, &e), c.flags);
    EXPECT_EQ(mzl_os_has_file_system_flags(fs, &e), c.present ? 1 : 0);
    // The label is still there when the flags are absent, so a missing flag item does not fail the
    // load.
    EXPECT_STREQ(mzl_os_file_system_label(fs, &e), "data");
    destroy(fs);
  }
}

TEST_F(machinery, TheSecondFlagItemIsFetchedOnlyWhenTheFirstHasAValue) {
  start();
  void* fs = file_system(false, 1, true, 1);
  vlx_error e{};
  // Reading used_bytes serves as the trigger for the load. Its item is not scripted, hence 0, but
  // the load goes on to the flag items and the counters below show how far it went.
  EXPECT_EQ(mzl_os_used_bytes(fs, &e), 0u);
  const object_script& s = *mzl_os::testing::script_of(
      dynamic_cast<mzl_os::file_system_handle*>(base(fs))->platform());
  EXPECT_EQ(s.fetches(4), 1);
  EXPECT_EQ(s.fetches(5), 0);
  destroy(fs);
}

// The bookkeeping functions are called directly, without a platform load, to show that a group's
// loaded mark and its result are kept apart from the values of its fields.
TEST_F(machinery, GroupResultBookkeeping) {
  full_disk("/dev/sda");
  start();
  void* h = open(mzl_os::KIND_DISK, "/dev/sda");
  handle_base* b = base(h);
  // Starting from a filled record makes it visible that a result of 0 clears both code and
  // message.
  vlx_error e = dirty_record();
  EXPECT_FALSE(b->is_group_loaded(1));
  EXPECT_EQ(b->load_group_result(1, &e), 0u);  // never loaded: result 0, now loaded
  EXPECT_EQ(e.code, 0u);
  EXPECT_STREQ(e.message, "");
  EXPECT_TRUE(b->is_group_loaded(1));
  // Marked loaded without a load: the fields read absent, nothing fetched.
  EXPECT_EQ(mzl_os_size_bytes(h, &e), 0u);
  EXPECT_EQ(mzl_os::testing::script_of(dynamic_cast<mzl_os::disk_handle*>(b)->platform())->total_fetches(), 0);
  // Taking the mark away lets the next read load the group properly, and the size appears.
  b->mark_group_loaded(1, false);
  EXPECT_EQ(mzl_os_size_bytes(h, &e), 512000u);
  // A 64-bit failure is recorded and re-reported with its message.
  EXPECT_EQ(b->set_group_result(1, uint64_t{32}, &e), 32u);
  e = vlx_error{};
  EXPECT_EQ(b->load_group_result(1, &e), 32u);
  EXPECT_STREQ(e.message, "The device is busy.");
  b->clear_group_result(1);
  EXPECT_FALSE(b->is_group_loaded(1));
  destroy(h);
}

// has_value returns the error code itself, unlike the exported has functions, which return 0 or 1
// and leave the code in the record. Fields 0 and 29 hold no value on a disk, and the message still
// names them.
TEST_F(machinery, PresenceOfAFieldWithoutAValueTypeIsError17NamingIt) {
  full_disk("/dev/sda");
  start();
  void* h = open(mzl_os::KIND_DISK, "/dev/sda");
  const struct {
    uint32_t field;
    const char* message;
  } cases[] = {{0, "none is not available."}, {29, "internal data is not available."}};
  for (const auto& c : cases) {
    vlx_error e{};
    EXPECT_EQ(base(h)->has_value(c.field, &e), 17u);
    EXPECT_STREQ(e.message, c.message);
  }
  destroy(h);
}

TEST_F(machinery, SettersAreRefusedAndTheCacheStaysAsItWas) {
  full_disk("/dev/sda");
  start();
  void* h = open(mzl_os::KIND_DISK, "/dev/sda");
  vlx_error e{};
  // The read loads the group first, so that the later checks compare against a real cached 512 and
  // not against an absent value.
  EXPECT_EQ(mzl_os_sector_size_bytes(h, &e), 512u);
  EXPECT_EQ(base(h)->set_uint32_value(20, 512, &e), 5u);
  EXPECT_STREQ(e.message, "Attribute 20 is not settable for object disk.");
  EXPECT_EQ(base(h)->set_string_value(5, "x", &e), 5u);
  EXPECT_STREQ(e.message, "Attribute 5 is not settable for object disk.");
  uint32_t v = 0;
  // This reads the cache directly: the refused calls neither changed the value nor removed it.
  EXPECT_TRUE(base(h)->get_uint32_value(20, &v));
  EXPECT_EQ(v, 512u);
  // Through the generic setter: the checks first, then the handle's refusal.
  EXPECT_EQ(mzl_os::mzl_sdk_set_uint32(h, 20, 4096, &e, mzl_os_container_validate_handle,
                                       mzl_os_container_validate_field),
            5u);
  // With the raid checks, the call ends at the field check, because a raid does not carry
  // sector_size_bytes: the answer is 17. With the container checks above, the same call gets
  // through to the handle and receives its refusal, 5.
  EXPECT_EQ(mzl_os::mzl_sdk_set_uint32(h, 20, 4096, &e, mzl_os_raid_validate_handle,
                                       mzl_os_raid_validate_field),
            17u);
  EXPECT_STREQ(e.message, "sector_size_bytes is not available.");
  EXPECT_EQ(mzl_os_sector_size_bytes(h, &e), 512u);
  // Never opened.
  EXPECT_EQ(base(h)->open(&e), 20u);
  EXPECT_FALSE(base(h)->is_handle_open(&e));
  EXPECT_EQ(e.code, 20u);
  destroy(h);
}

// The sign does not matter: -ENXIO and ENODEV both become 2, and -16, which is EBUSY on Linux,
// becomes 32. ENOSPC has no translation of its own here and ends as the general code 11.
TEST_F(machinery, ErrnoTranslation) {
  const struct {
    int errno_value;
    vlx_error_code_t code;
    const char* message;
  } cases[] = {
      {-16, 32, "The device is busy."},
      {EPERM, 25, "The requested operation is not supported on this device. No changes were made to this device."},
      {ENOENT, 2, "Device not found."},
      {-ENXIO, 2, "Device not found."},
      {ENODEV, 2, "Device not found."},
      {EINTR, 23, "Canceled."},
      {EIO, 35, "Failed to read from or write to the device."},
      {ENOMEM, 6, "Out of memory."},
      {EACCES, 3, "Permission denied."},
      {EINVAL, 36, "Invalid input."},
      {ENOSPC, 11, "Internal failure."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.errno_value);
    vlx_error e{};
    EXPECT_EQ(handle_base::translate_result(c.errno_value, &e), c.code);
    EXPECT_STREQ(e.message, c.message);
  }
  // Zero means success and is not translated. The record stays exactly as it was, so a caller must
  // not count on it being cleared.
  vlx_error e = dirty_record();
  EXPECT_EQ(handle_base::translate_result(0, &e), 0u);
  EXPECT_TRUE(same_record(e, dirty_record()));
}

TEST_F(machinery, AFlagResultTranslatesTheThreadsErrno) {
  full_disk("/dev/sda");
  start();
  void* h = open(mzl_os::KIND_DISK, "/dev/sda");
  vlx_error e{};
  // The bool overload takes its cause from errno, so errno has to be set right before the call,
  // with nothing in between that could change it.
  errno = EBUSY;
  EXPECT_EQ(base(h)->set_group_result(1, false, &e), 32u);
  e = vlx_error{};
  EXPECT_EQ(mzl_os_device_name(h, &e), std::string(""));
  EXPECT_EQ(e.code, 32u);
  // A success replaces the stored failure and marks the group loaded, but brings no values, so the
  // next read finds the field absent and does not go to the platform.
  EXPECT_EQ(base(h)->set_group_result(1, true, &e), 0u);
  EXPECT_EQ(mzl_os_size_bytes(h, &e), 0u);  // loaded, nothing stored
  EXPECT_EQ(e.code, 0u);
  destroy(h);
}

// A pool has two groups, each with its own stored result: item 0 decides the first and item 1 the
// second. Both fail here with different codes, which shows that they do not share one.
TEST_F(machinery, ACacheClearAfterEveryGroupFailedLoadsAgain) {
  object_script& pool = world().add(mzl_os::KIND_POOL, "vg0");
  // Each number tells its item: the size read back as 104 comes from item 4 and the extent size
  // 102 from item 2.
  for (uint32_t k = 0; k < 5; ++k) pool.item(k).number = 100 + k;
  pool.item(0).text = "vg0";
  pool.item(1).text = "uid-vg0";
  pool.item(0).error = 5 + 30;  // first item of group 1
  pool.item(1).error = 2;       // first item of group 2
  start();
  void* h = open(mzl_os::KIND_POOL, "vg0");
  vlx_error e{};
  EXPECT_EQ(mzl_os_size_bytes(h, &e), 0u);
  EXPECT_EQ(e.code, 35u);
  EXPECT_EQ(mzl_os_physical_extent_size_bytes(h, &e), 0u);
  EXPECT_EQ(e.code, 2u);
  // Repairing the platform's items is not enough. The handle goes on answering from the stored
  // result until its cache is cleared.
  pool.item(0).error = 0;
  pool.item(1).error = 0;
  EXPECT_EQ(mzl_os_size_bytes(h, &e), 0u);  // still the stored failure
  EXPECT_EQ(mzl_os_clear_cache(h, &e), 0u);
  EXPECT_EQ(mzl_os_size_bytes(h, &e), 104u);
  EXPECT_EQ(e.code, 0u);
  EXPECT_EQ(mzl_os_physical_extent_size_bytes(h, &e), 102u);
  EXPECT_STREQ(mzl_os_persistent_uid(h, &e), "uid-vg0");
  destroy(h);
}

TEST_F(machinery, ClearingATextLeavesItAbsent) {
  full_disk("/dev/sda");
  start();
  void* h = open(mzl_os::KIND_DISK, "/dev/sda");
  handle_base* b = base(h);
  // Field 21 is serial_number. Clearing it before any load is allowed and does not mark the group
  // as loaded, so the has call below still fetches the value.
  b->clear_string_value(21);
  EXPECT_FALSE(b->has_string_value(21));
  vlx_error e{};
  EXPECT_EQ(mzl_os_has_serial_number(h, &e), 1);
  b->clear_string_value(21);
  EXPECT_FALSE(b->has_string_value(21));
  const char* out = "untouched";
  // When the text is absent, the function returns false and does not write to the output, so
  // callers must test the result before using the pointer.
  EXPECT_FALSE(b->get_string_value(21, &out));
  EXPECT_STREQ(out, "untouched");
  // The group stays loaded: the field now reads as absent.
  EXPECT_STREQ(mzl_os_serial_number(h, &e), "");
  EXPECT_EQ(mzl_os_has_serial_number(h, &e), 0);
  EXPECT_STREQ(e.message, "serial_number is not available.");
  destroy(h);
}

// load_required_field turns whatever went wrong into code 12 and keeps the cause as text in square
// brackets. A null record is accepted, and the code is still returned.
TEST_F(machinery, ARequiredFieldNamesWhatIsMissing) {
  object_script& d = full_disk("/dev/sda");
  d.item(4).available = false;
  start();
  void* h = open(mzl_os::KIND_DISK, "/dev/sda");
  vlx_error e{};
  EXPECT_EQ(base(h)->load_required_field(20, &e), 0u);
  EXPECT_EQ(base(h)->load_required_field(21, &e), 12u);
  EXPECT_STREQ(e.message, "Missing serial_number required to perform function. "
                          "[serial_number is not available.].");
  EXPECT_EQ(base(h)->load_required_field(21, nullptr), 12u);
  destroy(h);

  object_script& bad = full_disk("/dev/sdb");
  bad.item(1).error = 32;
  bad.item(1).available = false;
  h = open(mzl_os::KIND_DISK, "/dev/sdb");
  // Field 20 has a good item of its own, yet it is missing because the group's first item failed.
  // The bracketed cause is therefore the group's failure and not an absent field.
  EXPECT_EQ(base(h)->load_required_field(20, &e), 12u);
  EXPECT_STREQ(e.message, "Missing sector_size_bytes required to perform function. "
                          "[ioctl failure: The device is busy.].");
  destroy(h);
}

}  // namespace
}  // namespace mzl_os_test
