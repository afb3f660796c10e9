// The flash-module handle over the scripted device API and the test clock:
// the refresh cycle with its groups, intervals and requests, the rescan
// flag, the values of each kind, persistent paths, the settable fields and
// the alias, destruction, and readers beside refreshes and writers.
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <functional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "nbm_test_support.h"
#include "vlx_mgmt_mzl/vsu/generated/vsu.h"

namespace {

using nbm_test::descriptor_fields;
using nbm_test::field;
using nbm_test::field_row;
using nbm_test::fields_of;
using nbm_test::holds;
using nbm_test::test_nbm;
using vlx::nbm_priv;

// Both sides of the group checks walk this table: group_reads() counts by it, and all_groups() is
// built from it. A group missing here would go unnoticed even when it is read. The names must be
// ones that fields_of() knows, and the order carries no meaning because the results are compared
// as sets.
const char* const k_all_groups[] = {
    "nbm_beacon", "nbm_cfg_prealloc", "nbm_client_info", "nbm_dynamic_pci", "nbm_errors",
    "nbm_fw_applied", "nbm_groomer", "nbm_hardware_info", "nbm_health", "nbm_info",
    "nbm_lifetime_extender", "nbm_performance_timestamp", "nbm_state", "nbm_usage",
    "nbm_warnings", "nbm_write_regulation_info", "nbm_write_throttling", "nbm_fw_avail",
    "nbm_performance", "nbm_tampering_info", "nbm_volume_info"};
// The groups whose default interval is one second.
const std::set<std::string> k_every_second = {"nbm_errors", "nbm_fw_applied",
                                              "nbm_performance_timestamp", "nbm_state",
                                              "nbm_usage", "nbm_warnings", "nbm_performance"};

// Runs real refreshes of a handle over the scripted device and tells from call counts which groups
// each one read. A test makes the handle with make(), calls init() for the first refresh, then
// moves the clock and calls update_data_cache(), with group_reads() taken before and read_since()
// after. handle_ has to be set before group_reads() is called, since hook fields are counted on
// it.
class nbm_handle_test : public handle_test::handle_fixture {
 protected:
  // The base set-up has to run first, because the capture and the scripted API used below are
  // inherited from it.
  void SetUp() override {
    handle_fixture::SetUp();
    vlx::vlx_logger l = vlx::get_logger("nbm_hnd_gen");
    l->removeAllAppenders();
    l->addAppender(capture_);
    l->setLevel(log4cxx::Level::getDebug());
    loggers_.push_back(l);
    // Only fields that come from the device are scripted here. Those with the source "handle" are
    // answered by the hooks, which make() switches on.
    for (const auto& f : descriptor_fields()) {
      if (f.source == "api") nbm_test::script(*api_, "nbm", f);
    }
    // The refresh must join these two with a comma, giving "/dev/vxa,/dev/disk/by-id/vx-SN1" in
    // the record.
    api_->paths("nbm", {"/dev/vxa", "/dev/disk/by-id/vx-SN1"});
  }
  // Covers only the handles kept in the two members; one held in a local variable of a test is
  // released by that test.
  void release_handles() override {
    handle_.reset();
    other_.reset();
  }
  // The result has not been refreshed yet, so get_cached_data() is null until init(). Interval
  // keys have the form "nbm:nbm_usage" with seconds as the value. The uuid is "SN1" whatever the
  // object, so two handles differ only by the library object behind them.
  boost::shared_ptr<test_nbm> make(std::map<std::string, int> intervals = {},
                                   const std::string& object = "nbm") {
    auto h = boost::make_shared<test_nbm>(
        api_, text("SN1"), api_->make_handle(object),
        boost::make_shared<handle_test::interval_settings>(std::move(intervals)));
    h->set_all_hooks();
    return h;
  }

  // How often each group was read: the presence questions of its first field.
  std::map<std::string, int> group_reads() const {
    std::map<std::string, int> out;
    for (const char* g : k_all_groups) {
      // One field stands for the whole group, which works as long as every read of a group asks
      // for its first field. Device counts belong to the object "nbm" and run on across handles,
      // while hook counts belong to handle_. A before and after pair must therefore span one and
      // the same handle.
      const field_row f = fields_of(g).front();
      out[g] = f.source == "api" ? static_cast<int>(api_->calls("nbm", "has_" + f.name))
                                 : handle_->asked(f.name);
    }
    return out;
  }
  // The groups read since `before`.
  std::set<std::string> read_since(const std::map<std::string, int>& before) const {
    std::set<std::string> out;
    for (const auto& [g, n] : group_reads()) {
      // A count that moved from 3 to 4 puts the group in the set, and so does one that moved from
      // 3 to 5. The set says that a group was read, not how many times.
      if (n != before.at(g)) out.insert(g);
    }
    return out;
  }
  std::set<std::string> all_groups() const { return {std::begin(k_all_groups), std::end(k_all_groups)}; }
  std::set<std::string> unforced_groups() const {
    // Returned as a copy, so that a step can insert the extra groups it expects without changing
    // the shared set.
    std::set<std::string> s = k_every_second;
    return s;
  }
  // The record's fields with their made values, hooks included (the read
  // rate is made from the counter, checked apart).
  void expect_every_field(const nbm_priv& r) const {
    for (const auto& f : descriptor_fields()) {
      // Fields with another source have no made value to compare with, so they are passed over
      // here and checked by name where they matter.
      if (f.source != "api" && f.source != "handle") continue;
      if (f.name == "logical_read_rate") continue;
      EXPECT_TRUE(holds(r, f));
    }
  }
  static vlx_error_t error_of(vlx_error_code_t code) {
    vlx_error_t e{};
    // The expected texts take their message from the same function that fills errors elsewhere, so
    // the tests do not repeat its wording.
    set_error(code, &e);
    return e;
  }

  boost::shared_ptr<test_nbm> handle_;
  boost::shared_ptr<test_nbm> other_;
};

// One handle through its refreshes, a step at a time: what each step reads
// from the device and the hooks, and what the record and the signal show.
TEST_F(nbm_handle_test, refresh_cycle) {
  handle_ = make();
  // Watching begins before init(), which lets the init step show that the first refresh sends no
  // change signal although every value is new.
  watch(*handle_);
  const vlx_error_code_t refused = vlx_make_error_code(7, 0);
  // act runs between two counts of group reads, and check runs after the sets were compared. The
  // reads are given as the exact set, so a group read without need fails the step as much as one
  // left out.
  struct step {
    const char* what;
    std::function<void()> act;
    std::set<std::string> reads;  // the groups read by the step
    std::function<void()> check;
  };
  // Filled by the act of the failing-open step and compared in its check. It is declared ahead of
  // the steps because their lambdas hold it by reference.
  boost::shared_ptr<nbm_priv> before_open;
  // The steps share one handle, one clock and one device, and each starts from what the last one
  // left: a pending request, a due time or an undelivered signal. Moving or removing a step
  // changes what the following ones should read.
  const std::vector<step> steps = {
      {"before init", [] {}, {}, [&] { EXPECT_FALSE(handle_->get_cached_data()); }},
      {"init reads everything", [&] { handle_->init(); }, all_groups(),
       [&] {
         auto r = handle_->get_cached_data();
         ASSERT_TRUE(r);
         EXPECT_EQ(*r->get_uuid(), "SN1");
         EXPECT_EQ(r->get_mobj_type(), vlx::managed_object_type::NBM);
         EXPECT_EQ(r->get_is_available(), 1);
         EXPECT_FALSE(r->has_parent_agent_uuid());
         EXPECT_FALSE(r->has_alias());
         EXPECT_FALSE(r->has_current_command());
         EXPECT_EQ(*r->get_persistent_paths(), "/dev/vxa,/dev/disk/by-id/vx-SN1");
         expect_every_field(*r);
         // Made from the counter the usage group stored in the same refresh.
         EXPECT_EQ(r->get_logical_read_rate(), static_cast<float>(r->get_total_logical_bytes_read()));
         EXPECT_EQ(handle_->given("logical_read_rate"), handle_->given("warranty_percent_writes_remaining"));
         EXPECT_TRUE(take_changes().empty());
         // The first refresh asks for no cache clear. The next step finds a count of 1, which
         // comes from the second refresh.
         EXPECT_EQ(api_->calls("nbm", "clear_cache"), 0u);
       }},
      {"one second later, only the one-second groups", [&] {
         advance_s(1);
         handle_->update_data_cache(false);
       },
       unforced_groups(),
       [&] {
         EXPECT_TRUE(take_changes().empty());
         EXPECT_EQ(api_->calls("nbm", "clear_cache"), 1u);
         EXPECT_EQ(api_->calls("nbm", "open"), api_->calls("nbm", "close"));
       }},
      {"a refused beacon write still requests its group", [&] {
         api_->fail("nbm", "set_beacon_state", refused, 1);
         // The setter hands back the device's refusal, yet the beacon group is still requested, so
         // the record is brought in line with whatever state the device is really in.
         EXPECT_EQ(handle_->set_beacon_state(1, nullptr), refused);
         advance_s(1);
         handle_->update_data_cache(false);
       },
       [&] { auto s = unforced_groups(); s.insert("nbm_beacon"); return s; }(), [] {}},
      {"the request is consumed", [&] {
         advance_s(1);
         handle_->update_data_cache(false);
       },
       unforced_groups(), [] {}},
      {"the target date alone reads the lifetime-extender group", [&] {
         EXPECT_EQ(handle_->set_lifetime_ext_target_date(1900000000, nullptr), 0u);
         // The test scripts the new readings itself, as the record shows what the device reports
         // and not what was written. The enabled flag changes too although only the date was set,
         // which shows that the request reads the whole group.
         api_->field_number("nbm", "lifetime_ext_target_date", 1900000000);
         api_->field_number("nbm", "lifetime_ext_enabled", 1);
         advance_s(1);
         handle_->update_data_cache(false);
       },
       [&] { auto s = unforced_groups(); s.insert("nbm_lifetime_extender"); return s; }(),
       [&] {
         auto r = handle_->get_cached_data();
         EXPECT_EQ(r->get_lifetime_ext_target_date(), 1900000000);
         EXPECT_EQ(r->get_lifetime_ext_enabled(), 1);
         auto c = take_changes();
         ASSERT_EQ(c.size(), 1u);
         // One signal carries both changes, the date and the enabled flag, because they were found
         // in the same refresh.
         EXPECT_EQ(c[0].changed.size(), 2u);
       }},
      {"a forced refresh reads every group and leaves the request", [&] {
         EXPECT_EQ(handle_->set_prealloc_enabled(1, nullptr), 0u);
         // The clock has not moved since the last refresh, so nothing is due by time; a forced
         // refresh disregards the due times. It does not consume the request either, which is why
         // the next step reads the preallocation group once more.
         handle_->update_data_cache(true);
       },
       all_groups(), [] {}},
      {"the next unforced refresh honours it", [&] {
         advance_s(1);
         handle_->update_data_cache(false);
       },
       [&] { auto s = unforced_groups(); s.insert("nbm_cfg_prealloc"); return s; }(), [] {}},
      {"a changed state value runs the tampering and volume groups", [&] {
         // The state group is read each second and notices the new value. That makes the two
         // slower groups run within the same refresh, without waiting for their own intervals.
         api_->field_number("nbm", "client_progress_pct", 42);
         advance_s(1);
         handle_->update_data_cache(false);
       },
       [&] {
         auto s = unforced_groups();
         s.insert("nbm_tampering_info");
         s.insert("nbm_volume_info");
         return s;
       }(),
       [&] { EXPECT_EQ(handle_->get_cached_data()->get_client_progress_pct(), 42); }},
      {"a state value that goes away does the same", [&] {
         api_->remove_field("nbm", "hw_failure_reason");
         // The progress change of the step before left a signal that nobody took. It is dropped
         // here so that the check sees only the signal for the removed field.
         take_changes();
         advance_s(1);
         handle_->update_data_cache(false);
       },
       [&] {
         auto s = unforced_groups();
         s.insert("nbm_tampering_info");
         s.insert("nbm_volume_info");
         return s;
       }(),
       [&] {
         auto c = take_changes();
         ASSERT_EQ(c.size(), 1u);
         EXPECT_TRUE(c[0].changed.empty());
         EXPECT_EQ(c[0].removed, std::vector<std::uint16_t>{field("hw_failure_reason").attr->key});
       }},
      {"a failing open reads nothing and moves no due time", [&] {
         api_->fail("nbm", "open", vlx_make_error_code(4, 0), 1);
         before_open = handle_->get_cached_data();
         advance_s(1);
         handle_->update_data_cache(false);
       },
       {},
       [&] {
         auto r = handle_->get_cached_data();
         // Even a refresh that could not open the device publishes a new record object. Its values
         // equal the old ones, so the comparison finds no changed or removed attribute and no
         // signal goes out.
         EXPECT_NE(r, before_open);
         vlx::attribute_bitset changed;
         vlx::attribute_bitset removed;
         before_open->compare(*r, changed, removed);
         EXPECT_FALSE(changed.any() || removed.any());
         EXPECT_TRUE(take_changes().empty());
         const std::string line = "mzl_open: " + std::string(error_of(vlx_make_error_code(4, 0)).message) +
                                  " (" + std::to_string(vlx_make_error_code(4, 0)) + ")";
         EXPECT_EQ(logged(log4cxx::Level::DEBUG_INT), std::vector<std::string>{line});
       }},
      {"the groups due then are read at the next open, at the same second", [&] {
         // The clock stands still here on purpose. The one-second groups missed by the failed open
         // must still be due, which would not hold if the failure had moved their due times.
         handle_->update_data_cache(false);
       },
       unforced_groups(), [] {}},
      {"a failing cache clear is logged and the refresh goes on", [&] {
         api_->fail("nbm", "clear_cache", vlx_make_error_code(5, 0), 1);
         advance_s(1);
         handle_->update_data_cache(false);
       },
       unforced_groups(),
       [&] {
         const std::vector<std::string> line = {
             "Failed to clear cache for handle uuid SN1.  Data will be inaccurate."};
         // The failure goes both to the module's log and to the system log with the same text. The
         // reads of this step are the usual ones, so the failed clear did not cut the refresh
         // short.
         EXPECT_EQ(logged(log4cxx::Level::ERROR_INT), line);
         EXPECT_EQ(os_texts(), line);
       }},
      {"static values are read once", [&] {
         // Neither new value may reach the record: holds() compares with the values made in SetUp.
         // Neither the long wait nor the forced refresh makes the handle ask again, and the
         // presence question for the serial number stays at one call for the whole cycle.
         api_->field_text("nbm", "serial_number", "changed");
         api_->field_real("nbm", "temp_setpoint_high_deg_c", 1.0);
         advance_s(100000);
         handle_->update_data_cache(true);
       },
       all_groups(),
       [&] {
         auto r = handle_->get_cached_data();
         EXPECT_TRUE(holds(*r, field("serial_number")));
         EXPECT_TRUE(holds(*r, field("temp_setpoint_high_deg_c")));
         EXPECT_EQ(api_->calls("nbm", "has_serial_number"), 1u);
       }},
  };
  for (const step& s : steps) {
    SCOPED_TRACE(s.what);
    auto before = group_reads();
    s.act();
    EXPECT_EQ(read_since(before), s.reads);
    s.check();
    // A failed ASSERT inside a check leaves only that lambda. Without this test the later steps
    // would run on a handle in an unknown state.
    if (::testing::Test::HasFatalFailure()) return;
  }
}

TEST_F(nbm_handle_test, parent_agent_uuid_only_when_the_data_manager_has_one) {
  vlx::vortel_data_mgr::parent_agent_uuid_ = text("agent-7");
  handle_ = make();
  handle_->init();
  auto r = handle_->get_cached_data();
  ASSERT_TRUE(r->has_parent_agent_uuid());
  EXPECT_EQ(*r->get_parent_agent_uuid(), "agent-7");
}

TEST_F(nbm_handle_test, a_device_that_reports_nothing_gives_identity_and_hooks_only) {
  for (const auto& f : descriptor_fields()) {
    if (f.source == "api") api_->remove_field("nbm", f.name);
  }
  api_->paths("nbm", {});
  handle_ = make();
  handle_->init();
  auto r = handle_->get_cached_data();
  std::set<std::string> present;
  for (const auto& f : descriptor_fields()) {
    // Presence is looked up by attribute key, so a value that the record holds under a wrong key
    // would show up as an unexpected name.
    if (r->has_val(f.attr->key)) present.insert(f.name);
  }
  std::set<std::string> expect = {"is_available", "mobj_type", "uuid"};
  for (const auto& f : descriptor_fields()) {
    // The read rate is left out because it is made from the total-bytes-read counter, which this
    // device does not report.
    if (f.source == "handle" && f.name != "logical_read_rate") expect.insert(f.name);
  }
  // The identity is not in the field table.
  if (r->has_uuid()) present.insert("uuid");
  if (r->has_mobj_type()) present.insert("mobj_type");
  if (r->has_is_available()) present.insert("is_available");
  EXPECT_EQ(present, expect);
  // The names alone would miss an attribute that is set but stands in no field table. Comparing
  // the count of all set attributes closes that gap.
  EXPECT_EQ(static_cast<std::size_t>(r->get_all_set_attrs()->count()), expect.size());
}

// The rescan flag: set by a rescan attribute that appears or changes, for
// that refresh only.
TEST_F(nbm_handle_test, rescan_required) {
  struct row {
    const char* field;
    int before;  // -1: not reported
    int after;
    bool rescan;
  };
  // A value that appears (-1 to 5) or changes (5 to 6) asks for a rescan, while one that goes away
  // or stays the same does not. The current_info rows show that appearing or changing is not
  // enough by itself: the attribute must also be one that counts for a rescan.
  const row rows[] = {
      {"minimal_mode_reason", -1, 5, true},  {"minimal_mode_reason", 5, 6, true},
      {"minimal_mode_reason", 5, -1, false}, {"minimal_mode_reason", 5, 5, false},
      {"current_errors", -1, 1, true},       {"current_errors", 1, 2, true},
      {"current_errors", 1, -1, false},      {"current_info", -1, 1, false},
      {"current_info", 1, 2, false},
  };
  auto report = [&](const char* f, int v) {
    if (v < 0) {
      api_->remove_field("nbm", f);
    } else {
      api_->field_number("nbm", f, static_cast<std::uint64_t>(v));
    }
  };
  for (const row& r : rows) {
    SCOPED_TRACE(std::string(r.field) + " " + std::to_string(r.before) + " -> " + std::to_string(r.after));
    report(r.field, r.before);
    handle_ = make();
    handle_->init();
    // The clock moves 15 seconds at a time instead of one, so groups with intervals of up to 15
    // seconds come due as well. This first quiet refresh also clears the flag that init() may have
    // raised for the values it found.
    advance_s(15);
    handle_->update_data_cache(false);
    EXPECT_FALSE(handle_->rescan_required()) << "nothing changed";
    report(r.field, r.after);
    advance_s(15);
    handle_->update_data_cache(false);
    EXPECT_EQ(handle_->rescan_required(), r.rescan);
    advance_s(15);
    handle_->update_data_cache(false);
    EXPECT_FALSE(handle_->rescan_required()) << "reset when the next refresh starts";
  }
}

TEST_F(nbm_handle_test, first_refresh_marks_a_rescan_for_what_it_finds) {
  handle_ = make();
  EXPECT_FALSE(handle_->rescan_required());
  handle_->init();
  EXPECT_TRUE(handle_->rescan_required());
  for (const auto& f : descriptor_fields()) {
    // rfind with position 0 matches only at the start of the name, so this is a prefix test. With
    // these fields gone, the other values a first refresh finds raise no rescan, as the second
    // handle shows.
    if (f.name.rfind("write_reg_", 0) == 0 || f.name.rfind("write_throttling_", 0) == 0 ||
        f.name == "current_warnings" || f.name == "current_errors" || f.name == "minimal_mode_reason") {
      api_->remove_field("nbm", f.name);
    }
  }
  other_ = make();
  other_->init();
  EXPECT_FALSE(other_->rescan_required());
}

// Floats are stored as the device gave them, bit for bit; texts as given,
// an empty one present and a null one absent.
TEST_F(nbm_handle_test, values_as_the_device_gives_them) {
  // The values are chosen for what a careless conversion would lose: 0.1 has no exact binary form,
  // minus zero equals plus zero under ==, and the last two lie at the top and the bottom of the
  // float range. The bytes are compared for that reason.
  const float floats[] = {0.1f, -0.0f, 3.4028235e38f, 1.4e-45f};
  for (float v : floats) {
    SCOPED_TRACE(v);
    api_->field_real("nbm", "current_sysmon_alert_value", v);
    api_->field_real("nbm", "temp_setpoint_high_deg_c", -v);
    api_->field_text("nbm", "device_label", "");
    api_->field_text("nbm", "device_name", "x");
    api_->set_text_null("nbm", "device_name");
    // A new handle is needed for each value, because the temperature setpoint is static and an
    // existing handle would keep the first one.
    handle_ = make();
    handle_->init();
    auto r = handle_->get_cached_data();
    float a = r->get_current_sysmon_alert_value();
    float b = r->get_temp_setpoint_high_deg_c();
    float nb = -v;
    EXPECT_EQ(std::memcmp(&a, &v, sizeof a), 0);
    EXPECT_EQ(std::memcmp(&b, &nb, sizeof b), 0);
    ASSERT_TRUE(r->has_device_label());
    EXPECT_EQ(*r->get_device_label(), "");
    EXPECT_FALSE(r->has_device_name());
  }
}

TEST_F(nbm_handle_test, persistent_paths_are_asked_once) {
  struct row {
    const char* what;
    std::vector<std::string> paths;
    const char* joined;
  };
  const row rows[] = {{"two", {"p1", "p2"}, "p1,p2"}, {"none", {}, ""}};
  for (const row& r : rows) {
    SCOPED_TRACE(r.what);
    api_->paths("nbm", r.paths);
    // Resets the call counts, so that the single question expected below belongs to this row
    // alone.
    api_->clear_log();
    handle_ = make();
    handle_->init();
    // Changed after init() read the paths. Four refreshes in all, one of them forced, must neither
    // ask again nor show "later".
    api_->paths("nbm", {"later"});
    for (int i = 0; i < 3; ++i) {
      advance_s(1);
      handle_->update_data_cache(i == 1);
    }
    EXPECT_EQ(*handle_->get_persistent_paths(), r.joined);
    // With no paths the text is empty and the presence flag is down, yet the answer counts as
    // known: the library is still asked only once.
    EXPECT_EQ(handle_->has_persistent_paths(), r.joined[0] != 0);
    auto rec = handle_->get_cached_data();
    EXPECT_EQ(rec->has_persistent_paths(), r.joined[0] != 0);
    if (rec->has_persistent_paths()) {
   EXPECT_EQ(*rec->get_persistent_paths(), r.joined);
    }
    EXPECT_EQ(api_->calls("nbm", "persistent_paths"), 1u);
  }
}

TEST_F(nbm_handle_test, compare_and_the_selected_leb) {
  handle_ = make();
  other_ = make({}, "other");
  // A second library handle to the same object, made to show that equality goes by the object and
  // not by the pointer. The test owns it and destroys it below.
  void* same = api_->make_handle("nbm");
  EXPECT_EQ(handle_->compare_nbm_handle(same), 0);
  EXPECT_NE(handle_->compare_nbm_handle(other_->get_backing_handle()), 0);
  ASSERT_FALSE(api_->comparisons().empty());
  // The order matters to the caller: the handle passed in comes first and the handle's own comes
  // second.
  EXPECT_EQ(api_->comparisons().front(), std::make_pair(same, handle_->get_backing_handle()));
  vlx_error_t e{};
  api_->destroy(&same, &e);

  handle_->init();
  EXPECT_EQ(handle_->set_selected_leb(12, nullptr), 0u);
  std::uint64_t written = 0;
  ASSERT_TRUE(api_->last_set("nbm", "set_selected_leb", &written));
  EXPECT_EQ(written, 12u);
  auto before = group_reads();
  advance_s(1);
  handle_->update_data_cache(false);
  // Unlike the beacon and preallocation setters, selecting a LEB requests no group.
  EXPECT_EQ(read_since(before), unforced_groups());
}

TEST_F(nbm_handle_test, intervals_from_the_settings_once_per_process) {
  // The first handle's settings fix the usage interval at 5 seconds. init() reads the group at
  // second 0, so it is due again at 5 and at 10; had the later value of 2 been taken, it would be
  // read at 2, 4, 6, 8 and 10.
  handle_ = make({{"nbm:nbm_usage", 5}});
  handle_->init();
  // A second handle's other settings come too late: the interval is read.
  other_ = make({{"nbm:nbm_usage", 2}}, "other");
  other_->init();
  std::vector<int> read_at;
  for (int s = 1; s <= 10; ++s) {
    // Counted on the object "nbm" only, so reads through the second handle, which stands on
    // "other", do not mix in.
    auto before = api_->calls("nbm", "has_ram_usage_current_bytes");
    advance_s(1);
    handle_->update_data_cache(false);
    if (api_->calls("nbm", "has_ram_usage_current_bytes") != before) read_at.push_back(s);
  }
  EXPECT_EQ(read_at, (std::vector<int>{5, 10}));
}

// Due times run on the monotonic clock in 64 bits: the wall clock set back
// holds no group, and a count of seconds past 2038 does not wrap.
TEST_F(nbm_handle_test, clock_edges) {
  struct row {
    const char* what;
    std::int64_t start_s;       // the clock before the first refresh
    std::int64_t wall_step_s;   // the wall clock moved after it
  };
  // A signed 32-bit count of seconds ends at 2147483647, and 3000000000 lies beyond it. In the
  // first row, due times kept on the wall clock would hold the one-second groups back for a day.
  const row rows[] = {
      {"wall clock set back a day", 1800000000, -86400},
      {"past 2038", 3000000000, 0},
      {"past 2038, wall clock set back", 3000000000, -3600},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.what);
    vlx::time_helpers::test_clock::set(r.start_s * 1000000);
    handle_ = make();
    handle_->init();
    // Moved only after init() has set the due times, and only the wall clock jumps; the monotonic
    // clock goes on from where it was.
    vlx::time_helpers::test_clock::step_wall(r.wall_step_s * 1000000);
    for (int i = 0; i < 3; ++i) {
      auto before = group_reads();
      advance_s(1);
      handle_->update_data_cache(false);
      EXPECT_EQ(read_since(before), unforced_groups());
    }
  }
}

// Settable fields through modify_object: order, the first failure, the
// forced refresh after success.
TEST_F(nbm_handle_test, modify_object) {
  const vlx_error_code_t refused = vlx_make_error_code(9, 0);
  struct row {
    const char* what;
    std::function<boost::shared_ptr<vlx::mobj_bucket>()> record;
    std::vector<const char*> refuse;
    vlx_error_code_t result;
    std::vector<std::string> written;
    bool refreshed;
    std::vector<std::string> errors;
  };
  auto nbm_with = [](std::function<void(nbm_priv&)> fill) {
    // fill is captured by value because the returned function runs long after nbm_with() has
    // ended. Each run builds a fresh record.
    return [fill] {
      auto r = boost::make_shared<nbm_priv>();
      fill(*r);
      return boost::shared_ptr<vlx::mobj_bucket>(r);
    };
  };
  const std::string refused_text = " (" + std::to_string(refused) + ")";
  const std::string msg = error_of(refused).message;
  // Writing runs in a fixed order, whatever order the record was filled in: beacon, lifetime
  // enabled, target date, preallocation. The first refusal ends it, with earlier writes left
  // standing and no refresh. The serial number is ignored because it is not settable, and an empty
  // record writes nothing yet still brings a forced refresh.
  const row rows[] = {
      {"only preallocation", nbm_with([](nbm_priv& r) { r.set_prealloc_enabled(1); }), {}, 0,
       {"set_prealloc_enabled"}, true, {}},
      {"beacon refused before preallocation",
       nbm_with([](nbm_priv& r) {
         r.set_beacon_state(1);
         r.set_prealloc_enabled(1);
       }),
       {"set_beacon_state"}, refused, {"set_beacon_state"}, false,
       {"Failed to set_beacon_state. Result: " + msg + refused_text}},
      {"lifetime enabled written, target date refused",
       nbm_with([](nbm_priv& r) {
         r.set_lifetime_ext_enabled(1);
         r.set_lifetime_ext_target_date(1900000000);
       }),
       {"set_lifetime_ext_target_date"}, refused,
       {"set_lifetime_ext_enabled", "set_lifetime_ext_target_date"}, false,
       {"Failed to set_lifetime_ext_target_date. Result: " + msg + refused_text}},
      {"all four in order",
       nbm_with([](nbm_priv& r) {
         r.set_prealloc_enabled(0);
         r.set_lifetime_ext_target_date(5);
         r.set_lifetime_ext_enabled(0);
         r.set_beacon_state(1);
         r.set_serial_number(boost::make_shared<const std::string>("not written"));
       }),
       {}, 0,
       {"set_beacon_state", "set_lifetime_ext_enabled", "set_lifetime_ext_target_date",
        "set_prealloc_enabled"},
       true, {}},
      {"an empty record", nbm_with([](nbm_priv&) {}), {}, 0, {}, true, {}},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.what);
    capture_->clear();
    vlx_testing::os_calls.clear();
    handle_ = make();
    handle_->init();
    for (const char* e : r.refuse) api_->fail("nbm", e, refused, 1);
    // Cleared after init(), so that the writes, reads and opens counted below come from
    // modify_object() alone.
    api_->clear_log();
    vlx_error_t err{};
    EXPECT_EQ(handle_->modify_object(r.record(), err), r.result);
    std::vector<std::string> written;
    for (const auto& e : api_->entries()) {
      if (e.rfind("set_", 0) == 0) written.push_back(e);
    }
    EXPECT_EQ(written, r.written);
    // A forced refresh reads the daily groups too.
    EXPECT_EQ(api_->calls("nbm", "has_total_data_leb_count"), r.refreshed ? 1u : 0u);
    // A refused write shows no open at all, so the setters do not open the device; the single open
    // of a successful call belongs to the refresh.
    EXPECT_EQ(api_->calls("nbm", "open"), r.refreshed ? 1u : 0u);
    EXPECT_EQ(logged(log4cxx::Level::ERROR_INT), r.errors);
    EXPECT_EQ(os_texts(), r.errors);
    if (r.result != 0) {
   EXPECT_STREQ(err.message, msg.c_str());
    }
  }
}

TEST_F(nbm_handle_test, modify_object_rereads_what_it_wrote) {
  handle_ = make();
  handle_->init();
  auto r = boost::make_shared<nbm_priv>();
  r->set_prealloc_enabled(0);
  // The device is made to report the new value before the write, since the scripted write does not
  // feed its own readings. The record must show it without any clock step, which only the forced
  // refresh can do.
  api_->field_number("nbm", "prealloc_enabled", 0);
  vlx_error_t err{};
  ASSERT_EQ(handle_->modify_object(r, err), 0u);
  EXPECT_EQ(handle_->get_cached_data()->get_prealloc_enabled(), 0);
  // The forced refresh left the request: the next unforced refresh reads it again.
  auto before = group_reads();
  advance_s(1);
  handle_->update_data_cache(false);
  auto s = unforced_groups();
  s.insert("nbm_cfg_prealloc");
  EXPECT_EQ(read_since(before), s);
}

TEST_F(nbm_handle_test, modify_object_with_another_kind_of_record) {
  handle_ = make();
  handle_->init();
  api_->clear_log();
  auto vsu = boost::make_shared<vlx::vsu_priv>();
  vlx_error_t err{};
  EXPECT_EQ(handle_->modify_object(vsu, err), 11u);
  EXPECT_STREQ(err.message, "Internal failure.");
  // The record's type is checked before anything is sent, so the device sees no call at all.
  EXPECT_TRUE(api_->log().empty());
  const std::vector<std::string> line = {"Unable to cast mobj_bucket to a nbm_priv"};
  EXPECT_EQ(logged(log4cxx::Level::ERROR_INT), line);
  EXPECT_EQ(os_texts(), line);
}

TEST_F(nbm_handle_test, a_failing_refresh_after_a_write_is_logged_not_thrown) {
  handle_ = make();
  handle_->init();
  // The hook throws inside the forced refresh. By then the beacon has been written, so the call
  // still reports success and the failure is only logged.
  handle_->throw_once("applied_fw_revision");
  auto r = boost::make_shared<nbm_priv>();
  r->set_beacon_state(0);
  vlx_error_t err{};
  EXPECT_EQ(handle_->modify_object(r, err), 0u);
  EXPECT_EQ(logged(log4cxx::Level::ERROR_INT),
            std::vector<std::string>{
                "Refresh after writing settable fields failed: hook applied_fw_revision failed"});
  // The handle refreshes again afterwards.
  advance_s(1);
  handle_->update_data_cache(false);
  EXPECT_TRUE(handle_->get_cached_data());
}

TEST_F(nbm_handle_test, alias) {
  handle_ = make();
  handle_->init();
  vlx_error_t err{};
  // Starts out as an error, so that the zero checked below proves that success resets the
  // structure.
  err.code = 3;
  EXPECT_EQ(handle_->set_alias(text("db disk"), &err), 0u);
  EXPECT_EQ(err.code, 0u);
  EXPECT_TRUE(handle_->has_alias());
  EXPECT_FALSE(handle_->get_cached_data()->has_alias()) << "no refresh of its own";
  advance_s(1);
  handle_->update_data_cache(false);
  ASSERT_TRUE(handle_->get_cached_data()->has_alias());
  EXPECT_EQ(*handle_->get_cached_data()->get_alias(), "db disk");
  handle_->clear_alias();
  EXPECT_FALSE(handle_->has_alias());
  // Clearing lowers only the presence flag and leaves the old text in place. Callers have to ask
  // has_alias() before they use the text.
  EXPECT_EQ(*handle_->get_alias(), "db disk");
  advance_s(1);
  handle_->update_data_cache(false);
  EXPECT_FALSE(handle_->get_cached_data()->has_alias());
}

TEST_F(nbm_handle_test, current_command_copied_with_its_flags) {
  handle_ = make();
  handle_->init();
  ASSERT_TRUE(handle_->try_claim("op-1", vlx::operation_type::FORMAT_NBM, text("Formatting")));
  handle_->set_current_command_progress("op-1", 30, false);
  advance_s(1);
  handle_->update_data_cache(false);
  auto r = handle_->get_cached_data();
  ASSERT_TRUE(r->has_current_command());
  EXPECT_EQ(r->get_current_command(), vlx::operation_type::FORMAT_NBM);
  EXPECT_EQ(*r->get_current_command_phase(), "Formatting");
  EXPECT_EQ(r->get_current_command_progress(), 30);
  ASSERT_TRUE(handle_->release("op-1"));
  advance_s(1);
  handle_->update_data_cache(false);
  r = handle_->get_cached_data();
  EXPECT_FALSE(r->has_current_command());
  EXPECT_FALSE(r->has_current_command_phase());
  // Release takes away the command and its phase but not the number, so a progress of 30 says
  // nothing about a running command unless has_current_command() is true.
  EXPECT_EQ(r->get_current_command_progress(), 30) << "the progress stays";
}

TEST_F(nbm_handle_test, destruction) {
  struct row {
    const char* what;
    bool null_handle;
    bool destroy_fails;
    std::size_t destroys;
    std::vector<std::string> errors;
  };
  const row rows[] = {
      {"live handle", false, false, 1, {}},
      {"no library handle", true, false, 0, {}},
      {"destroy fails", false, true, 1, {"Failed to destroy handle (type: nbm, sdk: mzl)."}},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.what);
    capture_->clear();
    vlx_testing::os_calls.clear();
    api_->clear_log();
    // A failure set without a count stays in force, so each row first removes what an earlier one
    // may have left.
    api_->heal("nbm", "destroy");
    if (r.destroy_fails) api_->fail("nbm", "destroy", vlx_make_error_code(2, 0));
    if (r.null_handle) {
      // init() is not called on this handle. Its construction and destruction must both leave the
      // library alone, as the empty log shows.
      handle_ = boost::make_shared<test_nbm>(api_, text("SN1"), nullptr,
                                             boost::make_shared<handle_test::interval_settings>());
    } else {
      handle_ = make();
      handle_->init();
    }
    // Drops the last reference, so the destructor runs here and its calls and messages can be
    // checked at once.
    handle_.reset();
    EXPECT_EQ(api_->calls("destroy"), r.destroys);
    EXPECT_EQ(logged(log4cxx::Level::ERROR_INT), r.errors);
    EXPECT_EQ(os_texts(), r.errors);
    if (r.null_handle) {
   EXPECT_TRUE(api_->log().empty());
    }
  }
  api_->heal("nbm", "destroy");
}

// Readers on other threads beside refreshes, setters and current-command
// writers: every snapshot is a whole record, and a request raised while a
// refresh runs is honoured by the next one.
TEST_F(nbm_handle_test, readers_beside_refreshes_and_writers) {
  // Both counters start out equal, so that even the record of the first refresh passes the
  // readers' test.
  api_->field_number("nbm", "ram_usage_current_bytes", 1000);
  api_->field_number("nbm", "ram_usage_peak_bytes", 1000);
  handle_ = make();
  handle_->init();
  std::atomic<bool> stop{false};
  std::atomic<int> torn{0};
  std::atomic<long> seen{0};
  std::vector<std::thread> threads;
  for (int i = 0; i < 3; ++i) {
    threads.emplace_back([&] {
      while (!stop.load()) {
        auto r = handle_->get_cached_data();
        // The usage group writes both counters in one refresh.
        if (r->get_ram_usage_current_bytes() != r->get_ram_usage_peak_bytes()) ++torn;
        ++seen;
      }
    });
  }
  threads.emplace_back([&] {
    // Keeps beacon requests coming in while the refreshes consume them, with the state alternating
    // between 0 and 1.
    for (int i = 0; !stop.load(); ++i) handle_->set_beacon_state(static_cast<std::uint8_t>(i & 1), nullptr);
  });
  threads.emplace_back([&] {
    for (int i = 0; !stop.load(); ++i) {
      if (handle_->try_claim("op", vlx::operation_type::UPDATE_FW_NBM, text("Updating"))) {
        handle_->set_current_command_progress("op", static_cast<std::uint8_t>(i % 100), false);
        handle_->release("op");
      }
    }
  });
  // Only this thread refreshes and only it changes the counters, both before the refresh starts. A
  // reader that sees them differ has therefore caught a half-written record. Every tenth refresh
  // is forced, ten of the hundred.
  for (int i = 0; i < 100; ++i) {
    api_->field_number("nbm", "ram_usage_current_bytes", static_cast<std::uint64_t>(i));
    api_->field_number("nbm", "ram_usage_peak_bytes", static_cast<std::uint64_t>(i));
    advance_s(1);
    handle_->update_data_cache(i % 10 == 0);
    auto r = handle_->get_cached_data();
    // The claiming thread may be at any point, so the command may or may not be there, but command
    // and phase have to be copied as a pair.
    EXPECT_EQ(r->has_current_command(), r->has_current_command_phase());
  }
  stop.store(true);
  for (auto& t : threads) t.join();
  EXPECT_EQ(torn.load(), 0);
  // Without a single snapshot read, a count of zero torn records would prove nothing.
  EXPECT_GT(seen.load(), 0);

  // A beacon write made while a refresh runs (from a hook of that refresh,
  // on another thread) is read by the refresh after it.
  std::thread writer;
  handle_->on_ask("logical_write_rate", [&] {
    writer = std::thread([&] { handle_->set_beacon_state(1, nullptr); });
  });
  advance_s(1);
  handle_->update_data_cache(false);
  // Joined only after the refresh has returned, and before the count is taken. The request is then
  // certain to be raised, and the one further read can come only from the refresh that follows.
  writer.join();
  auto before = api_->calls("nbm", "has_beacon_state");
  advance_s(1);
  handle_->update_data_cache(false);
  EXPECT_EQ(api_->calls("nbm", "has_beacon_state"), before + 1);
}

}  // namespace
