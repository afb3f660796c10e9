// The stand-in records over the management schema and the management
// product's record factory.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include <boost/make_shared.hpp>

#include "mobj_test_support.h"
#include "vlx_mgmt/common/managed_object/mobj_registries.h"
#include "vlx_mgmt/common/managed_object/standin_records.h"

namespace {

using vlx::managed_object_type;
using mobj_test::keys_of;
using mobj_test::str;

// The table holds raw type numbers so that it can also name types for which the factory makes
// nothing: 16, 5 and 1 give an empty record, while 2, 12, 0 and 7 give a null pointer rather than
// an exception.
TEST(new_mgmt_bucket, makes_empty_management_records_only) {
  struct expect {
    int type;
    bool made;
  };
  for (auto e : {expect{16, true}, expect{5, true}, expect{1, true}, expect{2, false},
                 expect{12, false}, expect{0, false}, expect{7, false}}) {
    auto rec = vlx::new_mgmt_bucket(static_cast<managed_object_type::enumeration>(e.type));
    // bool(rec) is spelled out because the smart pointer converts to bool explicitly. The fatal
    // assertion ends the test on a mismatch, so the checks below do not run on a pointer the table
    // did not expect.
    ASSERT_EQ(bool(rec), e.made) << e.type;
    if (!rec) continue;
    EXPECT_EQ(rec->get_type(), e.type);
    EXPECT_FALSE(rec->get_all_set_attrs()->any()) << e.type;
  }
  // get_type alone would not show which class was built, so the casts check that each type gets
  // its own derived record and not a plain bucket.
  auto bug = vlx::new_mgmt_bucket(managed_object_type::BUG_REPORT);
  EXPECT_TRUE(boost::dynamic_pointer_cast<vlx::bug_report_priv>(bug));
  EXPECT_TRUE(boost::dynamic_pointer_cast<vlx::command_priv>(
      vlx::new_mgmt_bucket(managed_object_type::COMMAND)));
  EXPECT_TRUE(boost::dynamic_pointer_cast<vlx::host_priv>(
      vlx::new_mgmt_bucket(managed_object_type::HOST)));
  // Registered as the management product's factory, new_bucket finds it.
  vlx::register_new_bucket_provider(vlx::sdk_product_type::MGMT, &vlx::new_mgmt_bucket);
  // new_bucket is told only the type, so it has to reach the factory through the registration
  // above. The test does not undo that registration.
  auto cmd = vlx::new_bucket(managed_object_type::COMMAND);
  ASSERT_TRUE(cmd);
  EXPECT_EQ(cmd->get_type(), managed_object_type::COMMAND);
}

TEST(command_priv, nine_fields_by_name_and_by_key) {
  vlx::command_priv c;
  // A new record reports each field as absent, so a reader can tell a field that was never set
  // from one set to 0.
  EXPECT_FALSE(c.has_uuid() || c.has_type() || c.has_status() || c.has_op_parent_obj_type() ||
               c.has_timestamp_end() || c.has_result_code() || c.has_result_msg() ||
               c.has_is_latest() || c.has_progress_percent());
  auto uuid = str("c-1");
  c.set_uuid(uuid);
  c.set_type(vlx::operation_type::CREATE_SYSTEM_LOG);
  c.set_op_parent_obj_type(managed_object_type::HOST);
  c.set_status(vlx::operation_status::STOPPED);
  c.set_timestamp_end(1700000000u);
  // Both 32-bit halves are non-zero (8 and 5), so a setter or getter that cut the value to 32 bits
  // would be noticed.
  c.set_result_code(0x0000000800000005ull);
  c.set_result_msg(str("done"));
  c.set_is_latest(1);
  c.set_progress_percent(100);

  EXPECT_EQ(c.get_uuid().get(), uuid.get()) << "strings are shared, not copied";
  EXPECT_EQ(c.get_type_value(), vlx::operation_type::CREATE_SYSTEM_LOG);
  EXPECT_EQ(c.get_op_parent_obj_type(), managed_object_type::HOST);
  EXPECT_EQ(c.get_status(), vlx::operation_status::STOPPED);
  EXPECT_EQ(c.get_timestamp_end(), 1700000000u);
  EXPECT_EQ(c.get_result_code(), 0x0000000800000005ull);
  EXPECT_EQ(*c.get_result_msg(), "done");
  EXPECT_EQ(c.get_is_latest(), 1);
  EXPECT_EQ(c.get_progress_percent(), 100u);

  // The same values by key, in the families the storage codes name.
  EXPECT_EQ(*c.get_string_val(1), "c-1");
  // Enumerations are read through the uint64 family whatever their C++ type: the operation type
  // reads as 32, the HOST parent type as 1 and the STOPPED status as 4.
  EXPECT_EQ(c.get_uint64_val(3), 32u);
  EXPECT_EQ(c.get_uint64_val(10), 1u);
  EXPECT_EQ(c.get_uint64_val(5), 4u);
  EXPECT_EQ(c.get_uint64_val(9), 1700000000u);
  EXPECT_EQ(c.get_uint64_val(1060), 0x0000000800000005ull);
  EXPECT_EQ(*c.get_string_val(1049), "done");
  EXPECT_EQ(c.get_uint8_val(251), 1);
  EXPECT_EQ(c.get_uint32_val(4), 100u);
  // The nine setters above ran in another order; the keys come out ascending, and no setter marked
  // a key besides its own.
  EXPECT_EQ(keys_of(*c.get_all_set_attrs()),
            (std::vector<std::uint32_t>{1, 3, 4, 5, 9, 10, 251, 1049, 1060}));
}

TEST(standin_bucket, families_conversions_and_unknown_keys) {
  vlx::host_priv h;
  // Wrong family or a key of another type: nothing is stored, 0 is read.
  h.set_uint32_val(1027, 1);       // is_cluster_master is 8-bit
  h.set_string_val(1, str("x"));   // command:uuid is not a host key
  h.set_int32_val(422, -1);        // the int32 family reaches nothing
  h.set_uint64_val(26, 5);         // hostname is a string
  // None of the four refused writes left a presence mark, so a mistaken key or family cannot
  // surface later as an attribute that was set.
  EXPECT_FALSE(h.get_all_set_attrs()->any());
  EXPECT_EQ(h.get_uint32_val(1027), 0u);
  EXPECT_FALSE(h.get_string_val(1));
  EXPECT_EQ(h.get_float_val(26), 0.0f);

  // A signed 32-bit attribute through the uint64 family: sign-extended.
  h.set_uint64_val(422, static_cast<std::uint64_t>(-1));
  // -1 arrives as 64 one bits, is held as the 32-bit value -1 and widens back to 2^64 - 1. With
  // zero extension it would read 4294967295.
  EXPECT_EQ(h.get_uint64_val(422), 18446744073709551615ull);
  // The value is present, yet the int32 getter still answers 0: signed 32-bit attributes have to
  // be read through the uint64 family, just as they are written.
  EXPECT_EQ(h.get_int32_val(422), 0);
  h.set_uint64_val(422, 0x1234567800000010ull);
  // The upper half 0x12345678 is dropped on the way in, and the low half 0x00000010 reads as 16.
  EXPECT_EQ(h.get_uint64_val(422), 16u);
  // An enumeration keeps its low 32 bits only, read zero-extended.
  h.set_uint64_val(420, 0xFFFFFFFF80000001ull);
  // Bit 31 is set in the stored half, so sign extension would have given back 0xFFFFFFFF80000001.
  // This is where enumerations differ from the signed attribute above.
  EXPECT_EQ(h.get_uint64_val(420), 0x80000001ull);
  // A 64-bit value and an enumeration set keep all 64 bits.
  h.set_uint64_val(186, 0xFFFFFFFFFFFFFFFFull);
  EXPECT_EQ(h.get_uint64_val(186), 0xFFFFFFFFFFFFFFFFull);
  h.set_uint64_val(218, 0x5FEFC3Full);
  EXPECT_EQ(h.get_uint64_val(218), 0x5FEFC3Full);

  // Named setters and keyed calls work on the same storage: is_cluster_master is read back at key
  // 1027, and clearing key 1088 removes parent_cluster.
  h.set_parent_cluster(str("cl-1"));
  h.set_is_cluster_master(1);
  EXPECT_TRUE(h.has_parent_cluster());
  EXPECT_EQ(h.get_uint8_val(1027), 1);
  // clear_val takes away the presence mark and leaves the text behind. Callers therefore have to
  // ask has_parent_cluster first, since a non-null getter result does not prove that the attribute
  // is set.
  h.clear_val(1088);
  EXPECT_FALSE(h.has_parent_cluster());
  EXPECT_EQ(*h.get_parent_cluster(), "cl-1") << "clearing keeps the stored value";
  EXPECT_FALSE(h.get_all_set_attrs()->has_attribute(1088));

  vlx::standin_bucket push(managed_object_type::AGENT_PUSH_INFO);
  push.set_int64_val(287, -7);
  EXPECT_EQ(push.get_int64_val(287), -7);
  // A signed 64-bit attribute is reached through the int64 family. Asking for it as uint64 gives
  // 0, unlike the signed 32-bit attribute above.
  EXPECT_EQ(push.get_uint64_val(287), 0u);
}

TEST(standin_bucket, compare_merge_and_equality) {
  vlx::host_priv before, after;
  before.set_string_val(26, str("alpha"));   // same text, other object: equal
  after.set_string_val(26, str("alpha"));
  before.set_uint8_val(1027, 0);             // altered
  after.set_uint8_val(1027, 1);
  before.set_string_val(27, str("10.0.0.1"));  // dropped
  after.set_uint64_val(420, 2);              // added

  vlx::attribute_bitset changed, removed;
  // The argument is the newer record. Keys that differ or exist only there go to changed (1027
  // went from 0 to 1, 420 is new), and keys that exist only in the receiver go to removed (27).
  // Key 26 holds equal text and is in neither set.
  before.compare(after, changed, removed);
  EXPECT_EQ(keys_of(changed), (std::vector<std::uint32_t>{420, 1027}));
  EXPECT_EQ(keys_of(removed), std::vector<std::uint32_t>{27});

  vlx::attribute_bitset c2, r2;
  before.compare(before, c2, r2);
  EXPECT_FALSE(c2.any() || r2.any());
  vlx::host_priv empty;
  // c2 and r2 are still empty after the previous comparison, so the keys found below come from
  // this call. Against an empty record, all that the newer one holds counts as changed.
  empty.compare(after, c2, r2);
  EXPECT_EQ(keys_of(c2), (std::vector<std::uint32_t>{26, 420, 1027}));
  EXPECT_FALSE(r2.any());

  // merge_from: the first record wins, absent ones are filled.
  auto other = boost::make_shared<vlx::host_priv>(after);
  other->set_string_val(27, str("10.0.0.2"));
  other->set_string_val(25, str("os"));
  before.merge_from(other);
  EXPECT_EQ(before.get_uint8_val(1027), 0) << "present here: kept";
  EXPECT_EQ(*before.get_string_val(27), "10.0.0.1");
  EXPECT_EQ(before.get_uint64_val(420), 2u) << "absent here: taken";
  EXPECT_EQ(before.get_string_val(25).get(), other->get_string_val(25).get())
      << "a merged string is shared with the other record";

  EXPECT_FALSE(vlx::host_priv() == vlx::host_priv()) << "absent attributes are unequal";
  // after holds three attributes, and the absent ones make it unequal even to itself. Use compare,
  // not the equality operator, to find out whether a record changed.
  EXPECT_FALSE(after == after);
}

TEST(standin_bucket, works_with_the_handle_refresh_protocol) {
  struct host_hnd : vlx::hnd_base {
    host_hnd() : hnd_base(str("h"), managed_object_type::HOST) {}
    void init() override { update_data_cache(false); }
    void update_data_cache(bool) override {
      // The callback builds a new record on each refresh, with a new string object each time.
      // refresh_cached_record must therefore compare contents, not pointers, or each refresh would
      // be reported as a change.
      refresh_cached_record(record, [this] {
        auto r = boost::make_shared<vlx::host_priv>();
        r->set_string_val(26, str(name));
        return r;
      });
    }
    vlx::mobj_bucket_ptr get_generic_cached_data() override { return read_cached_record(record); }
    bool rescan_required() const override { return false; }
    void* get_backing_handle() const override { return nullptr; }
    boost::shared_ptr<vlx::host_priv> record;
    std::string name = "a";
  } h;
  mobj_test::change_recorder rec;
  // The recorder is attached before init, so the empty event list below also shows that the first
  // filling of the cache is not reported as a change.
  h.register_changes(rec.slot());
  h.init();
  h.update_data_cache(false);
  EXPECT_TRUE(rec.events.empty()) << "equal text in a new string object is no change";
  h.name = "b";
  h.update_data_cache(false);
  // Fatal on a mismatch, because the next line reads the first event.
  ASSERT_EQ(rec.events.size(), 1u);
  EXPECT_EQ(rec.events[0].changed, std::vector<std::uint32_t>{26});
}

}  // namespace
