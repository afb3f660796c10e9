// The base of every managed-object record: its type, which attributes are
// present, and typed values reached by 16-bit attribute key. A record class
// answers only the keys it declares; the base's getters answer 0 (an empty
// pointer for strings) and its setters store nothing.
#pragma once

#include <cstdint>

#include <boost/shared_ptr.hpp>

#include "vlx_mgmt/common/attribute_bitset.h"
#include "vlx_mgmt/common/attribute_type.h"
#include "vlx_mgmt/common/generated/enums.h"

namespace vlx {

class mobj_bucket {
 public:
  virtual ~mobj_bucket() = default;

  virtual managed_object_type::enumeration get_type() const = 0;
  virtual bool has_val(std::uint16_t key) const = 0;
  virtual void clear_val(std::uint16_t key) = 0;
  // A new set with the key of every present attribute.
  virtual boost::shared_ptr<attribute_bitset> get_all_set_attrs() const = 0;

  virtual const_string_ptr_t get_string_val(std::uint16_t key) const { return {}; }
  virtual void set_string_val(std::uint16_t key, const_string_ptr_t value) {}
  virtual std::uint8_t get_uint8_val(std::uint16_t key) const { return 0; }
  virtual void set_uint8_val(std::uint16_t key, std::uint8_t value) {}
  virtual std::uint16_t get_uint16_val(std::uint16_t key) const { return 0; }
  virtual void set_uint16_val(std::uint16_t key, std::uint16_t value) {}
  virtual std::uint32_t get_uint32_val(std::uint16_t key) const { return 0; }
  virtual void set_uint32_val(std::uint16_t key, std::uint32_t value) {}
  virtual std::int32_t get_int32_val(std::uint16_t key) const { return 0; }
  virtual void set_int32_val(std::uint16_t key, std::int32_t value) {}
  virtual std::uint64_t get_uint64_val(std::uint16_t key) const { return 0; }
  virtual void set_uint64_val(std::uint16_t key, std::uint64_t value) {}
  virtual std::int64_t get_int64_val(std::uint16_t key) const { return 0; }
  virtual void set_int64_val(std::uint16_t key, std::int64_t value) {}
  virtual float get_float_val(std::uint16_t key) const { return 0.0f; }
  virtual void set_float_val(std::uint16_t key, float value) {}
};

using mobj_bucket_ptr = boost::shared_ptr<mobj_bucket>;

}  // namespace vlx
