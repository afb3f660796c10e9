// The storage-unit handle over the scripted device API and the test clock:
// the order of its static data, its persistent paths, parent module and
// disk, and the state group with its interval and its forced reads.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "handle_test_support.h"
#include "vlx_mgmt_mzl/vsu/vsu_hnd.h"

namespace {

using vlx::vsu_priv;

// Notes in the call log when the frame asks for the identity.
class noting_vsu : public vlx::vsu_hnd {
 public:
  noting_vsu(boost::shared_ptr<vlx_testing::scripted_mzl_api> api, vlx::const_string_ptr_t uuid,
             void* h, vlx::ini_parser_ptr settings)
      : vsu_hnd(api, std::move(uuid), h, std::move(settings)), scripted_(std::move(api)) {}
  bool has_is_available() const override {
    scripted_->note("identity");
    return true;
  }

 private:
  boost::shared_ptr<vlx_testing::scripted_mzl_api> scripted_;
};

class vsu_hnd_test : public handle_test::handle_fixture {
 protected:
  void SetUp() override {
    handle_fixture::SetUp();
    script("vsu");
  }
  void script(const std::string& o) {
    api_->field_text(o, "device_name", "vxa");
    api_->field_text(o, "device_path", "/dev/vxa");
    api_->field_number(o, "max_physical_allowed_sectors", 1000);
    api_->field_number(o, "min_physical_reserved_sectors", 10);
    api_->field_text(o, "persistent_uid", "pu-1");
    api_->field_number(o, "sector_count", 800);
    api_->field_number(o, "sector_size_bytes", 512);
    api_->field_number(o, "size_bytes", 409600);
    api_->field_number(o, "numeric_id", 3);
    api_->field_number(o, "vsu_type", 1);
    api_->field_number(o, "vsu_state", 2);
    api_->paths(o, {"/dev/disk/by-id/a", "/dev/disk/by-id/b"});
  }
  void release_handles() override {
    handle_.reset();
    second_.reset();
  }
  boost::shared_ptr<vlx::vsu_hnd> make(const std::string& object = "vsu",
                                       std::map<std::string, int> intervals = {}) {
    auto h = boost::make_shared<noting_vsu>(
        api_, text("nbm-1_pu-1"), api_->make_handle(object),
        boost::make_shared<handle_test::interval_settings>(std::move(intervals)));
    h->parent_nbm_ = text("nbm-1");
    return h;
  }
  std::size_t state_reads(const std::string& o = "vsu") const { return api_->calls(o, "has_vsu_state"); }
  static boost::shared_ptr<vsu_priv> state_request(std::uint32_t state) {
    auto r = boost::make_shared<vsu_priv>();
    r->set_vsu_state(static_cast<vsu_state_t>(state));
    return r;
  }

  boost::shared_ptr<vlx::vsu_hnd> handle_;
  boost::shared_ptr<vlx::vsu_hnd> second_;
};

TEST_F(vsu_hnd_test, identity_then_paths_then_the_library_statics) {
  handle_ = make();
  handle_->init();
  auto e = api_->entries();
  auto at = [&](const std::string& n) { return std::find(e.begin(), e.end(), n) - e.begin(); };
  EXPECT_LT(at("identity"), at("persistent_paths"));
  EXPECT_LT(at("persistent_paths"), at("has_device_name"));
  EXPECT_LT(at("has_device_name"), at("has_vsu_type"));
  auto r = handle_->get_cached_data();
  EXPECT_EQ(*r->get_persistent_paths(), "/dev/disk/by-id/a,/dev/disk/by-id/b");
  EXPECT_EQ(*r->get_uuid(), "nbm-1_pu-1");
  EXPECT_EQ(r->get_mobj_type(), vlx::managed_object_type::VSU);
  EXPECT_EQ(r->get_is_available(), 1);
  EXPECT_EQ(*r->get_parent_nbm(), "nbm-1");
  EXPECT_EQ(*r->get_device_path(), "/dev/vxa");
  EXPECT_EQ(r->get_sector_size_bytes(), 512u);
  EXPECT_EQ(static_cast<int>(r->get_vsu_state()), 2);
  EXPECT_FALSE(r->has_child_disk());
}

TEST_F(vsu_hnd_test, persistent_paths) {
  struct row {
    const char* what;
    std::vector<std::string> paths;
    bool fails;
    const char* expect;  // null: no field
  };
  const row rows[] = {
      {"one path", {"/p/1"}, false, "/p/1"},
      {"three in library order", {"z", "a", "m"}, false, "z,a,m"},
      {"no path", {}, false, nullptr},
      {"the call fails", {"/p/1"}, true, nullptr},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.what);
    api_->paths("vsu", r.paths);
    if (r.fails) api_->fail("vsu", "persistent_paths", vlx_make_error_code(1, 0));
    handle_ = make();
    handle_->init();
    for (int i = 0; i < 3; ++i) {
      advance_s(2);
      handle_->update_data_cache(i == 1);
    }
    auto rec = handle_->get_cached_data();
    if (r.expect) {
      ASSERT_TRUE(rec->has_persistent_paths());
      EXPECT_EQ(*rec->get_persistent_paths(), r.expect);
    } else {
      EXPECT_FALSE(rec->has_persistent_paths());
    }
    // Asked once for the handle's life, also after a failure.
    EXPECT_EQ(api_->calls("vsu", "persistent_paths"), 1u);
    handle_.reset();
    api_->heal("vsu", "persistent_paths");
    api_->clear_log();
  }
}

TEST_F(vsu_hnd_test, parent_module_set_to_an_empty_text_or_never_set) {
  handle_ = make();
  handle_->parent_nbm_ = text("");
  handle_->init();
  ASSERT_TRUE(handle_->get_cached_data()->has_parent_nbm());
  EXPECT_EQ(*handle_->get_cached_data()->get_parent_nbm(), "");

  second_ = boost::make_shared<vlx::vsu_hnd>(api_, text("u2"), api_->make_handle("vsu"), nullptr);
  second_->init();
  EXPECT_FALSE(second_->get_cached_data()->has_parent_nbm());
}

TEST_F(vsu_hnd_test, child_disk_shows_at_the_next_refresh) {
  handle_ = make();
  handle_->init();
  watch(*handle_);
  const auto key = vlx::object_attributes::vsu_child_disk.key;
  vlx_error_t err{};
  err.code = 5;
  EXPECT_EQ(handle_->set_child_disk(text("disk-9"), &err), 0u);
  EXPECT_EQ(err.code, 0u);
  EXPECT_FALSE(handle_->get_cached_data()->has_child_disk());
  handle_->update_data_cache(false);
  ASSERT_TRUE(handle_->get_cached_data()->has_child_disk());
  EXPECT_EQ(*handle_->get_cached_data()->get_child_disk(), "disk-9");
  handle_->clear_child_disk();
  EXPECT_TRUE(handle_->get_cached_data()->has_child_disk());
  handle_->update_data_cache(false);
  EXPECT_FALSE(handle_->get_cached_data()->has_child_disk());
  handle_->set_child_disk(text("disk-10"), nullptr);
  handle_->update_data_cache(false);
  ASSERT_TRUE(handle_->get_cached_data()->has_child_disk());
  EXPECT_EQ(*handle_->get_cached_data()->get_child_disk(), "disk-10");
  auto c = take_changes();
  ASSERT_EQ(c.size(), 3u);
  EXPECT_EQ(c[0].changed, std::vector<std::uint16_t>{key});
  EXPECT_EQ(c[1].removed, std::vector<std::uint16_t>{key});
  EXPECT_EQ(c[2].changed, std::vector<std::uint16_t>{key});
}

TEST_F(vsu_hnd_test, state_group_runs_every_second_and_is_forced_by_a_change) {
  handle_ = make();
  handle_->init();
  EXPECT_EQ(state_reads(), 1u);
  struct step {
    const char* what;
    int advance;  // seconds before the step
    enum { refresh, forced, modify_ok, modify_fails } action;
    int reads;  // state reads the step makes
  };
  const step steps[] = {
      {"same second", 0, step::refresh, 0},
      {"one second later", 1, step::refresh, 1},
      {"same second again", 0, step::refresh, 0},
      {"a change: its forced refresh reads at once", 0, step::modify_ok, 1},
      {"the next unforced refresh reads once more", 0, step::refresh, 1},
      {"and then the interval holds again", 0, step::refresh, 0},
      {"a failed change does not refresh", 0, step::modify_fails, 0},
      {"but the next unforced refresh reads early", 0, step::refresh, 1},
      {"once only", 0, step::refresh, 0},
  };
  for (const step& s : steps) {
    SCOPED_TRACE(s.what);
    advance_s(s.advance);
    std::size_t before = state_reads();
    vlx_error_t err{};
    switch (s.action) {
      case step::refresh:
        handle_->update_data_cache(false);
        break;
      case step::forced:
        handle_->update_data_cache(true);
        break;
      case step::modify_ok:
        EXPECT_EQ(handle_->modify_object(state_request(1), err), 0u);
        break;
      case step::modify_fails:
        api_->fail("vsu", "set_vsu_state", vlx_make_error_code(11, 0), 1);
        EXPECT_EQ(handle_->modify_object(state_request(0), err), vlx_make_error_code(11, 0));
        break;
    }
    EXPECT_EQ(state_reads() - before, static_cast<std::size_t>(s.reads));
  }
  std::uint64_t written = 9;
  ASSERT_TRUE(api_->last_set("vsu", "set_vsu_state", &written));
  EXPECT_EQ(written, 1u);
  EXPECT_EQ(logged(log4cxx::Level::ERROR_INT),
            std::vector<std::string>{"Failed to set_vsu_state. Result: Internal failure. (11)"});
  EXPECT_EQ(os_texts(), logged(log4cxx::Level::ERROR_INT));
}

TEST_F(vsu_hnd_test, a_state_no_longer_reported_is_removed_at_the_next_due_read) {
  handle_ = make();
  handle_->init();
  watch(*handle_);
  api_->remove_field("vsu", "vsu_state");
  handle_->update_data_cache(false);
  EXPECT_TRUE(handle_->get_cached_data()->has_vsu_state());
  advance_s(1);
  handle_->update_data_cache(false);
  EXPECT_FALSE(handle_->get_cached_data()->has_vsu_state());
  auto c = take_changes();
  ASSERT_EQ(c.size(), 1u);
  EXPECT_EQ(c[0].removed, std::vector<std::uint16_t>{vlx::object_attributes::vsu_vsu_state.key});
}

TEST_F(vsu_hnd_test, the_wall_clock_set_back_a_day_does_not_hold_the_state_group) {
  handle_ = make();
  handle_->init();
  vlx::time_helpers::test_clock::step_wall(-86400LL * 1000000);
  advance_s(1);
  handle_->update_data_cache(false);
  EXPECT_EQ(state_reads(), 2u);
  vlx::time_helpers::test_clock::step_wall(+3 * 86400LL * 1000000);
  handle_->update_data_cache(false);
  EXPECT_EQ(state_reads(), 2u) << "a wall clock set forward does not make the group due either";
}

TEST_F(vsu_hnd_test, the_interval_once_read_holds_for_every_handle) {
  handle_ = make("vsu", {{"vsu:vsu_client_status", 5}});
  script("vsu-2");
  second_ = make("vsu-2", {{"vsu:vsu_client_status", 1}});
  handle_->init();
  second_->init();
  advance_s(1);
  handle_->update_data_cache(false);
  second_->update_data_cache(false);
  EXPECT_EQ(state_reads("vsu"), 1u);
  EXPECT_EQ(state_reads("vsu-2"), 1u);
  advance_s(4);
  second_->update_data_cache(false);
  EXPECT_EQ(state_reads("vsu-2"), 2u);
}

TEST_F(vsu_hnd_test, the_first_record_holds_the_identity_when_every_call_fails) {
  api_->fail_all("vsu", vlx_make_error_code(1, 0));
  handle_ = make();
  handle_->init();
  auto r = handle_->get_cached_data();
  EXPECT_EQ(handle_test::keys_of(*r->get_all_set_attrs()),
            (std::vector<std::uint16_t>{vlx::object_attributes::vsu_is_available.key,
                                        vlx::object_attributes::vsu_mobj_type.key,
                                        vlx::object_attributes::vsu_parent_nbm.key,
                                        vlx::object_attributes::vsu_uuid.key}));
}

TEST_F(vsu_hnd_test, modify_object_rejects_another_record_and_writes_only_what_it_holds) {
  handle_ = make();
  handle_->init();
  vlx_error_t err{};
  std::size_t reads = state_reads();
  EXPECT_EQ(handle_->modify_object(boost::make_shared<vlx::adapter_priv>(), err),
            vlx_make_error_code(11, 0));
  EXPECT_EQ(logged(log4cxx::Level::ERROR_INT),
            std::vector<std::string>{"Unable to cast mobj_bucket to a vsu_priv"});
  EXPECT_EQ(state_reads(), reads) << "no refresh";
  EXPECT_EQ(handle_->modify_object(nullptr, err), vlx_make_error_code(11, 0));
  // A record without the settable field writes nothing and still refreshes with force.
  EXPECT_EQ(handle_->modify_object(boost::make_shared<vsu_priv>(), err), 0u);
  EXPECT_FALSE(api_->last_set("vsu", "set_vsu_state", nullptr));
  EXPECT_EQ(state_reads(), reads + 1);
  EXPECT_EQ(handle_->compare_vsu_handle(handle_->get_backing_handle()), 0);
}

}  // namespace
