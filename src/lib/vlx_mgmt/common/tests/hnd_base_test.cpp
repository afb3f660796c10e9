// Handles: identity, the refresh protocol's signals, modification refused by
// the base, connections and the prevent-exit withdrawal at destruction.
#include <gtest/gtest.h>

#include <cstring>
#include <thread>

#include "mobj_test_support.h"
#include "vlx_mgmt/common/error_messages.h"

namespace {

using mobj_test::change_recorder;
using mobj_test::scripted_hnd;
using mobj_test::values_t;
using vlx::managed_object_type;

// Takes a scripted handle through loading, refreshing, signalling and destruction. A scripted_hnd
// gets a list of value sets and serves them in turn: init() loads the first and a following
// update_data_cache() the next. The tests then look at the cached record and at what the connected
// slots were told. The first load is silent, so tests of change signals call init() before the
// refresh they are about.
TEST(hnd_identity, carries_the_given_uuid_object_and_type) {
  auto uuid = mobj_test::str("u-1");
  vlx::hnd_identity id(uuid, managed_object_type::ADAPTER);
  EXPECT_EQ(id.get_uuid().get(), uuid.get());
  EXPECT_EQ(id.get_mobj_type(), managed_object_type::ADAPTER);
  EXPECT_TRUE(id.has_uuid());
  EXPECT_TRUE(id.has_mobj_type());

  scripted_hnd h("u-2", managed_object_type::NBM);
  EXPECT_TRUE(h.has_uuid());
  EXPECT_TRUE(h.has_mobj_type());
  EXPECT_TRUE(h.has_is_available());
}

TEST(hnd_base, modify_object_is_not_implemented_in_the_base) {
  // The text expected below comes from the base table, and this test has no fixture that fills it.
  mzl_base_init_error_strings();
  scripted_hnd h("u", managed_object_type::NBM);
  vlx_error_t err;
  // Junk in the whole record shows that code, domain and message are written by the refusal
  // itself.
  std::memset(&err, 0x5a, sizeof err);
  vlx_error_code_t rc = h.modify_object(boost::make_shared<mobj_test::test_bucket>(), err);
  EXPECT_EQ(rc, vlx_make_error_code(18, 0));
  EXPECT_EQ(err.code, 18u);
  EXPECT_EQ(err.domain, 0u);
  EXPECT_STREQ(err.message, "This capability is not currently implemented.");
}

// The refresh protocol, step by step over one scripted source.
struct refresh_case {
  const char* what;
  values_t before;
  values_t after;
  std::vector<std::uint32_t> changed;
  std::vector<std::uint32_t> removed;
  // When false, the refresh must send no signal at all, and the two expected sets are not looked
  // at.
  bool signalled;
};

class hnd_refresh : public ::testing::TestWithParam<refresh_case> {};

TEST_P(hnd_refresh, signals_exact_sets_only_after_the_first_load) {
  const refresh_case& c = GetParam();
  // Two value sets: init() uses up the first, the single refresh below compares the second against
  // it.
  scripted_hnd h("uuid-7", managed_object_type::NBM, {c.before, c.after});
  change_recorder rec;
  h.register_changes(rec.slot());

  h.init();
  EXPECT_TRUE(rec.events.empty()) << "first load announced something";

  h.update_data_cache(false);
  if (!c.signalled) {
    EXPECT_TRUE(rec.events.empty()) << c.what;
    return;
  }
  // Stops here on a wrong count, since the first event is read next.
  ASSERT_EQ(rec.events.size(), 1u) << c.what;
  EXPECT_EQ(rec.events[0].type, managed_object_type::NBM);
  EXPECT_EQ(rec.events[0].uuid, "uuid-7");
  EXPECT_EQ(rec.events[0].changed, c.changed) << c.what;
  EXPECT_EQ(rec.events[0].removed, c.removed) << c.what;
}

// A key counts as changed when it is new or has another value, and as removed when only the old
// record has it. In the last row 5 goes from 2 to 7 and 2110 is new, giving {5, 2110}, while 4 is
// gone, giving {4}. Key 9 added with value 0 still counts, because presence decides and not the
// value.
INSTANTIATE_TEST_SUITE_P(
    cases, hnd_refresh,
    ::testing::Values(
        refresh_case{"unchanged", {{4, 1}, {5, 2}}, {{4, 1}, {5, 2}}, {}, {}, false},
        refresh_case{"empty to empty", {}, {}, {}, {}, false},
        refresh_case{"value altered", {{4, 1}, {5, 2}}, {{4, 1}, {5, 3}}, {5}, {}, true},
        refresh_case{"key added", {{4, 1}}, {{4, 1}, {9, 0}}, {9}, {}, true},
        refresh_case{"keys only vanish", {{4, 1}, {5, 2}, {9, 9}}, {{5, 2}}, {}, {4, 9}, true},
        refresh_case{"added, altered and removed",
                     {{4, 1}, {5, 2}},
                     {{5, 7}, {2110, 1}},
                     {5, 2110},
                     {4},
                     true}));

TEST(hnd_base, a_record_handed_out_keeps_its_values_after_a_refresh) {
  // The third set is empty, so the last refresh leaves a record without key 4.
  scripted_hnd h("u", managed_object_type::NBM, {{{4, 1}}, {{4, 2}}, {}});
  h.init();
  auto first = h.get_generic_cached_data();
  h.update_data_cache(true);
  auto second = h.get_generic_cached_data();
  h.update_data_cache(true);
  ASSERT_TRUE(first && second);
  // A refresh puts a new record in place of the old one. Were the old one altered in place,
  // holders of the first pointer would see their values change.
  EXPECT_NE(first.get(), second.get());
  EXPECT_EQ(first->get_uint64_val(4), 1u);
  EXPECT_EQ(second->get_uint64_val(4), 2u);
  EXPECT_FALSE(h.get_generic_cached_data()->has_val(4));
}

TEST(hnd_base, slot_reads_the_new_record_while_the_refresh_is_still_serialised) {
  scripted_hnd h("u", managed_object_type::NBM, {{{4, 1}}, {{4, 2}}});
  h.init();
  std::uint64_t seen = 0;
  bool other_thread_got_data = false;
  h.register_changes([&](managed_object_type::enumeration, const std::string&,
                         const vlx::attribute_bitset&, const vlx::attribute_bitset&) {
    // The data lock is free again: another thread can read the record.
    std::thread reader([&] { other_thread_got_data = bool(h.get_generic_cached_data()); });
    // Waits inside the slot, so the test would hang if the refresh still held the lock that a
    // reader needs. A read on the same thread alone would not show that another thread can get in.
    reader.join();
    seen = h.get_generic_cached_data()->get_uint64_val(4);
  });
  h.update_data_cache(false);
  // The value 2 is that of the second set: the new record is in place before the slots run.
  EXPECT_EQ(seen, 2u);
  EXPECT_TRUE(other_thread_got_data);
}

TEST(hnd_base, slots_run_in_connection_order_and_unregister_stops_one) {
  scripted_hnd h("u", managed_object_type::NBM, {{{4, 1}}, {{4, 2}}, {{4, 3}}});
  std::vector<int> order;
  auto a = h.register_changes([&](auto, const auto&, const auto&, const auto&) { order.push_back(1); });
  h.register_changes([&](auto, const auto&, const auto&, const auto&) { order.push_back(2); });
  // Both slots are connected already but stay silent on this load; each of the two refreshes below
  // then changes key 4 and signals once.
  h.init();
  h.update_data_cache(false);
  EXPECT_EQ(order, (std::vector<int>{1, 2}));
  h.unregister(a);
  h.update_data_cache(false);
  EXPECT_EQ(order, (std::vector<int>{1, 2, 2}));
  // Again, on a connection already gone: nothing happens.
  h.unregister(a);
  h.unregister(boost::signals2::connection());
}

TEST(hnd_base, destruction_withdraws_an_announced_prevent_exit_once) {
  // Declared outside the blocks below because the destructor of a handle calls the slot that
  // writes here.
  std::vector<std::pair<bool, std::string>> calls;
  auto slot = [&](bool prevent, const std::string& uuid) { calls.emplace_back(prevent, uuid); };
  {
    scripted_hnd quiet("quiet", managed_object_type::NBM);
    quiet.register_prevent_exit(slot);
  }
  EXPECT_TRUE(calls.empty());
  {
    scripted_hnd busy("busy-uuid", managed_object_type::NBM);
    busy.register_prevent_exit(slot);
    // A second connection of the same slot, dropped at once: had it stayed, the withdrawal would
    // be recorded twice.
    busy.register_prevent_exit(slot).disconnect();
    // Only marks the handle as having announced; the single call found below has the flag false
    // and comes from the destructor.
    busy.set_preventing_exit();
  }
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_FALSE(calls[0].first);
  EXPECT_EQ(calls[0].second, "busy-uuid");
}

TEST(hnd_base, connections_end_with_the_handle) {
  // Kept outside the handle's block so that their state can be asked after the handle is gone.
  boost::signals2::connection changes, prevent;
  auto other = boost::make_shared<scripted_hnd>("other", managed_object_type::NBM);
  {
    scripted_hnd h("u", managed_object_type::NBM);
    changes = h.register_changes([](auto, const auto&, const auto&, const auto&) {});
    prevent = h.register_prevent_exit([](bool, const std::string&) {});
    EXPECT_TRUE(changes.connected());
    EXPECT_TRUE(prevent.connected());
  }
  EXPECT_FALSE(changes.connected());
  EXPECT_FALSE(prevent.connected());
  // A dead connection, handed to any handle's unregister, is harmless.
  other->unregister(changes);
  other->unregister(prevent);
}

TEST(hnd_base, a_failed_build_leaves_the_cached_record_and_frees_the_update_mutex) {
  scripted_hnd h("u", managed_object_type::NBM, {{{4, 1}}, {{4, 2}}});
  h.init();
  // Makes the building of the new record throw, which happens before the cached one is replaced.
  h.on_refresh = [] { throw std::runtime_error("source gone"); };
  EXPECT_THROW(h.update_data_cache(false), std::runtime_error);
  EXPECT_EQ(h.get_generic_cached_data()->get_uint64_val(4), 1u);
  h.on_refresh = nullptr;
  change_recorder rec;
  h.register_changes(rec.slot());
  h.update_data_cache(false);  // would deadlock if the mutex were still held
  ASSERT_EQ(rec.events.size(), 1u);
  // The comparison is still against the record from init(), where key 4 was 1, so the failed
  // refresh has left nothing behind in it.
  EXPECT_EQ(rec.events[0].changed, std::vector<std::uint32_t>{4});
}

}  // namespace
