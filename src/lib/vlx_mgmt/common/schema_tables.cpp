#include "vlx_mgmt/common/schema_tables.h"

namespace vlx {

const attribute_type* schema_role_attribute(const attribute_table_provider& provider,
                                            const attribute_roles* roles,
                                            managed_object_type::enumeration type,
                                            uint16_t attribute_roles::*field) {
  for (const attribute_roles* r = roles; r->type != managed_object_type::NONE; ++r) {
    if (r->type == type) return r->*field == 0 ? nullptr : provider.get_attribute_by_key(r->*field);
  }
  return nullptr;
}

bool schema_key_listed(const uint16_t* keys, const attribute_type* attr) {
  if (attr == nullptr) return false;
  for (; *keys != 0; ++keys) {
    if (*keys == attr->key) return true;
  }
  return false;
}

boost::shared_ptr<attribute_bitset> schema_key_bitset(const uint16_t* keys) {
  boost::shared_ptr<attribute_bitset> bits(new attribute_bitset);
  for (; *keys != 0; ++keys) bits->set_attribute(*keys);
  return bits;
}

}  // namespace vlx
