// Small attribute schemas for the bit-set and table tests: a provider over
// any record array whose product answers are fixed by the test.
#pragma once

#include <set>

#include <gtest/gtest.h>

#include "vlx_mgmt/common/attribute_table.h"

namespace vlx_test {

using vlx::attribute_type;
using vlx::managed_object_type;

// Critical keys, the UUID attribute and the input-parameter attribute come from public fields,
// which a test may fill in after construction and after the provider has joined the table. The
// other queries have fixed answers, null or false.
class test_provider : public vlx::attribute_table_provider_base {
 public:
  explicit test_provider(const attribute_type* const* records) : attribute_table_provider_base(records) {}

  boost::shared_ptr<vlx::attribute_bitset> get_critical_attributes() const override {
    // A new set is built on each call, so keys added to critical later are seen and a caller can
    // change its copy freely.
    boost::shared_ptr<vlx::attribute_bitset> bits(new vlx::attribute_bitset);
    for (unsigned short key : critical) bits->set_attribute(key);
    return bits;
  }
  const attribute_type* get_uuid_attribute(managed_object_type::enumeration type) const override {
    // With the defaults the answer is null for each type, because uuid itself is null until a test
    // sets it.
    return type == uuid_type ? uuid : nullptr;
  }
  const attribute_type* get_alias_attribute(managed_object_type::enumeration) const override {
    return nullptr;
  }
  const attribute_type* get_default_alias_attribute(managed_object_type::enumeration) const override {
    return nullptr;
  }
  const attribute_type* get_is_available_attribute(managed_object_type::enumeration) const override {
    return nullptr;
  }
  const attribute_type* get_parent_agent_uuid_attribute(
      managed_object_type::enumeration) const override {
    return nullptr;
  }
  bool attribute_is_command_param_in(const attribute_type* attr) const override {
    // Compares addresses, so another record with the same key does not match.
    return attr == param_in;
  }
  bool attribute_is_command_param_out(const attribute_type*) const override { return false; }
  bool attribute_is_scrubbed(const attribute_type*) const override { return false; }

  std::set<unsigned short> critical;
  managed_object_type::enumeration uuid_type = managed_object_type::NONE;
  const attribute_type* uuid = nullptr;
  const attribute_type* param_in = nullptr;
};

// Leaves the attribute table empty before and after each test.
class registry_test : public ::testing::Test {
 protected:
  // The table is static state shared by the tests of a process, so it is cleared first as well, in
  // case something outside this fixture left providers in it.
  void SetUp() override { vlx::attribute_table::finalize(); }
  void TearDown() override { vlx::attribute_table::finalize(); }

  // Places the provider directly in the table's static list, in the order of the calls, and
  // returns it so that the test can still change its answers.
  boost::shared_ptr<test_provider> add(const attribute_type* const* records) {
    boost::shared_ptr<test_provider> p(new test_provider(records));
    vlx::attribute_table::providers_.push_back(p);
    return p;
  }
};

}  // namespace vlx_test
