// The in-process management API: the zrs values, the versions, the
// features, the type list, the hypervisor flag, the OS name and the host
// name with its failure.
#include <gtest/gtest.h>

#include <cerrno>
#include <fstream>
#include <set>
#include <sstream>
#include <stdexcept>

#include <boost/asio/ip/host_name.hpp>
#include <boost/system/system_error.hpp>

#include "vlx_mgmt/common/error_messages.h"
#include "vlx_mgmt/common/generated/enums.h"
#include "vlx_mgmt/host/tests/host_test_support.h"
#include "vlx_mgmt/mgmt_api/production_mgmt_api.h"
#include "vlx_mgmt/mgmt_api/vm_bios.h"

namespace {

// A record that a call must either fill with 0 or leave as it was.
vlx_error_t dirty_record() {
  vlx_error_t e{};
  // No call here is expected to return 77, so 77 afterwards means the record was left alone and 0
  // means it was filled.
  e.code = 77;
  e.message[0] = 'x';
  return e;
}

// The host-name and uname queries of the system, made to fail.
class failing_system_api : public vlx::production_mgmt_api {
 public:
  // With both flags false the class works normally: a fixed host name and the real uname. A test
  // can therefore also use it just to count uname calls.
  bool name_fails = false;
  bool uname_fails = false;
  int unames = 0;

 protected:
  std::string query_host_name() override {
    if (name_fails) {
      // Throws the kind of exception that the real query uses for a failure, so the API's own
      // handling is what gets tested.
      throw boost::system::system_error(
          boost::system::error_code(EHOSTUNREACH, boost::system::system_category()));
    }
    return "named-host";
  }
  int query_uname(struct utsname& info) override {
    // Counted before the outcome is chosen, so failed calls count too.
    ++unames;
    if (!uname_fails) return production_mgmt_api::query_uname(info);
    // The warning text is built from errno, so it must be set to a known value before the failure
    // is returned.
    errno = EFAULT;
    return -1;
  }
};

// Each test gets a fresh API object, so texts built once, presence flags and computed values never
// carry over from another test.
class production_api : public ::testing::Test {
 protected:
  void SetUp() override { mzl_base_init_error_strings(); }
  vlx::production_mgmt_api api_;
};

TEST_F(production_api, zrs_values_are_present_between_set_and_clear) {
  vlx_error_t err = dirty_record();
  EXPECT_FALSE(api_.host_has_zrs_data(nullptr, &err));
  EXPECT_EQ(err.code, 77u) << "the zrs data presence leaves the record alone";
  // The error record is optional: a null pointer is accepted here and in many calls below.
  EXPECT_EQ(api_.host_zrs_data(nullptr, nullptr), 0u);
  EXPECT_EQ(api_.host_set_zrs_data(nullptr, 5, &err), 0u);
  EXPECT_EQ(err.code, 0u);
  EXPECT_TRUE(api_.host_has_zrs_data(nullptr, nullptr));
  EXPECT_EQ(api_.host_zrs_data(nullptr, nullptr), 5u);
  EXPECT_EQ(api_.host_clear_zrs_data(nullptr, nullptr), 0u);
  EXPECT_FALSE(api_.host_has_zrs_data(nullptr, nullptr));
  // A clear drops only the presence flag. The getter still answers the old 5, so a caller must ask
  // for presence first.
  EXPECT_EQ(api_.host_zrs_data(nullptr, nullptr), 5u) << "the value stays stored";

  err = dirty_record();
  EXPECT_FALSE(api_.host_has_zrs_enabled(nullptr, &err));
  EXPECT_EQ(err.code, 0u) << "the zrs enabled presence fills the record";
  EXPECT_EQ(api_.host_zrs_enabled(nullptr, nullptr), 0);
  api_.host_set_zrs_enabled(nullptr, 1, nullptr);
  EXPECT_EQ(api_.host_zrs_enabled(nullptr, nullptr), 1);
  api_.host_set_zrs_enabled(nullptr, 0, nullptr);
  EXPECT_EQ(api_.host_zrs_enabled(nullptr, nullptr), 0);
  EXPECT_TRUE(api_.host_has_zrs_enabled(nullptr, nullptr)) << "0 is a value too";
  api_.host_clear_zrs_enabled(nullptr, nullptr);
  EXPECT_FALSE(api_.host_has_zrs_enabled(nullptr, nullptr));
}

TEST_F(production_api, versions) {
  vlx_error_t err = dirty_record();
  EXPECT_TRUE(api_.host_has_agent_version(nullptr, &err));
  EXPECT_STREQ(api_.host_agent_version(nullptr, &err), "3.15.0.31");
  EXPECT_EQ(err.code, 0u);
  // Compares addresses, not texts: both calls must return the same string object.
  EXPECT_EQ(&vlx::get_mgmt_sw_version(), &vlx::get_mgmt_sw_version());
  EXPECT_TRUE(api_.host_has_agent_version_long(nullptr, nullptr));
  const std::string longer = api_.host_agent_version_long(nullptr, nullptr);
  // Nine characters of version, one blank and twelve digits of revision make 22.
  ASSERT_EQ(longer.size(), 22u);
  EXPECT_EQ(longer.substr(0, 10), "3.15.0.31 ");
  EXPECT_EQ(longer.substr(10), vlx::get_mgmt_source_revision());
  EXPECT_EQ(longer.substr(10).find_first_not_of("0123456789abcdefABCDEF"), std::string::npos);
  // Both sides are const char*, so this compares pointers and fails if the text were built again
  // elsewhere.
  EXPECT_EQ(api_.host_agent_version_long(nullptr, nullptr), api_.host_agent_version_long(nullptr, nullptr))
      << "built once, then the same text";
}

TEST_F(production_api, features_only_after_their_presence_query) {
  // The getter only hands out what the presence query computed. Asked first, it answers 0, so the
  // order of the two calls matters.
  EXPECT_EQ(api_.host_enabled_features(nullptr, nullptr), 0u);
  vlx_error_t err = dirty_record();
  EXPECT_TRUE(api_.host_has_enabled_features(nullptr, &err));
  EXPECT_EQ(err.code, 0u);
  EXPECT_EQ(api_.host_enabled_features(nullptr, nullptr), 28u);
}

TEST_F(production_api, supported_types_ascending_each_with_one_blank) {
  EXPECT_TRUE(api_.host_has_supported_managed_obj_types(nullptr, nullptr));
  const std::string text = api_.host_supported_managed_obj_types(nullptr, nullptr);
  std::string expected;
  const auto types = vlx::managed_object_type::all_types();
  // The expected text comes from the enumeration itself, so a new type needs no change here.
  for (auto t : *types) expected += std::to_string(int(t)) + " ";
  EXPECT_EQ(text, expected);
  ASSERT_FALSE(text.empty());
  EXPECT_EQ(text.back(), ' ');
  EXPECT_EQ(text.find("  "), std::string::npos);
  std::istringstream in(text);
  // Starting at -1 lets 0 be a valid first value. Strictly rising values rule out duplicates, and
  // the count below rules out missing ones.
  int previous = -1, value = 0, count = 0;
  while (in >> value) {
    EXPECT_GT(value, previous);
    previous = value;
    ++count;
  }
  EXPECT_EQ(static_cast<std::size_t>(count), types->size());
}

TEST_F(production_api, is_vm_agrees_with_the_processor_flags) {
  std::ifstream cpuinfo("/proc/cpuinfo");
  std::string line;
  bool flagged = false, seen_flags = false;
  while (std::getline(cpuinfo, line)) {
    if (line.rfind("flags", 0) != 0) continue;
    seen_flags = true;
    // The added blank lets the flag match at the end of the line too, and the blanks on both sides
    // keep it from matching part of a longer flag name.
    flagged = (line + " ").find(" hypervisor ") != std::string::npos;
    break;
  }
  // Without a flags line, flagged would be false for want of data, so the test stops instead of
  // comparing with it.
  ASSERT_TRUE(seen_flags) << "no flags line in /proc/cpuinfo";
  EXPECT_EQ(api_.host_is_vm(nullptr, nullptr), 0) << "0 until the presence query";
  vlx_error_t err = dirty_record();
  EXPECT_TRUE(api_.host_has_is_vm(nullptr, &err));
  EXPECT_EQ(err.code, 0u);
  EXPECT_EQ(api_.host_is_vm(nullptr, nullptr), flagged ? 1 : 0);
}

TEST_F(production_api, os_name_from_uname_built_once) {
  // Neither failure is switched on; the class is used here for its uname counter.
  failing_system_api api;
  vlx_error_t err = dirty_record();
  EXPECT_TRUE(api.host_has_os_name(nullptr, &err));
  const std::string name = api.host_os_name(nullptr, &err);
  EXPECT_EQ(err.code, 77u) << "the OS name leaves the record alone";
  struct utsname u;
  ASSERT_EQ(uname(&u), 0);
  EXPECT_EQ(name, std::string(u.sysname) + " " + u.release);
  EXPECT_EQ(name.rfind("Linux ", 0), 0u);
  // The second call must use the stored text, which leaves the counter at 1.
  api.host_os_name(nullptr, nullptr);
  EXPECT_EQ(api.unames, 1);
}

TEST_F(production_api, a_failed_uname_gives_linux_with_a_warning) {
  // Must exist before the first call, because the warning is logged there.
  host_test::log_capture log("production_mgmt_api");
  failing_system_api api;
  api.uname_fails = true;
  EXPECT_STREQ(api.host_os_name(nullptr, nullptr), "Linux");
  EXPECT_STREQ(api.host_os_name(nullptr, nullptr), "Linux");
  EXPECT_EQ(api.unames, 1) << "no second uname after a failure";
  // Two calls but exactly one warning: the fallback text is stored like a real one.
  EXPECT_EQ(log.at(log4cxx::Level::WARN_INT),
            std::vector<std::string>{"Failed to call uname to get os info, error = " +
                                     std::string(std::strerror(EFAULT))});
}

TEST_F(production_api, host_name_and_its_failure) {
  vlx_error_t err = dirty_record();
  EXPECT_TRUE(api_.host_has_hostname(nullptr, &err));
  EXPECT_EQ(api_.host_hostname(nullptr, &err), boost::asio::ip::host_name());
  EXPECT_EQ(err.code, 0u);

  failing_system_api api;
  // Stores a good name first, so the null below shows that a failure is not covered up with the
  // earlier text.
  EXPECT_STREQ(api.host_hostname(nullptr, nullptr), "named-host");
  api.name_fails = true;
  err = dirty_record();
  const char* text = nullptr;
  // The exception of the query has to end inside the API call and come out as null with code 11.
  EXPECT_NO_THROW(text = api.host_hostname(nullptr, &err));
  EXPECT_EQ(text, nullptr);
  EXPECT_EQ(err.code, 11u);
  EXPECT_STREQ(err.message, "Internal failure.");
  EXPECT_EQ(api.host_hostname(nullptr, nullptr), nullptr) << "also without an error record";
}

TEST_F(production_api, the_rest_succeeds_with_a_null_handle) {
  EXPECT_EQ(api_.get_api_type(), 0);
  // Starts out non-null, so the null found afterwards was written by host_create.
  void* handle = &api_;
  vlx_error_t err = dirty_record();
  EXPECT_EQ(api_.host_create(&handle, &err), 0u);
  EXPECT_EQ(handle, nullptr);
  EXPECT_EQ(err.code, 0u);
  // The unary plus turns each lambda into a function pointer. Lambdas have distinct types, and a
  // braced list in a range-for needs a single one.
  for (auto call : {+[](vlx::production_mgmt_api& a, vlx_error_t* e) { return a.init(nullptr, e); },
                    +[](vlx::production_mgmt_api& a, vlx_error_t* e) { return a.clear_cache(nullptr, e); },
                    +[](vlx::production_mgmt_api& a, vlx_error_t* e) {
                      void* h = nullptr;
                      return a.destroy(&h, e);
                    }}) {
    err = dirty_record();
    EXPECT_EQ(call(api_, &err), 0u);
    EXPECT_EQ(err.code, 0u);
  }
  err = dirty_record();
  void* copy = nullptr;
  // Copying a handle is not supported: code 18, and not success as for the calls above.
  EXPECT_EQ(api_.deep_copy_handle(nullptr, &copy), vlx_make_error_code(18, 0));
  api_.fini();
}

}  // namespace
