// Every generated record class of both products, walked over its attribute
// table: the table against the schema, access by key, presence, copies,
// comparison against a model on random pairs and merging.
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <map>
#include <random>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "record_test_support.h"

namespace {

using namespace records_test;

// The suite is built once per entry of all_kinds, with TypeParam as that kind, so a kind added to
// that list gets every typed test here.
template <class K>
class Records : public ::testing::Test {};
TYPED_TEST_SUITE(Records, all_kinds);

TYPED_TEST(Records, TableMatchesTheSchemaAndTheCounts) {
  using K = TypeParam;
  std::map<int, const vlx::attribute_type*> schema;
  for (auto p = K::schema(); *p; ++p) {
    if ((*p)->mobj_type == K::type) schema[(*p)->key] = *p;
  }
  // Schema keys that no record holds. The last loop wants each schema key either in a table or in
  // this list and not in both: a new schema key without a row sums to 0, and a listed key that
  // gains a row sums to 2.
  const std::set<int> held_by_none = {566, 598, 599, 600, 1028};
  std::set<int> seen;
  std::string previous;
  const vlx::record_attribute_table* tables[] = {&K::pub::own_attributes, &K::priv::own_attributes};
  for (int part = 0; part < 2; ++part) {
    // The names are sorted within each part, so the order starts again with the private table.
    previous.clear();
    for (int i = 0; i < tables[part]->count; ++i) {
      const auto& row = tables[part]->rows[i];
      SCOPED_TRACE(row.name);
      // This has to stop the test: the lookup below would insert a null entry for an unknown key,
      // and the next line reads through that pointer.
      ASSERT_EQ(schema.count(row.key), 1u) << "not an attribute of the type";
      const auto* a = schema[row.key];
      // Compares the part of the schema name after the first colon. For a name without a colon,
      // find gives npos, and npos + 1 wraps to 0, so the whole name is compared.
      EXPECT_EQ(a->name.substr(a->name.find(':') + 1), row.name);
      EXPECT_EQ(a->storage_type, row.storage);
      EXPECT_EQ(row.holder, part ? vlx::record_holder::private_part : vlx::record_holder::public_part);
      EXPECT_LT(previous, std::string(row.name)) << "byte order of the names";
      previous = row.name;
      // The set spans both tables, so a key held by the public and the private part alike fails as
      // well as one repeated within a part.
      EXPECT_TRUE(seen.insert(row.key).second) << "held twice";
    }
  }
  for (const auto& s : schema) {
    EXPECT_EQ(seen.count(s.first) + held_by_none.count(s.first), 1u) << s.second->name;
  }
}

// The counts are written out by hand and not taken from the tables, so adding or removing an
// attribute must be matched here, in the total, and for the nbm in the family counts too.
TEST(RecordCounts, AsTypedFromTheParts) {
  auto count = [](const vlx::record_attribute_table& t) { return t.count; };
  const struct {
    const char* kind;
    int pub, priv;
    const vlx::record_attribute_table &p, &q;
  } rows[] = {
      {"nbm", 219, 95, vlx::nbm::own_attributes, vlx::nbm_priv::own_attributes},
      {"adapter", 54, 2, vlx::adapter::own_attributes, vlx::adapter_priv::own_attributes},
      {"vsu", 17, 0, vlx::vsu::own_attributes, vlx::vsu_priv::own_attributes},
      {"attach", 20, 1, vlx::nbm_attach::own_attributes, vlx::nbm_attach_priv::own_attributes},
      {"detach", 20, 0, vlx::nbm_detach::own_attributes, vlx::nbm_detach_priv::own_attributes},
      {"format", 39, 1, vlx::nbm_format::own_attributes, vlx::nbm_format_priv::own_attributes},
      {"update", 58, 13, vlx::nbm_update::own_attributes, vlx::nbm_update_priv::own_attributes},
      {"download", 22, 0, vlx::host_download_firmware::own_attributes,
       vlx::host_download_firmware_priv::own_attributes},
      {"pool", 6, 13, vlx::pool::own_attributes, vlx::pool_priv::own_attributes},
      {"pool volume", 6, 27, vlx::pool_volume::own_attributes,
       vlx::pool_volume_priv::own_attributes},
      {"raid", 4, 12, vlx::raid::own_attributes, vlx::raid_priv::own_attributes},
      {"disk", 4, 15, vlx::disk::own_attributes, vlx::disk_priv::own_attributes},
      {"extent", 4, 14, vlx::extent::own_attributes, vlx::extent_priv::own_attributes},
      {"file system", 4, 5, vlx::file_system::own_attributes,
       vlx::file_system_priv::own_attributes},
      {"cluster", 3, 2, vlx::cluster::own_attributes, vlx::cluster_priv::own_attributes},
      {"pool relation", 3, 0, vlx::nbm_pool_rel::own_attributes,
       vlx::nbm_pool_rel_priv::own_attributes},
      {"raid relation", 3, 0, vlx::nbm_raid_rel::own_attributes,
       vlx::nbm_raid_rel_priv::own_attributes},
  };
  int total = 0;
  for (const auto& r : rows) {
    EXPECT_EQ(count(r.p), r.pub) << r.kind;
    EXPECT_EQ(count(r.q), r.priv) << r.kind;
    // This adds the written numbers and not the table counts, so the total checks the list itself
    // for a mistyped or missing line.
    total += r.pub + r.priv;
  }
  EXPECT_EQ(total, 686);
  // The flash module's families: uint8, uint16, uint32, uint64 (64-bit
  // numbers, enumerations, the signed 32-bit one), int64, float, string.
  auto families = [](const vlx::record_attribute_table& t) {
    std::vector<int> n(7);
    for (int i = 0; i < t.count; ++i) {
      switch (t.rows[i].storage) {
        case 1: ++n[0]; break;
        case 2: ++n[1]; break;
        case 3: ++n[2]; break;
        // 64-bit numbers, enumerations and signed 32-bit values share one count because they all
        // go through the uint64 pair, as in family_of.
        case 4: case 8: case 9: ++n[3]; break;
        case 5: ++n[4]; break;
        case 7: ++n[5]; break;
        default: ++n[6]; break;
      }
    }
    return n;
  };
  // The seven numbers add up to the counts above: 219 for the public part and 95 for the private
  // one.
  EXPECT_EQ(families(vlx::nbm::own_attributes), (std::vector<int>{35, 11, 60, 42, 3, 31, 37}));
  EXPECT_EQ(families(vlx::nbm_priv::own_attributes), (std::vector<int>{13, 5, 38, 24, 1, 11, 3}));
}

TYPED_TEST(Records, OnlyTheFamilyOfTheStorageCodeReachesAnAttribute) {
  using K = TypeParam;
  for (const auto& row : rows_of<K>()) {
    SCOPED_TRACE(row.name);
    const family own = family_of(row.storage);
    for (int f = 0; f < f_count; ++f) {
      // A new record for each setter family keeps one family's write from hiding that another did
      // nothing. Every getter is then tried, and only the pair where both setter and getter match
      // the storage may see the value.
      typename K::priv r;
      set_by(r, family(f), row.key, text("x"));
      EXPECT_EQ(r.has_val(row.key), f == own) << "family " << f;
      for (int g = 0; g < f_count; ++g) {
        EXPECT_EQ(reads_something(r, family(g), row.key), f == own && g == own) << f << "/" << g;
      }
    }
    // A private key does nothing on the public class.
    typename K::pub p;
    set_by(p, own, row.key, text("x"));
    const bool is_public = row.holder == vlx::record_holder::public_part;
    EXPECT_EQ(p.has_val(row.key), is_public);
    EXPECT_EQ(reads_something(p, own, row.key), is_public);
  }
}

TYPED_TEST(Records, WidthsThroughTheUint64Pair) {
  using K = TypeParam;
  // One bit above the low 32 plus 3, so an attribute that keeps 32 bits reads 3. Storage codes
  // outside the three branches are not reached by the uint64 pair and are passed over.
  const std::uint64_t wide = (std::uint64_t(1) << 32) + 3;
  for (const auto& row : rows_of<K>()) {
    SCOPED_TRACE(row.name);
    typename K::priv r;
    if (row.storage == vlx::ATTR_STORAGE_ENUM) {
      r.set_uint64_val(row.key, wide);
      EXPECT_EQ(r.get_uint64_val(row.key), 3u);
      r.set_uint64_val(row.key, 0xFFFFFFFFu);
      EXPECT_EQ(r.get_uint64_val(row.key), 0xFFFFFFFFu) << "zero-extended";
    } else if (row.storage == vlx::ATTR_STORAGE_INT32) {
      // The same bits that read back unchanged from an enumeration are -1 here, and the sign fills
      // the upper half. wide + 2 then gives 5, since the bit above the low 32 is dropped.
      r.set_uint64_val(row.key, 0xFFFFFFFFu);
      EXPECT_EQ(r.get_uint64_val(row.key), std::numeric_limits<std::uint64_t>::max());
      EXPECT_EQ(r.get_int32_val(row.key), 0);
      r.set_uint64_val(row.key, wide + 2);
      EXPECT_EQ(r.get_uint64_val(row.key), 5u);
    } else if (row.storage == vlx::ATTR_STORAGE_UINT64) {
      r.set_uint64_val(row.key, ~std::uint64_t(0) - 1);
      EXPECT_EQ(r.get_uint64_val(row.key), ~std::uint64_t(0) - 1);
    }
  }
}

TYPED_TEST(Records, KeysOfNoAttributeDoNothing) {
  using K = TypeParam;
  std::set<int> own;
  for (const auto& row : rows_of<K>()) own.insert(row.key);
  std::vector<int> foreign = {0, 2111, 65535};
  // Both products' tables are searched, so the keys of the other kinds are tried on this one too.
  // A key used by several kinds may be listed more than once, which only repeats the check.
  for (auto* t : {vlx::mzl_attribute_table, vlx::mzl_os_attribute_table}) {
    for (auto p = t; *p; ++p) {
      if (!own.count((*p)->key)) foreign.push_back((*p)->key);
    }
  }
  typename K::priv r;
  typename K::pub p;
  for (int key : foreign) {
    const auto k = static_cast<std::uint16_t>(key);
    for (int f = 0; f < f_count; ++f) {
      set_by(r, family(f), k, text("x"));
      set_by(p, family(f), k, text("x"));
      // Clearing a key that the record does not know must be as harmless as setting it.
      r.clear_val(k);
      for (int g = 0; g < f_count; ++g) {
        ASSERT_FALSE(reads_something(r, family(g), k)) << key;
        ASSERT_FALSE(reads_something(p, family(g), k)) << key;
      }
    }
    ASSERT_FALSE(r.has_val(k) || p.has_val(k)) << key;
  }
  EXPECT_EQ(r.get_all_set_attrs()->count(), 0);
  EXPECT_EQ(p.get_all_set_attrs()->count(), 0);
  EXPECT_EQ(r.get_type(), K::type);
  EXPECT_EQ(p.get_type(), K::type);
}

TYPED_TEST(Records, PresenceClearAndCopies) {
  using K = TypeParam;
  const auto rows = rows_of<K>();
  typename K::priv r;
  std::vector<str> strings;
  std::vector<int> expected;
  for (std::size_t i = 0; i < rows.size(); ++i) {
    strings.push_back(text(rows[i].name));
    set_by(r, family_of(rows[i].storage), rows[i].key, strings.back());
    // Rows 0, 3, 6 and so on are cleared below; the rest are expected to stay.
    if (i % 3) expected.push_back(rows[i].key);
  }
  // The copy must be taken before the clearing. It still has every key afterwards, which shows
  // that presence is not shared between a record and its copy.
  const typename K::priv full(r);
  for (std::size_t i = 0; i < rows.size(); i += 3) r.clear_val(rows[i].key);
  // Rows are in name order with the public part first, while keys_of gives key order.
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(keys_of(*r.get_all_set_attrs()), expected) << "both parts, exactly the keys held";
  for (std::size_t i = 0; i < rows.size(); ++i) {
    SCOPED_TRACE(rows[i].name);
    const family f = family_of(rows[i].storage);
    EXPECT_EQ(r.has_val(rows[i].key), i % 3 != 0);
    EXPECT_TRUE(reads_something(r, f, rows[i].key)) << "a cleared value still reads back";
    EXPECT_TRUE(full.has_val(rows[i].key)) << "the copy keeps its own presence";
    if (f == f_string) {
      EXPECT_EQ(full.get_string_val(rows[i].key).get(), strings[i].get()) << "strings are shared";
      EXPECT_EQ(r.get_string_val(rows[i].key).get(), strings[i].get());
    }
  }
  EXPECT_TRUE(full == typename K::priv(full));
  EXPECT_FALSE(full == r);
  EXPECT_TRUE(typename K::priv() == typename K::priv()) << "two new records are equal";
  EXPECT_TRUE(typename K::pub() == typename K::pub());
}

// A model of one record: per attribute, absent or a value index into a small
// pool per family, where the pool has values that compare equal.
struct model_record {
  std::vector<int> value;  // -1 absent
};

// Strings: "a", another "a", "A", "ab", "", and an empty pointer; floats:
// +0, -0, 1.5 and NaN; integers: 0, 1 and the family's top bit.
constexpr int pool_size = 6;

// Takes two value indices from 0 to 5, not the -1 of an absent attribute, and must follow the
// order of value_pool. For strings, 0 and 1 are equal. Floats repeat after four, so 0, 1, 4 and 5
// are all zero, and NaN, index 3, equals itself. Integers repeat after three, so 1 and 4 are the
// same number.
bool model_equal(family f, int a, int b) {
  if (f == f_string) {
    auto t = [](int i) { return i == 1 ? 0 : i; };  // both "a" are one text
    return t(a) == t(b);
  }
  if (f == f_float) {
    auto t = [](int i) { return i % 4 == 1 ? 0 : i % 4; };  // +0 equals -0
    return t(a) == t(b);
  }
  return a % 3 == b % 3;
}

struct value_pool {
  // The first two are separate objects with the same text, so a comparison by address would
  // disagree with the model.
  std::vector<str> strings = {text("a"), text("a"), text("A"), text("ab"), text(""), str()};
  str string(int i) const { return strings[i]; }
  static float real(int i) {
    const float v[] = {0.0f, -0.0f, 1.5f, std::numeric_limits<float>::quiet_NaN()};
    return v[i % 4];
  }
  // Index 2 gives the highest bit of the attribute's width, to catch a sign or width mistake: 128
  // for uint8, bit 31 for uint32 and enumerations. Code 9, the signed 32-bit one, also gets bit
  // 31, its sign bit, and not the 63 that top holds for it.
  static std::uint64_t integer(int i, std::uint8_t storage) {
    const int top = storage == 1 ? 7 : storage == 2 ? 15 : storage == 3 || storage == 8 ? 31
                                                                                        : 63;
    const std::uint64_t v[] = {0, 1, std::uint64_t(1) << (storage == 9 ? 31 : top)};
    return v[i % 3];
  }
};

// The model needs one entry per row, in the same order. An absent entry is skipped and not
// cleared, so filling a record that already has values adds to it.
void fill(vlx::mobj_bucket& r, const std::vector<vlx::record_attribute>& rows,
          const model_record& m, const value_pool& pool) {
  for (std::size_t i = 0; i < rows.size(); ++i) {
    const int v = m.value[i];
    if (v < 0) continue;
    const auto k = rows[i].key;
    switch (family_of(rows[i].storage)) {
      case f_string: r.set_string_val(k, pool.string(v)); break;
      // The code passed to integer picks a top bit that fits the target, so the cast loses
      // nothing.
      case f_uint8: r.set_uint8_val(k, std::uint8_t(pool.integer(v, 1))); break;
      case f_uint16: r.set_uint16_val(k, std::uint16_t(pool.integer(v, 2))); break;
      case f_uint32: r.set_uint32_val(k, std::uint32_t(pool.integer(v, 3))); break;
      case f_int64: r.set_int64_val(k, std::int64_t(pool.integer(v, 5))); break;
      case f_float: r.set_float_val(k, pool.real(v)); break;
      default: r.set_uint64_val(k, pool.integer(v, rows[i].storage)); break;
    }
  }
}

model_record random_model(std::mt19937& rng, std::size_t n) {
  model_record m;
  for (std::size_t i = 0; i < n; ++i) {
    // About half of the attributes are absent, so a pair of records covers held by both, by one
    // and by neither.
    m.value.push_back(rng() % 2 ? -1 : static_cast<int>(rng() % pool_size));
  }
  return m;
}

TYPED_TEST(Records, CompareAgreesWithTheModel) {
  using K = TypeParam;
  const auto rows = rows_of<K>();
  const value_pool pool;
  // The fixed seed repeats the same records on each run, so the round number in a failure message
  // is enough to find the case again.
  std::mt19937 rng(20261227);
  for (int round = 0; round < 40; ++round) {
    const model_record mo = random_model(rng, rows.size()), mn = random_model(rng, rows.size());
    typename K::priv older, newer;
    fill(older, rows, mo, pool);
    fill(newer, rows, mn, pool);
    // These keys are put into the output sets before the compare and must still be there after it:
    // compare adds keys and does not empty the sets first.
    std::set<int> want_changed = {0}, want_removed = {2110};
    bool want_equal = true;
    for (std::size_t i = 0; i < rows.size(); ++i) {
      const int a = mo.value[i], b = mn.value[i];
      if (a >= 0 && b < 0) want_removed.insert(rows[i].key);
      if (b >= 0 && (a < 0 || !model_equal(family_of(rows[i].storage), a, b))) {
        want_changed.insert(rows[i].key);
      }
      // The model is asked only when both values are present: if a is held and the first test is
      // false, b is held too. One string "a" against the other is equal; "a" against the empty
      // pointer is not.
      if ((a < 0) != (b < 0) || (a >= 0 && !model_equal(family_of(rows[i].storage), a, b))) {
        want_equal = false;
      }
    }
    vlx::attribute_bitset changed, removed;
    changed.set_attribute(std::uint16_t(0));  // keys already set stay
    removed.set_attribute(std::uint16_t(2110));
    older.compare(newer, changed, removed);
    auto as_set = [](const vlx::attribute_bitset& s) {
      auto v = keys_of(s);
      return std::set<int>(v.begin(), v.end());
    };
    ASSERT_EQ(as_set(changed), want_changed) << "round " << round;
    ASSERT_EQ(as_set(removed), want_removed) << "round " << round;
    ASSERT_EQ(older == newer, want_equal) << "round " << round;
    ASSERT_EQ(newer == older, want_equal) << "round " << round;
    ASSERT_TRUE(older == typename K::priv(older)) << "a record equals its copy, NaNs included";
  }
}

TYPED_TEST(Records, MergeOfThreeRecordsFirstWins) {
  using K = TypeParam;
  const auto rows = rows_of<K>();
  const value_pool pool;
  std::mt19937 rng(7);
  for (int round = 0; round < 20; ++round) {
    model_record m[3];
    boost::shared_ptr<typename K::priv> src[3];
    for (int j = 0; j < 3; ++j) {
      m[j] = random_model(rng, rows.size());
      src[j] = boost::make_shared<typename K::priv>();
      fill(*src[j], rows, m[j], pool);
    }
    typename K::priv merged;
    for (int j = 0; j < 3; ++j) merged.merge_from(src[j]);
    merged.merge_from(boost::shared_ptr<typename K::pub>());  // an empty pointer: nothing
    for (std::size_t i = 0; i < rows.size(); ++i) {
      int winner = -1;
      // Going from the last source to the first leaves the earliest one that holds the attribute.
      // If sources 1 and 2 hold it, winner ends as 1.
      for (int j = 2; j >= 0; --j) {
        if (m[j].value[i] >= 0) winner = j;
      }
      SCOPED_TRACE(rows[i].name);
      ASSERT_EQ(merged.has_val(rows[i].key), winner >= 0);
      if (winner < 0) continue;
      // The winner's value, read through every getter.
      if (family_of(rows[i].storage) == f_string) {
        ASSERT_EQ(merged.get_string_val(rows[i].key).get(),
                  src[winner]->get_string_val(rows[i].key).get())
            << "a gained string is the source's object";
      } else {
        for (int g = 0; g < f_count; ++g) {
          // The pool contains zeros, so a value that was merged correctly may still read as
          // nothing. The check is therefore that target and source answer alike through every
          // getter.
          ASSERT_EQ(reads_something(merged, family(g), rows[i].key),
                    reads_something(*src[winner], family(g), rows[i].key));
        }
        ASSERT_EQ(merged.get_uint64_val(rows[i].key), src[winner]->get_uint64_val(rows[i].key));
        ASSERT_EQ(merged.get_uint32_val(rows[i].key), src[winner]->get_uint32_val(rows[i].key));
        const float a = merged.get_float_val(rows[i].key), b = src[winner]->get_float_val(rows[i].key);
        // Two NaNs are accepted as the same value, since == alone would reject a NaN that was
        // merged correctly.
        ASSERT_TRUE(a == b || (std::isnan(a) && std::isnan(b)));
      }
    }
  }
}

TYPED_TEST(Records, APublicRecordBringsOnlyItsPublicPart) {
  using K = TypeParam;
  const auto rows = rows_of<K>();
  auto source = boost::make_shared<typename K::pub>();
  // Index 2 stands for "A", 1.5 or the top bit, so each attribute of the public part is present
  // with a value that is neither zero nor NaN. The private rows are offered too and ignored.
  fill(*source, rows, model_record{std::vector<int>(rows.size(), 2)}, value_pool());
  typename K::priv target;
  target.merge_from(source);
  int private_rows = 0;
  for (const auto& row : rows) {
    const bool is_public = row.holder == vlx::record_holder::public_part;
    EXPECT_EQ(target.has_val(row.key), is_public) << row.name;
    private_rows += !is_public;
  }
  // The public record holds no private attribute: equal to the merged
  // record, and comparing reports the private attributes as removed.
  EXPECT_TRUE(target == *source);
  // The public attributes are set again to equal values, though with new string objects, so the
  // compare must find no change. The private ones are new in the target and make up the removed
  // keys.
  fill(target, rows, model_record{std::vector<int>(rows.size(), 2)}, value_pool());
  vlx::attribute_bitset changed, removed;
  target.compare(*source, changed, removed);
  EXPECT_EQ(changed.count(), 0);
  EXPECT_EQ(removed.count(), private_rows);
  // A kind without private rows, such as the vsu, gains nothing from the second fill and stays
  // equal to the source.
  EXPECT_EQ(target == *source, private_rows == 0);
}

}  // namespace
