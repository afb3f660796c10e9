// The generic object manager over a fake API: discovery, the list and data
// refresh on the test clock, signals, lookups, step timing and interruption.
#include <gtest/gtest.h>
#include <log4cxx/logmanager.h>

#include <future>
#include <thread>

#include <boost/bind/bind.hpp>
#include <boost/thread/thread.hpp>

#include "mobj_test_support.h"
#include "vlx_testing/capture_appender.h"
#include "vlx_testing/os_log_capture.h"
#include "vlx_mgmt/common/error_messages.h"
#include "vlx_mgmt/common/managed_object/mobj_registries.h"

namespace {

using mobj_test::change_recorder;
using mobj_test::fake_api;
using mobj_test::scripted_hnd;
using mobj_test::values_t;
using vlx::managed_object_type;
using vlx::sdk_product_type;
namespace kludge = vlx::vlx_logger_log4cxx_kludge;

using event_log = std::vector<std::string>;

// A handle that owns the SDK handle it was made from.
class sdk_hnd : public scripted_hnd {
 public:
  sdk_hnd(const std::string& uuid, managed_object_type::enumeration type,
          boost::shared_ptr<fake_api> api, void* sdk, event_log* log)
      : scripted_hnd(uuid, type, {values_t{{4, 1}}}, sdk), api_(std::move(api)), sdk_(sdk),
        log_(log) {}
  ~sdk_hnd() override { api_->destroy(&sdk_, nullptr); }
  void init() override {
    log_->push_back("init " + *uuid_);
    scripted_hnd::init();
  }

 private:
  boost::shared_ptr<fake_api> api_;
  void* sdk_;
  event_log* log_;
};

// A manager that discovers the fake API's objects; every step it takes that
// the tests order is written to the event log.
class test_mgr : public vlx::mobj_mgr_base {
 public:
  test_mgr(boost::shared_ptr<fake_api> api, managed_object_type::enumeration type,
           bool discovers = true)
      : mobj_mgr_base(vlx::ini_parser_ptr(new vlx::ini_parser_impl({}))),
        api_(std::move(api)),
        type_(type),
        discovers_(discovers) {
    register_mobj_availability([this](boost::shared_ptr<vlx::hnd_identity> h, bool up) {
      log.push_back(std::string(up ? "up " : "down ") + *h->get_uuid());
    });
  }
  managed_object_type::enumeration get_mobj_type() override { return type_; }
  sdk_product_type::enumeration get_sdk_type() override { return sdk_product_type::MZL; }

  vlx::sdk_handle_destroyer_t discover_current_sdk_handles(
      boost::shared_ptr<vlx::sdk_handle_map_t> found) override {
    if (!discovers_) return mobj_mgr_base::discover_current_sdk_handles(found);
    ++discoveries;
    // Walk the objects with a cursor, as a library iteration does.
    void* cursor = api_->make_handle("cursor");
    for (const auto& uuid : api_->objects) {
      allow_thread_interruption_during_sdk_handle_iterate(api_.get(), &cursor);
      (*found)[uuid] = api_->make_handle(uuid);
    }
    api_->destroy(&cursor, nullptr);
    using namespace boost::placeholders;
    return boost::bind(&mobj_mgr_base::destroy_sdk_handle, this, api_, _1);
  }
  vlx::hnd_base_ptr create_hnd_from_sdk_handle_pair(
      const std::pair<const std::string, void*>& entry) override {
    auto h = boost::make_shared<sdk_hnd>(entry.first, type_, api_, entry.second, &log);
    made.push_back(h);
    return h;
  }
  void register_pass_through(vlx::hnd_base_ptr h) override {
    log.push_back("pass " + *h->get_uuid());
    mobj_mgr_base::register_pass_through(h);
  }

  scripted_hnd* held(const std::string& uuid) {
    return dynamic_cast<scripted_hnd*>(get_mobj_handle(uuid).get());
  }

  int discoveries = 0;
  event_log log;
  std::vector<boost::shared_ptr<sdk_hnd>> made;

 private:
  boost::shared_ptr<fake_api> api_;
  managed_object_type::enumeration type_;
  bool discovers_;
};

class counting_cache_control : public vlx::mobj_type_cache_control {
 public:
  void clear_cache_for_mobj_type(managed_object_type::enumeration t) override {
    cleared.push_back(t);
  }
  std::vector<managed_object_type::enumeration> cleared;
};

// NBM refreshes its list every 15 s, ADAPTER never on time.
std::uint32_t test_intervals(managed_object_type::enumeration t, vlx::ini_parser_ptr) {
  return t == managed_object_type::NBM ? 15 : 0;
}

using vlx_testing::os_calls;
using vlx_testing::record_os_call;

constexpr std::int64_t k_t0 = 1700000000LL * 1000000;

class mobj_mgr : public ::testing::Test {
 protected:
  void SetUp() override {
    mzl_base_init_error_strings();
    vlx::mobj_type_registry::register_mgr_update_interval_provider(sdk_product_type::MZL,
                                                                   &test_intervals);
    vlx::time_helpers::test_clock::set(k_t0);
    capture_ = std::make_shared<vlx_testing::capture_appender>();
    logger_ = vlx::get_logger("mobj_mgr_base");
    logger_->removeAllAppenders();
    logger_->addAppender(capture_);
    logger_->setLevel(log4cxx::Level::getDebug());
    os_calls.clear();
    kludge::os_log_hook_ = &record_os_call;
    api_ = boost::make_shared<fake_api>();
  }
  void TearDown() override {
    kludge::os_log_hook_ = nullptr;
    logger_->removeAllAppenders();
    vlx::time_helpers::test_clock::reset();
  }
  static void advance_s(int s) { vlx::time_helpers::test_clock::advance(s * 1000000LL); }

  std::vector<std::pair<std::string, int>> logged_with_level(const std::string& prefix) {
    std::vector<std::pair<std::string, int>> out;
    for (const auto& e : capture_->events())
      if (e->getMessage().rfind(prefix, 0) == 0)
        out.emplace_back(e->getMessage(), e->getLevel()->toInt());
    return out;
  }

  std::shared_ptr<vlx_testing::capture_appender> capture_;
  vlx::vlx_logger logger_;
  boost::shared_ptr<fake_api> api_;
};

TEST_F(mobj_mgr, first_update_discovers_and_announces_before_init) {
  api_->objects = {"u-b", "u-a"};
  test_mgr m(api_, managed_object_type::NBM);
  m.update_cache(false);
  EXPECT_EQ(m.discoveries, 1);
  EXPECT_EQ(m.log, (event_log{"up u-a", "init u-a", "pass u-a", "up u-b", "init u-b", "pass u-b"}));
  std::set<std::string> uuids{"other"};
  m.get_mobj_uuids(uuids);
  EXPECT_EQ(uuids, (std::set<std::string>{"other", "u-a", "u-b"}));
  // init refreshed each handle once; the data pass refreshed it again.
  EXPECT_EQ(m.held("u-a")->refreshes, 2);
  EXPECT_EQ(api_->live_handles(), 2u) << "cursor freed, one SDK handle per held object";
  auto list = logged_with_level("Updating handle list for mobj type: ");
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(list[0].first, "Updating handle list for mobj type: MZL.NBM, next update in 15 seconds.");
  EXPECT_EQ(list[0].second, log4cxx::Level::DEBUG_INT);
}

TEST_F(mobj_mgr, removals_in_uuid_order_come_before_the_addition) {
  api_->objects = {"u1", "u2", "u3"};
  test_mgr m(api_, managed_object_type::NBM);
  m.update_cache(false);
  m.log.clear();
  api_->objects = {"u4", "u2"};
  EXPECT_TRUE(m.discover_objects());
  EXPECT_EQ(m.log, (event_log{"down u1", "down u3", "up u4", "init u4", "pass u4"}));
  EXPECT_FALSE(m.get_mobj_handle("u1"));
  EXPECT_TRUE(m.get_mobj_handle("u4"));
  // Nothing changed: false, and no signal.
  m.log.clear();
  EXPECT_FALSE(m.discover_objects());
  EXPECT_TRUE(m.log.empty());
}

TEST_F(mobj_mgr, a_rediscovered_uuid_keeps_its_handle_and_frees_the_new_sdk_handle_once) {
  api_->objects = {"u1"};
  test_mgr m(api_, managed_object_type::NBM);
  m.update_cache(false);
  void* kept = m.held("u1")->get_backing_handle();
  m.log.clear();
  api_->destroyed_uuids.clear();
  m.discover_objects();
  EXPECT_TRUE(m.log.empty());
  EXPECT_EQ(m.made.size(), 1u);
  EXPECT_EQ(api_->destroyed_uuids, (std::vector<std::string>{"cursor", "u1"}));
  EXPECT_EQ(m.held("u1")->get_backing_handle(), kept);
  EXPECT_EQ(api_->live_handles(), 1u);
}

TEST_F(mobj_mgr, interval_fifteen_refreshes_the_list_at_fifteen_seconds_not_fourteen) {
  test_mgr m(api_, managed_object_type::NBM);
  m.update_cache(false);
  EXPECT_EQ(m.discoveries, 1);
  advance_s(14);
  m.update_cache(false);
  EXPECT_EQ(m.discoveries, 1);
  advance_s(1);
  m.update_cache(false);
  EXPECT_EQ(m.discoveries, 2);
  advance_s(14);
  m.update_cache(false);
  EXPECT_EQ(m.discoveries, 2) << "the period counts from the last list refresh";
  advance_s(1);
  m.update_cache(false);
  EXPECT_EQ(m.discoveries, 3);
}

TEST_F(mobj_mgr, interval_zero_refreshes_on_first_forced_and_rescan_passes_only) {
  api_->objects = {"u1"};
  test_mgr m(api_, managed_object_type::ADAPTER);
  m.update_cache(false);
  EXPECT_EQ(m.discoveries, 1);
  advance_s(100000);
  m.update_cache(false);
  EXPECT_EQ(m.discoveries, 1);
  m.update_cache(true);
  EXPECT_EQ(m.discoveries, 2);
  EXPECT_TRUE(m.held("u1")->last_refresh_flag);

  m.held("u1")->wants_rescan = true;
  m.update_cache(false);
  EXPECT_EQ(m.discoveries, 3);
  EXPECT_FALSE(m.held("u1")->last_refresh_flag);
  m.held("u1")->wants_rescan = false;
  m.update_cache(false);
  EXPECT_EQ(m.discoveries, 3);
}

TEST_F(mobj_mgr, a_rescan_does_not_move_the_timed_refresh) {
  api_->objects = {"u1"};
  test_mgr m(api_, managed_object_type::NBM);
  m.update_cache(false);  // list at t0
  advance_s(10);
  m.held("u1")->wants_rescan = true;
  m.update_cache(false);  // rescan at t0+10
  EXPECT_EQ(m.discoveries, 2);
  m.held("u1")->wants_rescan = false;
  advance_s(5);
  m.update_cache(false);  // t0+15: due since t0
  EXPECT_EQ(m.discoveries, 3);
}

TEST_F(mobj_mgr, forced_pass_clears_the_type_cache_and_disabled_updates_do_nothing) {
  api_->objects = {"u1"};
  test_mgr m(api_, managed_object_type::NBM);
  auto control = boost::make_shared<counting_cache_control>();
  m.set_mobj_type_cache_control(control);
  m.update_cache(false);
  EXPECT_TRUE(control->cleared.empty());
  m.update_cache(true);
  EXPECT_EQ(control->cleared, std::vector<managed_object_type::enumeration>{managed_object_type::NBM});

  m.set_updates_enabled(false);
  int refreshes = m.held("u1")->refreshes;
  advance_s(60);
  m.update_cache(true);
  EXPECT_EQ(m.discoveries, 2);
  EXPECT_EQ(m.held("u1")->refreshes, refreshes);
  EXPECT_EQ(control->cleared.size(), 1u);

  m.set_updates_enabled(true);
  m.update_cache(false);
  EXPECT_EQ(m.discoveries, 3);
  auto info = logged_with_level("Updates ");
  ASSERT_EQ(info.size(), 2u);
  EXPECT_EQ(info[0].first, "Updates disabled for object type NBM.");
  EXPECT_EQ(info[1].first, "Updates enabled for object type NBM.");
  EXPECT_EQ(info[0].second, log4cxx::Level::INFO_INT);
}

TEST_F(mobj_mgr, a_manager_that_does_not_discover_still_refreshes_added_handles) {
  test_mgr m(api_, managed_object_type::NBM, false);
  EXPECT_FALSE(m.discover_objects());
  auto h = boost::make_shared<scripted_hnd>("u9", managed_object_type::NBM);
  m.add_new_handle(h);
  EXPECT_EQ(m.log, (event_log{"up u9", "pass u9"}));
  EXPECT_EQ(h->refreshes, 1);
  m.update_cache(false);
  m.update_cache(true);
  EXPECT_EQ(h->refreshes, 3);
  EXPECT_TRUE(m.get_mobj_handle("u9"));

  // The base's own answer to a manager that claims to discover but makes no handle.
  struct base_only : test_mgr {
    using test_mgr::test_mgr;
    vlx::hnd_base_ptr create_hnd_from_sdk_handle_pair(
        const std::pair<const std::string, void*>& e) override {
      return mobj_mgr_base::create_hnd_from_sdk_handle_pair(e);
    }
  } b(api_, managed_object_type::NBM);
  api_->objects = {"u1"};
  try {
    b.discover_objects();
    FAIL();
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(),
                 "This method must be implemented by classes which implement "
                 "discover_current_sdk_handles");
  }
}

TEST_F(mobj_mgr, remove_and_lookup_of_unknown_uuids) {
  test_mgr m(api_, managed_object_type::NBM, false);
  EXPECT_FALSE(m.remove_handle("nope"));
  EXPECT_TRUE(m.log.empty());

  int sentinel = 0;
  void* out = &sentinel;
  vlx_error_t err{};
  EXPECT_EQ(m.lookup_handle(&out, "nope", err), vlx_make_error_code(2, 0));
  EXPECT_EQ(out, &sentinel);
  EXPECT_STREQ(err.message, "Device not found.");

  m.add_new_handle(boost::make_shared<scripted_hnd>("bare", managed_object_type::NBM));
  EXPECT_EQ(m.lookup_handle(&out, "bare", err), vlx_make_error_code(1, 0));
  EXPECT_STREQ(err.message, "Invalid handle.");

  int backing = 0;
  m.add_new_handle(boost::make_shared<scripted_hnd>("dev", managed_object_type::NBM,
                                                    std::deque<values_t>{{}}, &backing));
  EXPECT_EQ(m.lookup_handle(&out, "dev", err), 0u);
  EXPECT_EQ(out, &backing);

  EXPECT_TRUE(m.remove_handle("dev"));
  EXPECT_EQ(m.log.back(), "down dev");
}

TEST_F(mobj_mgr, a_handle_change_reaches_the_managers_listeners_with_its_sets) {
  test_mgr m(api_, managed_object_type::NBM, false);
  auto h = boost::make_shared<scripted_hnd>(
      "u1", managed_object_type::NBM, std::deque<values_t>{{{4, 1}, {5, 1}}, {{4, 2}, {9, 1}}});
  change_recorder rec;
  m.register_mobj_changes(rec.slot());
  m.add_new_handle(h);
  m.update_cache(false);
  ASSERT_EQ(rec.events.size(), 1u);
  EXPECT_EQ(rec.events[0].uuid, "u1");
  EXPECT_EQ(rec.events[0].type, managed_object_type::NBM);
  EXPECT_EQ(rec.events[0].changed, (std::vector<std::uint32_t>{4, 9}));
  EXPECT_EQ(rec.events[0].removed, (std::vector<std::uint32_t>{5}));
}

TEST_F(mobj_mgr, a_listener_may_call_back_into_the_manager_from_another_handles_signal) {
  api_->objects = {"u1"};
  test_mgr m(api_, managed_object_type::NBM);
  std::set<std::string> seen;
  m.register_mobj_availability([&](boost::shared_ptr<vlx::hnd_identity>, bool) {
    // The manager mutex is recursive: this runs while discovery holds it.
    m.get_mobj_uuids(seen);
  });
  m.update_cache(false);
  EXPECT_EQ(seen, std::set<std::string>{"u1"});
}

TEST_F(mobj_mgr, a_change_listener_may_remove_handles_during_the_data_pass) {
  test_mgr m(api_, managed_object_type::NBM, false);
  auto a = boost::make_shared<scripted_hnd>(
      "a", managed_object_type::NBM, std::deque<values_t>{{{4, 1}}, {{4, 2}}});
  auto b = boost::make_shared<scripted_hnd>("b", managed_object_type::NBM);
  m.add_new_handle(a);
  m.add_new_handle(b);
  a.reset();
  b.reset();
  m.register_mobj_changes([&](managed_object_type::enumeration, const std::string& uuid,
                              const vlx::attribute_bitset&, const vlx::attribute_bitset&) {
    m.remove_handle(uuid);
    m.remove_handle("b");
  });
  m.update_cache(false);
  EXPECT_TRUE(m.get_handles().empty());
  EXPECT_EQ(m.log, (event_log{"up a", "pass a", "up b", "pass b", "down a", "down b"}));
}

TEST_F(mobj_mgr, a_failed_sdk_destroy_is_logged_at_error) {
  test_mgr m(api_, managed_object_type::NBM);
  void* h = api_->make_handle("x");
  api_->destroy_result = vlx_make_error_code(1, 0);
  m.destroy_sdk_handle(api_, h);
  api_->destroy_result = 0;
  auto err = logged_with_level("Failed to destroy handle");
  ASSERT_EQ(err.size(), 1u);
  EXPECT_EQ(err[0].first, "Failed to destroy handle (type: NBM, sdk: MZL)");
  EXPECT_EQ(err[0].second, log4cxx::Level::ERROR_INT);
  ASSERT_EQ(os_calls.size(), 1u);
  EXPECT_EQ(os_calls[0].level, vlx::VLX_LOGGER_LVL_ERROR);
  EXPECT_EQ(os_calls[0].code, 0xC0000001u);

  // A good destroy logs nothing.
  m.destroy_sdk_handle(api_, api_->make_handle("y"));
  EXPECT_EQ(logged_with_level("Failed").size(), 1u);
}

struct timing_case {
  std::int64_t millis;
  int level;  // 0: not logged
};

class mobj_mgr_timing : public mobj_mgr, public ::testing::WithParamInterface<timing_case> {};

TEST_P(mobj_mgr_timing, a_handle_refresh_is_logged_by_its_duration) {
  const timing_case& c = GetParam();
  api_->objects = {"0b7a-uuid"};
  test_mgr m(api_, managed_object_type::NBM);
  m.update_cache(false);
  os_calls.clear();
  auto before = capture_->events().size();
  m.held("0b7a-uuid")->on_refresh = [&] {
    vlx::time_helpers::test_clock::advance(c.millis * 1000);
  };
  m.update_cache(false);

  std::vector<std::pair<std::string, int>> lines;
  auto all = capture_->events();
  for (auto i = before; i < all.size(); ++i)
    if (all[i]->getMessage().rfind("Updating individual handle data", 0) == 0)
      lines.emplace_back(all[i]->getMessage(), all[i]->getLevel()->toInt());
  if (c.level == 0) {
    EXPECT_TRUE(lines.empty()) << c.millis;
    EXPECT_TRUE(os_calls.empty());
    return;
  }
  ASSERT_EQ(lines.size(), 1u) << c.millis;
  EXPECT_EQ(lines[0].second, c.level) << c.millis;
  bool reached_os = false;
  for (const auto& call : os_calls)
    if (call.text == lines[0].first) {
      reached_os = true;
      EXPECT_EQ(call.level, vlx::VLX_LOGGER_LVL_WARNING);
      EXPECT_EQ(call.code, 0x80000001u);
    }
  EXPECT_EQ(reached_os, c.level == log4cxx::Level::WARN_INT) << c.millis;
}

INSTANTIATE_TEST_SUITE_P(thresholds, mobj_mgr_timing,
                         ::testing::Values(timing_case{100, 0},
                                           timing_case{101, log4cxx::Level::DEBUG_INT},
                                           timing_case{60000, log4cxx::Level::DEBUG_INT},
                                           timing_case{60001, log4cxx::Level::WARN_INT}));

TEST_F(mobj_mgr, a_slow_handle_refresh_reaches_the_os_log_with_its_full_text) {
  api_->objects = {"6f1c2d3e-0000-4000-8000-000000000001"};
  test_mgr m(api_, managed_object_type::NBM);
  m.update_cache(false);
  os_calls.clear();
  m.held("6f1c2d3e-0000-4000-8000-000000000001")->on_refresh = [] {
    vlx::time_helpers::test_clock::advance(60001 * 1000LL);
  };
  m.update_cache(false);
  ASSERT_EQ(os_calls.size(), 2u);  // the handle, then the whole data pass
  EXPECT_EQ(os_calls[0].text,
            "Updating individual handle data MZL.NBM took 00:01:00.001000, uuid: "
            "6f1c2d3e-0000-4000-8000-000000000001, first_update: 0, refresh_handle_data: 0");
  EXPECT_EQ(os_calls[1].text,
            "Updating all handle data MZL.NBM, took 00:01:00.001000, first_update: 0, "
            "refresh_handle_data: 0");
}

TEST_F(mobj_mgr, slow_list_refreshes_name_their_flags) {
  api_->objects = {"u1"};
  test_mgr m(api_, managed_object_type::NBM);
  m.register_mobj_availability([](boost::shared_ptr<vlx::hnd_identity>, bool) {
    vlx::time_helpers::test_clock::advance(250 * 1000LL);
  });
  m.update_cache(true);
  auto first = logged_with_level("Updating handle list for MZL.NBM took");
  ASSERT_EQ(first.size(), 1u);
  EXPECT_EQ(first[0].first,
            "Updating handle list for MZL.NBM took 00:00:00.250000, first_update: 1, "
            "refresh_handle_data: 1");

  api_->objects = {"u2"};
  m.held("u1")->wants_rescan = true;
  m.update_cache(false);
  auto rescan = logged_with_level("Updating handle list for MZL.NBM, took");
  ASSERT_EQ(rescan.size(), 1u);
  EXPECT_EQ(rescan[0].first,
            "Updating handle list for MZL.NBM, took 00:00:00.500000, rescan_required: 1");
}

TEST_F(mobj_mgr, an_interrupted_boost_thread_frees_the_cursor_and_logs_both_lines) {
  api_->objects = {"u1", "u2"};
  test_mgr m(api_, managed_object_type::NBM);
  std::promise<void> go;
  auto started = go.get_future().share();
  bool interrupted = false;
  boost::thread worker([&] {
    started.wait();
    try {
      m.update_cache(false);
    } catch (const boost::thread_interrupted&) {
      interrupted = true;
    }
  });
  worker.interrupt();
  go.set_value();
  worker.join();
  EXPECT_TRUE(interrupted);
  EXPECT_TRUE(m.get_handles().empty()) << "an interrupted list refresh changes nothing";
  EXPECT_EQ(api_->destroyed_uuids, std::vector<std::string>{"cursor"});
  EXPECT_EQ(api_->live_handles(), 0u);
  EXPECT_EQ(logged_with_level("Thread interrupted.").size(), 1u);
  auto iter = logged_with_level("Interrupted while iterating");
  ASSERT_EQ(iter.size(), 1u);
  EXPECT_EQ(iter[0].first, "Interrupted while iterating NBM handles.");
  EXPECT_EQ(iter[0].second, log4cxx::Level::DEBUG_INT);
}

TEST_F(mobj_mgr, interruption_points_never_fire_in_a_std_thread) {
  api_->objects = {"u1", "u2"};
  test_mgr m(api_, managed_object_type::NBM);
  bool threw = false;
  std::thread worker([&] {
    try {
      m.update_cache(false);
      m.update_cache(true);
    } catch (...) {
      threw = true;
    }
  });
  worker.join();
  EXPECT_FALSE(threw);
  EXPECT_EQ(m.get_handles().size(), 2u);
  EXPECT_TRUE(logged_with_level("Thread interrupted.").empty());
}

}  // namespace
