// The readers that the generated attribute entry points of the back end
// over the outside SDK are written in (sdk_attributes.tsv): the handle's
// object, the version gate, a record of the module cache with its status
// translated, a member at its byte offset, and the conversions of the
// table.
#pragma once

#include <math.h>
#include <stddef.h>
#include <stdint.h>

#include "vlx_mgmt_mzl/sdk_backend/sdk_fields.h"
#include "vlx_mgmt_mzl/sdk_backend/translators.h"
#include "vlx_mgmt_mzl/sdk_backend/vf_objects.h"

namespace vlx {

// The object behind a handle as T: null (record untouched) for a null
// handle, null with error 1 for another kind.
template <typename T>
T* sdk_object(void* handle, vlx_error* err) {
  return vf_cachable::from_opaque<T>(handle, err);
}

// False, with error 18, when the object's SDK API version is below need.
inline bool sdk_gate(const vf_cachable* object, uint32_t need, vlx_error* err) {
  if (object->api_version() >= need) return true;
  set_error(18, err);
  return false;
}

// A record of the object's cache: its status through the general
// translation into err, and the record when that status is 0.
template <typename R>
const R* sdk_fetch(vf_cachable* object, int32_t (quillon::cache::*fetch)(R**), vlx_error* err) {
  R* record = nullptr;
  const int32_t status = (object->cache()->*fetch)(&record);
  map_vlx_status_to_mzl_error(status, err);
  return status == 0 ? record : nullptr;
}

// A text the cache formats, under its record's rule.
inline const char* sdk_text(vf_cachable* object, int32_t (quillon::cache::*fetch)(const char**),
                            vlx_error* err) {
  const char* text = nullptr;
  const int32_t status = (object->cache()->*fetch)(&text);
  map_vlx_status_to_mzl_error(status, err);
  return status == 0 ? text : nullptr;
}

template <typename T, typename R>
T read_at(const R* record, size_t offset) {
  return sdk_field<T>(record, offset);
}
// A text member, handed out by address inside the kept record.
template <typename R>
const char* text_at(const R* record, size_t offset) {
  return reinterpret_cast<const char*>(record) + offset;
}

inline uint16_t low16(uint32_t word) { return static_cast<uint16_t>(word & 0xffffu); }
inline uint64_t widen(uint32_t word) { return word; }
inline uint64_t widen_signed(int32_t word) {
  return static_cast<uint64_t>(static_cast<int64_t>(word));
}
// A count of MiB in bytes, modulo 2 to the 64.
inline uint64_t mib_to_bytes(uint64_t mib) { return mib << 20; }
inline float u32_float(uint32_t value) { return static_cast<float>(value); }
inline float i8_float(int8_t value) { return static_cast<float>(value); }
inline float u8_float(uint8_t value) { return static_cast<float>(value); }
// Truncated toward zero; a NaN or a value below 1 gives 0 and one beyond
// the 32-bit range the largest 32-bit number, where a plain conversion
// would be undefined.
inline uint32_t float_to_u32(float value) {
  if (isnan(value) || value < 1.0f) return 0;
  if (value >= 4294967296.0f) return UINT32_MAX;
  return static_cast<uint32_t>(value);
}
// The SDK's link speed 1, 2, 3 as the enumeration's 0, 1, 2; 0 or a
// negative member gives 0.
inline uint64_t link_speed(int32_t member) {
  return member > 0 ? static_cast<uint64_t>(member) - 1 : 0;
}
// 0.0 needs no external power; any other value, NaN included, does.
inline uint64_t power_requirement(float watts, uint64_t none, uint64_t required) {
  return watts == 0.0f ? none : required;
}

}  // namespace vlx
