// The operation-type set, in a process of its own: it must be seen before
// any product registered.
#include <gtest/gtest.h>

#include "vlx_mgmt/common/managed_object/mobj_registries.h"

namespace {

using vlx::managed_object_type;
namespace reg = vlx::mobj_type_registry;

int mzl_calls = 0;
void mzl_operation_types(boost::shared_ptr<vlx::mobj_type_set_t> s) {
  ++mzl_calls;
  for (int t : {52, 17, 18, 19, 20}) s->insert(static_cast<managed_object_type::enumeration>(t));
}
void mgmt_operation_types(boost::shared_ptr<vlx::mobj_type_set_t> s) {
  s->insert(managed_object_type::BUG_REPORT);
}

TEST(operation_types, empty_until_a_provider_registers_then_the_union_of_all) {
  // Once per process; the set outlives any repetition of the test.
  static bool first_run = true;
  if (first_run) {
    EXPECT_FALSE(reg::operation_types());
    first_run = false;
  }
  mzl_calls = 0;
  reg::register_operation_types_provider(vlx::sdk_product_type::MZL, &mzl_operation_types);
  auto set = reg::operation_types();
  ASSERT_TRUE(set);
  EXPECT_EQ(mzl_calls, 1) << "the provider runs once, at registration";
  reg::register_operation_types_provider(vlx::sdk_product_type::MGMT, &mgmt_operation_types);
  EXPECT_EQ(reg::operation_types().get(), set.get()) << "the same shared set, not a copy";
  EXPECT_EQ(*set, (vlx::mobj_type_set_t{static_cast<managed_object_type::enumeration>(16),
                                        static_cast<managed_object_type::enumeration>(17),
                                        static_cast<managed_object_type::enumeration>(18),
                                        static_cast<managed_object_type::enumeration>(19),
                                        static_cast<managed_object_type::enumeration>(20),
                                        static_cast<managed_object_type::enumeration>(52)}));
  // Registered again: it runs again and adds the same types.
  reg::register_operation_types_provider(vlx::sdk_product_type::MZL, &mzl_operation_types);
  EXPECT_EQ(mzl_calls, 2);
  EXPECT_EQ(set->size(), 6u);
}

}  // namespace
