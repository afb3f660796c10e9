// The record-to-update transforms over records of the generated record
// classes: the typed operations' choice between update, removal and
// nothing, the value fields and their widenings, the list order, the
// attributes never reported, and an adder that fails part way.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <functional>
#include <limits>
#include <stdexcept>
#include <string>
#include <vector>

#include <boost/make_shared.hpp>

#include "purveyor_test_support.h"
#include "vlx_agent_payload/transforms/generated/pb_transforms.h"
#include "vlx_mgmt/common/attribute_table.h"
#include "vlx_mgmt/host/generated/host.h"
#include "vlx_mgmt_mzl/nbm/generated/nbm.h"

namespace {

using namespace purveyor_test;
using vlx::AttributeUpdatePb;
using vlx::ObjectUpdatePb;

// nbm keys used below.
constexpr unsigned short k_active_media_pct = 1181;  // float, first in the list
constexpr unsigned short k_alias = 146;              // string
constexpr unsigned short k_beacon_state = 208;       // uint8
constexpr unsigned short k_device_label = 69;        // string
constexpr unsigned short k_fw_revision = 309;        // uint32

ObjectUpdatePb run(vlx::pb_transform_fn_t transform, mobj_bucket_ptr record,
                   const attribute_bitset& changed, const attribute_bitset& unavailable) {
  ObjectUpdatePb update;
  transform(std::move(record), [&update] { return update.add_attr_update(); }, changed,
            unavailable);
  return update;
}

ObjectUpdatePb run_nbm(mobj_bucket_ptr record, const attribute_bitset& changed,
                       const attribute_bitset& unavailable) {
  return run(&vlx::nbm_pb_transform::transform_to_pb, std::move(record), changed, unavailable);
}

// Which value field an entry carries.
std::string field_of(const AttributeUpdatePb& a) {
  std::string out;
  if (a.has_string_val()) out += "string ";
  if (a.has_int32_val()) out += "int32 ";
  if (a.has_int64_val()) out += "int64 ";
  if (a.has_double_val()) out += "double ";
  return out.empty() ? "none" : out.substr(0, out.size() - 1);
}

std::vector<unsigned> ids_of(const ObjectUpdatePb& u) {
  std::vector<unsigned> out;
  for (const auto& a : u.attr_update()) out.push_back(static_cast<unsigned>(a.attr_id()));
  return out;
}

using transforms = providers;

TEST_F(transforms, the_nbm_example) {
  auto r = boost::make_shared<vlx::nbm_priv>();
  r->set_alias(str("fast disk"));
  r->set_beacon_state(1);
  const ObjectUpdatePb u =
      run_nbm(r, bits({k_alias, k_beacon_state}), bits({k_device_label}));
  ASSERT_EQ(u.attr_update_size(), 3);
  EXPECT_EQ(u.attr_update(0).attr_id(), 146);
  EXPECT_EQ(u.attr_update(0).update_type(), UT_UPDATE);
  EXPECT_EQ(field_of(u.attr_update(0)), "string");
  EXPECT_EQ(u.attr_update(0).string_val(), "fast disk");
  EXPECT_EQ(u.attr_update(1).attr_id(), 208);
  EXPECT_EQ(u.attr_update(1).update_type(), UT_UPDATE);
  EXPECT_EQ(field_of(u.attr_update(1)), "int32");
  EXPECT_EQ(u.attr_update(1).int32_val(), 1);
  EXPECT_EQ(u.attr_update(2).attr_id(), 69);
  EXPECT_EQ(u.attr_update(2).update_type(), UT_REMOVE);
  EXPECT_EQ(field_of(u.attr_update(2)), "none");
  EXPECT_FALSE(u.attr_update(2).has_string_val());
}

TEST_F(transforms, values_travel_in_the_field_of_their_storage_kind) {
  struct row {
    const char* what;
    unsigned short key;
    std::function<void(vlx::nbm_priv&)> set;
    std::string field;
    std::function<void(const AttributeUpdatePb&)> check;
  };
  const std::vector<row> rows = {
      {"uint32 keeps its bits", k_fw_revision, [](auto& r) { r.set_uint32_val(309, 4000000000u); },
       "int32", [](const auto& a) { EXPECT_EQ(a.int32_val(), -294967296); }},
      {"uint64 keeps its bits", 74,
       [](auto& r) { r.set_uint64_val(74, std::numeric_limits<std::uint64_t>::max()); }, "int64",
       [](const auto& a) { EXPECT_EQ(a.int64_val(), -1); }},
      {"uint16 zero-extended", 72, [](auto& r) { r.set_uint16_val(72, 65535); }, "int32",
       [](const auto& a) { EXPECT_EQ(a.int32_val(), 65535); }},
      {"uint8 zero-extended", k_beacon_state, [](auto& r) { r.set_uint8_val(208, 255); }, "int32",
       [](const auto& a) { EXPECT_EQ(a.int32_val(), 255); }},
      {"float widened exactly", k_active_media_pct,
       [](auto& r) { r.set_float_val(1181, 0.1f); }, "double",
       [](const auto& a) { EXPECT_EQ(a.double_val(), static_cast<double>(0.1f)); }},
      {"int64 timestamp unchanged", 207, [](auto& r) { r.set_int64_val(207, -1700000000123); },
       "int64", [](const auto& a) { EXPECT_EQ(a.int64_val(), -1700000000123); }},
      {"enumeration (storage 8)", 76, [](auto& r) { r.set_uint64_val(76, 2); }, "int64",
       [](const auto& a) { EXPECT_EQ(a.int64_val(), 2); }},
      {"current-command progress (storage 9)", 102, [](auto& r) { r.set_uint64_val(102, 57); },
       "int64", [](const auto& a) { EXPECT_EQ(a.int64_val(), 57); }},
      {"text", k_alias, [](auto& r) { r.set_string_val(146, str("a b")); }, "string",
       [](const auto& a) { EXPECT_EQ(a.string_val(), "a b"); }},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.what);
    auto record = boost::make_shared<vlx::nbm_priv>();
    r.set(*record);
    ASSERT_TRUE(record->has_val(r.key));
    const ObjectUpdatePb u = run_nbm(record, bits({r.key}), bits({}));
    ASSERT_EQ(u.attr_update_size(), 1);
    EXPECT_EQ(u.attr_update(0).attr_id(), r.key);
    EXPECT_EQ(u.attr_update(0).update_type(), UT_UPDATE);
    EXPECT_EQ(field_of(u.attr_update(0)), r.field);
    r.check(u.attr_update(0));
  }
}

TEST_F(transforms, the_sets_and_the_record_decide_what_goes_out) {
  struct row {
    const char* what;
    std::function<void(vlx::nbm_priv&)> set;
    attribute_bitset changed, unavailable;
    std::vector<std::string> expected;  // "<key> u|r <field>"
  };
  const std::vector<row> rows = {
      {"a present empty string", [](auto& r) { r.set_alias(str("")); }, bits({k_alias}), bits({}),
       {"146 u string"}},
      {"a present string without a string object", [](auto& r) { r.set_alias(nullptr); },
       bits({k_alias}), bits({}), {"146 u string"}},
      {"changed without a value, not unavailable", [](auto&) {}, bits({k_alias, k_fw_revision}),
       bits({}), {}},
      {"changed without a value and unavailable", [](auto&) {}, bits({k_alias}), bits({k_alias}),
       {"146 r none"}},
      {"in both sets with a value", [](auto& r) { r.set_alias(str("x")); }, bits({k_alias}),
       bits({k_alias}), {"146 u string"}},
      {"only unavailable, the record still holding it", [](auto& r) { r.set_alias(str("x")); },
       bits({}), bits({k_alias}), {"146 r none"}},
      {"only unavailable, the record without it", [](auto&) {}, bits({}), bits({k_fw_revision}),
       {"309 r none"}},
      {"bits outside the type's list", [](auto& r) { r.set_alias(str("x")); },
       bits({1, 23, 2110}), bits({5, 2109}), {}},
      {"empty sets", [](auto& r) { r.set_alias(str("x")); }, bits({}), bits({}), {}},
      {"the list's order, not the keys' or the changes'",
       [](auto& r) {
         r.set_uint32_val(309, 7);
         r.set_alias(str("x"));
         r.set_float_val(1181, 2.5f);
       },
       bits({k_fw_revision, k_alias, k_active_media_pct}), bits({k_device_label}),
       {"1181 u double", "146 u string", "309 u int32", "69 r none"}},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.what);
    auto record = boost::make_shared<vlx::nbm_priv>();
    r.set(*record);
    std::vector<std::string> got;
    const ObjectUpdatePb u = run_nbm(record, r.changed, r.unavailable);
    for (const auto& a : u.attr_update())
      got.push_back(std::to_string(a.attr_id()) + (a.update_type() == UT_UPDATE ? " u " : " r ") +
                    field_of(a));
    EXPECT_EQ(got, r.expected);
  }
}

TEST_F(transforms, four_control_attributes_never_go_out) {
  struct row {
    const char* what;
    vlx::pb_transform_fn_t transform;
    mobj_bucket_ptr record;
    std::vector<unsigned> excluded;
    int listed;
  };
  auto host = boost::make_shared<vlx::host_priv>();
  host->set_uint8_val(1206, 1);
  ASSERT_TRUE(host->has_val(1206));
  const std::vector<row> rows = {
      {"host", &vlx::host_pb_transform::transform_to_pb, host, {1206}, 38},
      {"appliance", &vlx::appliance_pb_transform::transform_to_pb,
       boost::make_shared<vlx::nbm_priv>(), {1316, 1322}, 30},
      {"qel_software", &vlx::qel_software_pb_transform::transform_to_pb,
       boost::make_shared<vlx::nbm_priv>(), {1395}, 12},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.what);
    // Everything unavailable: each listed attribute goes out once, as a
    // removal at least, and the excluded ones not at all.
    const ObjectUpdatePb u = run(r.transform, r.record, all_bits(), all_bits());
    EXPECT_EQ(u.attr_update_size(), r.listed);
    for (unsigned k : ids_of(u))
      EXPECT_EQ(std::count(r.excluded.begin(), r.excluded.end(), k), 0) << k;
  }
}

TEST_F(transforms, an_all_set_changed_set_reports_every_held_listed_attribute) {
  auto r = boost::make_shared<vlx::nbm_priv>();
  r->set_alias(str("x"));
  r->set_uint32_val(k_fw_revision, 3);
  r->set_uint8_val(k_beacon_state, 1);
  r->set_float_val(k_active_media_pct, 1.5f);
  r->set_string_val(584, str("PN"));  // a private attribute
  r->set_uint64_val(76, 1);
  // The record's NBM attributes in byte order of their names.
  std::vector<const vlx::attribute_type*> held;
  const auto present = r->get_all_set_attrs();
  for (const vlx::attribute_type* a = present->get_first_attribute(); a != nullptr;
       a = present->get_next_attribute(a))
    if (a->mobj_type == managed_object_type::NBM) held.push_back(a);
  std::sort(held.begin(), held.end(),
            [](const auto* a, const auto* b) { return a->name < b->name; });
  std::vector<unsigned> expected;
  for (const auto* a : held) expected.push_back(a->key);
  ASSERT_EQ(expected.size(), 6u);

  const ObjectUpdatePb u = run_nbm(r, all_bits(), bits({}));
  EXPECT_EQ(ids_of(u), expected);
  for (const auto& a : u.attr_update()) EXPECT_EQ(a.update_type(), UT_UPDATE);
}

TEST_F(transforms, an_adder_that_throws_keeps_what_was_added_and_releases_the_transform) {
  auto r = boost::make_shared<vlx::nbm_priv>();
  r->set_float_val(k_active_media_pct, 1.0f);
  r->set_alias(str("x"));
  r->set_uint8_val(202, 1);
  ObjectUpdatePb update;
  auto token = boost::make_shared<int>(0);  // held by the adder
  int calls = 0;
  auto adder = [&update, &calls, token]() -> AttributeUpdatePb* {
    if (++calls == 3) throw std::bad_alloc();
    return update.add_attr_update();
  };
  EXPECT_THROW(vlx::nbm_pb_transform::transform_to_pb(r, adder, all_bits(), bits({})),
               std::bad_alloc);
  EXPECT_EQ(ids_of(update), (std::vector<unsigned>{k_active_media_pct, k_alias}));
  EXPECT_EQ(r.use_count(), 1) << "the transform's share of the record was released";
  EXPECT_EQ(token.use_count(), 2) << "the transform's copy of the adder was destroyed";
}

TEST_F(transforms, entries_are_appended_after_what_the_update_holds) {
  auto r = boost::make_shared<vlx::nbm_priv>();
  r->set_alias(str("x"));
  ObjectUpdatePb update;
  update.add_attr_update()->set_attr_id(7);
  vlx::nbm_pb_transform::transform_to_pb(r, [&update] { return update.add_attr_update(); },
                                         bits({k_alias}), bits({}));
  EXPECT_EQ(ids_of(update), (std::vector<unsigned>{7, k_alias}));
}

}  // namespace
