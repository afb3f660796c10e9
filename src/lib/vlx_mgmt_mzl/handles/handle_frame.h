// The steps every generated device handle is made of. The generated classes
// (<kind>/generated/<type>_hnd_gen, from handles/<type>.tsv) are straight-line
// calls of these helpers and of the record steps they share with every
// generated handle (vlx_mgmt/common/managed_object/record_frame.h: the field
// rule, the settable-field loop, modify_object's cast, the record building
// of one refresh and the reentry check); the rules themselves live only
// there and here:
//
// - the interval rule: a timed group is read at most once per interval of a
//   monotonic clock unless forced, and a read starts a new interval;
// - the identity steps and the open, cache-clearing and destroy steps of the
//   library handle.
#pragma once

#include <cstdint>
#include <string>
#include <type_traits>

#include "vlx_logger/vlx_logger.h"
#include "vlx_mgmt/common/attribute_type.h"
#include "vlx_mgmt/common/hnd_base.h"
#include "vlx_mgmt/common/managed_object/handle_intervals.h"
#include "vlx_mgmt/common/managed_object/ini_parser.h"
#include "vlx_mgmt/common/managed_object/mobj_bucket.h"
#include "vlx_mgmt/common/managed_object/record_frame.h"
#include "vlx_mgmt/common/vlx_error.h"
#include "vlx_mgmt_mzl/api.h"

namespace vlx {
namespace frame {

// -- fields ---------------------------------------------------------------------

// A field of a record reached by attribute key, for records that have no
// typed operations of their own (the by-key families of mobj_bucket).
template <class R, class T>
struct key_field {
  using record_type = R;
  using value_type = T;
  std::uint16_t key;

  bool present(const R& r) const { return r.has_val(key); }
  T value(const R& r) const {
    if constexpr (std::is_same_v<T, const_string_ptr_t>) {
      return r.get_string_val(key);
    } else if constexpr (std::is_same_v<T, std::uint8_t>) {
      return r.get_uint8_val(key);
    } else if constexpr (std::is_same_v<T, std::uint16_t>) {
      return r.get_uint16_val(key);
    } else if constexpr (std::is_same_v<T, std::uint32_t>) {
      return r.get_uint32_val(key);
    } else if constexpr (std::is_same_v<T, std::int64_t>) {
      return r.get_int64_val(key);
    } else if constexpr (std::is_same_v<T, float>) {
      return r.get_float_val(key);
    } else {
      return static_cast<T>(r.get_uint64_val(key));
    }
  }
  void store(R& r, T v) const {
    if constexpr (std::is_same_v<T, const_string_ptr_t>) {
      r.set_string_val(key, std::move(v));
    } else if constexpr (std::is_same_v<T, std::uint8_t>) {
      r.set_uint8_val(key, v);
    } else if constexpr (std::is_same_v<T, std::uint16_t>) {
      r.set_uint16_val(key, v);
    } else if constexpr (std::is_same_v<T, std::uint32_t>) {
      r.set_uint32_val(key, v);
    } else if constexpr (std::is_same_v<T, std::int64_t>) {
      r.set_int64_val(key, v);
    } else if constexpr (std::is_same_v<T, float>) {
      r.set_float_val(key, v);
    } else {
      r.set_uint64_val(key, static_cast<std::uint64_t>(v));
    }
  }
  void drop(R& r) const { r.clear_val(key); }
};

// -- groups -----------------------------------------------------------------------

// The interval rule: whether a timed group is read now. When it is, the
// group's next read falls due one interval later. Due times are counted on
// the monotonic clock, so setting the wall clock back does not hold a group.
bool group_due(std::int64_t* next_update, int interval_seconds, bool force);

// -- identity -----------------------------------------------------------------------

// is_available (true), mobj_type (the handle's type) and uuid, each when the
// handle says it has it.
template <class R>
void identity_steps(R* record, const hnd_base& h) {
  if (h.has_is_available()) record->set_is_available(1);
  if (h.has_mobj_type()) record->set_mobj_type(h.get_mobj_type());
  if (h.has_uuid()) record->set_uuid(h.get_uuid());
}

// The same with parent_agent_uuid before the uuid, for records that carry
// it; Agent is the handle's parent_agent part.
template <class R, class Agent>
void identity_steps(R* record, const hnd_base& h, const Agent& agent) {
  if (h.has_is_available()) record->set_is_available(1);
  if (h.has_mobj_type()) record->set_mobj_type(h.get_mobj_type());
  if (agent.has_parent_agent_uuid()) record->set_parent_agent_uuid(agent.get_parent_agent_uuid());
  if (h.has_uuid()) record->set_uuid(h.get_uuid());
}

// -- library calls ------------------------------------------------------------------

// Opens the library handle for one refresh; on failure logs at DEBUG
// "mzl_open: <message> (<code>)" and answers false.
template <class Api>
bool open_backing(Api& api, void* handle, const vlx_logger& logger) {
  vlx_error_t err{};
  vlx_error_code_t rc = api.open(handle, &err);
  if (rc != 0) {
    VLX_LOG_DEBUG(logger, "mzl_open: " << err.message << " (" << rc << ")");
    return false;
  }
  return true;
}

// Drops the library's cached values of the handle so that the groups read the
// device again; a failure is logged and the refresh goes on.
template <class Api>
void clear_backing_cache(Api& api, void* handle, const std::string& uuid,
                         const vlx_logger& logger) {
  if (api.clear_cache(handle, nullptr) != 0) {
    VLX_LOG_ERROR(logger, "Failed to clear cache for handle uuid " << uuid
                                                                   << ".  Data will be inaccurate.");
  }
}

// Destroys the library handle once, when there is one; a failure is logged
// and the handle is let go anyway.
void destroy_backing(api& a, void** handle, const char* type, const char* sdk,
                     const vlx_logger& logger);

}  // namespace frame
}  // namespace vlx
