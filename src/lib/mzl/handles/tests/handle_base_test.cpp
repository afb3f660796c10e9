// The handle base: value store, strings, group results, errno translation,
// required fields, the destroy list and the semaphore helpers.
#include <cstring>
#include <string>
#include <vector>

#include "mzl/handles/testing/fake_handles.h"
#include "vlx/uvxc.h"

namespace mzl_test {
namespace {

// The fixture shares its name with mzl::handle_base, so the tests write the latter with its
// namespace.
class handle_base : public library_fixture {};

TEST_F(handle_base, strings_keep_the_size_of_their_first_store) {
  fake_handle *h = make(MZL_HANDLE_NBM);
  const std::string forty(40, 'x');
  // The size counts the terminator: 37 bytes hold 36 of the 40 characters. The later store passes
  // 264, yet its text is still cut to 36.
  h->store_string_value(60, forty.c_str(), 37);
  const char *got = nullptr;
  ASSERT_TRUE(h->get_string_value(60, &got));
  EXPECT_EQ(std::string(got), std::string(36, 'x'));
  const std::string other(40, 'y');
  h->store_string_value(60, other.c_str(), 264);
  ASSERT_TRUE(h->get_string_value(60, &got));
  EXPECT_EQ(std::string(got), std::string(36, 'y'));
  // A shorter text leaves nothing of the longer one behind.
  h->store_string_value(60, "ab", 37);
  // The pointer fetched before this store already shows the new text, so the entry's buffer is
  // rewritten in place and not replaced.
  EXPECT_STREQ(got, "ab");

  // Clearing keeps the entry, now with empty text, and has_value still counts it as present.
  // Clearing an id that was never stored, such as 61, does not create an entry.
  h->clear_string_value(60);
  EXPECT_TRUE(h->has_string_value(60));
  ASSERT_TRUE(h->get_string_value(60, &got));
  EXPECT_STREQ(got, "");
  EXPECT_EQ(h->has_value(60, nullptr), 0u);
  h->clear_string_value(61);
  EXPECT_FALSE(h->has_string_value(61));
}

TEST_F(handle_base, clear_cache_empties_strings_drops_values_and_groups) {
  fake_handle *h = make(MZL_HANDLE_NBM);
  h->store_string_value(28, "vlxnbm0", 100);
  h->store_uint64_value(164, 2);
  h->store_float_value(1, 1.5f);
  h->mark_group_loaded(7, true);
  // Strings and numbers differ here: the string entry survives as "", while the uint64 and float
  // entries and the loaded mark of group 7 disappear.
  EXPECT_EQ(h->clear_cache(nullptr), 0u);
  EXPECT_TRUE(h->has_string_value(28));
  const char *got = nullptr;
  ASSERT_TRUE(h->get_string_value(28, &got));
  EXPECT_STREQ(got, "");
  EXPECT_FALSE(h->has_uint64_value(164));
  EXPECT_FALSE(h->has_float_value(1));
  EXPECT_FALSE(h->is_group_loaded(7));
}

TEST_F(handle_base, each_type_has_its_own_store) {
  fake_handle *h = make(MZL_HANDLE_NBM);
  h->store_uint8_value(5, 1);
  // The preset 9 shows that a failed get leaves the caller's variable untouched.
  uint64_t u64 = 9;
  EXPECT_FALSE(h->get_uint64_value(5, &u64));
  EXPECT_EQ(u64, 9u);
  // board_kind (5) is a uint64 attribute: a uint8 value does not make it present.
  vlx_error_t err;
  EXPECT_EQ(h->has_value(5, &err), 17u);
  EXPECT_STREQ(err.message, "board_kind is not available.");
  h->store_uint64_value(5, 4);
  EXPECT_EQ(h->has_value(5, &err), 0u);
  EXPECT_TRUE(h->get_uint64_value(5, &u64));
  EXPECT_EQ(u64, 4u);
  h->clear_uint64_value(5);
  EXPECT_FALSE(h->has_uint64_value(5));
  EXPECT_EQ(fake_handle::default_float_value(), 0.0f);
  EXPECT_STREQ(fake_handle::default_string_value(), "");
}

TEST_F(handle_base, group_results) {
  fake_handle *h = make(MZL_HANDLE_NBM);
  vlx_error_t err = sentinel();
  // The cast selects the overload that takes an error code. The bool overload used further down
  // reads the opposite way, with false meaning failure.
  EXPECT_EQ(h->set_group_result(3, vlx_error_code_t(0), &err), 0u);
  EXPECT_EQ(err.code, 77) << "a result of 0 leaves the record alone";
  EXPECT_TRUE(h->is_group_loaded(3));
  // Unlike set_group_result, load_group_result does write the record on success, replacing the
  // sentinel with code 0 and an empty message.
  EXPECT_EQ(h->load_group_result(3, &err), 0u);
  EXPECT_EQ(err.code, 0);
  EXPECT_STREQ(err.message, "");

  EXPECT_EQ(h->set_group_result(4, MZL_ERR_BUSY, &err), 32u);
  EXPECT_STREQ(err.message, "The device is busy.");
  // Putting the sentinel back proves that the message comes from the result kept for group 4 and
  // is not left over from the call before.
  err = sentinel();
  EXPECT_EQ(h->load_group_result(4, &err), 32u);
  EXPECT_STREQ(err.message, "The device is busy.");

  // With false, the bool overload takes its code from errno, so errno has to be set right before
  // the call. EACCES becomes 3, and that code is kept for group 5.
  errno = EACCES;
  EXPECT_EQ(h->set_group_result(5, false, &err), 3u);
  EXPECT_STREQ(err.message, "Permission denied.");
  EXPECT_EQ(h->load_group_result(5, nullptr), 3u);
  err = sentinel();
  EXPECT_EQ(h->set_group_result(6, true, &err), 0u);
  EXPECT_EQ(err.code, 77);

  // Marking a group loaded overrides its stored failure: group 5 gave 3 above and gives 0 now.
  // Marking it false, or clearing the result, makes the group count as not loaded again.
  h->mark_group_loaded(5, true);
  EXPECT_EQ(h->load_group_result(5, nullptr), 0u);
  h->mark_group_loaded(5, false);
  EXPECT_FALSE(h->is_group_loaded(5));
  h->clear_group_result(4);
  EXPECT_FALSE(h->is_group_loaded(4));
}

TEST_F(handle_base, translate_result_table) {
  // The sign of the errno value does not matter, as EBUSY and -EBUSY both give 32. Values without
  // a mapping of their own, here ENOTTY and ENOSPC, give 11.
  const struct {
    int err;
    uint32_t code;
    const char *message;
  } rows[] = {
      {EPERM, 25, "The requested operation is not supported on this device. No changes were made to this device."},
      {ENOENT, 2, "Device not found."},
      {ENXIO, 2, "Device not found."},
      {ENODEV, 2, "Device not found."},
      {EINTR, 23, "Canceled."},
      {EIO, 35, "Failed to read from or write to the device."},
      {ENOMEM, 6, "Out of memory."},
      {EACCES, 3, "Permission denied."},
      {EBUSY, 32, "The device is busy."},
      {-EBUSY, 32, "The device is busy."},
      {EINVAL, 36, "Invalid input."},
      {ENOTTY, 11, "Internal failure."},
      {ENOSPC, 11, "Internal failure."},
  };
  for (const auto &r : rows) {
    SCOPED_TRACE(r.err);
    vlx_error_t err;
    EXPECT_EQ(mzl::handle_base::translate_result(r.err, &err), r.code);
    EXPECT_EQ(uint32_t(err.code), r.code);
    EXPECT_STREQ(err.message, r.message);
  }
  // Success never touches the record, whether it is reported as 0 or as true, so the sentinel's 77
  // must survive both calls.
  vlx_error_t err = sentinel();
  EXPECT_EQ(mzl::handle_base::translate_result(0, &err), 0u);
  EXPECT_EQ(err.code, 77);
  EXPECT_EQ(mzl::handle_base::get_result(true, &err), 0u);
  EXPECT_EQ(err.code, 77);
  errno = ENODEV;
  EXPECT_EQ(mzl::handle_base::get_result(false, &err), 2u);
  EXPECT_EQ(mzl::handle_base::check_new_handle(nullptr, &err), 6u);
  EXPECT_STREQ(err.message, "Out of memory.");
}

TEST_F(handle_base, load_required_field_says_what_is_missing) {
  fake_handle *h = make(MZL_HANDLE_NBM);
  vlx_error_t err;
  // Attribute 28 belongs to group 7, so this makes its load fail. The caller gets 12 and not the
  // 32 of a busy device; the cause appears only inside the brackets of the message.
  h->fail_with[7] = EBUSY;
  EXPECT_EQ(h->load_required_field(28, &err), 12u);
  EXPECT_STREQ(err.message,
               "Missing device_name required to perform function. [ioctl failure: The device is busy.].");
  EXPECT_EQ(h->load_required_field(28, nullptr), 12u);

  // No failure and no script are set here: the load itself does not fail but brings no value, so
  // the bracketed reason changes to "is not available".
  fake_handle *empty = make(MZL_HANDLE_NBM);
  EXPECT_EQ(empty->load_required_field(28, &err), 12u);
  EXPECT_STREQ(err.message, "Missing device_name required to perform function. [device_name is not available.].");

  fake_handle *full = make(MZL_HANDLE_NBM);
  full->script = {{28, std::string("vlxnbm0")}};
  EXPECT_EQ(full->load_required_field(28, &err), 0u);
  // The second call finds the value already stored, which is why the load count of group 7 stays
  // at 1.
  EXPECT_EQ(full->load_required_field(28, &err), 0u);
  EXPECT_EQ(full->loads[7], 1);
  // An attribute the kind does not carry.
  EXPECT_EQ(full->load_required_field(160, &err), 20u);
}

TEST_F(handle_base, base_setters_and_open_are_refused) {
  fake_handle *h = make(MZL_HANDLE_VSU);
  vlx_error_t err;
  EXPECT_EQ(h->set_uint16_value(61, 1, &err), 5u);
  EXPECT_STREQ(err.message, "Attribute 61 is not settable for object vsu.");
  EXPECT_EQ(h->set_string_value(28, "x", &err), 5u);
  EXPECT_EQ(h->set_float_value(1, 1.0f, &err), 5u);
  EXPECT_EQ(h->set_int64_value(59, 1, &err), 5u);
  EXPECT_EQ(h->set_uint64_value(402, 1, &err), 5u);
  EXPECT_EQ(h->set_uint32_value(326, 1, &err), 5u);
  EXPECT_EQ(h->open(&err), 20u);
  EXPECT_STREQ(err.message, "The object does not support this interface method.");
  EXPECT_FALSE(h->get_private_override());
  h->set_private_override(true);
  EXPECT_TRUE(h->get_private_override());
}

// The registered functions are plain function pointers without an argument, so they can only
// record their order in a global.
std::vector<int> g_calls;
void first() { g_calls.push_back(1); }
void second() { g_calls.push_back(2); }
void exit_step() { g_calls.push_back(3); }

TEST_F(handle_base, destroy_functions_run_once_in_order_before_the_exit_list) {
  // Runs whatever was registered earlier, so that the lists start empty and the direct call below
  // has nothing to do.
  mzl_fini();
  g_calls.clear();
  mzl::handle_base::call_destroy_functions();
  EXPECT_TRUE(g_calls.empty());
  // Registered first but expected last: mzl_fini runs the handle destroy functions, in order of
  // registration, before the library's exit list.
  mzl::sms_library::register_destroy_function(exit_step);
  mzl::handle_base::register_destroy_function(first);
  mzl::handle_base::register_destroy_function(second);
  mzl_fini();
  EXPECT_EQ(g_calls, (std::vector<int>{1, 2, 3}));
  // Neither a second mzl_fini nor a direct call repeats a function, so the lists are emptied as
  // they run.
  mzl_fini();
  mzl::handle_base::call_destroy_functions();
  EXPECT_EQ(g_calls, (std::vector<int>{1, 2, 3}));
}

TEST_F(handle_base, semaphore_helpers) {
  sem_t *sem = nullptr;
  ASSERT_EQ(mzl_sem_create(&sem, 1), 0);
  vlx_error_t err;
  // The flag says whether the semaphore was initialized. With false the call must fail without
  // taking the count; otherwise the next lock would block forever on a semaphore of 1.
  EXPECT_EQ(mzl::thread_helpers::lock(&sem, false, &err), 13u);
  EXPECT_STREQ(err.message, "Initialization failed.");
  EXPECT_EQ(mzl::thread_helpers::lock(&sem, true, &err), 0u);
  EXPECT_EQ(sem_trywait(sem), -1) << "the lock took the only count";
  EXPECT_EQ(mzl::thread_helpers::unlock(&sem, &err), 0u);
  // Takes the count that unlock gave back, proving it was posted. The unlock after it restores the
  // count before the semaphore is destroyed.
  EXPECT_EQ(sem_trywait(sem), 0);
  EXPECT_EQ(mzl::thread_helpers::unlock(&sem, &err), 0u);
  mzl_sem_destroy(&sem);
}

}  // namespace
}  // namespace mzl_test
