#include "vlx_mgmt/command/command_params.h"

#include <limits>
#include <locale>

#include <boost/fusion/include/std_pair.hpp>
#include <boost/lexical_cast/try_lexical_convert.hpp>
#include <boost/make_shared.hpp>
#include <boost/spirit/include/qi.hpp>

#include "vlx_mgmt/common/attribute_table.h"

namespace vlx {

namespace qi = boost::spirit::qi;
namespace ascii = boost::spirit::ascii;

template <class Iterator>
struct command_parser::parameter_grammar
    : qi::grammar<Iterator, command_param_list_t(), ascii::space_type> {
  parameter_grammar() : parameter_grammar::base_type(list) {
    // Leading zeros are allowed; more than 65535 or a sign is not a key.
    key = qi::uint_parser<std::uint16_t, 10, 1, -1>();
    // Blanks before the value are skipped, none inside it. "\," and "\\"
    // stand for their second character; any other "\" is itself. A byte of
    // 0x80 or above ends the value (and so makes the text invalid).
    value = qi::lexeme[*((qi::lit('\\') >> (ascii::char_(',') | ascii::char_('\\'))) |
                         (ascii::char_ - ascii::char_(',')))];
    // Once a key has been read nothing but ":" may follow it.
    entry = key > qi::lit(':') > value;
    list = entry % qi::lit(',');
  }

  qi::rule<Iterator, std::uint16_t(), ascii::space_type> key;
  qi::rule<Iterator, std::string(), ascii::space_type> value;
  qi::rule<Iterator, std::pair<std::uint16_t, std::string>(), ascii::space_type> entry;
  qi::rule<Iterator, command_param_list_t(), ascii::space_type> list;
};

namespace {

using text_iterator = std::string::const_iterator;

bool is_blank(char c) { return c == ' ' || (c >= '\t' && c <= '\r'); }

void skip_blanks(text_iterator& it, text_iterator end) {
  while (it != end && is_blank(*it)) ++it;
}

// Digits only: a sign in front of an unsigned value is refused.
bool to_unsigned(const std::string& text, std::uint64_t max, std::uint64_t& out) {
  if (text.empty()) return false;
  std::uint64_t v = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return false;
    const std::uint64_t digit = static_cast<std::uint64_t>(c - '0');
    if (v > (max - digit) / 10) return false;
    v = v * 10 + digit;
  }
  out = v;
  return true;
}

bool to_signed(const std::string& text, std::int64_t& out) {
  std::size_t i = 0;
  bool negative = false;
  if (i < text.size() && (text[i] == '+' || text[i] == '-')) {
    negative = text[i] == '-';
    ++i;
  }
  std::uint64_t magnitude = 0;
  const std::uint64_t limit = negative ? std::uint64_t{1} << 63 : (std::uint64_t{1} << 63) - 1;
  if (!to_unsigned(text.substr(i), limit, magnitude)) return false;
  out = negative ? static_cast<std::int64_t>(~magnitude + 1) : static_cast<std::int64_t>(magnitude);
  return true;
}

// Converts the value by the attribute's storage code; stores it into the
// record when there is one. False when the value does not convert or the
// attribute cannot be carried.
bool convert_value(const attribute_type* attribute, const std::string& value, mobj_bucket* record) {
  if (!attribute) return false;
  const std::uint16_t key = attribute->key;
  std::uint64_t u = 0;
  switch (attribute->storage_type) {
    case 0:
      return true;
    case ATTR_STORAGE_UINT8:
      // Read as a 32-bit number; its low 8 bits are kept.
      if (!to_unsigned(value, std::numeric_limits<std::uint32_t>::max(), u)) return false;
      if (record) record->set_uint8_val(key, static_cast<std::uint8_t>(u));
      return true;
    case ATTR_STORAGE_UINT16:
      if (!to_unsigned(value, std::numeric_limits<std::uint16_t>::max(), u)) return false;
      if (record) record->set_uint16_val(key, static_cast<std::uint16_t>(u));
      return true;
    case ATTR_STORAGE_UINT32:
      if (!to_unsigned(value, std::numeric_limits<std::uint32_t>::max(), u)) return false;
      if (record) record->set_uint32_val(key, static_cast<std::uint32_t>(u));
      return true;
    case ATTR_STORAGE_UINT64:
    case ATTR_STORAGE_ENUM:
      if (!to_unsigned(value, std::numeric_limits<std::uint64_t>::max(), u)) return false;
      if (record) record->set_uint64_val(key, u);
      return true;
    case ATTR_STORAGE_INT64: {
      std::int64_t s = 0;
      if (!to_signed(value, s)) return false;
      if (record) record->set_int64_val(key, s);
      return true;
    }
    case ATTR_STORAGE_STRING:
      if (record) record->set_string_val(key, boost::make_shared<const std::string>(value));
      return true;
    case ATTR_STORAGE_FLOAT: {
      float f = 0.0f;
      if (!boost::conversion::try_lexical_convert(value, f)) return false;
      if (record) record->set_float_val(key, f);
      return true;
    }
    case ATTR_STORAGE_INT32:
      return false;
    default:
      return true;
  }
}

}  // namespace

// ---------------------------------------------------------------- writers

command_param_serializer::command_param_serializer() { out_.imbue(std::locale::classic()); }

command_param_serializer::~command_param_serializer() = default;

void command_param_serializer::add_param(std::uint16_t key, const std::string& value) {
  std::string escaped;
  escaped.reserve(value.size());
  for (char c : value) {
    if (c == '\\') {
      escaped += "\\\\";
    } else if (c == PARAM_DELIMITER) {
      escaped += "\\,";
    } else {
      escaped += c;
    }
  }
  add_plain(key, escaped);
}

void command_param_serializer::add_plain(std::uint16_t key, const std::string& text) {
  if (out_.tellp() > 0) out_ << PARAM_DELIMITER;
  out_ << static_cast<unsigned>(key) << AV_DELIMITER << text;
}

const_string_ptr_t command_param_serializer::get_serialized_string() const {
  return boost::make_shared<const std::string>(out_.str());
}

bucket_command_param_serializer::bucket_command_param_serializer(mobj_bucket_ptr record)
    : record_(std::move(record)) {}

bucket_command_param_serializer::bucket_command_param_serializer(
    mobj_bucket_ptr record, std::set<std::uint16_t> query_free_keys)
    : record_(std::move(record)), query_free_keys_(std::move(query_free_keys)) {}

std::string bucket_command_param_serializer::without_query(const std::string& url) {
  const std::string::size_type q = url.find('?');
  if (q == std::string::npos) return url;
  const std::string::size_type fragment = url.find('#', q);
  return url.substr(0, q) + (fragment == std::string::npos ? std::string() : url.substr(fragment));
}

const_string_ptr_t bucket_command_param_serializer::serialize() {
  if (!record_) return get_serialized_string();
  const boost::shared_ptr<attribute_bitset> present = record_->get_all_set_attrs();
  for (auto k = present ? present->get_first() : attribute_bitset::npos; k != attribute_bitset::npos;
       k = present->get_next(static_cast<std::uint16_t>(k))) {
    const std::uint16_t key = static_cast<std::uint16_t>(k);
    const attribute_type* attribute = attribute_table::get_attribute_by_key(key);
    if (!attribute) continue;
    switch (attribute->storage_type) {
      case ATTR_STORAGE_UINT8:
        add_plain(key, std::to_string(static_cast<unsigned>(record_->get_uint8_val(key))));
        break;
      case ATTR_STORAGE_UINT16:
        add_plain(key, std::to_string(static_cast<unsigned>(record_->get_uint16_val(key))));
        break;
      case ATTR_STORAGE_UINT32:
        add_plain(key, std::to_string(record_->get_uint32_val(key)));
        break;
      case ATTR_STORAGE_UINT64:
      case ATTR_STORAGE_ENUM:
        add_plain(key, std::to_string(record_->get_uint64_val(key)));
        break;
      case ATTR_STORAGE_INT64:
        add_plain(key, std::to_string(record_->get_int64_val(key)));
        break;
      case ATTR_STORAGE_STRING: {
        // A present string without its text is written as an empty value.
        const_string_ptr_t s = record_->get_string_val(key);
        std::string text = s ? *s : std::string();
        if (query_free_keys_.count(key)) text = without_query(text);
        add_param(key, text);
        break;
      }
      case ATTR_STORAGE_FLOAT: {
        // The stream's default: at most 6 significant digits.
        std::ostringstream f;
        f.imbue(std::locale::classic());
        f << record_->get_float_val(key);
        add_plain(key, f.str());
        break;
      }
      default:
        break;
    }
  }
  return get_serialized_string();
}

// ---------------------------------------------------------------- reader

bool command_parser::parse_parameters(const std::string& text, command_param_list_t& out) {
  const parameter_grammar<text_iterator> grammar;
  text_iterator it = text.begin();
  const text_iterator end = text.end();
  try {
    if (!qi::phrase_parse(it, end, grammar, ascii::space, out)) return false;
  } catch (const qi::expectation_failure<text_iterator>&) {
    return false;
  }
  skip_blanks(it, end);
  return it == end;
}

void command_parser::locate_fault(const std::string& text, std::size_t& entry, std::string& key) {
  const parameter_grammar<text_iterator> grammar;
  text_iterator it = text.begin();
  const text_iterator end = text.end();
  entry = 0;
  key.clear();
  // Step over the well-formed entries one by one; the first that does not
  // parse, or is not followed by "," or the end, is the faulty one.
  for (;;) {
    text_iterator start = it;
    std::pair<std::uint16_t, std::string> pair;
    bool ok = false;
    try {
      ok = qi::phrase_parse(it, end, grammar.entry, ascii::space, pair);
    } catch (const qi::expectation_failure<text_iterator>&) {
      ok = false;
    }
    if (!ok) {
      it = start;
      break;
    }
    if (it != end && *it == PARAM_DELIMITER) {
      ++it;
      ++entry;
      continue;
    }
    // A well-formed entry followed by something that is not "," (a byte of
    // 0x80 or above ends a value): this entry is the faulty one.
    it = start;
    break;
  }
  skip_blanks(it, end);
  while (it != end && *it >= '0' && *it <= '9') key += *it++;
}

command_param_deserializer::command_param_deserializer(const std::string& text) : text_(text) {}

bool command_param_deserializer::deserialize(const entry_fn_t& fn, command_param_fault* fault) const {
  command_param_list_t pairs;
  if (!command_parser::parse_parameters(text_, pairs)) {
    if (fault) command_parser::locate_fault(text_, fault->entry, fault->key);
    return false;
  }
  for (std::size_t i = 0; i < pairs.size(); ++i) {
    const attribute_type* attribute = attribute_table::get_attribute_by_key(pairs[i].first);
    if (!attribute || !fn(attribute, pairs[i].second)) {
      if (fault) {
        fault->entry = i;
        fault->key = std::to_string(pairs[i].first);
      }
      return false;
    }
  }
  return true;
}

bool command_param_deserializer::deserialize_to_bucket(const mobj_bucket_ptr& record,
                                                       command_param_fault* fault) const {
  if (!record) return false;
  // Every entry is checked before the first is stored.
  const bool valid = deserialize(
      [](const attribute_type* a, const std::string& v) { return convert_value(a, v, nullptr); },
      fault);
  if (!valid) return false;
  return deserialize(
      [&record](const attribute_type* a, const std::string& v) {
        return deserialize_to_bucket_callback(a, v, record);
      },
      fault);
}

bool command_param_deserializer::deserialize_to_bucket_callback(const attribute_type* attribute,
                                                                const std::string& value,
                                                                const mobj_bucket_ptr& record) {
  return convert_value(attribute, value, record.get());
}

}  // namespace vlx
