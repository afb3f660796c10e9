// Error record and messages: the built-in table, the provider registry,
// filling with and without arguments, and copying.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "mzl/handles/mzl_error.h"

namespace {

using mzl::make_result;

// The providers ignore the code they are given and return a fixed text, so the string a test gets
// back tells which of them was asked.
const char *first_provider(vlx_error_code_t) { return "first range"; }
const char *second_provider(vlx_error_code_t) { return "second range"; }
const char *replacement(vlx_error_code_t) { return "replaced"; }

class ErrorMessages : public ::testing::Test {
 protected:
  // The registry is shared by the whole process, so it is emptied on both sides of a test. Keys
  // left by another test would change the answers and take up some of the twenty slots.
  void SetUp() override { mzl::reset_error_registry_for_tests(); }
  void TearDown() override { mzl::reset_error_registry_for_tests(); }
};

TEST_F(ErrorMessages, BuiltInTableIsByteExactAndLooksUpByCode) {
  EXPECT_STREQ(mzl::get_error_message(1), "Invalid handle.");
  EXPECT_STREQ(mzl::get_error_message(MZL_ERR_CHANNEL_LOCK),
               "Failed to lock channel.  Make sure the device is detached (by running vlx-detach) "
               "and not running another configuration operation.");
  EXPECT_STREQ(mzl::get_error_message(60), mzl::get_error_message(61));
  EXPECT_STREQ(mzl::get_error_message(102),
               "This device is past the physical writes limit for this operation.");
  // Code 102 is the last one with a text of its own, and 103 already falls outside the table, in
  // agreement with the count below.
  EXPECT_STREQ(mzl::get_error_message(103), "Unrecognized internal error.");
  // Code 1 alone reads "Invalid handle.", but the lookup takes the whole result, and domain 1
  // moves it out of the built-in table.
  EXPECT_STREQ(mzl::get_error_message(make_result(1, 1)), "Unrecognized internal error.");
  EXPECT_EQ(MZL_ERROR_CODE_COUNT, 103);
}

TEST_F(ErrorMessages, ProvidersAnswerFromTheirKeyUpToTheNextGreaterKey) {
  mzl_register_error_messages(30000, first_provider);
  mzl_register_error_messages(90000, second_provider);
  EXPECT_STREQ(mzl::get_error_message(30001), "first range");
  EXPECT_STREQ(mzl::get_error_message(95000), "second range");
  EXPECT_STREQ(mzl::get_error_message(29999), "Unrecognized internal error.");
  // The domain lies above the low 32 bits, so this result is larger than 90000 as a number and
  // falls in the last range, although its code is only 5.
  EXPECT_STREQ(mzl::get_error_message(make_result(5, 1)), "second range");
  // Providers never replace the built-in texts.
  mzl_register_error_messages(1, replacement);
  EXPECT_STREQ(mzl::get_error_message(2), "Device not found.");
}

TEST_F(ErrorMessages, TwentySlotsAndReRegistrationInPlace) {
  // The keys run from 1000 to 2900 in steps of 100, which fills all twenty slots.
  for (int i = 0; i < 20; ++i) mzl_register_error_messages(1000 + 100 * i, first_provider);
  mzl_register_error_messages(50000, second_provider);  // the 21st key is dropped
  EXPECT_STREQ(mzl::get_error_message(50001), "first range");
  mzl_register_error_messages(2900, replacement);  // the last key again: replaced in place
  EXPECT_STREQ(mzl::get_error_message(50001), "replaced");
  // 2899 belongs to key 2800, so replacing the provider of 2900 must not change it.
  EXPECT_STREQ(mzl::get_error_message(2899), "first range");
}

TEST_F(ErrorMessages, KeyZeroIsNeverConsulted) {
  // If key 0 took part in the lookup, code 200 would read "replaced", since no other key lies
  // below it.
  mzl_register_error_messages(0, replacement);
  EXPECT_STREQ(mzl::get_error_message(200), "Unrecognized internal error.");
  mzl_register_error_messages(100, first_provider);
  EXPECT_STREQ(mzl::get_error_message(200), "first range");
}

TEST_F(ErrorMessages, SetErrorStripsTheArgumentPlaceholders) {
  // No arguments are passed here, so the texts of codes 4 and 17 keep a literal %u and %s.
  struct {
    uint32_t code;
    const char *text;
  } cases[] = {
      {0, ""},
      {4, "Invalid attribute %u specified for object."},
      {11, "Internal failure."},
      {17, "%s is not available."},
      {74, "The device is not properly configured.  No PPS found on this device."},
      {99, "Device is not a control device."},
  };
  for (const auto &c : cases) {
    vlx_error_t err;
    // The record starts full of 0x55 bytes, so a field that the call leaves unwritten, or a
    // message without its terminator, shows up in the checks below.
    std::memset(&err, 0x55, sizeof err);
    EXPECT_EQ(mzl_set_error(c.code, &err), c.code);
    EXPECT_EQ(err.code, int32_t(c.code));
    EXPECT_EQ(err.domain, 0);
    EXPECT_STREQ(err.message, c.text) << c.code;
  }
  vlx_error_t err{};
  EXPECT_EQ(mzl::set_error(make_result(7, 3), &err), make_result(7, 3));
  EXPECT_EQ(err.domain, 3);
  // A null record is allowed, and the result still comes back, so a caller can return it directly.
  EXPECT_EQ(mzl_set_error(5, nullptr), 5u);
}

TEST_F(ErrorMessages, SetErrorfFormatsAndCutsAt1023) {
  vlx_error_t err{};
  EXPECT_EQ(mzl_set_errorf(87, &err, 4711, 3), 87u);
  EXPECT_STREQ(err.message, "The pid:4711 currently holds a lock on the device in slot 3.");
  // With the 18 characters that follow the argument in this message, the full text would be 3018
  // characters long, far past the cut.
  std::string longer(3000, 'x');
  mzl::set_errorf(17, &err, longer.c_str());
  EXPECT_EQ(std::strlen(err.message), 1023u);
  EXPECT_EQ(mzl_set_errorf(17, nullptr, "a"), 17u);
}

TEST_F(ErrorMessages, CopyErrorCopiesAndReportsTheDestinationsResult) {
  vlx_error_t src{}, dst{};
  mzl::set_errorf(make_result(87, 2), &src, 1, 2);
  EXPECT_EQ(mzl::copy_error(&dst, &src), make_result(87, 2));
  EXPECT_STREQ(dst.message, src.message);
  // Without a destination the source's result is returned. Without a source the answer is 0, and
  // an existing destination keeps what it held.
  EXPECT_EQ(mzl::copy_error(nullptr, &src), make_result(87, 2));
  EXPECT_EQ(mzl::copy_error(nullptr, nullptr), 0u);
  EXPECT_EQ(mzl::copy_error(&dst, nullptr), 0u);
  EXPECT_EQ(dst.code, 87);  // untouched
  vlx_error_t init;
  std::memset(&init, 1, sizeof init);
  EXPECT_EQ(mzl::sms_library::init(&init), 0u);
  EXPECT_EQ(init.code, 0);
  EXPECT_STREQ(init.message, "");
}

}  // namespace
