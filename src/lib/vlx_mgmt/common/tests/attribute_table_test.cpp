// Attribute table providers over small schemas: the base's indexes and enum
// lookups, the facade over several providers, the datatype codes and the
// comparison helper.
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "test_schema.h"

namespace {

using vlx::attribute_bitset;
using vlx::attribute_table;
using vlx::managed_object_type;
using vlx_test::attribute_type;
using vlx_test::test_provider;

const uint32_t adapter_ref_targets[] = {managed_object_type::NBM, 0};
attribute_type adapter_serial(100, "adapter:serial_number", "Serial", managed_object_type::ADAPTER, 2, 6,
                              nullptr, nullptr, &adapter_serial);
attribute_type adapter_parent(101, "adapter:parent_nbm", "", managed_object_type::ADAPTER, 5, 6,
                              adapter_ref_targets, nullptr, &adapter_parent);
attribute_type nbm_serial(200, "nbm:serial_number", "", managed_object_type::NBM, 2, 6, nullptr,
                          nullptr, &nbm_serial);
attribute_type nbm_state(201, "nbm:state", "Serial", managed_object_type::NBM, 8, 8, nullptr, nullptr,
                         &nbm_state);
attribute_type nbm_flags(202, "nbm:flags", "", managed_object_type::NBM, 9, 4, nullptr, nullptr,
                         &nbm_flags);
attribute_type nbm_plain(203, "nbm:plain", "", managed_object_type::NBM, 8, 8, nullptr, nullptr,
                         &nbm_plain);
// A second record under key 200, later in its array.
attribute_type nbm_serial_again(200, "nbm:serial_again", "", managed_object_type::NBM, 2, 6, nullptr,
                                nullptr, &nbm_serial_again);

const attribute_type* const schema[] = {&adapter_serial, &adapter_parent, &nbm_serial,
                                        &nbm_state,      &nbm_flags,      &nbm_plain,
                                        nullptr};
const attribute_type* const empty_schema[] = {nullptr};

attribute_type named(300, "host:70000", "", managed_object_type::HOST, 2, 6, nullptr, nullptr, &named);
attribute_type numbered(301, "host:42", "", managed_object_type::HOST, 2, 6, nullptr, nullptr, &numbered);

class VlxAttributeTable : public vlx_test::registry_test {
 protected:
  void SetUp() override {
    registry_test::SetUp();
    nbm_state.enum_names.reset(new vlx::enum_name_map{{0, "STOPPED"}, {3, "RUNNING"}, {4, "Running"}});
    nbm_flags.enum_names.reset(new vlx::enum_name_map{{0, "NONE"}, {1, "ONE"}, {4, "FOUR"}, {64, "HIGH"}});
    nbm_plain.enum_names.reset();
  }
};

TEST_F(VlxAttributeTable, LaterRecordWinsInEveryIndex) {
  test_provider p(schema);
  EXPECT_EQ(p.get_attribute_by_string("serial_number"), &nbm_serial);
  EXPECT_EQ(p.get_attribute_by_string("adapter:serial_number"), &adapter_serial);
  EXPECT_EQ(p.get_attribute_by_string("Serial"), &nbm_state);  // display name
  EXPECT_EQ(p.get_attribute_by_name("nbm:serial_number"), &nbm_serial);
  EXPECT_EQ(p.get_attribute_by_name("serial_number"), nullptr);

  const attribute_type* const twice[] = {&nbm_serial, &nbm_serial_again, nullptr};
  test_provider q(twice);
  EXPECT_EQ(q.get_attribute_by_key(200), &nbm_serial_again);
  EXPECT_EQ(q.get_attribute_by_name("nbm:serial_number"), &nbm_serial);
}

TEST_F(VlxAttributeTable, ByString) {
  test_provider p(schema);
  EXPECT_EQ(p.get_attribute_by_string(""), nullptr);
  EXPECT_EQ(p.get_attribute_by_string("201"), &nbm_state);
  EXPECT_EQ(p.get_attribute_by_string("00201"), &nbm_state);
  EXPECT_EQ(p.get_attribute_by_string("70000"), nullptr);
  EXPECT_EQ(p.get_attribute_by_string("65536"), nullptr);
  EXPECT_EQ(p.get_attribute_by_string("12abc"), nullptr);
  EXPECT_EQ(p.get_attribute_by_string("999"), nullptr);
  EXPECT_EQ(p.get_attribute_by_string("nbm:state"), &nbm_state);
  EXPECT_EQ(p.get_attribute_by_string("state"), &nbm_state);
  EXPECT_EQ(p.get_attribute_by_string("State"), nullptr);
}

TEST_F(VlxAttributeTable, DecimalNamesBeyondKeysAreNames) {
  // A text that is a number past 65535, or a number no record has, is still
  // looked up as a name.
  const attribute_type* const records[] = {&named, &numbered, nullptr};
  test_provider p(records);
  EXPECT_EQ(p.get_attribute_by_string("70000"), &named);
  EXPECT_EQ(p.get_attribute_by_string("42"), &numbered);
  EXPECT_EQ(p.get_attribute_by_string("301"), &numbered);
}

TEST_F(VlxAttributeTable, TypeListsAndBitsets) {
  test_provider p(schema);
  auto list = p.get_attributes_for_objtype(managed_object_type::NBM);
  ASSERT_TRUE(list);
  EXPECT_EQ(std::vector<const attribute_type*>(list->begin(), list->end()),
            (std::vector<const attribute_type*>{&nbm_serial, &nbm_state, &nbm_flags, &nbm_plain}));
  EXPECT_EQ(list.get(), p.get_attributes_for_objtype(managed_object_type::NBM).get());
  EXPECT_FALSE(p.get_attributes_for_objtype(managed_object_type::HOST));

  auto bits = p.get_attribute_bitset_for_objtype(managed_object_type::ADAPTER);
  ASSERT_TRUE(bits);
  EXPECT_EQ(bits->count(), 2);
  EXPECT_TRUE(bits->has_attribute(100));
  EXPECT_TRUE(bits->has_attribute(101));
  bits->set_attribute(5);  // the caller's own copy
  EXPECT_EQ(p.get_attribute_bitset_for_objtype(managed_object_type::ADAPTER)->count(), 2);
  EXPECT_FALSE(p.get_attribute_bitset_for_objtype(managed_object_type::HOST));

  test_provider none(empty_schema);
  EXPECT_EQ(none.get_attribute_by_key(100), nullptr);
  EXPECT_FALSE(none.get_attributes_for_objtype(managed_object_type::NBM));
}

TEST_F(VlxAttributeTable, EnumValueFromString) {
  test_provider p(schema);
  uint64_t v = 77;
  EXPECT_TRUE(p.get_enum_value_from_string(&nbm_state, "", v));
  EXPECT_EQ(v, 0u);
  EXPECT_TRUE(p.get_enum_value_from_string(&nbm_state, "12", v));
  EXPECT_EQ(v, 12u);
  EXPECT_TRUE(p.get_enum_value_from_string(&nbm_state, "18446744073709551615", v));
  EXPECT_EQ(v, ~uint64_t{0});
  // Lower-cased on both sides; the lowest value with that name wins.
  EXPECT_TRUE(p.get_enum_value_from_string(&nbm_state, "running", v));
  EXPECT_EQ(v, 3u);
  v = 77;
  EXPECT_FALSE(p.get_enum_value_from_string(&nbm_state, "18446744073709551616", v));
  EXPECT_FALSE(p.get_enum_value_from_string(&nbm_state, "3x", v));
  EXPECT_FALSE(p.get_enum_value_from_string(&nbm_plain, "running", v));
  EXPECT_EQ(v, 77u);
}

TEST_F(VlxAttributeTable, EnumStrings) {
  test_provider p(schema);
  vlx::string_ptr_t name(new std::string("keep"));
  EXPECT_FALSE(p.get_enum_string_from_value(&nbm_state, 1, name));
  EXPECT_FALSE(p.get_enum_string_from_value(&nbm_plain, 0, name));
  EXPECT_EQ(*name, "keep");
  EXPECT_TRUE(p.get_enum_string_from_value(&nbm_state, 3, name));
  EXPECT_EQ(*name, "RUNNING");

  boost::shared_ptr<vlx::string_list> names;
  EXPECT_FALSE(p.get_enumset_strings_from_value(&nbm_flags, 0, names));
  ASSERT_TRUE(names);
  EXPECT_TRUE(names->empty());
  EXPECT_FALSE(p.get_enumset_strings_from_value(&nbm_flags, 0x2 | 0x8, names));
  EXPECT_TRUE(names->empty());
  EXPECT_TRUE(p.get_enumset_strings_from_value(&nbm_flags, 0x1 | 0x2 | 0x40 | (uint64_t{1} << 63), names));
  std::vector<std::string> texts;
  for (const auto& n : *names) texts.push_back(*n);
  EXPECT_EQ(texts, (std::vector<std::string>{"ONE", "HIGH"}));
}

TEST_F(VlxAttributeTable, FacadeWithoutProviders) {
  EXPECT_EQ(attribute_table::get_attribute_by_key(100), nullptr);
  EXPECT_EQ(attribute_table::get_attribute_by_name("nbm:state"), nullptr);
  EXPECT_EQ(attribute_table::get_attribute_by_string("state"), nullptr);
  EXPECT_FALSE(attribute_table::get_attributes_for_objtype(managed_object_type::NBM));
  EXPECT_FALSE(attribute_table::get_attribute_bitset_for_objtype(managed_object_type::NBM));
  EXPECT_EQ(attribute_table::get_uuid_attribute(managed_object_type::NBM), nullptr);
  EXPECT_FALSE(attribute_table::attribute_is_command_param_in(&nbm_state));
  EXPECT_EQ(attribute_table::get_enum_value_from_string(&nbm_state, "running"), 0u);
  EXPECT_FALSE(attribute_table::get_enum_string_from_value(&nbm_state, 3));
  auto names = attribute_table::get_enumset_strings_from_value(&nbm_flags, 1);
  ASSERT_TRUE(names);
  EXPECT_TRUE(names->empty());
  auto critical = attribute_table::get_critical_attributes();
  ASSERT_TRUE(critical);
  EXPECT_FALSE(critical->any());
}

TEST_F(VlxAttributeTable, FacadeAsksProvidersInOrder) {
  auto first = add(schema);
  const attribute_type* const nbm_only[] = {&nbm_serial_again, nullptr};
  auto second = add(nbm_only);
  first->critical = {5, 9};
  second->critical = {9, 2110};
  second->uuid_type = managed_object_type::NBM;
  second->uuid = &nbm_serial_again;
  second->param_in = &nbm_serial;

  // The first provider knows NBM and key 200; the second is not asked.
  EXPECT_EQ(attribute_table::get_attribute_by_key(200), &nbm_serial);
  EXPECT_EQ(attribute_table::get_attributes_for_objtype(managed_object_type::NBM)->size(), 4u);
  EXPECT_EQ(attribute_table::get_attribute_by_name("nbm:serial_again"), &nbm_serial_again);
  // Only the second answers these.
  EXPECT_EQ(attribute_table::get_uuid_attribute(managed_object_type::NBM), &nbm_serial_again);
  EXPECT_TRUE(attribute_table::attribute_is_command_param_in(&nbm_serial));
  // Value names are the record's own, whichever provider is asked.
  EXPECT_EQ(attribute_table::get_enum_value_from_string(&nbm_state, "RUNNING"), 3u);
  EXPECT_EQ(*attribute_table::get_enum_string_from_value(&nbm_state, 0), "STOPPED");
  EXPECT_EQ(attribute_table::get_enumset_strings_from_value(&nbm_flags, 5)->size(), 2u);
  auto critical = attribute_table::get_critical_attributes();
  EXPECT_EQ(critical->count(), 3);
  EXPECT_TRUE(critical->has_attribute(2110));

  attribute_table::finalize();
  EXPECT_TRUE(attribute_table::providers_.empty());
  EXPECT_EQ(attribute_table::get_attribute_by_key(200), nullptr);
  // The records keep their value names.
  EXPECT_TRUE(nbm_state.enum_names);
}

TEST(VlxAttributeTableDatatype, InternalCodes) {
  const struct {
    uint32_t datatype;
    int code;
  } cases[] = {{1, 2}, {2, 5}, {3, 4}, {4, 3}, {5, 5}, {6, 5}, {7, 5}, {8, 3}, {9, 3}, {0, 5}, {10, 5}};
  for (const auto& c : cases) {
    const attribute_type a(1, "host:x", "", managed_object_type::HOST, c.datatype, 6, nullptr, nullptr,
                           nullptr);
    EXPECT_EQ(attribute_table::get_internal_datatype(&a), c.code) << c.datatype;
  }
}

TEST(VlxCompareHelper, Table) {
  const struct {
    bool here, there, equal, changed, removed;
  } cases[] = {
      {true, true, true, false, false},   {true, true, false, true, false},
      {false, true, true, true, false},   {false, true, false, true, false},
      {true, false, true, false, true},   {true, false, false, false, true},
      {false, false, false, false, false}, {false, false, true, false, false},
  };
  for (const auto& c : cases) {
    attribute_bitset changed, removed;
    vlx::compare_helper(c.here, c.there, c.equal, changed, removed, 0x10000 + 422);
    EXPECT_EQ(changed.has_attribute(422), c.changed) << c.here << c.there << c.equal;
    EXPECT_EQ(removed.has_attribute(422), c.removed) << c.here << c.there << c.equal;
    EXPECT_EQ(changed.count() + removed.count(), c.changed || c.removed ? 1 : 0);
  }
}

}  // namespace
