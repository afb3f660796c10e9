// The attach and detach operation handles over the scripted device API and
// the test clock: the life of one operation as seen on its record, on the
// handle and on the module's current command; the settable fields; the
// operation manager's life cycle; and one operation at a time per module.
#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "op_handle_test_support.h"
#include "vlx_mgmt/common/op_mgr_base.h"
#include "vlx_mgmt/common/vortel_data_mgr.h"

namespace {

using namespace op_test;
using vlx::const_string_ptr_t;
using vlx::managed_object_type;
using vlx::nbm_current_command;
using vlx::op_hnd_base;
using vlx_testing::scripted_mzl_api;

// The fixture's start time brought down to the unit of the records' timestamps. The tests compare
// timestamps for equality with it, which works because no row of the life table moves the test
// clock.
constexpr std::uint64_t k_now_s = static_cast<std::uint64_t>(handle_test::k_t0 / 1000000);

// Scripts the library operation "op" to have stopped, with a scan mode to
// read back (ignored by a handle that reads nothing back).
void library_stops(scripted_mzl_api& api, vlx_error_code_t result) {
  // The result has to be scripted along with the stop, since the refresh that notices the stop
  // also collects the result. The scan mode takes two entries, a presence answer of 1 and the
  // value 2, and the attach's read-back is later checked against that 2.
  api.op_running("op", {0});
  api.op_result("op", result);
  api.set_number("op", "nbm_attach_has_scan_mode", 1);
  api.set_number("op", "nbm_attach_scan_mode", 2);
}

// -- the life of one operation ----------------------------------------------------

enum class on_parent { nothing, this_op, other_op };

// One scenario and everything expected after it. `act` runs once the handle has been initialised,
// so the first refresh is already behind it; the other members state what the record, the handle,
// the module and the library's call log must then show, for each of the three handle types.
struct life_row {
  const char* name;
  bool sub;
  // What happens after the first refresh; start() results go to *started.
  std::function<void(scripted_mzl_api&, nbm_current_command&, op_hnd_base&, vlx_error_t* started)> act;
  operation_status::enumeration status;
  // nullptr: no phase; "running": the handle type's shared running phase.
  const char* phase;
  // Empty means the record carries no result at all, which differs from 0, a collected success
  // without a message.
  std::optional<std::uint64_t> result_code;  // with its message when non-zero
  bool timestamp_end;
  bool sub_operations_executed;
  on_parent parent;
  bool parent_progress;  // the library's progress (40) reached the module
  // Empty means start() was not called. 0 is an accepted start, 32 a start refused because the
  // module is taken, and another code a start that got past the claim and then failed.
  std::optional<std::uint64_t> start_code;
  std::size_t op_starts;
  std::size_t result_waits;     // op_wait_for_result calls of a handle that reads nothing back
  bool read_back;               // the parameters were read back (and waited for once more)
  bool signalled;               // a change signal after the first refresh
};

// The module's phase is compared with this by pointer, so the claim in the table and the later
// check must share this one object; a second string reading "Other" would not match.
const const_string_ptr_t k_other_phase = boost::make_shared<const std::string>("Other");

void refresh(op_hnd_base& h) { h.update_data_cache(false); }

const std::vector<life_row>& life_rows() {
  // Built on first use and then shared by the test's three type instantiations. The actions
  // therefore capture nothing and take the scripted API, the module and the handle as arguments.
  static const std::vector<life_row> rows = {
      {"created_never_started_refreshed", false,
       [](scripted_mzl_api&, nbm_current_command&, op_hnd_base& h, vlx_error_t*) { refresh(h); },
       operation_status::INIT, "Initializing", std::nullopt, false, false, on_parent::nothing, true,
       std::nullopt, 0, 0, false, false},
      {"op_start_fails", false,
       [](scripted_mzl_api& api, nbm_current_command&, op_hnd_base& h, vlx_error_t* started) {
         // A start that the library refuses still ends the operation: the record gets code 10, an
         // end time and no phase, and the module is free again. No result is waited for, as the
         // code comes from the start itself, but a handle that reads back still probes its
         // parameters.
         api.fail("op", "op_start", 10, 1);
         *started = h.start();
         refresh(h);
       },
       operation_status::STOPPED, nullptr, 10, true, false, on_parent::nothing, true, 10, 1, 0, true,
       true},
      {"started_while_another_operation_holds_the_module", false,
       [](scripted_mzl_api&, nbm_current_command& p, op_hnd_base& h, vlx_error_t* started) {
         // ASSERT_TRUE returns from this lambda only. If the claim failed, `started` would keep
         // its zeros and the row's checks would still run, so expect further failures after this
         // one.
         ASSERT_TRUE(p.try_claim("other-op", operation_type::FORMAT_NBM, k_other_phase));
         *started = h.start();
         refresh(h);
       },
       // The progress reached the module at the first refresh, before the claim.
       operation_status::INIT, "Initializing", std::nullopt, false, false, on_parent::other_op, true,
       32, 0, 0, false, false},
      {"started", false,
       [](scripted_mzl_api& api, nbm_current_command&, op_hnd_base& h, vlx_error_t* started) {
         api.op_running("op", {1});
         *started = h.start();
         refresh(h);
       },
       operation_status::RUNNING, "running", std::nullopt, false, false, on_parent::this_op, true, 0,
       1, 0, false, true},
      {"sub_operation_started", true,
       [](scripted_mzl_api& api, nbm_current_command&, op_hnd_base& h, vlx_error_t* started) {
         api.op_running("op", {1});
         *started = h.start();
         refresh(h);
         // Progress goes to 41 and back to 40. The row expects no change signal from these moves,
         // and ending on 40 keeps the progress check common to all rows valid.
         api.op_progress("op", {41});
         refresh(h);
         api.op_progress("op", {40});
         refresh(h);
       },
       operation_status::RUNNING, "Initializing", std::nullopt, false, false, on_parent::nothing, true,
       0, 1, 0, false, false},
      {"first_refresh_after_the_library_stops", false,
       [](scripted_mzl_api& api, nbm_current_command&, op_hnd_base& h, vlx_error_t* started) {
         api.op_running("op", {1});
         *started = h.start();
         refresh(h);
         // The stop is scripted between two refreshes, so the first sees the operation running and
         // the second collects the result. After that single collecting refresh the executed
         // sub-operations are still absent from the record; they appear one refresh later, as the
         // last two rows expect.
         library_stops(api, 0);
         refresh(h);
       },
       operation_status::STOPPED, nullptr, 0, true, false, on_parent::nothing, true, 0, 1, 1, true,
       true},
      {"library_ends_with_error_10_refreshed_again", false,
       [](scripted_mzl_api& api, nbm_current_command&, op_hnd_base& h, vlx_error_t* started) {
         api.op_running("op", {1});
         *started = h.start();
         refresh(h);
         library_stops(api, 10);
         refresh(h);
         // The two extra refreshes must not collect again: the row still expects one wait for the
         // result, and the code stays 10. They also bring in the executed sub-operations, so a
         // failed operation reports them just as a successful one does.
         refresh(h);
         refresh(h);
       },
       operation_status::STOPPED, nullptr, 10, true, true, on_parent::nothing, true, 0, 1, 1, true,
       true},
      {"next_refresh_after_success", false,
       [](scripted_mzl_api& api, nbm_current_command&, op_hnd_base& h, vlx_error_t* started) {
         api.op_running("op", {1});
         *started = h.start();
         refresh(h);
         library_stops(api, 0);
         refresh(h);
         refresh(h);
       },
       operation_status::STOPPED, nullptr, 0, true, true, on_parent::nothing, true, 0, 1, 1, true,
       true},
  };
  return rows;
}

// Typed fixture: each handle type's traits supply the expected type, phase and read-back, so one
// table serves all three.
template <class T>
class op_life : public op_fixture {};

using op_kinds = ::testing::Types<attach_traits, detach_traits, format_traits>;
TYPED_TEST_SUITE(op_life, op_kinds);

TYPED_TEST(op_life, each_state_on_the_record_the_handle_and_the_module) {
  using T = TypeParam;
  using R = typename T::record;
  for (const life_row& row : life_rows()) {
    SCOPED_TRACE(row.name);
    // Each row gets its own API and module. Call counts then start at zero, and a claim left
    // behind, such as the one "other-op" keeps, can't block the next row's start.
    this->api_ = boost::make_shared<scripted_mzl_api>();
    this->parent_ = boost::make_shared<nbm_current_command>();
    // Scripted before init(), because init() makes the first refresh. That refresh already carries
    // 40 to the still unclaimed module, which is why every row expects progress there, even those
    // whose operation never holds the module.
    this->api_->op_progress("op", {40});
    auto h = this->template make<typename T::hnd>("op", "op-1", row.sub);
    this->watch(*h);
    h->init();
    vlx_error_t started{};
    row.act(*this->api_, *this->parent_, *h, &started);

    auto rec = h->get_cached_data();
    ASSERT_TRUE(rec);
    // Identity and static data.
    EXPECT_EQ(rec->get_mobj_type(), h->get_mobj_type());
    EXPECT_EQ(rec->get_type_value(), T::op);
    EXPECT_EQ(*rec->get_op_parent_obj(), "nbm-1");
    // Status, on the record and as the handle holds it.
    EXPECT_EQ(rec->get_status(), row.status);
    // The qualified call goes straight to the getter of op_hnd_base_gen, past any override in a
    // derived class, so this checks the value stored in the handle.
    EXPECT_EQ(h->vlx::op_hnd_base_gen::get_status(), row.status);
    // Phase.
    if (row.phase == nullptr) {
      EXPECT_FALSE(rec->has_phase());
      EXPECT_FALSE(h->has_phase());
    } else if (std::string(row.phase) == "running") {
      ASSERT_TRUE(rec->has_phase());
      // Comparing the smart pointers compares addresses: an equal text in a new string would fail
      // here. The next check covers the wording.
      EXPECT_EQ(rec->get_phase(), T::phase_object());  // the one shared object
      EXPECT_EQ(*rec->get_phase(), T::phase);
      EXPECT_EQ(h->get_phase(), T::phase_object());
    } else {
      ASSERT_TRUE(rec->has_phase());
      EXPECT_EQ(*rec->get_phase(), row.phase);
      EXPECT_EQ(*h->get_phase(), row.phase);
    }
    // Result.
    EXPECT_EQ(rec->has_result_code(), row.result_code.has_value());
    if (row.result_code) {
      EXPECT_EQ(rec->get_result_code(), *row.result_code);
    }
    // A message goes only with a failure. Code 10 needs both code and message, code 0 needs the
    // code alone, and an empty expectation needs neither.
    const bool has_msg = row.result_code && *row.result_code != 0;
    ASSERT_EQ(rec->has_result_msg(), has_msg);
    if (has_msg) {
      EXPECT_EQ(*rec->get_result_msg(), message_of(*row.result_code));
    }
    EXPECT_EQ(rec->has_timestamp_end(), row.timestamp_end);
    if (row.timestamp_end) {
      EXPECT_EQ(rec->get_timestamp_end(), k_now_s);
    }
    EXPECT_EQ(rec->has_sub_operations_executed(), row.sub_operations_executed);
    if (row.sub_operations_executed) {
      // The expected text is the operation's own type number in decimal, so a plain operation
      // counts itself as the one executed.
      EXPECT_EQ(*rec->get_sub_operations_executed(), std::to_string(static_cast<int>(T::op)));
    }
    // The progress the library reports, on the record and the module.
    EXPECT_EQ(rec->get_progress_percent(), 40u);
    // The module's current command.
    const auto p = this->parent();
    // The expected holder decides what is compared. For this operation and for the other one the
    // phase is compared by pointer, so the module must hand out the very object given with the
    // claim.
    switch (row.parent) {
      case on_parent::nothing:
        EXPECT_FALSE(p.has_command);
        EXPECT_FALSE(p.has_phase);
        EXPECT_TRUE(p.owner.empty());
        break;
      case on_parent::this_op:
        EXPECT_TRUE(p.has_command);
        EXPECT_EQ(p.command, T::op);
        EXPECT_TRUE(p.has_phase);
        EXPECT_EQ(p.phase, T::phase_object());
        EXPECT_EQ(p.owner, "op-1");
        break;
      case on_parent::other_op:
        EXPECT_EQ(p.command, operation_type::FORMAT_NBM);
        EXPECT_EQ(p.phase, k_other_phase);
        EXPECT_EQ(p.owner, "other-op");
        break;
    }
    EXPECT_EQ(p.has_progress, row.parent_progress);
    if (row.parent_progress) {
      EXPECT_EQ(p.progress, 40);
    }
    // A start that got past the claim stamps the start and marks the latest.
    const bool stamped = row.start_code && *row.start_code != 32;
    // A start that fails in the library is stamped too: code 10 gives true, while code 32 and a
    // start never made give false. A refused start thus leaves no trace of an attempt on the
    // record.
    EXPECT_EQ(rec->has_timestamp_start(), stamped);
    EXPECT_EQ(rec->has_is_latest(), stamped);
    if (stamped) {
      EXPECT_EQ(rec->get_timestamp_start(), k_now_s);
      EXPECT_EQ(rec->get_is_latest(), 1);
    }
    // What start() answered.
    if (row.start_code) {
      EXPECT_EQ(vlx_error_code_of(started), *row.start_code);
      if (*row.start_code != 0) {
        EXPECT_STREQ(started.message, message_of(*row.start_code).c_str());
      }
    }
    // The library calls.
    EXPECT_EQ(this->api_->calls("op", "op_start"), row.op_starts);
    // Reading back costs one more wait, but only where a result was collected. After a normal stop
    // attach and format wait 1 + 1 = 2 times and detach once; after a failed start the count is 0,
    // although the parameters are still probed.
    const bool waits_for_read_back = T::reads_back && row.read_back && row.result_waits > 0;
    EXPECT_EQ(this->api_->calls("op", "op_wait_for_result"), row.result_waits + (waits_for_read_back ? 1 : 0));
    if (T::reads_back) {
      EXPECT_EQ(this->api_->calls("op", T::readback_probe) > 0, row.read_back);
      // This has to be decided at compile time, since the branch uses getters of the attach record
      // that the other record types need not have.
      if constexpr (std::is_same_v<R, vlx::nbm_attach_priv>) {
        // Only the stopped library operations were scripted with a scan mode.
        const bool scripted = row.read_back && row.result_waits > 0;
        EXPECT_EQ(rec->has_scan_mode(), scripted);
        if (scripted) {
          EXPECT_EQ(static_cast<std::uint64_t>(rec->get_scan_mode()), 2u);
        }
        EXPECT_FALSE(rec->has_auto_online_all_vsu());
      }
    } else {
      // rfind with position 0 is a starts-with test. No logged library call may begin with the
      // handle's kind, which proves that this handle asks for none of its parameters.
      for (const std::string& e : this->api_->entries()) EXPECT_NE(e.rfind(T::kind, 0), 0u) << e;
    }
    EXPECT_EQ(!this->take_changes().empty(), row.signalled);
    // Dropped before the last two checks, because they concern what the handle's end does: its
    // library operation must be given back without an ownership fault, and a claim still held, as
    // in the "started" row, must be let go. Only the foreign claim may remain.
    this->drop(h);
    EXPECT_EQ(this->api_->ownership_faults(), std::vector<std::string>());
    EXPECT_EQ(this->parent_->is_claimed(), row.parent == on_parent::other_op);
  }
}

// -- settable fields ------------------------------------------------------------------

struct settable_row {
  const char* name;
  // A factory returning the base pointer, so that each run gets a fresh record and a row can also
  // pass the wrong kind of record.
  std::function<boost::shared_ptr<vlx::mobj_bucket>()> request;
  const char* failing;  // the setter entry that refuses, or nullptr
  vlx_error_code_t expect_rc;
  // A setter that refuses is still listed, since it was called; the ones after it must be missing.
  std::vector<std::string> expect_sets;  // setter entries called, in order
  const char* expect_line;               // the error line, or nullptr
};

class op_settable : public op_fixture {
 protected:
  // Runs modify_object once per row on a new handle and checks the code both as returned and in
  // `err`, the setters in call order, and the error line, which has to appear once in the log and
  // once in the operating system's log.
  template <class H>
  void run(const std::vector<settable_row>& rows) {
    for (const settable_row& row : rows) {
      SCOPED_TRACE(row.name);
      api_ = boost::make_shared<scripted_mzl_api>();
      // Both logs outlive a row, so they are emptied here; otherwise a line from an earlier
      // refusal would be counted against this row.
      capture_->clear();
      vlx_testing::os_calls.clear();
      auto h = make<H>("op", "op-1");
      h->init();
      if (row.failing) api_->fail("op", row.failing, 7);
      // Counted after init(), which refreshes by itself. The same count after modify_object shows
      // that no refresh took place.
      const std::size_t refreshes = api_->calls("op", "op_is_running");
      vlx_error_t err{};
      EXPECT_EQ(h->modify_object(row.request(), err), row.expect_rc);
      EXPECT_EQ(vlx_error_code_of(err), row.expect_rc);
      // modify_object never refreshes.
      EXPECT_EQ(api_->calls("op", "op_is_running"), refreshes);
      std::vector<std::string> sets;
      for (const std::string& e : api_->entries()) {
        // Keeps the setters and drops everything else: "nbm_attach_set_scan_mode" contains
        // "_set_", while "nbm_attach_has_scan_mode" does not.
        if (e.find("_set_") != std::string::npos) sets.push_back(e);
      }
      EXPECT_EQ(sets, row.expect_sets);
      std::vector<std::string> lines;
      if (row.expect_line) lines.push_back(row.expect_line);
      EXPECT_EQ(logged(log4cxx::Level::ERROR_INT), lines);
      EXPECT_EQ(os_texts(), lines);
      drop(h);
    }
  }
};

TEST_F(op_settable, attach_writes_auto_online_then_scan_mode_and_stops_at_a_refusal) {
  auto both = [] {
    auto r = boost::make_shared<vlx::nbm_attach_priv>();
    r->set_auto_online_all_vsu(1);
    r->set_scan_mode(static_cast<nbm_attach_scan_mode_t>(2));
    return r;
  };
  const std::string refused = "Failed to set_auto_online_all_vsu. Result: " + message_of(7) + " (7)";
  const std::string scan_refused = "Failed to set_scan_mode. Result: " + message_of(7) + " (7)";
  // The rows hold plain pointers into these strings, so the strings have to live, unchanged, until
  // run() returns.
  static std::string refused_s, scan_refused_s;
  refused_s = refused;
  scan_refused_s = scan_refused;
  // An empty request succeeds without touching the library. A record of another kind is turned
  // away with 11 before the first setter is called, so it can't be applied in part.
  run<vlx::nbm_attach_hnd>({
      {"both", both, nullptr, 0,
       {"nbm_attach_set_auto_online_all_vsu", "nbm_attach_set_scan_mode"}, nullptr},
      {"neither", [] { return boost::make_shared<vlx::nbm_attach_priv>(); }, nullptr, 0, {}, nullptr},
      {"auto_online_refused_never_sets_the_scan_mode", both, "nbm_attach_set_auto_online_all_vsu", 7,
       {"nbm_attach_set_auto_online_all_vsu"}, refused_s.c_str()},
      {"scan_mode_refused", both, "nbm_attach_set_scan_mode", 7,
       {"nbm_attach_set_auto_online_all_vsu", "nbm_attach_set_scan_mode"}, scan_refused_s.c_str()},
      {"another_kind_of_record", [] { return boost::make_shared<vlx::nbm_detach_priv>(); }, nullptr, 11,
       {}, "Unable to cast mobj_bucket to a nbm_attach_priv"},
  });
}

TEST_F(op_settable, detach_writes_force_and_logs_a_refusal) {
  auto force = [] {
    auto r = boost::make_shared<vlx::nbm_detach_priv>();
    r->set_force(1);
    return r;
  };
  static std::string refused_s;
  refused_s = "Failed to set_force. Result: " + message_of(7) + " (7)";
  run<vlx::nbm_detach_hnd>({
      {"force", force, nullptr, 0, {"nbm_detach_set_force"}, nullptr},
      {"neither", [] { return boost::make_shared<vlx::nbm_detach_priv>(); }, nullptr, 0, {}, nullptr},
      {"force_refused", force, "nbm_detach_set_force", 7, {"nbm_detach_set_force"}, refused_s.c_str()},
      {"another_kind_of_record", [] { return boost::make_shared<vlx::nbm_attach_priv>(); }, nullptr, 11,
       {}, "Unable to cast mobj_bucket to a nbm_detach_priv"},
  });
}

// The three setters must be called as force, size, target. The order matters on a refusal: when
// force is refused, size and target must not have reached the library.
TEST_F(op_settable, format_writes_in_its_order_and_stops_at_a_refusal) {
  auto force_and_size = [] {
    auto r = boost::make_shared<vlx::nbm_format_priv>();
    r->set_force(1);
    r->set_size_pct(80);
    r->set_target(static_cast<nbm_format_target_t>(1));
    return r;
  };
  auto target_only = [] {
    auto r = boost::make_shared<vlx::nbm_format_priv>();
    r->set_target(static_cast<nbm_format_target_t>(1));
    return r;
  };
  static std::string refused_s;
  refused_s = "Failed to set_force. Result: " + message_of(7) + " (7)";
  run<vlx::nbm_format_hnd>({
      {"in order", force_and_size, nullptr, 0,
       {"nbm_format_set_force", "nbm_format_set_size_pct", "nbm_format_set_target"}, nullptr},
      {"the target alone", target_only, nullptr, 0, {"nbm_format_set_target"}, nullptr},
      {"force refused: nothing after it", force_and_size, "nbm_format_set_force", 7,
       {"nbm_format_set_force"}, refused_s.c_str()},
      {"another_kind_of_record", [] { return boost::make_shared<vlx::nbm_attach_priv>(); }, nullptr, 11,
       {}, "Unable to cast mobj_bucket to a nbm_format_priv"},
  });
}

// The library checks a format's parameters before it starts: a refusal ends
// the format as a refused start does, and the format never runs.
TEST_F(op_fixture, a_refused_format_check_ends_the_format) {
  api_->op_progress("op", {0});
  auto h = make<vlx::nbm_format_hnd>("op", "op-1");
  h->init();
  // The check fails with 21 after the claim but before op_start. The operation must still end
  // properly, with its code, message and end time recorded and the module freed, although the
  // library never started it.
  api_->fail("op", "nbm_format_validate", 21, 1);
  const vlx_error_t started = h->start();
  EXPECT_EQ(vlx_error_code_of(started), 21u);
  h->update_data_cache(false);
  auto rec = h->get_cached_data();
  EXPECT_EQ(rec->get_status(), operation_status::STOPPED);
  EXPECT_EQ(rec->get_result_code(), 21u);
  EXPECT_EQ(*rec->get_result_msg(), message_of(21));
  EXPECT_TRUE(rec->has_timestamp_end());
  EXPECT_EQ(api_->calls("op", "op_start"), 0u);
  EXPECT_FALSE(parent().has_command);
  EXPECT_FALSE(parent_->is_claimed());
}

// A format reads the format object's limits once, with its first refresh.
TEST_F(op_fixture, format_limits_are_read_once) {
  // Each limit is a pair of entries, a presence answer and a value. The minimum sector size has no
  // presence answer scripted, so the record must not have that field.
  api_->set_number("op", "nbm_format_has_max_sector_size_bytes", 1);
  api_->set_number("op", "nbm_format_max_sector_size_bytes", 4096);
  api_->set_number("op", "nbm_format_has_disallow_overformat", 1);
  api_->set_number("op", "nbm_format_disallow_overformat", 1);
  auto h = make<vlx::nbm_format_hnd>("op", "op-1");
  h->init();
  h->update_data_cache(false);
  auto rec = h->get_cached_data();
  EXPECT_EQ(rec->get_max_sector_size_bytes(), 4096u);
  EXPECT_EQ(rec->get_disallow_overformat(), 1);
  EXPECT_FALSE(rec->has_min_sector_size_bytes());
  // init() and the explicit call make two refreshes, yet the presence question is logged once; the
  // limits stay on the record without being asked for again.
  EXPECT_EQ(api_->calls("op", "nbm_format_has_max_sector_size_bytes"), 1u);
}

TEST_F(op_settable, the_values_reach_the_library_and_never_the_record) {
  auto attach = make<vlx::nbm_attach_hnd>("a", "op-a");
  auto detach = make<vlx::nbm_detach_hnd>("d", "op-d", false, boost::make_shared<nbm_current_command>());
  attach->init();
  detach->init();
  auto ar = boost::make_shared<vlx::nbm_attach_priv>();
  ar->set_auto_online_all_vsu(1);
  ar->set_scan_mode(static_cast<nbm_attach_scan_mode_t>(3));
  auto dr = boost::make_shared<vlx::nbm_detach_priv>();
  dr->set_force(1);
  vlx_error_t err{};
  // The two entry points are both covered: apply_all_settable_fields with a bare record pointer,
  // and modify_object with a shared one.
  ASSERT_EQ(attach->apply_all_settable_fields(ar.get(), err), 0u);
  ASSERT_EQ(detach->modify_object(dr, err), 0u);
  std::uint64_t v = 0;
  ASSERT_TRUE(api_->last_set("a", "nbm_attach_set_auto_online_all_vsu", &v));
  EXPECT_EQ(v, 1u);
  ASSERT_TRUE(api_->last_set("a", "nbm_attach_set_scan_mode", &v));
  EXPECT_EQ(v, 3u);
  ASSERT_TRUE(api_->last_set("d", "nbm_detach_set_force", &v));
  EXPECT_EQ(v, 1u);
  // Neither operation was started. Even after a refresh the records must not show the requested
  // values, because a write goes to the library and is not copied into the handle's own data.
  attach->update_data_cache(true);
  detach->update_data_cache(true);
  EXPECT_FALSE(attach->get_cached_data()->has_auto_online_all_vsu());
  EXPECT_FALSE(attach->get_cached_data()->has_scan_mode());  // not stopped: nothing read back
  EXPECT_FALSE(detach->get_cached_data()->has_force());
}

// -- through the operation manager ------------------------------------------------------

class attach_mgr : public vlx::op_mgr_base {
 public:
  explicit attach_mgr(const vlx::vortel_data_mgr& dm) : op_mgr_base(dm) {}
  managed_object_type::enumeration get_mobj_type() override { return managed_object_type::NBM_ATTACH; }
  vlx::sdk_product_type::enumeration get_sdk_type() override { return vlx::sdk_product_type::MZL; }
  // The manager is only given finished handles in these tests, so building one from a record just
  // reports 18 and returns null.
  vlx::op_hnd_base_ptr create_operation_from_bucket(vlx::mobj_bucket_ptr, const_string_ptr_t,
                                                    vlx_error_t& err) override {
    set_error(18, &err);  // the managers that build from records are elsewhere
    return {};
  }
};

class op_manager : public op_fixture {
 protected:
  // The base fixture goes first, as it sets up the loggers and the module. The data manager must
  // exist before the operation manager, which is constructed with a reference to it.
  void SetUp() override {
    op_fixture::SetUp();
    dm_ = std::make_unique<vlx::vortel_data_mgr>(nullptr, false, false);
    mgr_ = boost::make_shared<attach_mgr>(*dm_);
    mgr_->register_mobj_availability([this](boost::shared_ptr<vlx::hnd_identity> h, bool a) {
      // Records each announcement as the uuid plus a sign, so "op-1+" means that op-1 became
      // available and "op-1-" that it went away.
      announced_.push_back(*h->get_uuid() + (a ? "+" : "-"));
    });
  }
  // Releases in the reverse order of construction: handles, then the operation manager, then the
  // data manager that it was given by reference.
  void release_handles() override {
    op_fixture::release_handles();
    mgr_.reset();
    dm_.reset();
  }
  std::unique_ptr<vlx::vortel_data_mgr> dm_;
  boost::shared_ptr<attach_mgr> mgr_;
  std::vector<std::string> announced_;
};

TEST_F(op_manager, the_whole_life_of_an_attach) {
  api_->op_progress("op", {10});
  // Made directly and not through make(), which would keep a further reference in the fixture and
  // so keep the library operation alive past destroy_operation.
  boost::shared_ptr<vlx::nbm_attach_hnd> h = boost::make_shared<vlx::nbm_attach_hnd>(
      api_, text("op-1"), api_->make_handle("op"), parent_, false);
  // Handing the handle over sets its parent, announces it and initialises it, in one call. The
  // single op_is_running call below is that initial refresh.
  mgr_->update_handles_with_op(h, text("nbm-7"));
  EXPECT_EQ(*h->get_op_parent_obj(), "nbm-7");
  EXPECT_EQ(announced_, std::vector<std::string>{"op-1+"});
  EXPECT_EQ(api_->calls("op", "op_is_running"), 1u);  // init: one refresh
  ASSERT_TRUE(h->get_cached_data());
  EXPECT_EQ(*h->get_cached_data()->get_op_parent_obj(), "nbm-7");

  auto request = boost::make_shared<vlx::nbm_attach_priv>();
  request->set_scan_mode(static_cast<nbm_attach_scan_mode_t>(1));
  vlx_error_t err{};
  ASSERT_EQ(h->apply_all_settable_fields(request.get(), err), 0u);
  api_->op_running("op", {1});
  ASSERT_EQ(vlx_error_code_of(h->start()), 0u);
  mgr_->update_cache(false);
  EXPECT_EQ(h->get_cached_data()->get_status(), operation_status::RUNNING);
  library_stops(*api_, 0);
  mgr_->update_cache(false);
  // Kept so that the finished record can be compared by pointer after the handle is gone: the
  // manager must hold on to this very record.
  auto last = h->get_cached_data();
  EXPECT_EQ(last->get_status(), operation_status::STOPPED);
  EXPECT_FALSE(parent_->is_claimed());

  vlx::op_hnd_base_ptr op = h;
  // Leaves `op` as the only reference outside the manager. destroy_operation empties it, so the
  // handle dies there, and the counts of live handles and destroy calls can be checked at once.
  h.reset();
  mgr_->destroy_operation(op);
  EXPECT_FALSE(op);
  EXPECT_EQ(mgr_->get_finished_bucket("op-1"), last);
  EXPECT_FALSE(mgr_->get_mobj_handle("op-1"));
  // The manager's map was the last holder: the library operation is gone.
  EXPECT_EQ(api_->live_handles(), 0u);
  EXPECT_EQ(api_->calls("op", "destroy"), 1u);
}

TEST_F(op_manager, a_failing_destroy_is_logged_and_the_handle_goes_anyway) {
  auto h = boost::make_shared<vlx::nbm_attach_hnd>(api_, text("op-1"), api_->make_handle("op"), parent_,
                                                   false);
  mgr_->update_handles_with_op(h, text("nbm-7"));
  // The library refuses to destroy the operation with 5. That is reported in both logs but changes
  // nothing else: the reference is still dropped and no library handle stays live.
  api_->fail("op", "destroy", 5);
  vlx::op_hnd_base_ptr op = h;
  h.reset();
  mgr_->destroy_operation(op);
  const std::string line = "Failed to destroy handle (type: nbm_attach, sdk: mzl).";
  EXPECT_EQ(logged(log4cxx::Level::ERROR_INT), std::vector<std::string>{line});
  EXPECT_EQ(os_texts(), std::vector<std::string>{line});
  EXPECT_EQ(api_->live_handles(), 0u);
}

// -- one operation at a time per module ------------------------------------------------------

TEST_F(op_fixture, an_attach_waits_for_a_running_detach_on_the_same_module) {
  api_->op_running("d", {1});
  api_->op_progress("d", {5});
  api_->op_progress("a", {60});
  auto detach = make<vlx::nbm_detach_hnd>("d", "op-d");
  auto attach = make<vlx::nbm_attach_hnd>("a", "op-a");
  detach->init();
  // The detach must claim the module before the attach is initialised. An unclaimed module accepts
  // progress from anyone, so an earlier attach->init() would put 60 there and the expected 5 would
  // be lost.
  ASSERT_EQ(vlx_error_code_of(detach->start()), 0u);
  attach->init();

  vlx_error_t busy = attach->start();
  EXPECT_EQ(vlx_error_code_of(busy), 32u);
  EXPECT_STREQ(busy.message, "The device is busy.");
  EXPECT_EQ(api_->calls("a", "op_start"), 0u);
  EXPECT_FALSE(attach->has_timestamp_start());
  EXPECT_FALSE(attach->has_is_latest());
  attach->update_data_cache(false);
  EXPECT_EQ(attach->get_cached_data()->get_status(), operation_status::INIT);
  auto p = parent();
  EXPECT_EQ(p.command, operation_type::DETACH_NBM);
  EXPECT_EQ(p.phase, vlx::nbm_detach_hnd::OP_PHASE_DETACHING);
  EXPECT_EQ(p.progress, 5);  // the refused attach's progress does not reach the module

  // Stopped but not collected: the detach still holds the module.
  api_->op_running("d", {0});
  // The refusal depends on the claim and not on whether the library still runs. Only the detach's
  // own refresh, which collects the result, frees the module; the same attach handle can then be
  // started, since a refused start left it in its initial state.
  EXPECT_EQ(vlx_error_code_of(attach->start()), 32u);
  detach->update_data_cache(false);
  EXPECT_FALSE(parent_->is_claimed());
  api_->op_running("a", {1});
  ASSERT_EQ(vlx_error_code_of(attach->start()), 0u);
  attach->update_data_cache(false);
  p = parent();
  EXPECT_EQ(p.command, operation_type::ATTACH_NBM);
  EXPECT_EQ(p.phase, vlx::nbm_attach_hnd::OP_PHASE_ATTACHING);
  EXPECT_EQ(p.progress, 60);
}

// Guards against a finished operation writing to a module it no longer holds.
TEST_F(op_fixture, a_finished_attach_leaves_a_later_detach_on_the_module_alone) {
  api_->op_running("a", {1});
  api_->op_progress("a", {100});
  api_->op_progress("d", {5});
  auto attach = make<vlx::nbm_attach_hnd>("a", "op-a");
  attach->init();
  ASSERT_EQ(vlx_error_code_of(attach->start()), 0u);
  attach->update_data_cache(false);
  api_->op_running("a", {0});
  attach->update_data_cache(false);  // result collected, module let go
  ASSERT_TRUE(attach->get_cached_data()->has_result_code());

  api_->op_running("d", {1});
  auto detach = make<vlx::nbm_detach_hnd>("d", "op-d");
  detach->init();
  ASSERT_EQ(vlx_error_code_of(detach->start()), 0u);
  detach->update_data_cache(false);
  // The attach still reports 100 at each of these refreshes. As op-d now owns the module, the
  // attach may neither clear the command and phase nor replace the progress of 5.
  for (int i = 0; i < 3; ++i) attach->update_data_cache(false);
  auto p = parent();
  EXPECT_TRUE(p.has_command);
  EXPECT_EQ(p.command, operation_type::DETACH_NBM);
  EXPECT_TRUE(p.has_phase);
  EXPECT_EQ(*p.phase, "Detaching");
  EXPECT_EQ(p.progress, 5);
  EXPECT_EQ(p.owner, "op-d");
}

TEST_F(op_fixture, a_sub_attach_runs_under_its_compounds_claim) {
  const const_string_ptr_t compound_phase = text("Formatting");
  ASSERT_TRUE(parent_->try_claim("compound-1", operation_type::FORMAT_NBM, compound_phase));
  api_->op_running("a", {1});
  api_->op_progress("a", {30});
  auto sub = make<vlx::nbm_attach_hnd>("a", "op-sub", true);
  sub->init();
  // The start succeeds although the module is held by "compound-1", because a sub-operation makes
  // no claim of its own.
  ASSERT_EQ(vlx_error_code_of(sub->start()), 0u);
  EXPECT_EQ(api_->calls("a", "op_start"), 1u);
  sub->update_data_cache(false);
  EXPECT_EQ(sub->get_cached_data()->get_status(), operation_status::RUNNING);
  library_stops(*api_, 0);
  api_->op_running("a", {0});
  sub->update_data_cache(false);
  ASSERT_TRUE(sub->get_cached_data()->has_result_code());
  // The end of the sub-operation's handle must not release the module either, as the claim belongs
  // to "compound-1".
  drop(sub);
  // The compound's command and claim stay; the sub-operation's progress showed.
  auto p = parent();
  EXPECT_EQ(p.owner, "compound-1");
  EXPECT_EQ(p.command, operation_type::FORMAT_NBM);
  EXPECT_TRUE(p.has_phase);
  // The current command itself would accept a phase from a sub-operation, as the table in the last
  // test shows. The compound's phase survives here because the sub-attach does not write its own.
  EXPECT_EQ(p.phase, compound_phase);
  EXPECT_EQ(p.progress, 30);
}

TEST_F(op_fixture, a_destroyed_running_operation_lets_the_module_go) {
  api_->op_running("a", {1});
  auto attach = make<vlx::nbm_attach_hnd>("a", "op-a");
  attach->init();
  ASSERT_EQ(vlx_error_code_of(attach->start()), 0u);
  ASSERT_TRUE(parent_->is_claimed());
  // The operation was still running and no refresh ever collected a result, so the handle's end is
  // what must free the module. Without that the detach below would get 32.
  drop(attach);
  auto p = parent();
  EXPECT_TRUE(p.owner.empty());
  EXPECT_FALSE(p.has_command);
  EXPECT_FALSE(p.has_phase);
  auto detach = make<vlx::nbm_detach_hnd>("d", "op-d");
  detach->init();
  EXPECT_EQ(vlx_error_code_of(detach->start()), 0u);
}

TEST_F(op_fixture, a_blocked_start_takes_no_claim) {
  auto attach = make<vlx::nbm_attach_hnd>("a", "op-a");
  attach->init();
  // The switch is static and so applies to every handle. The result is kept in `r` and the switch
  // turned back before any check, so that later tests can start operations.
  op_hnd_base::set_blocked(true);
  const vlx_error_t r = attach->start();
  op_hnd_base::set_blocked(false);
  EXPECT_EQ(vlx_error_code_of(r), 90000u);
  EXPECT_FALSE(parent_->is_claimed());
  EXPECT_EQ(api_->calls("a", "op_start"), 0u);
}

// -- the module's current command ---------------------------------------------------------

TEST(nbm_current_command, writes_by_owner_other_operation_and_sub_operation) {
  struct row {
    const char* name;
    const char* claimed_by;  // nullptr: nobody
    const char* writer;
    bool sub;
    bool phase_written, progress_written, phase_cleared, released;
  };
  // With nobody holding the module, progress is accepted but a phase is not. A sub-operation may
  // write both under another's claim, yet may neither clear the phase nor release; those are left
  // to the owner.
  const std::vector<row> rows = {
      {"owner", "op-1", "op-1", false, true, true, true, true},
      {"other_operation", "op-1", "op-2", false, false, false, false, false},
      {"nobody_holds_the_module", nullptr, "op-2", false, false, true, false, false},
      {"sub_operation", "op-1", "op-sub", true, true, true, false, false},
  };
  const const_string_ptr_t claimed_phase = boost::make_shared<const std::string>("Claimed");
  const const_string_ptr_t written = boost::make_shared<const std::string>("Written");
  for (const row& r : rows) {
    SCOPED_TRACE(r.name);
    nbm_current_command cc;
    EXPECT_FALSE(cc.read_current_command().has_phase);
    // The phase pointer is usable even when has_phase is false: it then refers to a default text
    // and is not null.
    EXPECT_EQ(*cc.read_current_command().phase, "Initializing");
    if (r.claimed_by) {
      ASSERT_TRUE(cc.try_claim(r.claimed_by, operation_type::ATTACH_NBM, claimed_phase));
    }
    EXPECT_EQ(cc.set_current_command_phase(r.writer, written, r.sub), r.phase_written);
    EXPECT_EQ(cc.set_current_command_progress(r.writer, 9, r.sub), r.progress_written);
    auto s = cc.read_current_command();
    EXPECT_EQ(s.phase, r.phase_written ? written : (r.claimed_by ? claimed_phase : s.phase));
    EXPECT_EQ(s.has_progress, r.progress_written);
    EXPECT_EQ(cc.clear_current_command_phase(r.writer), r.phase_cleared);
    // The owner's release still succeeds after it cleared the phase, so clearing the phase alone
    // does not give up the claim.
    EXPECT_EQ(cc.release(r.writer), r.released);
    s = cc.read_current_command();
    // Owner row: claimed and released, so false. Other operation and sub-operation: claimed and
    // not released, so true. Nobody: no claim, so false. The final claim by "op-3" must succeed
    // exactly where this is false.
    const bool still_held = r.claimed_by && !r.released;
    EXPECT_EQ(s.has_command, still_held);
    EXPECT_EQ(s.has_phase, still_held);
    EXPECT_EQ(cc.is_claimed(), still_held);
    EXPECT_EQ(cc.try_claim("op-3", operation_type::DETACH_NBM, claimed_phase), !still_held);
  }
}

}  // namespace
