// The rules every generated handle is made of, tested once here: the field
// rule over typed and by-key records, the interval registry and rule, the
// settable-field loop, the destroy step, and the persistent-path base.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "handle_test_support.h"
#include "vlx_mgmt/common/generated/mgmt_attributes.h"
#include "vlx_mgmt/host/generated/host.h"
#include "vlx_mgmt_mzl/handles/access.h"
#include "vlx_mgmt_mzl/vsu/generated/vsu.h"

namespace {

using namespace vlx;

class frame_test : public handle_test::handle_fixture {};

const frame::member_field<vsu_priv, const_string_ptr_t> k_name{
    &vsu_priv::has_device_name, &vsu_priv::get_device_name, &vsu_priv::set_device_name,
    &vsu_priv::clear_device_name};
const frame::member_field<vsu_priv, std::uint64_t> k_count{
    &vsu_priv::has_sector_count, &vsu_priv::get_sector_count, &vsu_priv::set_sector_count,
    &vsu_priv::clear_sector_count};

TEST_F(frame_test, field_rule) {
  struct row {
    const char* what;
    bool old_has;           // the old record holds "old" / 7
    bool reported;          // has_ answers true
    const char* text;       // the getter's text (null pointer allowed)
    std::uint64_t number;   // the getter's number
    bool expect_has;        // in the new record afterwards
    bool text_changed;      // the updater's answer for the text field
    bool number_changed;    // the same for the number field
  };
  const row rows[] = {
      {"first report", false, true, "new", 7, true, true, true},
      {"same values: the number is unchanged, the text is a new object", true, true, "old", 7,
       true, true, false},
      {"other values", true, true, "other", 8, true, true, true},
      {"no longer reported", true, false, "x", 7, false, true, true},
      {"never reported", false, false, "x", 7, false, false, false},
      {"reported with a null text: stored as absent", true, true, nullptr, 7, false, true, false},
      {"a null text never reported before", false, true, nullptr, 7, false, false, true},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.what);
    vsu_priv old_record;
    if (r.old_has) {
      old_record.set_device_name(text("old"));
      old_record.set_sector_count(7);
    }
    vsu_priv new_record(old_record);
    bool tc = frame::field_rule(&new_record, &old_record, k_name, [&] { return r.reported; },
                                [&] { return r.text; });
    bool nc = frame::field_rule(&new_record, &old_record, k_count, [&] { return r.reported; },
                                [&] { return r.number; });
    EXPECT_EQ(tc, r.text_changed);
    const bool number_reported = r.reported;
    EXPECT_EQ(nc, r.number_changed);
    EXPECT_EQ(new_record.has_device_name(), r.expect_has);
    EXPECT_EQ(new_record.has_sector_count(), number_reported);
    if (r.expect_has) {
      EXPECT_EQ(*new_record.get_device_name(), r.text);
    }
    if (new_record.has_device_name()) {
      EXPECT_TRUE(new_record.get_device_name());
    }
    // The whole-record comparison sees texts by value.
    attribute_bitset changed, removed;
    old_record.compare(new_record, changed, removed);
    const bool same_text = r.old_has && r.expect_has && std::string(r.text) == "old";
    EXPECT_EQ(changed.has_attribute(object_attributes::vsu_device_name.key),
              r.expect_has && !same_text);
    EXPECT_EQ(removed.has_attribute(object_attributes::vsu_device_name.key),
              r.old_has && !r.expect_has);
  }
}

TEST_F(frame_test, field_rule_by_key_and_static_fields) {
  host_priv old_record, new_record;
  const frame::key_field<host_priv, std::uint8_t> trim{object_attributes::host_trim_enabled.key};
  const frame::key_field<host_priv, const_string_ptr_t> cluster{
      object_attributes::host_parent_cluster.key};
  EXPECT_TRUE(frame::field_rule(&new_record, &old_record, trim, [] { return true; },
                                [] { return 1; }));
  EXPECT_EQ(new_record.get_uint8_val(object_attributes::host_trim_enabled.key), 1);
  EXPECT_FALSE(frame::field_rule(&new_record, &old_record, cluster, [] { return true; },
                                 [] { return boost::shared_ptr<const std::string>(); }));
  EXPECT_FALSE(new_record.has_val(object_attributes::host_parent_cluster.key));
  host_priv later(new_record);
  EXPECT_TRUE(frame::field_rule(&later, &new_record, trim, [] { return false; }, [] { return 1; }));
  EXPECT_FALSE(later.has_val(object_attributes::host_trim_enabled.key));

  vsu_priv fresh;
  frame::static_field(&fresh, k_name, [] { return true; }, [] { return "vxa"; });
  frame::static_field(&fresh, k_count, [] { return false; }, [] { return 3u; });
  EXPECT_EQ(*fresh.get_device_name(), "vxa");
  EXPECT_FALSE(fresh.has_sector_count());
  vsu_priv nulled;
  frame::static_field(&nulled, k_name, [] { return true; }, [] { return static_cast<const char*>(nullptr); });
  EXPECT_FALSE(nulled.has_device_name());
}

TEST_F(frame_test, intervals_are_read_once_per_key_with_defaults_for_missing_or_negative) {
  auto settings = boost::make_shared<handle_test::interval_settings>(
      std::map<std::string, int>{{"t:neg", -5}, {"t:zero", 0}, {"t:set", 42}});
  struct row {
    const char* key;
    int expect;
  };
  for (const row& r : {row{"t:neg", 9}, row{"t:zero", 0}, row{"t:set", 42}, row{"t:missing", 9}}) {
    EXPECT_EQ(handle_intervals::get(settings, r.key, 9), r.expect) << r.key;
    EXPECT_EQ(handle_intervals::get(settings, r.key, 9), r.expect) << r.key;
  }
  EXPECT_EQ(settings->asked().size(), 4u);
  // Another parser and default later change nothing until the registry is reset.
  auto other = boost::make_shared<handle_test::interval_settings>(
      std::map<std::string, int>{{"t:set", 1}});
  EXPECT_EQ(handle_intervals::get(other, "t:set", 9), 42);
  EXPECT_EQ(handle_intervals::get(nullptr, "t:none", 13), 13);
  handle_intervals::reset_for_tests();
  EXPECT_EQ(handle_intervals::get(other, "t:set", 9), 1);
}

TEST_F(frame_test, interval_rule) {
  std::int64_t next = 0;
  EXPECT_TRUE(frame::group_due(&next, 60, false));
  EXPECT_FALSE(frame::group_due(&next, 60, false));
  advance_s(59);
  EXPECT_FALSE(frame::group_due(&next, 60, false));
  EXPECT_TRUE(frame::group_due(&next, 60, true));  // forced: a new interval from now
  advance_s(59);
  EXPECT_FALSE(frame::group_due(&next, 60, false));
  advance_s(1);
  EXPECT_TRUE(frame::group_due(&next, 60, false));
  // An interval of 0: due on every call, also in the same second.
  std::int64_t every = 0;
  EXPECT_TRUE(frame::group_due(&every, 0, false));
  EXPECT_TRUE(frame::group_due(&every, 0, false));
}

TEST_F(frame_test, settable_loop_stops_at_the_first_failure) {
  std::vector<std::string> written;
  auto step = [&](const char* name, bool present, vlx_error_code_t rc) {
    return frame::settable_step{name, present, [&written, name, rc](vlx_error_t* e) {
                                  written.push_back(name);
                                  return set_error(rc, e);
                                }};
  };
  vlx_error_t err{};
  vlx::vlx_logger log = get_logger("adapter_hnd_gen");
  EXPECT_EQ(frame::apply_settable_fields({step("a", false, 0), step("b", true, 0)}, err, log), 0u);
  EXPECT_EQ(written, std::vector<std::string>{"b"});
  written.clear();
  EXPECT_EQ(frame::apply_settable_fields(
                {step("a", true, vlx_make_error_code(11, 0)), step("b", true, 0)}, err, log),
            vlx_make_error_code(11, 0));
  EXPECT_EQ(written, std::vector<std::string>{"a"}) << "a failing first setter leaves the second unwritten";
  EXPECT_EQ(logged(log4cxx::Level::ERROR_INT),
            std::vector<std::string>{"Failed to set_a. Result: Internal failure. (11)"});
  EXPECT_EQ(os_texts(), logged(log4cxx::Level::ERROR_INT));
  // The error record is cleared first, also when nothing is written.
  err.code = 3;
  EXPECT_EQ(frame::apply_settable_fields({}, err, log), 0u);
  EXPECT_EQ(err.code, 0u);
}

TEST_F(frame_test, destroy_step) {
  void* h = api_->make_handle("x");
  void* kept = h;
  frame::destroy_backing(*api_, &h, "vsu", "mzl", get_logger("vsu_hnd_gen"));
  EXPECT_EQ(h, nullptr);
  frame::destroy_backing(*api_, &h, "vsu", "mzl", get_logger("vsu_hnd_gen"));
  EXPECT_EQ(api_->calls("destroy"), 1u) << "a null handle calls nothing";
  EXPECT_EQ(api_->object_of(kept), "x");
}

class paths_of : public access<boost::shared_ptr<mzl_api>> {
 public:
  using access::access;
  boost::shared_ptr<const std::string> get_persistent_paths() override {
    return get_persistent_paths_ptr();
  }
  bool has_persistent_paths() override { return !get_persistent_paths_ptr()->empty(); }
};

TEST_F(frame_test, persistent_paths_are_read_once_and_joined) {
  void* h = api_->make_handle("d");
  api_->paths("d", {"", "b", "c"});
  paths_of p(api_, h);
  EXPECT_EQ(*p.get_persistent_paths(), ",b,c");
  api_->paths("d", {"later"});
  EXPECT_EQ(*p.get_persistent_paths(), ",b,c");
  EXPECT_EQ(api_->calls("persistent_paths"), 1u);
  paths_of none(api_, nullptr);
  EXPECT_FALSE(none.has_persistent_paths());
  api_->destroy(&h, nullptr);
}

}  // namespace
