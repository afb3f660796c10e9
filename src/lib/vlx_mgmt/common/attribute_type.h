// The record that describes one attribute of a managed object. Each product
// defines its records as globals in vlx::object_attributes, generated from
// its schema data, and lists them in a null-terminated array for its
// attribute table provider. Records are never copied; readers hold plain
// pointers to them.
#pragma once

#include <cstdint>
#include <string>

#include <boost/shared_ptr.hpp>

#include "vlx_mgmt/common/enum_table.h"
#include "vlx_mgmt/common/generated/enums.h"

namespace vlx {

// A shared pointer to an immutable string: how uuids and texts travel
// between handles, managers and records.
using const_string_ptr_t = boost::shared_ptr<const std::string>;

// Value kinds (datatype) and storage codes (storage_type) of a record.
enum : uint32_t {
  ATTR_DATATYPE_INTEGER = 1,    // up to 32 bits, flags included
  ATTR_DATATYPE_STRING = 2,
  ATTR_DATATYPE_FLOAT = 3,
  ATTR_DATATYPE_INT64 = 4,
  ATTR_DATATYPE_REFERENCE = 5,  // uuid of an object of one of ref_targets
  ATTR_DATATYPE_TYPED_REFERENCE = 6,  // its type held in ref_type_attribute
  ATTR_DATATYPE_ENUM = 8,
  ATTR_DATATYPE_ENUM_SET = 9,
};
enum : uint32_t {
  ATTR_STORAGE_UINT8 = 1,
  ATTR_STORAGE_UINT16 = 2,
  ATTR_STORAGE_UINT32 = 3,
  ATTR_STORAGE_UINT64 = 4,
  ATTR_STORAGE_INT64 = 5,
  ATTR_STORAGE_STRING = 6,
  ATTR_STORAGE_FLOAT = 7,
  ATTR_STORAGE_ENUM = 8,
  ATTR_STORAGE_INT32 = 9,  // held in the uint64 store by key
};

class attribute_type {
 public:
  attribute_type(uint16_t key, const char* name, const char* display_name,
                 managed_object_type::enumeration mobj_type, uint32_t datatype,
                 uint32_t storage_type, const uint32_t* ref_targets,
                 const attribute_type* ref_type_attribute,
                 const attribute_type* command_attribute)
      : key(key),
        name(name),
        display_name(display_name),
        mobj_type(mobj_type),
        datatype(datatype),
        storage_type(storage_type),
        ref_targets(ref_targets),
        ref_type_attribute(ref_type_attribute),
        command_attribute(command_attribute) {}
  attribute_type(const attribute_type&) = delete;
  attribute_type& operator=(const attribute_type&) = delete;

  // Unique over every schema, 1 to 2110.
  const uint16_t key;
  // "<type>:<attribute>", the type's name in lower case.
  const std::string name;
  const std::string display_name;
  // A further lookup name; empty in every schema.
  const std::string alt_name;
  const managed_object_type::enumeration mobj_type;
  const uint32_t datatype;
  const uint32_t storage_type;
  // Kinds 5 and 6: the types referred to, ended by 0; null otherwise.
  const uint32_t* const ref_targets;
  // The record of the same type that holds a reference's target type.
  const attribute_type* const ref_type_attribute;
  // The COMMAND record that carries this value in a command, or this record.
  const attribute_type* const command_attribute;
  // Kinds 8 and 9: the value names, attached by the schema's provider.
  // Declared last so that it is released before the texts.
  boost::shared_ptr<enum_name_map> enum_names;
};

// The role keys of one type in a generated schema (0 for none).
struct attribute_roles {
  uint32_t type;
  uint16_t uuid;
  uint16_t is_available;
  uint16_t alias;
  uint16_t default_alias;
  uint16_t parent_agent_uuid;
};

}  // namespace vlx
