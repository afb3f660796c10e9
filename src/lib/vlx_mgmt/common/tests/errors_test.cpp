// Error records: filling, formatting, copying, and the lookup order of the
// message registry.
#include <cstring>
#include <map>
#include <string>

#include <gtest/gtest.h>

#include "vlx_mgmt/common/error_messages.h"
#include "vlx_mgmt/common/vlx_error.h"

namespace {

// Texts of synthetic codes served by a test table registered under its own
// key, for templates that the real tables do not have.
std::map<uint64_t, std::string>& synthetic_texts() {
  // Exercises the functions that fill, format and copy error records, and the registry that finds
  // message texts, with real and synthetic templates. Before each test the fixture fills the
  // message tables and registers their lookups together with synthetic_lookup, so a test adds a
  // template by writing to a static map and then reaches it through set_error() or
  // get_error_message(). Many records start out full of junk bytes, which shows that a field was
  // written and not left over. The map outlives a test, so the tests that add texts use separate
  // codes.
  static std::map<uint64_t, std::string> texts;
  return texts;
}

// Null for a code the map lacks lets the registry go on to its next lookup. The pointer belongs to
// the map entry, so giving the same code a new text can invalidate one handed out earlier.
const char* synthetic_lookup(uint64_t code) {
  auto it = synthetic_texts().find(code);
  return it == synthetic_texts().end() ? nullptr : it->second.c_str();
}

// This names a registration slot and is no message code: codes such as 0x5e5e0001 are found
// because the lookup behind the key answers them.
constexpr uint64_t kSyntheticKey = 0x5e5e0000;

class VlxMgmtErrors : public ::testing::Test {
 protected:
  // Runs before each test in the same process, so fills and registrations repeat. That relies on a
  // known key replacing its lookup, which RegisteringAKeyAgainReplacesItsLookup checks.
  void SetUp() override {
    // The provider's start-up: base table, device and management tables.
    mzl_base_init_error_strings();
    mzl_init_error_strings();
    // The base table needs no registration: get_error_message() consults it ahead of the
    // registered slots.
    register_error_messages(VLX_DEVICE_MESSAGES_KEY, mzl_get_error_message);
    mgmt_init_error_strings();
    register_error_messages(VLX_MGMT_MESSAGES_KEY, mgmt_get_error_message);
    register_error_messages(kSyntheticKey, synthetic_lookup);
  }

  // A record full of leftovers, so that every field must be written.
  static vlx_error dirty_record() {
    vlx_error e;
    memset(&e, 'x', sizeof e);
    // Ends the junk with a terminator, so a string comparison of an unwritten message fails
    // instead of running past the field.
    e.message[sizeof e.message - 1] = '\0';
    return e;
  }
};

struct strip_case {
  uint64_t code;
  const char* message;
};

TEST_F(VlxMgmtErrors, SetErrorStoresCodeDomainAndStrippedTemplate) {
  // The placeholders %s and '%s' go together with the space before them; other conversions such as
  // %u or %.3f stay. Code 12 is stored as "Missing %s required to perform function. %s.", loses "
  // %s" twice and so ends in two full stops. Code 17 keeps its %s because no space precedes it.
  const strip_case cases[] = {
      {0, ""},
      {18, "This capability is not currently implemented."},
      {11, "Internal failure."},
      {12, "Missing required to perform function.."},
      {4, "Invalid attribute %u specified for object."},
      {17, "%s is not available."},
      {39,
       "Proposed format size %.3fytes is larger than the default size %.3fytes.  Try again, "
       "specifying a valid format size."},
      {40, "Minimum format size is %dyte.  Try again, specifying a larger format size."},
      {74, "The device is not properly configured.  No PPS found on this device."},
      {87, "The pid:%d currently holds a lock on the device in slot %d."},
      {5000, ""},
      {90013, "Connection to API failed.  Is API service running?"},
      {100, "Unrecognized internal error."},
      {vlx_make_error_code(8, 1), "Unrecognized internal error."},
  };
  for (const strip_case& c : cases) {
    SCOPED_TRACE(c.code);
    vlx_error e = dirty_record();
    EXPECT_EQ(set_error(c.code, &e), c.code);
    // The low 32 bits are the code and the high 32 the domain, so the last row must store 8 and 1.
    // The lookup takes the full 64 bits, which is why that row gets the unknown text and not the
    // one of code 8.
    EXPECT_EQ(e.code, static_cast<uint32_t>(c.code));
    EXPECT_EQ(e.domain, static_cast<uint32_t>(c.code >> 32));
    EXPECT_STREQ(e.message, c.message);
  }
}

TEST_F(VlxMgmtErrors, StrippingRestartsFromTheBeginningAndQuotedFormGoesFirst) {
  synthetic_texts()[0x5e5e0001] = " % %ss end";         // a deletion forms a new " %s"
  synthetic_texts()[0x5e5e0002] = "a '%s' b %s c '%s'";  // both forms
  synthetic_texts()[0x5e5e0003] = "x%s '%d' %%s";        // nothing of either form
  vlx_error e = dirty_record();
  // The first cut takes " %s" at offset 2 and joins " %" with "s end" to " %s end". Searching from
  // the start again finds the new " %s" and leaves " end"; going on from the cut would miss it.
  set_error(0x5e5e0001, &e);
  EXPECT_STREQ(e.message, " end");
  set_error(0x5e5e0002, &e);
  EXPECT_STREQ(e.message, "a b c");
  // Here "x%s" has no leading space, '%d' is another conversion, and in " %%s" a second percent
  // sign stands between the space and "%s".
  set_error(0x5e5e0003, &e);
  EXPECT_STREQ(e.message, "x%s '%d' %%s");
}

TEST_F(VlxMgmtErrors, SetErrorNeverFormatsTheTemplate) {
  synthetic_texts()[0x5e5e0010] = "value %d %x %p %n %%";
  vlx_error e = dirty_record();
  // Used as a printf format without arguments, this text would read values that do not exist, %n
  // would write through one, and %% would shrink to a single sign.
  set_error(0x5e5e0010, &e);
  EXPECT_STREQ(e.message, "value %d %x %p %n %%");
}

TEST_F(VlxMgmtErrors, SetErrorFormatsAndBoundsLongRegisteredTexts) {
  // Stripped first, then cut: the tail survives although the template is
  // longer than the field.
  std::string stripped_away;
  // 500 times three characters make 1500, more than the 1023 a message can hold, so cutting first
  // would lose the tail.
  for (int i = 0; i < 500; ++i) stripped_away += " %s";
  synthetic_texts()[0x5e5e0020] = stripped_away + "tail";
  synthetic_texts()[0x5e5e0021] = std::string(3000, 'y');

  // The guard follows the record directly, so a write past the record's end shows up as a changed
  // 'g'.
  struct {
    vlx_error e;
    char guard[64];
  } r;
  memset(&r, 'g', sizeof r);
  set_error(0x5e5e0020, &r.e);
  EXPECT_STREQ(r.e.message, "tail");
  set_error(0x5e5e0021, &r.e);
  EXPECT_EQ(strlen(r.e.message), 1023u);
  EXPECT_EQ(std::string(r.e.message), std::string(1023, 'y'));
  EXPECT_EQ(std::string(r.guard, sizeof r.guard), std::string(sizeof r.guard, 'g'));
}

TEST_F(VlxMgmtErrors, SetErrorfFillsTheTemplateWithinTheField) {
  vlx_error e = dirty_record();
  // The template of 74 holds '%s' in quotes, so the quotes stay around the inserted name.
  // Arguments must match the template's conversions in order and type, as for printf.
  EXPECT_EQ(set_errorf(74, &e, "vxc3"), 74u);
  EXPECT_EQ(e.code, 74u);
  EXPECT_STREQ(e.message,
               "The device 'vxc3' is not properly configured.  No PPS found on this device.");

  // Each size takes a double and a unit prefix for "%.3f %sytes": 1.5 and "G" become "1.500
  // Gytes".
  set_errorf(39, &e, 1.5, "G", 0.25, "M");
  EXPECT_STREQ(e.message,
               "Proposed format size 1.500 Gytes is larger than the default size 0.250 Mytes.  "
               "Try again, specifying a valid format size.");

  // Domain 2 makes this a different code from plain 87, so the unknown text is used; it has no
  // conversions and the arguments 42 and 3 go unused.
  set_errorf(vlx_make_error_code(87, 2), &e, 42, 3);
  EXPECT_EQ(e.domain, 2u);
  EXPECT_STREQ(e.message, "Unrecognized internal error.");

  struct {
    vlx_error e;
    char guard[64];
  } r;
  memset(&r, 'g', sizeof r);
  std::string huge(5000, 'z');
  set_errorf(11, &r.e, huge.c_str());
  EXPECT_EQ(strlen(r.e.message), 1023u);
  // The fixed part takes 18 characters, which leaves 1005 of the 1023 for the inserted text.
  EXPECT_EQ(std::string(r.e.message, 18), "Internal failure. ");
  EXPECT_EQ(std::string(r.guard, sizeof r.guard), std::string(sizeof r.guard, 'g'));
}

TEST_F(VlxMgmtErrors, NullRecordOnlyPassesTheCodeThrough) {
  // Domain 5 makes sure that the upper half of the code is returned too, although there is no
  // record to hold it.
  const vlx_error_code_t code = vlx_make_error_code(36, 5);
  EXPECT_EQ(set_error(code, nullptr), code);
  EXPECT_EQ(set_errorf(code, nullptr, "x"), code);
  EXPECT_EQ(mzl_set_error(code, nullptr), code);
  EXPECT_EQ(mzl_set_errorf(code, nullptr, 1), code);
}

TEST_F(VlxMgmtErrors, DeviceLibraryNamesBehaveAsThePlainFunctions) {
  vlx_error a = dirty_record(), b = dirty_record();
  EXPECT_EQ(mzl_set_error(12, &a), set_error(12, &b));
  // Compares the bytes after the terminator as well; both records began with the same junk, so
  // both names must write exactly the same bytes.
  EXPECT_EQ(memcmp(&a, &b, sizeof a), 0);
  mzl_set_errorf(74, &a, "dev");
  set_errorf(74, &b, "dev");
  EXPECT_STREQ(a.message, b.message);

  synthetic_texts()[0x5e5e0030] = "registered through the device library name";
  mzl_register_error_messages(kSyntheticKey, synthetic_lookup);
  EXPECT_STREQ(get_error_message(0x5e5e0030), "registered through the device library name");
}

TEST_F(VlxMgmtErrors, CopyError) {
  vlx_error src = dirty_record();
  set_errorf(74, &src, "vxc1");
  // Set by hand after formatting, because set_errorf() with domain 3 would not have found the
  // template of 74.
  src.domain = 3;

  // No target: the source's code and domain, nothing written.
  EXPECT_EQ(copy_error(nullptr, &src), vlx_make_error_code(74, 3));
  EXPECT_EQ(copy_error(nullptr, nullptr), 0u);

  vlx_error dst = dirty_record();
  EXPECT_EQ(copy_error(&dst, &src), vlx_make_error_code(74, 3));
  EXPECT_EQ(dst.code, 74u);
  EXPECT_EQ(dst.domain, 3u);
  EXPECT_STREQ(dst.message, src.message);

  // No source: the target is cleared.
  EXPECT_EQ(copy_error(&dst, nullptr), 0u);
  vlx_error zero;
  memset(&zero, 0, sizeof zero);
  // Every byte must be zero, including the part of the message behind its terminator.
  EXPECT_EQ(memcmp(&dst, &zero, sizeof dst), 0);

  // A source whose message lacks its terminator is cut to the field.
  vlx_error unterminated;
  memset(&unterminated, 'q', sizeof unterminated);
  unterminated.code = 9;
  unterminated.domain = 0;
  copy_error(&dst, &unterminated);
  EXPECT_EQ(dst.code, 9u);
  EXPECT_EQ(std::string(dst.message), std::string(1023, 'q'));

  // Copying a record onto itself keeps it.
  EXPECT_EQ(copy_error(&src, &src), vlx_make_error_code(74, 3));
  EXPECT_STREQ(src.message,
               "The device 'vxc1' is not properly configured.  No PPS found on this device.");
}

// Code 1 is also in the base table, so "overridden" would come out if a slot were asked first.
const char* claims_base_code(uint64_t code) { return code == 1 ? "overridden" : nullptr; }
const char* first_of_two(uint64_t code) { return code == 0x5e5e0040 ? "first" : nullptr; }
// Shares 0x5e5e0040 with first_of_two to show which slot wins, and answers 0x5e5e0041 alone to
// show that a null from an earlier slot moves the search on.
const char* second_of_two(uint64_t code) {
  if (code == 0x5e5e0040) return "second";
  if (code == 0x5e5e0041) return "only second";
  return nullptr;
}
const char* replaced_lookup(uint64_t code) { return code == 0x5e5e0050 ? "old" : nullptr; }
const char* replacing_lookup(uint64_t code) { return code == 0x5e5e0050 ? "new" : nullptr; }

TEST_F(VlxMgmtErrors, LookupOrderIsBaseTableThenSlotsInOrder) {
  register_error_messages(0x5e5e1000, claims_base_code);
  register_error_messages(0x5e5e1001, first_of_two);
  register_error_messages(0x5e5e1002, second_of_two);
  EXPECT_STREQ(get_error_message(1), "Invalid handle.");
  EXPECT_STREQ(get_error_message(0x5e5e0040), "first");
  EXPECT_STREQ(get_error_message(0x5e5e0041), "only second");
  EXPECT_STREQ(get_error_message(0x5e5e0042), "Unrecognized internal error.");
  // Compares addresses, not texts: the answer for an unknown code is the constant itself.
  EXPECT_EQ(get_error_message(0x5e5e0042), MZL_BASE_UNKNOWN_INTERNAL_ERROR);
  // An empty text is found: 5000 stops in the device table.
  EXPECT_STREQ(get_error_message(5000), "");
  EXPECT_STREQ(get_error_message(0), "");
}

TEST_F(VlxMgmtErrors, RegisteringAKeyAgainReplacesItsLookup) {
  register_error_messages(0x5e5e2000, replaced_lookup);
  EXPECT_STREQ(get_error_message(0x5e5e0050), "old");
  register_error_messages(0x5e5e2000, replacing_lookup);
  EXPECT_STREQ(get_error_message(0x5e5e0050), "new");
}

TEST_F(VlxMgmtErrors, BaseLayerStartAndEnd) {
  mzl_base_fini();  // whatever ran before in this process
  vlx_error e = dirty_record();
  EXPECT_EQ(mzl_base_init(0x1234, &e), 0u);
  vlx_error zero;
  memset(&zero, 0, sizeof zero);
  EXPECT_EQ(memcmp(&e, &zero, sizeof e), 0);
  EXPECT_EQ(mzl_base_sdk_initdata, 0x1234u);

  // Already started: the record is still zeroed, the access code kept.
  e = dirty_record();
  EXPECT_EQ(mzl_base_init(0x9999, &e), 0u);
  EXPECT_EQ(memcmp(&e, &zero, sizeof e), 0);
  EXPECT_EQ(mzl_base_sdk_initdata, 0x1234u);

  mzl_base_fini();
  EXPECT_EQ(mzl_base_sdk_initdata, 0u);
  // The tables stay filled after the end.
  EXPECT_STREQ(get_error_message(6), "Out of memory.");
  mzl_base_fini();
  EXPECT_EQ(mzl_base_sdk_initdata, 0u);

  // A null record is accepted, and a start after an end takes the new access code, unlike a second
  // start in a row.
  EXPECT_EQ(mzl_base_init(0x77, nullptr), 0u);
  EXPECT_EQ(mzl_base_sdk_initdata, 0x77u);
  // Leaves the base layer ended for whatever test runs next in this process.
  mzl_base_fini();
}

}  // namespace
