// Copies values between records by attribute, and builds the record of an
// operation or object from a command: the mirrored operation fields the
// command carries, then the fields its parameter text names.
#pragma once

#include "vlx_mgmt/command/command_mgr.h"
#include "vlx_mgmt/command/command_params.h"
#include "vlx_mgmt/common/attribute_type.h"
#include "vlx_mgmt/common/managed_object/mobj_bucket.h"

namespace vlx {

class bucket_copier {
 public:
  // The value under the source attribute's key, written under the
  // destination attribute's key; the source's storage code picks both
  // accessors (a string is shared, not copied). Presence is not tested;
  // storage codes 0 and 9 and above copy nothing.
  static void copy_attr(const attribute_type* source_attr, const mobj_bucket_ptr& source,
                        const attribute_type* dest_attr, const mobj_bucket_ptr& dest);
  // Fills the record of `type` from the command. False, with the fault
  // filled when asked, when the command's parameter text is refused; the
  // record then holds the mirrored fields only and must not be used.
  static bool command_bucket_to_obj_bucket(const command_priv_ptr& command,
                                           managed_object_type::enumeration type,
                                           const mobj_bucket_ptr& record,
                                           command_param_fault* fault = nullptr);
  // True when the attribute is mirrored by an attribute of the command.
  static bool has_command_counterpart(const attribute_type* attr);

  bucket_copier() = delete;
};

}  // namespace vlx
