// The management product's generated record classes, walked over their
// attribute tables (the table against the schema, access by key, presence,
// comparison and merging), the key sets of the command, host and
// service-log records, their typed accessors, the private classes' rules,
// the record factory and the records under the handle refresh protocol.
#include <algorithm>
#include <cstdint>
#include <functional>
#include <limits>
#include <map>
#include <set>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include <boost/make_shared.hpp>
#include <gtest/gtest.h>

#include "mobj_test_support.h"
#include "vlx_mgmt/agent_push_info/generated/agent_push_info.h"
#include "vlx_mgmt/alert_email_subscriber/generated/alert_email_subscriber.h"
#include "vlx_mgmt/alert_history/generated/alert_history.h"
#include "vlx_mgmt/alert_rule/generated/alert_rule.h"
#include "vlx_mgmt/alert_subscription/generated/alert_subscription.h"
#include "vlx_mgmt/bug_report/generated/bug_report.h"
#include "vlx_mgmt/command/generated/command.h"
#include "vlx_mgmt/common/generated/mgmt_attributes.h"
#include "vlx_mgmt/common/hnd_base.h"
#include "vlx_mgmt/common/managed_object/mobj_registries.h"
#include "vlx_mgmt/host/generated/host.h"
#include "vlx_mgmt/label/generated/label.h"
#include "vlx_mgmt/label_assoc/generated/label_assoc.h"
#include "vlx_mgmt/zrs_config/generated/zrs_config.h"
#include "vlx_mgmt/zrs_contact/generated/zrs_contact.h"

namespace {

using mt = vlx::managed_object_type;
using mobj_test::keys_of;
using mobj_test::str;
using keys = std::vector<std::uint32_t>;

// Puts the management record classes through a common set of typed tests and then checks details
// of the command, host and service-log records. A kind ties a public class, its private class and
// their object type together. The typed tests walk the attribute rows of both classes and reach
// each attribute by key through one accessor family, with family_of() telling which family should
// work for a row's storage code. The later tests use literal keys and values, so a schema change
// has to be carried into them by hand.
template <class Pub, class Priv, mt::enumeration Type>
struct kind {
  using pub = Pub;
  using priv = Priv;
  static constexpr mt::enumeration type = Type;
};

using mgmt_kinds = ::testing::Types<
    kind<vlx::agent_push_info, vlx::agent_push_info_priv, mt::AGENT_PUSH_INFO>,
    kind<vlx::alert_email_subscriber, vlx::alert_email_subscriber_priv, mt::ALERT_EMAIL_SUBSCRIBER>,
    kind<vlx::alert_history, vlx::alert_history_priv, mt::ALERT_HISTORY>,
    kind<vlx::alert_rule, vlx::alert_rule_priv, mt::ALERT_RULE>,
    kind<vlx::alert_subscription, vlx::alert_subscription_priv, mt::ALERT_SUBSCRIPTION>,
    kind<vlx::bug_report, vlx::bug_report_priv, mt::BUG_REPORT>,
    kind<vlx::command, vlx::command_priv, mt::COMMAND>, kind<vlx::host, vlx::host_priv, mt::HOST>,
    kind<vlx::label, vlx::label_priv, mt::LABEL>,
    kind<vlx::label_assoc, vlx::label_assoc_priv, mt::LABEL_ASSOC>,
    kind<vlx::zrs_config, vlx::zrs_config_priv, mt::ZRS_CONFIG>,
    kind<vlx::zrs_contact, vlx::zrs_contact_priv, mt::ZRS_CONTACT>>;

// The attributes of a kind: the public class's rows, then the private's.
template <class K>
std::vector<vlx::record_attribute> rows_of() {
  std::vector<vlx::record_attribute> out;
  // The public table comes first, so the rows are in name order within each class but not over the
  // whole result.
  for (const auto* t : {&K::pub::own_attributes, &K::priv::own_attributes}) {
    for (int i = 0; i < t->count; ++i) out.push_back(t->rows[i]);
  }
  return out;
}

// The set puts the keys in ascending order, which the rows do not have, as they are sorted by
// name. A key held twice would show up once here; TableMatchesTheSchema looks for such duplicates.
keys sorted_keys(const vlx::record_attribute_table& t) {
  std::set<std::uint32_t> s;
  for (int i = 0; i < t.count; ++i) s.insert(t.rows[i].key);
  return keys(s.begin(), s.end());
}

// The by-key families, in the order of mobj_bucket.
enum family { f_string, f_uint8, f_uint16, f_uint32, f_int32, f_uint64, f_int64, f_float, f_count };

// Gives the one family that should reach an attribute of this storage code. f_int32 is not among
// the results: signed 32-bit values share the uint64 pair with the enumerations, so the tests
// expect set_int32_val() to have no effect on any row.
family family_of(std::uint8_t storage) {
  switch (storage) {
    case vlx::ATTR_STORAGE_UINT8:
      return f_uint8;
    case vlx::ATTR_STORAGE_UINT16:
      return f_uint16;
    case vlx::ATTR_STORAGE_UINT32:
      return f_uint32;
    case vlx::ATTR_STORAGE_INT64:
      return f_int64;
    case vlx::ATTR_STORAGE_STRING:
      return f_string;
    case vlx::ATTR_STORAGE_FLOAT:
      return f_float;
    default:  // 64-bit, enumerations and signed 32-bit values
      return f_uint64;
  }
}

// Sets key through one family with a value that is not zero.
void set_by(vlx::mobj_bucket& r, family f, std::uint16_t key, const vlx::const_string_ptr_t& s) {
  switch (f) {
    case f_string:
      return r.set_string_val(key, s);
    case f_uint8:
      return r.set_uint8_val(key, 7);
    case f_uint16:
      return r.set_uint16_val(key, 7);
    case f_uint32:
      return r.set_uint32_val(key, 7);
    case f_int32:
      return r.set_int32_val(key, 7);
    case f_uint64:
      return r.set_uint64_val(key, 7);
    case f_int64:
      return r.set_int64_val(key, 7);
    // Stands for f_float. f_count is only the bound of the loops and is not passed in.
    default:
      return r.set_float_val(key, 7.0f);
  }
}

// Whether the getter of the family reads something other than 0 or empty.
bool reads_something(const vlx::mobj_bucket& r, family f, std::uint16_t key) {
  switch (f) {
    case f_string:
      // Tests for a non-null pointer and does not look at the text. Whether the attribute is
      // present is a separate question, which the tests put to has_val().
      return bool(r.get_string_val(key));
    case f_uint8:
      return r.get_uint8_val(key) != 0;
    case f_uint16:
      return r.get_uint16_val(key) != 0;
    case f_uint32:
      return r.get_uint32_val(key) != 0;
    case f_int32:
      return r.get_int32_val(key) != 0;
    case f_uint64:
      return r.get_uint64_val(key) != 0;
    case f_int64:
      return r.get_int64_val(key) != 0;
    default:
      return r.get_float_val(key) != 0.0f;
  }
}

// Holds no state. The suite below instantiates it for each kind, so a test body finds its classes
// and its object type through TypeParam.
template <class K>
class MgmtRecords : public ::testing::Test {};
TYPED_TEST_SUITE(MgmtRecords, mgmt_kinds);

TYPED_TEST(MgmtRecords, TableMatchesTheSchema) {
  using K = TypeParam;
  std::map<int, const vlx::attribute_type*> schema;
  // The schema table ends with a null pointer and mixes the attributes of several object types,
  // hence the filter.
  for (auto p = vlx::mgmt_attribute_table; *p; ++p) {
    if ((*p)->mobj_type == K::type) schema[(*p)->key] = *p;
  }
  // An empty schema would let the comparisons below pass without checking anything.
  ASSERT_FALSE(schema.empty());
  std::set<int> seen;
  const vlx::record_attribute_table* tables[] = {&K::pub::own_attributes, &K::priv::own_attributes};
  // Part 0 is the public class and part 1 the private one. The name order starts afresh with each
  // part, while the set of seen keys covers both, so a key held by both classes is found.
  for (int part = 0; part < 2; ++part) {
    std::string previous;
    for (int i = 0; i < tables[part]->count; ++i) {
      const auto& row = tables[part]->rows[i];
      SCOPED_TRACE(row.name);
      // Must end the test on failure: the subscript below would insert a null pointer for an
      // unknown key, and the next lines would dereference it.
      ASSERT_EQ(schema.count(row.key), 1u) << "not an attribute of the type";
      const auto* a = schema[row.key];
      // Schema names carry a prefix that ends in a colon, which is cut off here. A name without a
      // colon is compared whole, because find() then gives npos and npos + 1 is 0.
      EXPECT_EQ(a->name.substr(a->name.find(':') + 1), row.name);
      EXPECT_EQ(a->storage_type, row.storage);
      EXPECT_EQ(row.holder, part ? vlx::record_holder::private_part : vlx::record_holder::public_part);
      // Strictly ascending, so two equal names in a row fail as well. The first name is compared
      // with the empty string and therefore must not be empty.
      EXPECT_LT(previous, std::string(row.name)) << "byte order of the names";
      previous = row.name;
      EXPECT_TRUE(seen.insert(row.key).second) << "held twice";
    }
  }
  // The keys seen are distinct and known to the schema, so equal counts mean equal sets.
  EXPECT_EQ(seen.size(), schema.size()) << "every attribute of the type is held";
}

TYPED_TEST(MgmtRecords, OnlyTheFamilyOfTheStorageCodeReachesAnAttribute) {
  using K = TypeParam;
  for (const auto& row : rows_of<K>()) {
    SCOPED_TRACE(row.name);
    const family own = family_of(row.storage);
    // Sets through each of the eight families and reads back through all eight. A value may appear
    // only where both are the attribute's own: a 32-bit unsigned attribute set through the uint64
    // setter, for instance, stays absent and reads 0 everywhere.
    for (int f = 0; f < f_count; ++f) {
      // A new record for each family, so that a value set through the right one cannot hide that
      // another had no effect.
      typename K::priv r;
      set_by(r, family(f), row.key, str("x"));
      EXPECT_EQ(r.has_val(row.key), f == own) << "family " << f;
      for (int g = 0; g < f_count; ++g) {
        EXPECT_EQ(reads_something(r, family(g), row.key), f == own && g == own) << f << "/" << g;
      }
    }
    // A private key does nothing on the public class.
    typename K::pub p;
    set_by(p, own, row.key, str("x"));
    // The private class reaches the rows of both classes, the public class only its own; for a
    // private row both checks below therefore expect false.
    const bool is_public = row.holder == vlx::record_holder::public_part;
    EXPECT_EQ(p.has_val(row.key), is_public);
    EXPECT_EQ(reads_something(p, own, row.key), is_public);
  }
}

TYPED_TEST(MgmtRecords, KeysOfNoAttributeDoNothing) {
  using K = TypeParam;
  std::set<int> own;
  for (const auto& row : rows_of<K>()) own.insert(row.key);
  // Besides these three, the keys of the other object types in the schema are tried. 65535 is the
  // largest value a 16-bit key can take.
  std::vector<int> foreign = {0, 2111, 65535};
  for (auto p = vlx::mgmt_attribute_table; *p; ++p) {
    if (!own.count((*p)->key)) foreign.push_back((*p)->key);
  }
  typename K::priv r;
  typename K::pub p;
  for (int key : foreign) {
    const auto k = static_cast<std::uint16_t>(key);
    for (int f = 0; f < f_count; ++f) {
      set_by(r, family(f), k, str("x"));
      set_by(p, family(f), k, str("x"));
      // Clearing an unknown key has to be as harmless as setting it, and must not disturb any
      // other attribute.
      r.clear_val(k);
      p.clear_val(k);
      for (int g = 0; g < f_count; ++g) {
        // Ends the test at the first failure, since the nested loops would otherwise repeat one
        // mistake many times over.
        ASSERT_FALSE(reads_something(r, family(g), k)) << key;
        ASSERT_FALSE(reads_something(p, family(g), k)) << key;
      }
    }
    ASSERT_FALSE(r.has_val(k) || p.has_val(k)) << key;
  }
  // Asked once after all the attempts: none of them may have marked some other attribute as
  // present.
  EXPECT_FALSE(r.get_all_set_attrs()->any());
  EXPECT_FALSE(p.get_all_set_attrs()->any());
  // The type comes from the class and is known even when the record holds nothing.
  EXPECT_EQ(r.get_type(), K::type);
  EXPECT_EQ(p.get_type(), K::type);
}

TYPED_TEST(MgmtRecords, SetAttrsFollowSetsAndClears) {
  using K = TypeParam;
  const auto rows = rows_of<K>();
  typename K::priv r;
  keys expected;
  for (std::size_t i = 0; i < rows.size(); ++i) {
    set_by(r, family_of(rows[i].storage), rows[i].key, str(rows[i].name));
    // Rows 0, 3, 6 and so on are cleared in the next loop, so only the others are expected to
    // remain.
    if (i % 3) expected.push_back(rows[i].key);
  }
  // Clearing keeps the value but drops the presence; through the private
  // class a public key reaches the public part.
  for (std::size_t i = 0; i < rows.size(); i += 3) {
    r.clear_val(rows[i].key);
    EXPECT_FALSE(r.has_val(rows[i].key)) << rows[i].name;
  }
  // The rows come in name order per class, so the expected keys have to be put in numeric order
  // before the comparison.
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(keys_of(*r.get_all_set_attrs()), expected);
}

TYPED_TEST(MgmtRecords, CompareMergeAndEquality) {
  using K = TypeParam;
  const auto rows = rows_of<K>();
  typename K::priv empty, filled, same_text;
  keys all;
  for (const auto& row : rows) {
    set_by(filled, family_of(row.storage), row.key, str(row.name));
    set_by(same_text, family_of(row.storage), row.key, str(row.name));  // other string objects
    all.push_back(row.key);
  }
  std::sort(all.begin(), all.end());

  vlx::attribute_bitset changed, removed;
  // The record called is the old state and the argument the new one. A key that only the argument
  // holds counts as changed, a key that only the called record holds as removed, which is why
  // swapping the two swaps the sets.
  empty.compare(filled, changed, removed);
  EXPECT_EQ(keys_of(changed), all);
  EXPECT_FALSE(removed.any());
  vlx::attribute_bitset changed2, removed2;
  filled.compare(empty, changed2, removed2);
  EXPECT_FALSE(changed2.any());
  EXPECT_EQ(keys_of(removed2), all);

  vlx::attribute_bitset changed3, removed3;
  // Text is compared by content. If the pointers decided, every refresh that builds its strings
  // anew would report a change.
  filled.compare(same_text, changed3, removed3);
  EXPECT_FALSE(changed3.any() || removed3.any()) << "equal strings in other objects";
  EXPECT_TRUE(filled == same_text);
  EXPECT_TRUE(empty == typename K::priv()) << "two empty records are equal";
  EXPECT_FALSE(empty == filled);

  // merge_from fills only what is absent, first wins, and shares strings.
  typename K::priv partial;
  // Points to the first text attribute of the kind, which is set in the target before the merge
  // and must survive it.
  const vlx::record_attribute* kept = nullptr;
  for (const auto& row : rows) {
    if (row.storage == vlx::ATTR_STORAGE_STRING) {
      kept = &row;
      break;
    }
  }
  ASSERT_TRUE(kept) << "every management record has a text attribute";
  partial.set_string_val(kept->key, str("first"));
  auto other = boost::make_shared<typename K::priv>(filled);
  partial.merge_from(other);
  EXPECT_EQ(keys_of(*partial.get_all_set_attrs()), all);
  for (const auto& row : rows) {
    // These were absent from the target, so a value other than zero can only have come from the
    // merged record.
    if (row.storage != vlx::ATTR_STORAGE_STRING) {
      EXPECT_TRUE(reads_something(partial, family_of(row.storage), row.key)) << row.name;
    } else if (row.key == kept->key) {
      EXPECT_EQ(*partial.get_string_val(row.key), "first") << "present here: kept";
    } else {
      // Compares the pointers: merging hands over the same string object and makes no copy of the
      // text.
      EXPECT_EQ(partial.get_string_val(row.key).get(), other->get_string_val(row.key).get())
          << row.name << ": the merged string is shared";
    }
  }
  partial.merge_from(boost::shared_ptr<typename K::pub>());  // an empty pointer changes nothing
  EXPECT_EQ(keys_of(*partial.get_all_set_attrs()), all);
}

TEST(MgmtRecordKeys, AsTheRecordTablesGiveThem) {
  // The expected keys are written out, so an attribute added or dropped shows up here even when
  // table and schema have changed together.
  const keys command = {1,   2,   3,   4,   5,    8,    9,    10,   11,   12,   13,   17,   206,  237,
                        251, 315, 897, 1049, 1060, 1435, 1448, 1683, 1686, 1687, 1688, 1738, 1794, 1839};
  const keys host = {23,  24,   25,   26,   28,   29,   31,   32,   33,   34,   186,  187,  188,
                     189, 190,  204,  218,  264,  265,  278,  319,  420,  422,  423,  424,  425,
                     427, 959,  1027, 1088, 1183, 1184, 1205, 1206, 1207, 1444, 1681, 1807};
  const keys bug_report = {401, 402, 405, 406, 407, 408, 409,  410,  411,  413,  414,
                           415, 416, 417, 418, 419, 1048, 1059, 1434, 1737, 2109};
  EXPECT_EQ(sorted_keys(vlx::command::own_attributes), command);
  // A private class without attributes of its own has an empty table, and everything the record
  // holds is public.
  EXPECT_EQ(vlx::command_priv::own_attributes.count, 0);
  EXPECT_EQ(sorted_keys(vlx::host::own_attributes), host);
  // Key 27 is ip_address, the host's one private attribute; PrivateClassRules uses it to show how
  // the two classes differ.
  EXPECT_EQ(sorted_keys(vlx::host_priv::own_attributes), keys{27});
  EXPECT_EQ(sorted_keys(vlx::bug_report::own_attributes), bug_report);
  EXPECT_EQ(vlx::bug_report_priv::own_attributes.count, 0);
}

// The operation fields every operation handle carries are the command's
// mirrored attributes, with the command's member types.
TEST(MgmtRecordKeys, CommandMirrorsTheEighteenOperationFields) {
  std::set<std::string> command_names;
  for (int i = 0; i < vlx::command::own_attributes.count; ++i) {
    command_names.insert(vlx::command::own_attributes.rows[i].name);
  }
  // Filled by the include below with one name for each operation field.
  std::vector<std::string> fields;
  using namespace vlx;  // the field list names its types without the namespace
// The included list invokes this macro once per field. At compile time it checks that the
// command's setter accepts the field's value type and returns void, and that the clear function
// has exactly the expected signature. At run time it records the name, to be looked up among the
// command's attributes.
#define VLX_OP_FIELD(name, value_type)                                                           \
  static_assert(std::is_same<decltype(std::declval<vlx::command&>().set_##name(                  \
                                 std::declval<value_type>())),                                   \
                             void>::value &&                                                     \
                std::is_same<decltype(&vlx::command::clear_##name), void (vlx::command::*)()>::value, \
                #name);                                                                          \
  fields.push_back(#name);
#include "vlx_mgmt/common/generated/op_fields.inc"
  ASSERT_EQ(fields.size(), 18u);
  // The assertions above only prove that the functions exist; this shows that each field is also a
  // row of the attribute table.
  for (const auto& f : fields) EXPECT_EQ(command_names.count(f), 1u) << f;
  // The typed getters of the enumerated fields give the field's value type.
  static_assert(std::is_same<decltype(std::declval<vlx::command&>().get_type_value()),
                             vlx::operation_type::enumeration>::value);
  static_assert(std::is_same<decltype(std::declval<vlx::command&>().get_status()),
                             vlx::operation_status::enumeration>::value);
  static_assert(std::is_same<decltype(std::declval<vlx::command&>().get_op_parent_obj_type()),
                             vlx::managed_object_type::enumeration>::value);
}

TEST(HostRecord, WidthsThroughTheUint64Pair) {
  vlx::host_priv h;
  // current_command_progress is a signed 32-bit value: sign-extended.
  h.set_uint64_val(422, 4294967295u);
  // 4294967295 has its low 32 bits all set, which is -1 as a signed 32-bit value. Widened to 64
  // bits it stays -1 and reads as 18446744073709551615 when unsigned.
  EXPECT_EQ(h.get_uint64_val(422), 18446744073709551615ull);
  EXPECT_EQ(h.get_int32_val(422), 0) << "the int32 pair serves no key";
  EXPECT_EQ(h.get_current_command_progress(), -1);
  h.set_int32_val(422, 5);
  // Still -1: the int32 setter found no attribute to write, so the 5 is dropped.
  EXPECT_EQ(h.get_current_command_progress(), -1);
  h.set_uint64_val(422, 0x1234567800000010ull);
  // Only 0x00000010 of the value is kept, which is 16. Its sign bit is clear, so widening adds
  // nothing.
  EXPECT_EQ(h.get_uint64_val(422), 16u) << "the low 32 bits";
  // Enumerations keep the low 32 bits and read back zero-extended.
  for (std::uint16_t key : {24, 204, 420}) {
    // 4294967297 is 2 to the power of 32 plus 1, so the low 32 bits are 1.
    h.set_uint64_val(key, 4294967297ull);
    EXPECT_EQ(h.get_uint64_val(key), 1u) << key;
    // The same bits that read as -1 in the signed attribute above must come back here with the
    // upper half zero.
    h.set_uint64_val(key, 0xFFFFFFFFull);
    EXPECT_EQ(h.get_uint64_val(key), 0xFFFFFFFFull) << key;
  }
  // Key 420 still holds the value that the last round of the loop gave it.
  EXPECT_EQ(h.get_current_command(), static_cast<vlx::operation_type::enumeration>(0xFFFFFFFFu));
  // A 64-bit value and a mask list keep all 64 bits.
  h.set_uint64_val(186, 0xFFFFFFFFFFFFFFFFull);
  EXPECT_EQ(h.get_ram_total_physical_bytes(), 0xFFFFFFFFFFFFFFFFull);
  // Its low 32 bits are just 1, so a loss of the upper half would be plain to see.
  h.set_uint64_val(218, 0x5FEFC3F00000001ull);
  EXPECT_EQ(h.get_enabled_commands(), 0x5FEFC3F00000001ull);
}

// Generic sets read back through the typed getters, per record class.
TEST(MgmtRecordAccessors, TypedGettersSeeGenericSets) {
  // One string object serves the text cases. They compare shared pointers, so a typed getter has
  // to return this very object and not an equal copy.
  const auto text = str("t");
  // The type chooses the record that the factory makes, one function sets an attribute by key, and
  // the other reads it back through the typed accessors.
  struct typed_case {
    const char* what;
    std::function<void(vlx::mobj_bucket&)> set;
    std::function<bool(vlx::mobj_bucket&)> reads_back;
    mt::enumeration type;
  };
  // The casts are to references, so a record of the wrong class throws std::bad_cast and fails the
  // test.
  auto as_host = [](vlx::mobj_bucket& b) -> vlx::host_priv& { return dynamic_cast<vlx::host_priv&>(b); };
  auto as_cmd = [](vlx::mobj_bucket& b) -> vlx::command_priv& { return dynamic_cast<vlx::command_priv&>(b); };
  auto as_bug = [](vlx::mobj_bucket& b) -> vlx::bug_report_priv& {
    return dynamic_cast<vlx::bug_report_priv&>(b);
  };
  // Some values are chosen for their width. The command type is set to 4294967297 and reads back
  // as 1, since an enumeration keeps the low 32 bits, while result_code returns 0x800000005 whole.
  // progress_percent belongs to the uint32 family, so the uint64 getter gives 0 for its key.
  const typed_case cases[] = {
      {"host ip_address", [&](vlx::mobj_bucket& b) { b.set_string_val(27, text); },
       [&](vlx::mobj_bucket& b) { return as_host(b).has_ip_address() && as_host(b).get_ip_address() == text; },
       mt::HOST},
      {"host hostname", [&](vlx::mobj_bucket& b) { b.set_string_val(26, text); },
       [&](vlx::mobj_bucket& b) { return as_host(b).has_hostname() && as_host(b).get_hostname() == text; },
       mt::HOST},
      {"host is_cluster_master", [](vlx::mobj_bucket& b) { b.set_uint8_val(1027, 1); },
       [&](vlx::mobj_bucket& b) { return as_host(b).get_is_cluster_master() == 1; }, mt::HOST},
      {"host clock_difference", [](vlx::mobj_bucket& b) { b.set_uint32_val(1807, 4000000000u); },
       [&](vlx::mobj_bucket& b) { return as_host(b).get_clock_difference() == 4000000000u; }, mt::HOST},
      {"host online_status", [](vlx::mobj_bucket& b) { b.set_uint64_val(204, 2); },
       [&](vlx::mobj_bucket& b) {
         return as_host(b).get_online_status() == static_cast<vlx::host_online_status::enumeration>(2);
       },
       mt::HOST},
      {"host mobj_type", [](vlx::mobj_bucket& b) { b.set_uint64_val(24, mt::HOST); },
       [&](vlx::mobj_bucket& b) { return as_host(b).has_mobj_type() && as_host(b).get_mobj_type() == mt::HOST; },
       mt::HOST},
      {"command type", [](vlx::mobj_bucket& b) { b.set_uint64_val(3, 4294967297ull); },
       [&](vlx::mobj_bucket& b) { return as_cmd(b).get_type_value() == vlx::operation_type::enumeration(1); },
       mt::COMMAND},
      {"command progress_percent", [](vlx::mobj_bucket& b) { b.set_uint32_val(4, 50); },
       [&](vlx::mobj_bucket& b) { return as_cmd(b).get_progress_percent() == 50u && b.get_uint64_val(4) == 0; },
       mt::COMMAND},
      {"command params", [&](vlx::mobj_bucket& b) { b.set_string_val(897, text); },
       [&](vlx::mobj_bucket& b) {
         // Setting the parameters marks key 897 alone as present; the flag that tells whether they
         // were scrubbed, key 1794, is left for the caller to set.
         return as_cmd(b).get_params() == text && keys_of(*b.get_all_set_attrs()) == keys{897};
       },
       mt::COMMAND},
      {"command result_code", [](vlx::mobj_bucket& b) { b.set_uint64_val(1060, 0x800000005ull); },
       [&](vlx::mobj_bucket& b) { return as_cmd(b).get_result_code() == 0x800000005ull; }, mt::COMMAND},
      {"command is_params_field_scrubbed", [](vlx::mobj_bucket& b) { b.set_uint8_val(1794, 1); },
       [&](vlx::mobj_bucket& b) { return as_cmd(b).get_is_params_field_scrubbed() == 1; }, mt::COMMAND},
      {"service log target_uri", [&](vlx::mobj_bucket& b) { b.set_string_val(2109, text); },
       [&](vlx::mobj_bucket& b) { return as_bug(b).get_target_uri() == text; }, mt::BUG_REPORT},
      {"service log status", [](vlx::mobj_bucket& b) { b.set_uint64_val(414, vlx::operation_status::STOPPED); },
       [&](vlx::mobj_bucket& b) { return as_bug(b).get_status() == vlx::operation_status::STOPPED; },
       mt::BUG_REPORT},
      {"service log timestamp_end", [](vlx::mobj_bucket& b) { b.set_uint64_val(416, 1700000000u); },
       [&](vlx::mobj_bucket& b) { return as_bug(b).get_timestamp_end() == 1700000000u; }, mt::BUG_REPORT},
      {"service log is_latest", [](vlx::mobj_bucket& b) { b.set_uint8_val(402, 1); },
       [&](vlx::mobj_bucket& b) { return as_bug(b).has_is_latest() && as_bug(b).get_is_latest() == 1; },
       mt::BUG_REPORT},
  };
  for (const auto& c : cases) {
    auto record = vlx::new_mgmt_bucket(c.type);
    ASSERT_TRUE(record) << c.what;
    // Asked on the new record first, so a case that would hold for an unset attribute cannot pass
    // unnoticed.
    EXPECT_FALSE(c.reads_back(*record)) << c.what << ": set before it was set";
    c.set(*record);
    EXPECT_TRUE(c.reads_back(*record)) << c.what;
  }
}

TEST(HostRecord, PrivateClassRules) {
  // clear_val of a public key through the private class clears it there.
  vlx::host_priv h;
  h.set_hostname(str("alpha"));
  h.set_ip_address(str("10.0.0.1"));
  // Key 26 lies in the public part and 27 in the private one; the same call on the private class
  // reaches both.
  h.clear_val(26);
  h.clear_val(27);
  EXPECT_FALSE(h.has_hostname() || h.has_ip_address());
  EXPECT_EQ(*h.get_hostname(), "alpha") << "clearing keeps the stored value";

  // Against a public host the private record's own attribute counts as
  // absent from the other side.
  vlx::host_priv with_ip;
  with_ip.set_hostname(str("alpha"));
  with_ip.set_ip_address(str("10.0.0.1"));
  vlx::host pub;
  pub.set_hostname(str("alpha"));
  vlx::attribute_bitset changed, removed;
  // The private record is the old state here. The public host cannot hold key 27, so the address
  // counts as removed, and the equal hostname is not reported.
  with_ip.compare(pub, changed, removed);
  EXPECT_FALSE(changed.any());
  EXPECT_EQ(keys_of(removed), keys{27});
  EXPECT_FALSE(with_ip == pub);
  vlx::host_priv no_ip;
  no_ip.set_hostname(str("alpha"));
  // The classes differ, yet the records are equal: what counts is the attributes held, and the
  // private class adds none here.
  EXPECT_TRUE(no_ip == pub) << "no private attribute held: equal";

  // merge_from a private record takes its address; from a public one only
  // the public part.
  vlx::host_priv target;
  target.merge_from(boost::make_shared<vlx::host>(pub));
  EXPECT_TRUE(target.has_hostname());
  EXPECT_FALSE(target.has_ip_address());
  auto source = boost::make_shared<vlx::host_priv>(with_ip);
  target.merge_from(source);
  ASSERT_TRUE(target.has_ip_address());
  // The same string object, so the private part shares its text when merged, just as the public
  // part does.
  EXPECT_EQ(target.get_ip_address().get(), source->get_ip_address().get());
}

TEST(new_mgmt_bucket, makes_the_private_record_classes_only) {
  struct expect {
    mt::enumeration type;
    bool made;
  };
  // The types marked false must give an empty pointer. LABEL is among them although it has a
  // private record class, so having one does not mean that this factory makes it.
  for (auto e : {expect{mt::BUG_REPORT, true}, expect{mt::COMMAND, true}, expect{mt::HOST, true},
                 expect{mt::VSU, false}, expect{mt::NBM, false}, expect{mt::enumeration(0), false},
                 expect{mt::LABEL, false}}) {
    auto rec = vlx::new_mgmt_bucket(e.type);
    ASSERT_EQ(bool(rec), e.made) << e.type;
    // An empty pointer was the expected answer for this type, and there is nothing more to look
    // at.
    if (!rec) continue;
    EXPECT_EQ(rec->get_type(), e.type);
    EXPECT_FALSE(rec->get_all_set_attrs()->any()) << e.type;
  }
  // The casts show what get_type() cannot: public and private classes report the same type, so
  // only the cast proves that the private one was made.
  EXPECT_TRUE(boost::dynamic_pointer_cast<vlx::bug_report_priv>(vlx::new_mgmt_bucket(mt::BUG_REPORT)));
  EXPECT_TRUE(boost::dynamic_pointer_cast<vlx::command_priv>(vlx::new_mgmt_bucket(mt::COMMAND)));
  EXPECT_TRUE(boost::dynamic_pointer_cast<vlx::host_priv>(vlx::new_mgmt_bucket(mt::HOST)));
  // Registered as the management product's factory, new_bucket finds it.
  vlx::register_new_bucket_provider(vlx::sdk_product_type::MGMT, &vlx::new_mgmt_bucket);
  auto cmd = vlx::new_bucket(mt::COMMAND);
  ASSERT_TRUE(cmd);
  EXPECT_TRUE(boost::dynamic_pointer_cast<vlx::command_priv>(cmd));
}

TEST(HostRecord, WorksWithTheHandleRefreshProtocol) {
  // A small handle over a host record. Its source is just the name member, so a test stages a
  // change by assigning a new name before the next refresh.
  struct host_hnd : vlx::hnd_base {
    host_hnd() : hnd_base(str("h"), mt::HOST) {}
    void init() override { update_data_cache(false); }
    void update_data_cache(bool) override {
      // The builder makes a whole new record on each refresh, and the base class compares it with
      // the cached one to find out what to announce.
      refresh_cached_record(record, [this] {
        auto r = boost::make_shared<vlx::host_priv>();
        // Creates a new string object each time, even when the name is the same, so the test
        // depends on the comparison by text.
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
  h.register_changes(rec.slot());
  h.init();
  h.update_data_cache(false);
  // Two loads have run with the name "a": the first is silent in any case, and the second finds no
  // difference.
  EXPECT_TRUE(rec.events.empty()) << "equal text in a new string object is no change";
  h.name = "b";
  h.update_data_cache(false);
  ASSERT_EQ(rec.events.size(), 1u);
  // Key 26 is the hostname, the only attribute the builder sets, and "a" has become "b".
  EXPECT_EQ(rec.events[0].changed, keys{26});
}

}  // namespace
