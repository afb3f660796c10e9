/*
 * Moves typed values between attribute-keyed records and uses that to turn a command into the
 * record of its operation or object. The attribute table of the requested type drives the first
 * pass, which copies each mirrored field the command holds through copy_attr. The command's
 * parameter text is then deserialized into the same record, and that step alone decides the result
 * once both records are given.
 */
#include "vlx_mgmt/command/bucket_copier.h"

#include "vlx_mgmt/common/attribute_table.h"

namespace vlx {

// A null attribute, or one whose counterpart belongs to another object type, answers false, so
// callers may dereference command_attribute after a true.
bool bucket_copier::has_command_counterpart(const attribute_type* attr) {
  return attr && attr->command_attribute &&
         attr->command_attribute->mobj_type == managed_object_type::COMMAND;
}

void bucket_copier::copy_attr(const attribute_type* source_attr, const mobj_bucket_ptr& source,
                              const attribute_type* dest_attr, const mobj_bucket_ptr& dest) {
  if (!source_attr || !dest_attr || !source || !dest) return;
  const std::uint16_t from = source_attr->key;
  const std::uint16_t to = dest_attr->key;
  switch (source_attr->storage_type) {
    case ATTR_STORAGE_UINT8:
      dest->set_uint8_val(to, source->get_uint8_val(from));
      break;
    case ATTR_STORAGE_UINT16:
      dest->set_uint16_val(to, source->get_uint16_val(from));
      break;
    case ATTR_STORAGE_UINT32:
      dest->set_uint32_val(to, source->get_uint32_val(from));
      break;
    case ATTR_STORAGE_UINT64:
    // Enumerations go through the 64-bit unsigned accessors, like plain 64-bit values.
    case ATTR_STORAGE_ENUM:
      dest->set_uint64_val(to, source->get_uint64_val(from));
      break;
    case ATTR_STORAGE_INT64:
      dest->set_int64_val(to, source->get_int64_val(from));
      break;
    case ATTR_STORAGE_STRING:
      dest->set_string_val(to, source->get_string_val(from));
      break;
    case ATTR_STORAGE_FLOAT:
      dest->set_float_val(to, source->get_float_val(from));
      break;
    default:
      break;
  }
}

bool bucket_copier::command_bucket_to_obj_bucket(const command_priv_ptr& command,
                                                 managed_object_type::enumeration type,
                                                 const mobj_bucket_ptr& record,
                                                 command_param_fault* fault) {
  if (!command || !record) return false;
  // A type without an attribute list skips the mirrored fields but still gets its parameters.
  if (boost::shared_ptr<const attribute_list> attrs = attribute_table::get_attributes_for_objtype(type)) {
    for (const attribute_type* attr : *attrs) {
      // copy_attr does not test presence, so without has_val a field the command never set would
      // be written to the record too.
      if (has_command_counterpart(attr) && command->has_val(attr->command_attribute->key)) {
        copy_attr(attr->command_attribute, command, attr, record);
      }
    }
  }
  if (!command->has_params()) return true;
  // A null parameter string is passed on as empty text, leaving the verdict to the deserializer.
  const_string_ptr_t params = command->get_params();
  return command_param_deserializer(params ? *params : std::string())
      .deserialize_to_bucket(record, fault);
}

}  // namespace vlx
