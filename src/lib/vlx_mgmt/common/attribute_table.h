// Attribute table providers: each product's index of its attribute records,
// and the static facade that asks every registered provider in turn.
#pragma once

#include <cstdint>
#include <list>
#include <map>
#include <string>

#include <boost/shared_ptr.hpp>

#include "vlx_mgmt/common/attribute_bitset.h"
#include "vlx_mgmt/common/attribute_type.h"

namespace vlx {

using attribute_list = std::list<const attribute_type*>;
using string_ptr_t = boost::shared_ptr<std::string>;
using string_list = std::list<string_ptr_t>;

class attribute_table_provider {
 public:
  virtual ~attribute_table_provider() = default;
  virtual const attribute_type* get_attribute_by_string(const std::string& text) const = 0;
  virtual const attribute_type* get_attribute_by_name(const std::string& name) const = 0;
  virtual const attribute_type* get_attribute_by_key(uint16_t key) const = 0;
  virtual boost::shared_ptr<const attribute_list> get_attributes_for_objtype(
      managed_object_type::enumeration type) const = 0;
  virtual boost::shared_ptr<attribute_bitset> get_attribute_bitset_for_objtype(
      managed_object_type::enumeration type) const = 0;
  virtual bool get_enum_value_from_string(const attribute_type* attr, const std::string& text,
                                          uint64_t& value) const = 0;
  virtual bool get_enum_string_from_value(const attribute_type* attr, uint64_t value,
                                          string_ptr_t& name) const = 0;
  virtual bool get_enumset_strings_from_value(const attribute_type* attr, uint64_t value,
                                              boost::shared_ptr<string_list>& names) const = 0;
  virtual boost::shared_ptr<attribute_bitset> get_critical_attributes() const = 0;
  virtual const attribute_type* get_uuid_attribute(managed_object_type::enumeration type) const = 0;
  virtual const attribute_type* get_alias_attribute(managed_object_type::enumeration type) const = 0;
  virtual const attribute_type* get_default_alias_attribute(
      managed_object_type::enumeration type) const = 0;
  virtual const attribute_type* get_is_available_attribute(
      managed_object_type::enumeration type) const = 0;
  virtual const attribute_type* get_parent_agent_uuid_attribute(
      managed_object_type::enumeration type) const = 0;
  virtual bool attribute_is_command_param_in(const attribute_type* attr) const = 0;
  virtual bool attribute_is_command_param_out(const attribute_type* attr) const = 0;
  virtual bool attribute_is_scrubbed(const attribute_type* attr) const = 0;
};

// The lookups over a schema's records, indexed once at construction; where
// two records share a key or a text, the later one in the array is found.
class attribute_table_provider_base : public attribute_table_provider {
 public:
  // records: ended by a null pointer; not owned.
  explicit attribute_table_provider_base(const attribute_type* const* records);

  const attribute_type* get_attribute_by_string(const std::string& text) const override;
  const attribute_type* get_attribute_by_name(const std::string& name) const override;
  const attribute_type* get_attribute_by_key(uint16_t key) const override;
  boost::shared_ptr<const attribute_list> get_attributes_for_objtype(
      managed_object_type::enumeration type) const override;
  boost::shared_ptr<attribute_bitset> get_attribute_bitset_for_objtype(
      managed_object_type::enumeration type) const override;
  bool get_enum_value_from_string(const attribute_type* attr, const std::string& text,
                                  uint64_t& value) const override;
  bool get_enum_string_from_value(const attribute_type* attr, uint64_t value,
                                  string_ptr_t& name) const override;
  bool get_enumset_strings_from_value(const attribute_type* attr, uint64_t value,
                                      boost::shared_ptr<string_list>& names) const override;

 private:
  std::map<uint16_t, const attribute_type*> by_key_;
  std::map<std::string, const attribute_type*> by_name_;
  std::map<std::string, const attribute_type*> by_short_name_;
  std::map<uint32_t, boost::shared_ptr<attribute_list>> by_type_;
  std::map<uint32_t, boost::shared_ptr<attribute_bitset>> bits_by_type_;
};

// The registered providers, asked in the order they were added. Products add
// theirs while they initialise, before lookups start on other threads.
class attribute_table {
 public:
  static std::list<boost::shared_ptr<attribute_table_provider>> providers_;

  static void initialize();
  static void finalize();

  // 1 -> 2, 3 -> 4, 4, 8 and 9 -> 3, anything else -> 5.
  static int get_internal_datatype(const attribute_type* attr);

  static const attribute_type* get_attribute_by_string(const std::string& text);
  static const attribute_type* get_attribute_by_name(const std::string& name);
  static const attribute_type* get_attribute_by_key(uint16_t key);
  static boost::shared_ptr<const attribute_list> get_attributes_for_objtype(
      managed_object_type::enumeration type);
  static boost::shared_ptr<attribute_bitset> get_attribute_bitset_for_objtype(
      managed_object_type::enumeration type);
  static uint64_t get_enum_value_from_string(const attribute_type* attr, const std::string& text);
  static string_ptr_t get_enum_string_from_value(const attribute_type* attr, uint64_t value);
  static boost::shared_ptr<string_list> get_enumset_strings_from_value(const attribute_type* attr,
                                                                       uint64_t value);
  static boost::shared_ptr<attribute_bitset> get_critical_attributes();
  static const attribute_type* get_uuid_attribute(managed_object_type::enumeration type);
  static const attribute_type* get_alias_attribute(managed_object_type::enumeration type);
  static const attribute_type* get_default_alias_attribute(managed_object_type::enumeration type);
  static const attribute_type* get_is_available_attribute(managed_object_type::enumeration type);
  static const attribute_type* get_parent_agent_uuid_attribute(managed_object_type::enumeration type);
  static bool attribute_is_command_param_in(const attribute_type* attr);
  static bool attribute_is_command_param_out(const attribute_type* attr);
  static bool attribute_is_scrubbed(const attribute_type* attr);

  attribute_table() = delete;
};

// Records one attribute of a record comparison: present only there (in the
// newer record) or different -> changed; present only here -> removed.
void compare_helper(bool here, bool there, bool equal, attribute_bitset& changed,
                    attribute_bitset& removed, int key);

}  // namespace vlx
