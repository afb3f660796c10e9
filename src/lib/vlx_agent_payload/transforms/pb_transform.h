// The base of the record-to-update transforms: one object lives for one call
// of a transform's entry point, reads one record and the object's changed and
// unavailable sets, and appends one attribute update per reported attribute
// through the adder. The classes of the reported types add only their
// attribute lists (generated from the attribute schemas).
#pragma once

#include <cstdint>
#include <functional>

#include "common/ObjectUpdate.pb.h"
#include "vlx_mgmt/common/attribute_bitset.h"
#include "vlx_mgmt/common/attribute_type.h"
#include "vlx_mgmt/common/managed_object/mobj_bucket.h"

namespace vlx {

// Appends a new, empty attribute update to the object update being filled
// and returns it (ObjectUpdatePb::add_attr_update bound to that update).
using pb_attr_adder_t = std::function<AttributeUpdatePb*()>;

// The entry point of every transform class: record, adder, changed set,
// unavailable set.
using pb_transform_fn_t = void (*)(mobj_bucket_ptr bucket, pb_attr_adder_t adder,
                                   const attribute_bitset& changed,
                                   const attribute_bitset& unavailable);

class pb_transform {
 public:
  pb_transform(mobj_bucket_ptr bucket, pb_attr_adder_t adder, const attribute_bitset& changed,
               const attribute_bitset& unavailable);
  pb_transform(const pb_transform&) = delete;
  pb_transform& operator=(const pb_transform&) = delete;
  virtual ~pb_transform();

  // One attribute each (only the low 16 bits of the key count): changed with
  // a value in the record -> UT_UPDATE with the value; else unavailable ->
  // UT_REMOVE without one; else nothing.
  void transform_string(int key);
  void transform_float(int key);
  void transform_uint64(int key);
  void transform_int64(int key);
  void transform_uint32(int key);
  void transform_uint16(int key);
  void transform_uint8(int key);

  // Appends one entry: attr_id, update_type and, unless the type is
  // UT_REMOVE, the value field of the overload.
  void add_updated_attr(MobjUpdateTypePb type, std::uint16_t key, const const_string_ptr_t& value);
  void add_updated_attr(MobjUpdateTypePb type, std::uint16_t key, double value);
  void add_updated_attr(MobjUpdateTypePb type, std::uint16_t key, std::int64_t value);
  void add_updated_attr(MobjUpdateTypePb type, std::uint16_t key, std::int32_t value);

 private:
  // UT_UPDATE when the changed set holds the key and the record a value,
  // UT_REMOVE when only the unavailable set holds it, IGNORE for nothing.
  MobjUpdateTypePb decide(std::uint16_t key) const;

  mobj_bucket_ptr bucket_;
  pb_attr_adder_t adder_;
  const attribute_bitset& changed_;
  const attribute_bitset& unavailable_;
};

}  // namespace vlx
