// The parameter text of commands: the entry writer, the record writer, the
// reader's grammar and the typed reader, over a small schema with one
// attribute of every storage code.
#include <gtest/gtest.h>

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include <boost/make_shared.hpp>

#include "vlx_mgmt/command/command_params.h"
#include "vlx_mgmt/common/tests/test_schema.h"

namespace {

using vlx::attribute_type;
using vlx::command_param_fault;
using vlx::command_param_list_t;
using vlx::command_parser;
using vlx::managed_object_type;

vlx::const_string_ptr_t text_ptr(const std::string& s) { return boost::make_shared<const std::string>(s); }

// One attribute per storage code, under the keys the cases name.
constexpr std::uint16_t k_u8 = 1, k_u16 = 2, k_u32 = 4, k_u64 = 7, k_s64 = 8, k_str = 9,
                        k_float = 10, k_enum = 11, k_s32 = 12, k_str2 = 5, k_url = 20;
attribute_type a_u8(k_u8, "t:u8", "", managed_object_type::NBM, 1, 1, nullptr, nullptr, nullptr);
attribute_type a_u16(k_u16, "t:u16", "", managed_object_type::NBM, 1, 2, nullptr, nullptr, nullptr);
attribute_type a_u32(k_u32, "t:u32", "", managed_object_type::NBM, 1, 3, nullptr, nullptr, nullptr);
attribute_type a_u64(k_u64, "t:u64", "", managed_object_type::NBM, 4, 4, nullptr, nullptr, nullptr);
attribute_type a_s64(k_s64, "t:s64", "", managed_object_type::NBM, 4, 5, nullptr, nullptr, nullptr);
attribute_type a_str(k_str, "t:str", "", managed_object_type::NBM, 2, 6, nullptr, nullptr, nullptr);
attribute_type a_str2(k_str2, "t:str2", "", managed_object_type::NBM, 2, 6, nullptr, nullptr, nullptr);
attribute_type a_float(k_float, "t:float", "", managed_object_type::NBM, 3, 7, nullptr, nullptr, nullptr);
attribute_type a_enum(k_enum, "t:enum", "", managed_object_type::NBM, 8, 8, nullptr, nullptr, nullptr);
attribute_type a_s32(k_s32, "t:s32", "", managed_object_type::NBM, 1, 9, nullptr, nullptr, nullptr);
attribute_type a_url(k_url, "t:url", "", managed_object_type::NBM, 2, 6, nullptr, nullptr, nullptr);
const attribute_type* const k_schema[] = {&a_u8,   &a_u16,  &a_u32, &a_u64, &a_s64, &a_str,
                                          &a_str2, &a_float, &a_enum, &a_s32, &a_url, nullptr};

// A record that keeps each value with the family it was stored through, so
// a case can tell a uint8 of 44 from a uint32 of 44.
class typed_record : public vlx::mobj_bucket {
 public:
  managed_object_type::enumeration get_type() const override { return managed_object_type::NBM; }
  bool has_val(std::uint16_t key) const override { return values.count(key) != 0; }
  void clear_val(std::uint16_t key) override { values.erase(key); }
  boost::shared_ptr<vlx::attribute_bitset> get_all_set_attrs() const override {
    auto bits = boost::make_shared<vlx::attribute_bitset>();
    for (const auto& v : values) bits->set_attribute(v.first);
    return bits;
  }
  vlx::const_string_ptr_t get_string_val(std::uint16_t key) const override { return strings_.count(key) ? strings_.at(key) : nullptr; }
  void set_string_val(std::uint16_t key, vlx::const_string_ptr_t v) override {
    strings_[key] = v;
    values[key] = "str:" + (v ? *v : std::string("<null>"));
  }
  std::uint8_t get_uint8_val(std::uint16_t key) const override { return static_cast<std::uint8_t>(u_(key)); }
  void set_uint8_val(std::uint16_t key, std::uint8_t v) override { set_u(key, v, "u8:"); }
  std::uint16_t get_uint16_val(std::uint16_t key) const override { return static_cast<std::uint16_t>(u_(key)); }
  void set_uint16_val(std::uint16_t key, std::uint16_t v) override { set_u(key, v, "u16:"); }
  std::uint32_t get_uint32_val(std::uint16_t key) const override { return static_cast<std::uint32_t>(u_(key)); }
  void set_uint32_val(std::uint16_t key, std::uint32_t v) override { set_u(key, v, "u32:"); }
  std::uint64_t get_uint64_val(std::uint16_t key) const override { return u_(key); }
  void set_uint64_val(std::uint16_t key, std::uint64_t v) override { set_u(key, v, "u64:"); }
  std::int64_t get_int64_val(std::uint16_t key) const override { return signed_.count(key) ? signed_.at(key) : 0; }
  void set_int64_val(std::uint16_t key, std::int64_t v) override {
    signed_[key] = v;
    values[key] = "s64:" + std::to_string(v);
  }
  std::int32_t get_int32_val(std::uint16_t key) const override { return static_cast<std::int32_t>(get_int64_val(key)); }
  void set_int32_val(std::uint16_t key, std::int32_t v) override {
    signed_[key] = v;
    values[key] = "s32:" + std::to_string(v);
  }
  float get_float_val(std::uint16_t key) const override { return floats_.count(key) ? floats_.at(key) : 0.0f; }
  void set_float_val(std::uint16_t key, float v) override {
    floats_[key] = v;
    values[key] = "float";
  }
  // Marks a string present without its text.
  void set_null_string(std::uint16_t key) { set_string_val(key, nullptr); }

  std::map<std::uint16_t, std::string> values;  // key -> "family:value"

 private:
  std::uint64_t u_(std::uint16_t key) const { return unsigned_.count(key) ? unsigned_.at(key) : 0; }
  void set_u(std::uint16_t key, std::uint64_t v, const char* family) {
    unsigned_[key] = v;
    values[key] = family + std::to_string(v);
  }
  std::map<std::uint16_t, std::uint64_t> unsigned_;
  std::map<std::uint16_t, std::int64_t> signed_;
  std::map<std::uint16_t, float> floats_;
  std::map<std::uint16_t, vlx::const_string_ptr_t> strings_;
};

class command_params : public vlx_test::registry_test {
 protected:
  void SetUp() override {
    registry_test::SetUp();
    add(k_schema);
  }
  // What a text stores into an empty record; false when it is refused.
  bool read(const std::string& text, std::map<std::uint16_t, std::string>& stored,
            command_param_fault* fault = nullptr) {
    auto record = boost::make_shared<typed_record>();
    const bool ok = vlx::command_param_deserializer(text).deserialize_to_bucket(record, fault);
    stored = record->values;
    return ok;
  }
  static std::string written(std::uint16_t key, const std::string& value) {
    vlx::command_param_serializer s;
    s.add_param(key, value);
    return *s.get_serialized_string();
  }
};

using stored_t = std::map<std::uint16_t, std::string>;

// Text in, values out: each case gives the text, whether it is taken, and
// what an empty record then holds (nothing when it is refused).
TEST_F(command_params, a_text_stores_its_values_typed_by_their_attributes_or_nothing_at_all) {
  struct text_case {
    const char* name;
    std::string text;
    bool ok;
    stored_t stored;
  };
  const std::vector<text_case> cases = {
      {"empty value", "9:", true, {{k_str, "str:"}}},
      {"lone backslash", "9:\\\\", true, {{k_str, "str:\\"}}},
      {"escaped backslash then comma", "9:a\\\\\\,b", true, {{k_str, "str:a\\,b"}}},
      {"colon in a value", "5::", true, {{k_str2, "str::"}}},
      {"the empty text", "", false, {}},
      {"only blanks", "  ", false, {}},
      {"leading blank dropped", "9: x", true, {{k_str, "str:x"}}},
      {"trailing blank kept", "9:x ", true, {{k_str, "str:x "}}},
      {"blanks around the key", " 9 :a b ,4:3", true, {{k_str, "str:a b "}, {k_u32, "u32:3"}}},
      {"junk after an unsigned number", "7:1x", false, {}},
      {"unknown key", "4:1,99:a", false, {}},
      {"the same key twice keeps the later", "007:1,7:2", true, {{k_u64, "u64:2"}}},
      {"minus before an unsigned value", "7:-1", false, {}},
      {"plus before an unsigned value", "4:+1", false, {}},
      {"minus before a signed value", "8:-1", true, {{k_s64, "s64:-1"}}},
      {"plus before a signed value", "8:+12", true, {{k_s64, "s64:12"}}},
      {"signed minimum", "8:-9223372036854775808", true, {{k_s64, "s64:-9223372036854775808"}}},
      {"signed beyond the range", "8:9223372036854775808", false, {}},
      {"8-bit keeps the low bits of a 32-bit number", "1:300", true, {{k_u8, "u8:44"}}},
      {"8-bit beyond 32 bits", "1:4294967296", false, {}},
      {"16-bit beyond its range", "2:65536", false, {}},
      {"64-bit maximum", "7:18446744073709551615", true, {{k_u64, "u64:18446744073709551615"}}},
      {"64-bit beyond its range", "7:18446744073709551616", false, {}},
      {"enumeration", "11:3", true, {{k_enum, "u64:3"}}},
      {"empty number", "4:", false, {}},
      {"signed 32-bit is not carried", "12:1", false, {}},
      {"float", "10:1.5", true, {{k_float, "float"}}},
      {"float with junk", "10:1.5x", false, {}},
      {"a bad entry after a good one stores neither", "9:kept,7:x", false, {}},
      {"non-ASCII value", "9:a\x80", false, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    stored_t stored;
    EXPECT_EQ(read(c.text, stored), c.ok);
    EXPECT_EQ(stored, c.stored);
  }
}

TEST_F(command_params, the_reader_takes_only_well_formed_texts) {
  struct parse_case {
    std::string text;
    bool ok;
    command_param_list_t pairs;  // when ok
  };
  const std::vector<parse_case> cases = {
      {"4:50,12:a\\,b\\\\c", true, {{4, "50"}, {12, "a,b\\c"}}},
      {" 7 : x y ,8:", true, {{7, "x y "}, {8, ""}}},
      {"7:a:b", true, {{7, "a:b"}}},
      {"7:a\\b", true, {{7, "a\\b"}}},
      {"7:a\\", true, {{7, "a\\"}}},
      {"007:1,7:2", true, {{7, "1"}, {7, "2"}}},
      {"65535:x", true, {{65535, "x"}}},
      {"7:\t x\t", true, {{7, "x\t"}}},
      {"", false, {}},
      {"7", false, {}},
      {"7 a", false, {}},
      {"7:a,", false, {}},
      {"7:a,,8:b", false, {}},
      {",7:a", false, {}},
      {"-1:a", false, {}},
      {"+1:a", false, {}},
      {"70000:a", false, {}},
      {"7:\x80", false, {}},
      {"7:a\xff,8:b", false, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    command_param_list_t out;
    EXPECT_EQ(command_parser::parse_parameters(c.text, out), c.ok);
    if (c.ok) {
      EXPECT_EQ(out, c.pairs);
    }
  }
}

// The command layer names the refused entry and its key, never a value.
TEST_F(command_params, a_refused_text_names_its_first_bad_entry_and_key) {
  struct fault_case {
    std::string text;
    std::size_t entry;
    std::string key;
  };
  const std::vector<fault_case> cases = {
      {"", 0, ""},
      {"7", 0, "7"},
      {"4:1,7 a", 1, "7"},
      {"4:1, 70000:a", 1, "70000"},
      {"4:1,,8:b", 1, ""},
      {"4:1,9:x\x80y", 1, "9"},
      {"4:1,99:a", 1, "99"},
      {"9:ok,4:2,7:-1", 2, "7"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    stored_t stored;
    command_param_fault fault;
    fault.entry = 77;
    EXPECT_FALSE(read(c.text, stored, &fault));
    EXPECT_EQ(fault.entry, c.entry);
    EXPECT_EQ(fault.key, c.key);
  }
}

TEST_F(command_params, the_entry_writer_escapes_backslashes_then_commas) {
  EXPECT_EQ(written(9, ""), "9:");
  EXPECT_EQ(written(9, "\\"), "9:\\\\");
  EXPECT_EQ(written(9, "a\\,b"), "9:a\\\\\\,b");
  EXPECT_EQ(written(5, ":"), "5::");
  vlx::command_param_serializer s;
  s.add_param(4, "50");
  s.add_param(12, "a,b\\c");
  EXPECT_EQ(*s.get_serialized_string(), "4:50,12:a\\,b\\\\c");
  s.add_param(1, "x");  // the text is kept and extended
  EXPECT_EQ(*s.get_serialized_string(), "4:50,12:a\\,b\\\\c,1:x");
}

TEST_F(command_params, a_record_is_written_in_key_order_and_reads_back_the_same) {
  auto record = boost::make_shared<typed_record>();
  // Set in an order unlike the keys'.
  record->set_float_val(k_float, 123456789.0f);
  record->set_string_val(k_str, text_ptr(" lead, and \\ trail "));
  record->set_int64_val(k_s64, -42);
  record->set_uint64_val(k_enum, 6);
  record->set_uint8_val(k_u8, 200);
  record->set_uint16_val(k_u16, 65535);
  record->set_uint64_val(k_u64, 18446744073709551615ull);
  record->set_uint32_val(k_u32, 4000000000u);
  record->set_int32_val(k_s32, -5);  // not carried
  record->set_null_string(k_str2);   // present without a text
  record->set_uint64_val(99, 1);     // no attribute has this key

  const std::string text = *vlx::bucket_command_param_serializer(record).serialize();
  EXPECT_EQ(text,
            "1:200,2:65535,4:4000000000,5:,7:18446744073709551615,8:-42,"
            "9: lead\\, and \\\\ trail ,10:1.23457e+08,11:6");

  auto back = boost::make_shared<typed_record>();
  ASSERT_TRUE(vlx::command_param_deserializer(text).deserialize_to_bucket(back));
  EXPECT_EQ(back->values, (stored_t{{k_u8, "u8:200"},
                                    {k_u16, "u16:65535"},
                                    {k_u32, "u32:4000000000"},
                                    {k_str2, "str:"},
                                    {k_u64, "u64:18446744073709551615"},
                                    {k_s64, "s64:-42"},
                                    {k_str, "str:lead, and \\ trail "},  // the leading blank is lost
                                    {k_float, "float"},
                                    {k_enum, "u64:6"}}));
  // The float keeps the written text's value, six significant digits.
  EXPECT_EQ(back->get_float_val(k_float), 123457000.0f);
  EXPECT_NE(back->get_float_val(k_float), record->get_float_val(k_float));
}

TEST_F(command_params, floats_are_written_with_six_significant_digits) {
  const std::vector<std::pair<float, std::string>> cases = {
      {1.5f, "10:1.5"}, {0.1f, "10:0.1"}, {1e7f, "10:1e+07"}, {123456789.0f, "10:1.23457e+08"},
      {-2.25f, "10:-2.25"}, {3.14159265f, "10:3.14159"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.second);
    auto record = boost::make_shared<typed_record>();
    record->set_float_val(k_float, c.first);
    const std::string text = *vlx::bucket_command_param_serializer(record).serialize();
    EXPECT_EQ(text, c.second);
    auto back = boost::make_shared<typed_record>();
    ASSERT_TRUE(vlx::command_param_deserializer(text).deserialize_to_bucket(back));
    EXPECT_EQ(back->get_float_val(k_float), std::stof(c.second.substr(3)));
  }
}

TEST_F(command_params, an_empty_record_writes_the_empty_text) {
  auto record = boost::make_shared<typed_record>();
  EXPECT_EQ(*vlx::bucket_command_param_serializer(record).serialize(), "");
  stored_t stored;
  EXPECT_FALSE(read("", stored));
}

TEST_F(command_params, url_keys_named_to_the_writer_lose_only_their_query) {
  auto record = boost::make_shared<typed_record>();
  record->set_string_val(k_url, text_ptr("https://cm.example:443/up?vlx-cmgr-sid=s3cr3t&x=1#part"));
  record->set_string_val(k_str, text_ptr("https://other/?keep=1"));
  EXPECT_EQ(*vlx::bucket_command_param_serializer(record, {k_url}).serialize(),
            "9:https://other/?keep=1,20:https://cm.example:443/up#part");
  EXPECT_EQ(vlx::bucket_command_param_serializer::without_query("file:///tmp/out"), "file:///tmp/out");
  EXPECT_EQ(vlx::bucket_command_param_serializer::without_query("https://h/p?a=b"), "https://h/p");
}

}  // namespace
