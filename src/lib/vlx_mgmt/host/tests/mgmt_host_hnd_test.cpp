// The management host handle: its first record over the in-process API, the
// change signal of later refreshes, the copy rule of every held value, the
// host-name interval on the monotonic clock, field updates, and refreshes
// that race with setters.
#include <gtest/gtest.h>

#include <thread>
#include <vector>

#include "host_test_support.h"
#include "vlx_mgmt/common/error_messages.h"
#include "vlx_mgmt/common/generated/mgmt_attributes.h"
#include "vlx_mgmt/common/tests/ini_test_support.h"
#include "vlx_mgmt/common/tests/mobj_test_support.h"
#include "vlx_mgmt/command/generated/command.h"
#include "vlx_mgmt/host/mgmt_host_hnd.h"
#include "vlx_mgmt/mgmt_api/vm_bios.h"

namespace {

using host_test::str;
using mobj_test::change_recorder;
using vlx::const_string_ptr_t;
using vlx::host_online_status;
using vlx::managed_object_type;
namespace oa = vlx::object_attributes;

// A failure shows up in two forms: a returned code is compared with the value made from (11, 0),
// while err.code in the filled error record is compared with plain 11. The tests check each form
// in its own place.
constexpr vlx_error_code_t k_internal_failure = vlx_make_error_code(11, 0);
constexpr vlx_error_code_t k_not_implemented = vlx_make_error_code(18, 0);

// A distinct value of each held type for the n-th field; texts are new
// strings, so that the record can be seen to share the handle's string.
template <class T>
T sample(int n);
// Each call allocates a string, so two calls with the same n give pointers that compare unequal. A
// test has to keep the value it set and compare against that one.
template <>
const_string_ptr_t sample(int n) {
  return str("text-" + std::to_string(n));
}
// The sum has to stay within 8 bits: field 22 gives 122, and n could grow to 155 before 100 + n
// wraps to 0.
template <>
std::uint8_t sample(int n) {
  return static_cast<std::uint8_t>(100 + n);
}
// The base lies above 65535, so a value squeezed through 16 bits on its way would be noticed:
// 70001 would come back as 4465.
template <>
std::uint32_t sample(int n) {
  return 70000u + static_cast<std::uint32_t>(n);
}
// The base is bit 40, so a cut to 32 bits would leave just n: for n = 3 the record would hold 3
// and the comparison would fail.
template <>
std::uint64_t sample(int n) {
  return (1ull << 40) + static_cast<std::uint64_t>(n);
}
// The argument is ignored, so every field of this type gets the same value. PROXY differs from the
// ONLINE that a first refresh reports, so finding it in the record shows that the set value
// arrived.
template <>
host_online_status::enumeration sample(int) {
  return host_online_status::PROXY;
}
// Texts by identity (shared, never copied), other values by value.
template <class T>
bool same(const T& a, const T& b) {
  // For a shared pointer, == compares addresses. A handle that copied the string would fail here
  // although both texts read alike.
  return a == b;
}

// Each test makes its handles as locals through make() and refreshes them itself. The handles
// therefore go before the fixture's members, which matters because they are connected to changes_
// and share requests_. The clock scope is the first member, so the test clock and the cleared
// intervals are in place before a handle exists and are reset after the other members are gone.
class mgmt_host_handle : public ::testing::Test {
 protected:
  void SetUp() override { mzl_base_init_error_strings(); }

  boost::shared_ptr<vlx::mgmt_host_hnd> make(boost::shared_ptr<vlx::mgmt_api> api,
                                             vlx::ini_parser_ptr settings = {}) {
    // The counting API hands out the address of its tag when create_handle is set and null
    // otherwise, so by default these tests run on a null API handle.
    void* backing = nullptr;
    api->host_create(&backing, nullptr);
    auto h = boost::make_shared<vlx::mgmt_host_hnd>(api, str("agent-1"), backing, settings,
                                                    requests_);
    // The recorder is connected before init() can run. If it came later, a signal sent by the
    // first refresh would be missed and the checks for an empty event list would prove nothing.
    h->register_changes(changes_.slot());
    return h;
  }

  host_test::clock_scope clock_;
  // The handle and the test hold the same object: modify_object raises the flag in it, and the
  // test reads and lowers it there.
  boost::shared_ptr<vlx::vortel_data_mgr_requests> requests_ =
      boost::make_shared<vlx::vortel_data_mgr_requests>();
  change_recorder changes_;
};

TEST_F(mgmt_host_handle, first_refresh_over_the_in_process_api_fills_the_record_silently) {
  auto api = boost::make_shared<vlx::production_mgmt_api>();
  auto h = make(api);
  // Set ahead of init(), because a refresh copies the held values into the record it builds. Set
  // afterwards, they would appear only from the next refresh.
  h->set_enabled_commands(0x5FEFC3F);
  h->set_enabled_products(17);
  EXPECT_FALSE(h->get_cached_data()) << "no record before the first refresh";
  h->init();

  auto r = h->get_cached_data();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->get_is_available(), 1);
  EXPECT_EQ(r->get_mobj_type(), managed_object_type::HOST);
  EXPECT_EQ(*r->get_uuid(), "agent-1");
  EXPECT_EQ(*r->get_agent_version(), "3.15.0.31");
  EXPECT_EQ(r->get_agent_version_long()->size(), 22u);
  // A search with rfind limited to position 0 can match only at the start, so 0 means "begins
  // with". The prefix takes 10 of the 22 characters, which leaves 12 after the space.
  EXPECT_EQ(r->get_agent_version_long()->rfind("3.15.0.31 ", 0), 0u);
  EXPECT_EQ(r->get_enabled_commands(), 0x5FEFC3Fu);
  EXPECT_EQ(r->get_enabled_products(), 17u);
  EXPECT_EQ(r->get_enabled_features(), 28u);
  ASSERT_TRUE(r->has_is_simulated());
  EXPECT_EQ(r->get_is_simulated(), 0);
  std::string vendor;
  ASSERT_TRUE(r->has_is_vm());
  // The answer depends on the machine that runs the test, so the expected value is computed on the
  // spot instead of being fixed.
  EXPECT_EQ(r->get_is_vm(), vlx::vm_bios::is_vm(vendor) ? 1 : 0);
  EXPECT_EQ(r->get_os_name()->rfind("Linux ", 0), 0u);
  ASSERT_TRUE(r->has_supported_managed_obj_types());
  ASSERT_TRUE(r->has_hostname());
  EXPECT_FALSE(r->get_hostname()->empty());
  EXPECT_EQ(r->get_online_status(), host_online_status::ONLINE);
  EXPECT_EQ(r->get_server_authorized(), 1);
  EXPECT_FALSE(r->has_zrs_enabled());
  EXPECT_FALSE(r->has_current_command());
  // This compares pointers: the generic getter hands out the very record that the typed getter
  // does, not a second copy.
  EXPECT_EQ(h->get_generic_cached_data(), r);
  EXPECT_FALSE(h->get_backing_handle());
  EXPECT_FALSE(h->rescan_required());
  EXPECT_TRUE(changes_.events.empty()) << "the first record is announced by no change signal";

  h->update_data_cache(false);
  EXPECT_TRUE(changes_.events.empty()) << "nothing changed";
  // The test still holds r, so the old record is alive and a new one cannot be placed at its
  // address. Unequal pointers therefore do mean a new record.
  EXPECT_NE(h->get_cached_data(), r) << "each refresh publishes a new record";
  EXPECT_EQ(*r->get_agent_version(), "3.15.0.31") << "a record handed out stays as it was";
}

TEST_F(mgmt_host_handle, a_set_value_is_signalled_changed_and_its_clear_removed) {
  auto h = make(boost::make_shared<vlx::production_mgmt_api>());
  h->init();
  vlx_error_t err{};
  // Starts from a value that success never writes. With the 0 from the initializer, the check
  // below would pass even if the setter left the record alone.
  err.code = 99;
  EXPECT_EQ(h->set_zrs_enabled(1, &err), 0u);
  EXPECT_EQ(err.code, 0u) << "the setter fills the error record with 0";
  h->update_data_cache(false);
  ASSERT_EQ(changes_.events.size(), 1u);
  EXPECT_EQ(changes_.events[0].type, managed_object_type::HOST);
  EXPECT_EQ(changes_.events[0].uuid, "agent-1");
  EXPECT_EQ(changes_.events[0].changed, std::vector<std::uint32_t>{oa::host_zrs_enabled.key});
  EXPECT_TRUE(changes_.events[0].removed.empty());
  EXPECT_EQ(h->get_cached_data()->get_zrs_enabled(), 1);

  h->clear_zrs_enabled();
  EXPECT_EQ(h->get_zrs_enabled(), 1) << "a clear keeps the value";
  h->update_data_cache(false);
  ASSERT_EQ(changes_.events.size(), 2u);
  EXPECT_TRUE(changes_.events[1].changed.empty());
  // A cleared attribute is reported under removed and not under changed, so a listener has to look
  // at both lists to follow a value.
  EXPECT_EQ(changes_.events[1].removed, std::vector<std::uint32_t>{oa::host_zrs_enabled.key});
  EXPECT_FALSE(h->get_cached_data()->has_zrs_enabled());
}

// Every held value reaches the record through its group on the next
// refresh, and its clear takes it out again; a group that forgot a field,
// or a field under the wrong getter, fails here.
TEST_F(mgmt_host_handle, every_held_value_is_copied_in_and_cleared_out) {
  auto h = make(boost::make_shared<host_test::counting_mgmt_api>());
  h->init();
  int n = 0;
// The include below expands this once for each held field. Each field is set, refreshed, compared,
// cleared and refreshed again before the next one starts, so a setter that filled another field's
// attribute would leave its own absent. If the third field is a uint32, it carries 70003. The
// group argument is not used here. Keep // comments out of the body: the backslashes join its
// lines, and such a comment would swallow the rest.
#define VLX_MGMT_HOST_FIELD(name, type, group)                                        \
  {                                                                                   \
    SCOPED_TRACE(#name);                                                              \
    ++n;                                                                              \
    const type value = sample<type>(n);                                               \
    h->set_##name(value);                                                             \
    h->update_data_cache(false);                                                      \
    auto r = h->get_cached_data();                                                    \
    ASSERT_TRUE(r->has_##name());                                                     \
    EXPECT_TRUE(same(r->get_##name(), value));                                        \
    h->clear_##name();                                                                \
    h->update_data_cache(false);                                                      \
    EXPECT_FALSE(h->get_cached_data()->has_##name());                                 \
    EXPECT_TRUE(same(h->get_##name(), value)) << "the handle keeps the cleared value"; \
  }
#include "vlx_mgmt/host/generated/mgmt_host_fields.inc"
#undef VLX_MGMT_HOST_FIELD
  // Pins the length of the field list, so that a field added to or lost from the include file is
  // noticed. Adjust it together with the list.
  EXPECT_EQ(n, 22);
}

TEST_F(mgmt_host_handle, a_present_text_without_a_string_is_stored_absent) {
  auto api = boost::make_shared<host_test::counting_mgmt_api>();
  api->agent_version_null = true;
  auto h = make(api);
  h->init();
  // The API still says that the version is present but returns null for its text. Just this
  // attribute is left out; the long version, read from the same API, stays.
  EXPECT_FALSE(h->get_cached_data()->has_agent_version());
  EXPECT_TRUE(h->get_cached_data()->has_agent_version_long());
  // A held text set to null is no present attribute either.
  h->set_parent_cluster(vlx::const_string_ptr_t());
  h->update_data_cache(false);
  EXPECT_FALSE(h->get_cached_data()->has_parent_cluster());
}

TEST_F(mgmt_host_handle, the_host_name_is_read_once_per_interval_of_the_monotonic_clock) {
  auto api = boost::make_shared<host_test::counting_mgmt_api>();
  auto h = make(api);
  h->init();
  EXPECT_EQ(api->hostname_reads, 1) << "the first refresh reads it at once";
  EXPECT_EQ(*h->get_cached_data()->get_hostname(), "host-a");

  // The API's answer changes first, so that a record still saying host-a shows that the name was
  // not read.
  api->set_hostname("host-b");
  clock_.advance_seconds(299);
  h->update_data_cache(false);
  EXPECT_EQ(api->hostname_reads, 1) << "within 300 s it is not asked again";
  EXPECT_EQ(*h->get_cached_data()->get_hostname(), "host-a");
  EXPECT_TRUE(changes_.events.empty());

  h->update_data_cache(true);
  EXPECT_EQ(api->hostname_reads, 2) << "a forced refresh asks again";
  EXPECT_EQ(*h->get_cached_data()->get_hostname(), "host-b");
  ASSERT_EQ(changes_.events.size(), 1u);
  EXPECT_EQ(changes_.events[0].changed, std::vector<std::uint32_t>{oa::host_hostname.key});

  // The forced read started a new interval; the wall clock set back a day
  // does not hold the next read off once 300 monotonic seconds have passed.
  clock_.step_wall_seconds(-86400);
  clock_.advance_seconds(299);
  h->update_data_cache(false);
  EXPECT_EQ(api->hostname_reads, 2);
  // The forced read came at second 299. The steps since then lead to 598, which is 299 s later and
  // too early, and now to 599, exactly 300 s later: the read is due on reaching the interval, not
  // only after passing it.
  clock_.advance_seconds(1);
  h->update_data_cache(false);
  EXPECT_EQ(api->hostname_reads, 3);
}

TEST_F(mgmt_host_handle, the_host_name_interval_comes_from_the_settings) {
  auto api = boost::make_shared<host_test::counting_mgmt_api>();
  ini_test::ini_settings ini("[host]\nhost_dynamic_data = 10\n");
  auto h = make(api, ini.parser());
  h->init();
  // Ten seconds is far below the 300 s that apply without settings, so a second read can only come
  // from the configured interval.
  clock_.advance_seconds(10);
  h->update_data_cache(false);
  EXPECT_EQ(api->hostname_reads, 2);
}

TEST_F(mgmt_host_handle, a_failed_or_missing_host_name) {
  auto api = boost::make_shared<host_test::counting_mgmt_api>();
  auto h = make(api);
  h->init();
  api->hostname_null = true;
  // Forced, because the clock has not moved and a plain refresh would not ask for the name at all.
  h->update_data_cache(true);
  EXPECT_EQ(*h->get_cached_data()->get_hostname(), "host-a") << "a failed read keeps the name";
  EXPECT_TRUE(changes_.events.empty());
  // A failed read and an absent name are different cases: the first keeps the old name without a
  // signal, the second takes the attribute out and signals it as removed.
  api->hostname_present = false;
  h->update_data_cache(true);
  EXPECT_FALSE(h->get_cached_data()->has_hostname()) << "a host name no longer present goes";
  ASSERT_EQ(changes_.events.size(), 1u);
  EXPECT_EQ(changes_.events[0].removed, std::vector<std::uint32_t>{oa::host_hostname.key});
}

TEST_F(mgmt_host_handle, a_failed_cache_clear_is_logged_and_the_refresh_goes_on) {
  host_test::log_capture log("host_hnd_gen");
  auto api = boost::make_shared<host_test::counting_mgmt_api>();
  auto h = make(api);
  h->init();
  EXPECT_EQ(api->clear_caches, 0) << "the first refresh clears nothing";
  api->clear_cache_result = vlx_make_error_code(5, 0);
  // Gives the refresh something new to copy, so the record can show that the work after the failed
  // cache clear was still done.
  h->set_is_localhost(1);
  h->update_data_cache(false);
  EXPECT_EQ(api->clear_caches, 1);
  EXPECT_EQ(h->get_cached_data()->get_is_localhost(), 1);
  ASSERT_EQ(log.at(log4cxx::Level::ERROR_INT).size(), 1u);
  EXPECT_EQ(log.at(log4cxx::Level::ERROR_INT)[0],
            "Failed to clear cache for the management host handle.  Data will be inaccurate.");
  // The search covers all levels, but the single ERROR text compared above does not contain the
  // uuid, so the match comes from a line of another level.
  EXPECT_TRUE(log.any_contains("agent-1")) << "the uuid goes to the DEBUG line";
}

TEST_F(mgmt_host_handle, field_updates) {
  auto api = boost::make_shared<host_test::counting_mgmt_api>();
  auto h = make(api);
  h->init();
  vlx_error_t err{};

  // full_agent_refresh sets the data manager's request and forces a refresh
  // (which reads the host name again).
  auto update = boost::make_shared<vlx::host_priv>();
  // The value is 0, yet the request is raised below: the attribute's presence counts, not its
  // value.
  update->set_full_agent_refresh(0);
  EXPECT_EQ(h->modify_object(update, err), 0u);
  EXPECT_TRUE(requests_->full_agent_refresh);
  EXPECT_EQ(api->hostname_reads, 2);

  // A host record without it only refreshes.
  requests_->full_agent_refresh = false;
  EXPECT_EQ(h->modify_object(boost::make_shared<vlx::host_priv>(), err), 0u);
  EXPECT_FALSE(requests_->full_agent_refresh);
  EXPECT_EQ(api->hostname_reads, 3);

  // No host record: 11, no refresh.
  {
    host_test::log_capture log("host_hnd_gen");
    // A command record is a valid bucket of the wrong type, so the cast to a host record fails
    // before anything is applied.
    EXPECT_EQ(h->modify_object(boost::make_shared<vlx::command_priv>(), err), k_internal_failure);
    EXPECT_EQ(err.code, 11u);
    EXPECT_STREQ(err.message, "Internal failure.");
    EXPECT_EQ(log.at(log4cxx::Level::ERROR_INT),
              std::vector<std::string>{"Unable to cast mobj_bucket to a host_priv"});
  }
  EXPECT_EQ(api->hostname_reads, 3);

  // Staging software is not offered.
  const vlx::const_string_ptr_t package = str("pkg");
  for (auto stage : {&vlx::mgmt_host_hnd::set_pending_mzl_software,
                     &vlx::mgmt_host_hnd::set_pending_mgmt_software,
                     &vlx::mgmt_host_hnd::set_pending_hlv_software}) {
    vlx_error_t e{};
    EXPECT_EQ(((*h).*stage)(package, &e), k_not_implemented);
    EXPECT_EQ(e.code, 18u);
  }
  h->update_data_cache(false);
  EXPECT_TRUE(changes_.events.empty()) << "nothing was stored";
}

TEST_F(mgmt_host_handle, full_agent_refresh_without_a_request_object_fails) {
  host_test::log_capture log("host_hnd_gen");
  auto api = boost::make_shared<host_test::counting_mgmt_api>();
  // Built directly, because make() always passes requests_. The empty last argument is the missing
  // request object, and the null API handle leaves nothing to destroy.
  vlx::mgmt_host_hnd h(api, str("agent-1"), nullptr, {}, {});
  h.init();
  auto update = boost::make_shared<vlx::host_priv>();
  update->set_full_agent_refresh(1);
  vlx_error_t err{};
  EXPECT_EQ(h.modify_object(update, err), k_internal_failure);
  EXPECT_EQ(api->hostname_reads, 1) << "no refresh after a failure";
  EXPECT_EQ(log.at(log4cxx::Level::ERROR_INT),
            std::vector<std::string>{"Failed to set_full_agent_refresh. Result: Internal failure. (11)"});
}

TEST_F(mgmt_host_handle, destruction_destroys_the_api_handle_once) {
  auto api = boost::make_shared<host_test::counting_mgmt_api>();
  api->create_handle = true;
  {
    auto h = make(api);
    h->init();
    EXPECT_EQ(h->get_backing_handle(), &api->tag);
  }
  EXPECT_EQ(api->destroyed, 1);
  host_test::log_capture log("host_hnd_gen");
  // The fake counts a destroy call before it returns its result, so the count rises to 2 although
  // the call reports failure. The destructor can only log that.
  api->destroy_result = vlx_make_error_code(5, 0);
  { make(api); }
  EXPECT_EQ(api->destroyed, 2);
  EXPECT_EQ(log.at(log4cxx::Level::ERROR_INT),
            std::vector<std::string>{"Failed to destroy handle (type: host, sdk: mgmt)."});
  api->create_handle = false;
  { make(api); }
  EXPECT_EQ(api->destroyed, 2) << "a null API handle is not destroyed";
}

// Setters on other threads while the handle refreshes: every refresh sees a
// whole value (the strings are shared pointers) and ThreadSanitizer finds no
// race between the stores and the copies.
TEST_F(mgmt_host_handle, setters_on_other_threads_during_refreshes) {
  auto h = make(boost::make_shared<host_test::counting_mgmt_api>());
  h->init();
  std::atomic<bool> stop{false};
  std::vector<std::thread> writers;
  // Both strings are made before the threads start and are never changed, so the writers just
  // exchange which pointer the handle holds.
  const std::vector<vlx::const_string_ptr_t> texts = {str("c-1"), str("c-2")};
  writers.emplace_back([&] {
    for (int i = 0; !stop; ++i) {
      h->set_parent_cluster(texts[static_cast<std::size_t>(i % 2)]);
      h->set_zrs_data(static_cast<std::uint64_t>(i));
      // Every third round takes the value away again, so refreshes meet changes of presence as
      // well as changes of value.
      if (i % 3 == 0) h->clear_zrs_data();
    }
  });
  writers.emplace_back([&] {
    for (int i = 0; !stop; ++i) {
      h->set_online_status(i % 2 ? host_online_status::OFFLINE : host_online_status::ONLINE);
      h->set_ram_total_physical_bytes(static_cast<std::uint64_t>(i));
    }
  });
  for (int i = 0; i < 300; ++i) {
    h->update_data_cache(false);
    auto r = h->get_cached_data();
    // The first refreshes may run before the writer has stored anything, so an absent attribute is
    // a valid result here. The checks in this loop are EXPECT and not ASSERT: an early return
    // would destroy threads that are still joinable, and that terminates the process.
    if (r->has_parent_cluster()) {
      const std::string c = *r->get_parent_cluster();
      EXPECT_TRUE(c == "c-1" || c == "c-2") << c;
    }
  }
  // The writers loop until they see this flag, so it has to be set before the joins. They also use
  // locals by reference, so they must have ended before the test returns.
  stop = true;
  for (auto& t : writers) t.join();
}

}  // namespace
