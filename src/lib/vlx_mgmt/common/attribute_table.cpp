#include "vlx_mgmt/common/attribute_table.h"

#include <cctype>
#include <utility>

#include <boost/lexical_cast.hpp>

namespace vlx {

namespace {

bool starts_with_digit(const std::string& text) {
  return !text.empty() && std::isdigit(static_cast<unsigned char>(text[0])) != 0;
}

// A decimal text that wholly reads as a T, else false. Only texts that start
// with a digit get here, so lexical_cast's acceptance of a sign never applies.
template <class T>
bool read_decimal(const std::string& text, T& out) {
  try {
    out = boost::lexical_cast<T>(text);
    return true;
  } catch (const boost::bad_lexical_cast&) {
    return false;
  }
}

std::string lowered(const std::string& text) {
  std::string out(text);
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

template <class Map, class Key>
const attribute_type* find_in(const Map& map, const Key& key) {
  auto it = map.find(key);
  return it == map.end() ? nullptr : it->second;
}

}  // namespace

attribute_table_provider_base::attribute_table_provider_base(const attribute_type* const* records) {
  for (const attribute_type* const* p = records; *p != nullptr; ++p) {
    const attribute_type* attr = *p;
    by_key_[attr->key] = attr;
    by_name_[attr->name] = attr;
    std::string::size_type colon = attr->name.find(':');
    if (colon != std::string::npos) by_short_name_[attr->name.substr(colon + 1)] = attr;
    if (!attr->display_name.empty()) by_short_name_[attr->display_name] = attr;
    if (!attr->alt_name.empty()) by_short_name_[attr->alt_name] = attr;
    boost::shared_ptr<attribute_list>& list = by_type_[attr->mobj_type];
    boost::shared_ptr<attribute_bitset>& bits = bits_by_type_[attr->mobj_type];
    if (!list) list.reset(new attribute_list);
    if (!bits) bits.reset(new attribute_bitset);
    list->push_back(attr);
    bits->set_attribute(attr->key);
  }
}

const attribute_type* attribute_table_provider_base::get_attribute_by_string(
    const std::string& text) const {
  if (text.empty()) return nullptr;
  uint16_t key = 0;
  if (starts_with_digit(text) && read_decimal(text, key)) {
    if (const attribute_type* attr = get_attribute_by_key(key)) return attr;
  }
  if (const attribute_type* attr = get_attribute_by_name(text)) return attr;
  return find_in(by_short_name_, text);
}

const attribute_type* attribute_table_provider_base::get_attribute_by_name(
    const std::string& name) const {
  return find_in(by_name_, name);
}

const attribute_type* attribute_table_provider_base::get_attribute_by_key(uint16_t key) const {
  return find_in(by_key_, key);
}

boost::shared_ptr<const attribute_list> attribute_table_provider_base::get_attributes_for_objtype(
    managed_object_type::enumeration type) const {
  auto it = by_type_.find(type);
  if (it == by_type_.end()) return boost::shared_ptr<const attribute_list>();
  return it->second;
}

boost::shared_ptr<attribute_bitset> attribute_table_provider_base::get_attribute_bitset_for_objtype(
    managed_object_type::enumeration type) const {
  auto it = bits_by_type_.find(type);
  if (it == bits_by_type_.end()) return boost::shared_ptr<attribute_bitset>();
  return boost::shared_ptr<attribute_bitset>(new attribute_bitset(*it->second));
}

bool attribute_table_provider_base::get_enum_value_from_string(const attribute_type* attr,
                                                               const std::string& text,
                                                               uint64_t& value) const {
  if (text.empty()) {
    value = 0;
    return true;
  }
  uint64_t number = 0;
  if (starts_with_digit(text) && read_decimal(text, number)) {
    value = number;
    return true;
  }
  if (!attr->enum_names) return false;
  const std::string wanted = lowered(text);
  for (const auto& entry : *attr->enum_names) {
    if (lowered(entry.second) == wanted) {
      value = entry.first;
      return true;
    }
  }
  return false;
}

bool attribute_table_provider_base::get_enum_string_from_value(const attribute_type* attr,
                                                               uint64_t value,
                                                               string_ptr_t& name) const {
  if (!attr->enum_names) return false;
  auto it = attr->enum_names->find(value);
  if (it == attr->enum_names->end()) return false;
  name.reset(new std::string(it->second));
  return true;
}

bool attribute_table_provider_base::get_enumset_strings_from_value(
    const attribute_type* attr, uint64_t value, boost::shared_ptr<string_list>& names) const {
  boost::shared_ptr<string_list> list(new string_list);
  uint64_t rest = value;
  for (int bit = 0; bit < 64 && rest != 0; ++bit) {
    const uint64_t flag = uint64_t{1} << bit;
    if ((rest & flag) == 0) continue;
    rest &= ~flag;
    string_ptr_t name;
    if (get_enum_string_from_value(attr, flag, name)) list->push_back(name);
  }
  names = list;
  return !names->empty();
}

// ---------------------------------------------------------------------------

std::list<boost::shared_ptr<attribute_table_provider>> attribute_table::providers_;

void attribute_table::initialize() {}

void attribute_table::finalize() { providers_.clear(); }

int attribute_table::get_internal_datatype(const attribute_type* attr) {
  switch (attr->datatype) {
    case ATTR_DATATYPE_INTEGER:
      return 2;
    case ATTR_DATATYPE_FLOAT:
      return 4;
    case ATTR_DATATYPE_INT64:
    case ATTR_DATATYPE_ENUM:
    case ATTR_DATATYPE_ENUM_SET:
      return 3;
    default:
      return 5;
  }
}

namespace {

// The first non-empty answer; each provider is kept alive by its own
// reference while it is asked.
template <class Result, class Ask>
Result first_answer(Ask ask) {
  for (boost::shared_ptr<attribute_table_provider> provider : attribute_table::providers_) {
    if (Result result = ask(*provider)) return result;
  }
  return Result();
}

}  // namespace

const attribute_type* attribute_table::get_attribute_by_string(const std::string& text) {
  return first_answer<const attribute_type*>(
      [&](const attribute_table_provider& p) { return p.get_attribute_by_string(text); });
}

const attribute_type* attribute_table::get_attribute_by_name(const std::string& name) {
  return first_answer<const attribute_type*>(
      [&](const attribute_table_provider& p) { return p.get_attribute_by_name(name); });
}

const attribute_type* attribute_table::get_attribute_by_key(uint16_t key) {
  return first_answer<const attribute_type*>(
      [&](const attribute_table_provider& p) { return p.get_attribute_by_key(key); });
}

boost::shared_ptr<const attribute_list> attribute_table::get_attributes_for_objtype(
    managed_object_type::enumeration type) {
  return first_answer<boost::shared_ptr<const attribute_list>>(
      [&](const attribute_table_provider& p) { return p.get_attributes_for_objtype(type); });
}

boost::shared_ptr<attribute_bitset> attribute_table::get_attribute_bitset_for_objtype(
    managed_object_type::enumeration type) {
  return first_answer<boost::shared_ptr<attribute_bitset>>(
      [&](const attribute_table_provider& p) { return p.get_attribute_bitset_for_objtype(type); });
}

uint64_t attribute_table::get_enum_value_from_string(const attribute_type* attr,
                                                     const std::string& text) {
  for (boost::shared_ptr<attribute_table_provider> provider : providers_) {
    uint64_t value = 0;
    if (provider->get_enum_value_from_string(attr, text, value)) return value;
  }
  return 0;
}

string_ptr_t attribute_table::get_enum_string_from_value(const attribute_type* attr, uint64_t value) {
  for (boost::shared_ptr<attribute_table_provider> provider : providers_) {
    string_ptr_t name;
    if (provider->get_enum_string_from_value(attr, value, name)) return name;
  }
  return string_ptr_t();
}

boost::shared_ptr<string_list> attribute_table::get_enumset_strings_from_value(
    const attribute_type* attr, uint64_t value) {
  for (boost::shared_ptr<attribute_table_provider> provider : providers_) {
    boost::shared_ptr<string_list> names;
    if (provider->get_enumset_strings_from_value(attr, value, names)) return names;
  }
  return boost::shared_ptr<string_list>(new string_list);
}

boost::shared_ptr<attribute_bitset> attribute_table::get_critical_attributes() {
  boost::shared_ptr<attribute_bitset> all(new attribute_bitset);
  for (boost::shared_ptr<attribute_table_provider> provider : providers_) {
    all->bitwise_or(provider->get_critical_attributes());
  }
  return all;
}

const attribute_type* attribute_table::get_uuid_attribute(managed_object_type::enumeration type) {
  return first_answer<const attribute_type*>(
      [&](const attribute_table_provider& p) { return p.get_uuid_attribute(type); });
}

const attribute_type* attribute_table::get_alias_attribute(managed_object_type::enumeration type) {
  return first_answer<const attribute_type*>(
      [&](const attribute_table_provider& p) { return p.get_alias_attribute(type); });
}

const attribute_type* attribute_table::get_default_alias_attribute(
    managed_object_type::enumeration type) {
  return first_answer<const attribute_type*>(
      [&](const attribute_table_provider& p) { return p.get_default_alias_attribute(type); });
}

const attribute_type* attribute_table::get_is_available_attribute(
    managed_object_type::enumeration type) {
  return first_answer<const attribute_type*>(
      [&](const attribute_table_provider& p) { return p.get_is_available_attribute(type); });
}

const attribute_type* attribute_table::get_parent_agent_uuid_attribute(
    managed_object_type::enumeration type) {
  return first_answer<const attribute_type*>(
      [&](const attribute_table_provider& p) { return p.get_parent_agent_uuid_attribute(type); });
}

bool attribute_table::attribute_is_command_param_in(const attribute_type* attr) {
  return first_answer<bool>(
      [&](const attribute_table_provider& p) { return p.attribute_is_command_param_in(attr); });
}

bool attribute_table::attribute_is_command_param_out(const attribute_type* attr) {
  return first_answer<bool>(
      [&](const attribute_table_provider& p) { return p.attribute_is_command_param_out(attr); });
}

bool attribute_table::attribute_is_scrubbed(const attribute_type* attr) {
  return first_answer<bool>(
      [&](const attribute_table_provider& p) { return p.attribute_is_scrubbed(attr); });
}

void compare_helper(bool here, bool there, bool equal, attribute_bitset& changed,
                    attribute_bitset& removed, int key) {
  const auto k = static_cast<unsigned short>(key);
  if (here && there) {
    if (!equal) changed.set_attribute(k);
  } else if (there) {
    changed.set_attribute(k);
  } else if (here) {
    removed.set_attribute(k);
  }
}

}  // namespace vlx
