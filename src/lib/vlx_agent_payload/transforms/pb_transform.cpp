#include "vlx_agent_payload/transforms/pb_transform.h"

#include <string>
#include <utility>

namespace vlx {

pb_transform::pb_transform(mobj_bucket_ptr bucket, pb_attr_adder_t adder,
                           const attribute_bitset& changed, const attribute_bitset& unavailable)
    : bucket_(std::move(bucket)),
      adder_(std::move(adder)),
      changed_(changed),
      unavailable_(unavailable) {}

pb_transform::~pb_transform() = default;

MobjUpdateTypePb pb_transform::decide(std::uint16_t key) const {
  if (changed_.has_attribute(key) && bucket_->has_val(key)) return UT_UPDATE;
  if (unavailable_.has_attribute(key)) return UT_REMOVE;
  return UT_IGNORE;
}

// The value is read only for UT_UPDATE: a removal carries none.
#define VLX_PB_TRANSFORM_OP(kind, value_type, getter)                     \
  void pb_transform::transform_##kind(int key) {                          \
    const auto k = static_cast<std::uint16_t>(key);                       \
    const MobjUpdateTypePb type = decide(k);                              \
    if (type == UT_IGNORE) return;                                        \
    add_updated_attr(type, k,                                             \
                     type == UT_UPDATE ? static_cast<value_type>(bucket_->getter(k)) \
                                       : value_type{});                   \
  }

VLX_PB_TRANSFORM_OP(float, double, get_float_val)
VLX_PB_TRANSFORM_OP(uint64, std::int64_t, get_uint64_val)
VLX_PB_TRANSFORM_OP(int64, std::int64_t, get_int64_val)
VLX_PB_TRANSFORM_OP(uint32, std::int32_t, get_uint32_val)
VLX_PB_TRANSFORM_OP(uint16, std::int32_t, get_uint16_val)
VLX_PB_TRANSFORM_OP(uint8, std::int32_t, get_uint8_val)
#undef VLX_PB_TRANSFORM_OP

void pb_transform::transform_string(int key) {
  const auto k = static_cast<std::uint16_t>(key);
  const MobjUpdateTypePb type = decide(k);
  if (type == UT_IGNORE) return;
  add_updated_attr(type, k, type == UT_UPDATE ? bucket_->get_string_val(k) : const_string_ptr_t());
}

namespace {

AttributeUpdatePb* new_entry(const pb_attr_adder_t& adder, MobjUpdateTypePb type,
                             std::uint16_t key) {
  AttributeUpdatePb* entry = adder();
  entry->set_attr_id(static_cast<std::int64_t>(key));
  entry->set_update_type(type);
  return entry;
}

}  // namespace

// A record that reports a text present but hands out no string object sends
// the attribute as present and empty.
void pb_transform::add_updated_attr(MobjUpdateTypePb type, std::uint16_t key,
                                    const const_string_ptr_t& value) {
  AttributeUpdatePb* entry = new_entry(adder_, type, key);
  if (type == UT_REMOVE) return;
  if (value) {
    entry->set_string_val(*value);
  } else {
    entry->set_string_val(std::string());
  }
}

void pb_transform::add_updated_attr(MobjUpdateTypePb type, std::uint16_t key, double value) {
  AttributeUpdatePb* entry = new_entry(adder_, type, key);
  if (type != UT_REMOVE) entry->set_double_val(value);
}

void pb_transform::add_updated_attr(MobjUpdateTypePb type, std::uint16_t key, std::int64_t value) {
  AttributeUpdatePb* entry = new_entry(adder_, type, key);
  if (type != UT_REMOVE) entry->set_int64_val(value);
}

void pb_transform::add_updated_attr(MobjUpdateTypePb type, std::uint16_t key, std::int32_t value) {
  AttributeUpdatePb* entry = new_entry(adder_, type, key);
  if (type != UT_REMOVE) entry->set_int32_val(value);
}

}  // namespace vlx
