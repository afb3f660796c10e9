// Attribute bit sets: single keys, the whole set, the walks by key and by
// attribute, and the combinations.
#include <vector>

#include <gtest/gtest.h>

#include "test_schema.h"
#include "vlx_mgmt/common/attribute_bitset.h"
#include "vlx_mgmt/common/safe_narrowing_cast.h"

namespace {

using vlx::attribute_bitset;
using vlx::managed_object_type;
using vlx_test::attribute_type;
using bits_ptr = boost::shared_ptr<attribute_bitset>;

attribute_type a5(5, "host:five", "", managed_object_type::HOST, 1, 1, nullptr, nullptr, &a5);
attribute_type a7(7, "host:seven", "", managed_object_type::HOST, 2, 6, nullptr, nullptr, &a7);
attribute_type a2110(2110, "host:last", "", managed_object_type::HOST, 4, 4, nullptr, nullptr, &a2110);
const attribute_type* const schema[] = {&a5, &a7, &a2110, nullptr};

bits_ptr with(std::initializer_list<unsigned short> keys) {
  bits_ptr b(new attribute_bitset);
  for (auto k : keys) b->set_attribute(k);
  return b;
}

std::vector<uint32_t> keys_of(const attribute_bitset& b) {
  std::vector<uint32_t> keys;
  for (uint32_t k = b.get_first(); k != attribute_bitset::npos;
       k = b.get_next(vlx::safe_narrowing_cast<unsigned short, unsigned int>(k))) {
    keys.push_back(k);
  }
  return keys;
}

class VlxAttributeBitset : public vlx_test::registry_test {};

TEST_F(VlxAttributeBitset, NewSetIsEmpty) {
  add(schema);
  attribute_bitset b;
  EXPECT_FALSE(b.any());
  EXPECT_EQ(b.count(), 0);
  EXPECT_EQ(b.get_first(), attribute_bitset::npos);
  EXPECT_EQ(b.get_first_attribute(), nullptr);
}

TEST_F(VlxAttributeBitset, SingleKeys) {
  attribute_bitset b;
  b.set_attribute(5);
  b.set_attribute(5);
  EXPECT_EQ(b.count(), 1);
  b.unset_attribute(5);
  EXPECT_FALSE(b.has_attribute(5));
  b.unset_attribute(5);
  EXPECT_FALSE(b.any());
  b.set_attribute(&a7);
  EXPECT_TRUE(b.has_attribute(7));
  EXPECT_TRUE(b.has_attribute(&a7));
  b.unset_attribute(&a7);
  EXPECT_FALSE(b.has_attribute(&a7));
}

TEST_F(VlxAttributeBitset, KeysPastTheSetAreIgnored) {
  attribute_bitset b;
  for (unsigned short key : {2111, 4000, 65535}) {
    b.set_attribute(key);
    EXPECT_FALSE(b.has_attribute(key)) << key;
    b.unset_attribute(key);
  }
  EXPECT_EQ(b.count(), 0);
  b.set_all_attributes();
  EXPECT_FALSE(b.has_attribute(2111));
  EXPECT_FALSE(b.has_attribute(65535));
  b.unset_attribute(65535);
  EXPECT_EQ(b.count(), 2111);
}

TEST_F(VlxAttributeBitset, WholeSet) {
  attribute_bitset b;
  b.set_all_attributes();
  EXPECT_EQ(b.count(), 2111);
  EXPECT_TRUE(b.has_attribute(static_cast<unsigned short>(0)));
  EXPECT_TRUE(b.has_attribute(2110));
  b.clear();
  EXPECT_EQ(b.count(), 0);
  EXPECT_FALSE(b.any());
  b.set_attribute(2110);
  EXPECT_TRUE(b.has_attribute(2110));
  EXPECT_EQ(keys_of(b), std::vector<uint32_t>{2110});
}

TEST_F(VlxAttributeBitset, KeyWalk) {
  auto b = with({0, 3, 1000, 2110});
  EXPECT_EQ(keys_of(*b), (std::vector<uint32_t>{0, 3, 1000, 2110}));
  EXPECT_EQ(b->get_next(2110), attribute_bitset::npos);
  EXPECT_EQ(b->get_next(3), 1000u);  // never the key itself
  EXPECT_EQ(b->get_next(2), 3u);
  attribute_bitset all;
  all.set_all_attributes();
  EXPECT_EQ(all.get_next(2110), attribute_bitset::npos);
}

TEST_F(VlxAttributeBitset, AttributeWalkPassesOverUnknownKeys) {
  add(schema);
  // Key 0 and key 6 have no attribute; the walk gives the two known ones.
  auto b = with({0, 6, 5, 2110});
  std::vector<const attribute_type*> seen;
  for (auto* a = b->get_first_attribute(); a != nullptr; a = b->get_next_attribute(a)) seen.push_back(a);
  EXPECT_EQ(seen, (std::vector<const attribute_type*>{&a5, &a2110}));

  attribute_bitset all;
  all.set_all_attributes();
  EXPECT_TRUE(all.any());
  EXPECT_EQ(all.get_first_attribute(), &a5);
  EXPECT_EQ(all.get_next_attribute(&a5), &a7);
  EXPECT_EQ(all.get_next_attribute(&a2110), nullptr);
}

TEST_F(VlxAttributeBitset, AttributeWalkWithoutSchemaFindsNothing) {
  auto b = with({5, 7});
  EXPECT_EQ(b->get_first_attribute(), nullptr);
}

TEST_F(VlxAttributeBitset, InPlaceCombinations) {
  auto x = with({1, 2, 3});
  auto y = with({2, 3, 4});
  attribute_bitset a(x), o(x), e(x), m(x);
  a.bitwise_and(y);
  o.bitwise_or(*y);
  e.bitwise_xor(y);
  m.bitwise_minus(*y);
  EXPECT_EQ(keys_of(a), (std::vector<uint32_t>{2, 3}));
  EXPECT_EQ(keys_of(o), (std::vector<uint32_t>{1, 2, 3, 4}));
  EXPECT_EQ(keys_of(e), (std::vector<uint32_t>{1, 4}));
  EXPECT_EQ(keys_of(m), (std::vector<uint32_t>{1}));
  a.bitwise_and(*y);
  o.bitwise_or(y);
  e.bitwise_xor(*y);
  m.bitwise_minus(y);
  EXPECT_EQ(keys_of(e), (std::vector<uint32_t>{1, 2, 3}));
  EXPECT_EQ(keys_of(*x), (std::vector<uint32_t>{1, 2, 3}));
}

TEST_F(VlxAttributeBitset, NewSetCombinationsLeaveOperands) {
  auto x = with({1, 2, 2110});
  auto y = with({2, 4});
  EXPECT_EQ(keys_of(*x->merge(y)), (std::vector<uint32_t>{1, 2, 4, 2110}));
  EXPECT_EQ(keys_of(*x->intersection(y)), std::vector<uint32_t>{2});
  EXPECT_EQ(keys_of(*x->minus(y)), (std::vector<uint32_t>{1, 2110}));
  EXPECT_EQ(keys_of(*x), (std::vector<uint32_t>{1, 2, 2110}));
  EXPECT_EQ(keys_of(*y), (std::vector<uint32_t>{2, 4}));

  auto superset = with({1, 2, 3, 2110});
  EXPECT_FALSE(x->minus(superset)->any());
  auto empty = with({});
  EXPECT_EQ(keys_of(*x->merge(empty)), keys_of(*x));
  EXPECT_NE(x->merge(empty).get(), x.get());
}

TEST_F(VlxAttributeBitset, Tests) {
  auto x = with({1, 2, 2110});
  auto empty = with({});
  EXPECT_TRUE(x->contains(empty));
  EXPECT_TRUE(empty->contains(empty));
  EXPECT_TRUE(x->contains(with({2, 2110})));
  EXPECT_FALSE(x->contains(with({2, 3})));
  EXPECT_FALSE(x->has_intersection(*empty));
  EXPECT_TRUE(x->has_intersection(*with({2110})));
  EXPECT_FALSE(x->has_intersection(*with({3})));
}

TEST_F(VlxAttributeBitset, CopiesShareNothing) {
  auto source = with({5});
  attribute_bitset from_ptr(source);
  attribute_bitset copy(*source);
  source->set_attribute(7);
  source->unset_attribute(5);
  EXPECT_EQ(keys_of(from_ptr), std::vector<uint32_t>{5});
  EXPECT_EQ(keys_of(copy), std::vector<uint32_t>{5});
}

TEST(VlxSafeNarrowingCast, PassesValuesAsTheyAre) {
  EXPECT_EQ((vlx::safe_narrowing_cast<unsigned short, unsigned int>(2110u)), 2110);
  EXPECT_EQ((vlx::safe_narrowing_cast<unsigned short, unsigned int>(0x12345u)), 0x2345);
  EXPECT_EQ((vlx::safe_narrowing_cast<int, unsigned int>(2111u)), 2111);
}

}  // namespace
