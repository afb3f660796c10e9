// The record steps of every generated operation handle, of a flash module
// or of the host: the operation fields the handle holds itself, copied into
// each new record by the field rule (record_frame.h), and the result taken
// once when the operation has stopped. What an operation does with its
// parent (a module's claim, the host's current command) is the caller's.
#pragma once

#include <cstdint>
#include <string>

#include <boost/make_shared.hpp>
#include <boost/shared_ptr.hpp>

#include "vlx_mgmt/common/attribute_type.h"
#include "vlx_mgmt/common/generated/enums.h"
#include "vlx_mgmt/common/managed_object/record_frame.h"
#include "vlx_mgmt/common/op_hnd_base.h"
#include "vlx_mgmt/common/vlx_error.h"

namespace vlx {
namespace op_frame {

// A record field by its generated operations; the record's get_type is its
// kind, so the operation type's getter is get_type_value.
#define VLX_OP_RECORD_FIELD(R, name, T) \
  frame::member_field<R, T> { &R::has_##name, &R::get_##name, &R::set_##name, &R::clear_##name }

// wait_for_result, its code as result_code and, for a failure, its message
// as result_msg (a success leaves result_msg absent).
void take_result(op_hnd_base& h);

// -- the per-field rule over handle fields ---------------------------------------

// When the handle has the field, the new record stores its value (changed
// when the old record lacks it or differs: texts by identity of the shared
// string); when the handle lacks it and the old record has it, the new
// record's field is cleared.
template <class R, class T, class Has, class Get>
bool held_field(R* new_record, const R* old_record, const frame::member_field<R, T>& f, Has&& has,
                Get&& get) {
  return frame::field_rule(new_record, old_record, f, std::forward<Has>(has), std::forward<Get>(get));
}

// The fields copied once, by the first refresh: values set on the handle
// later do not reach the record.
template <class R>
void populate_static_data(R* r, const op_hnd_base& h) {
  using M = managed_object_type::enumeration;
  if (h.has_mobj_type()) r->set_mobj_type(h.get_mobj_type());
  frame::static_field(r, VLX_OP_RECORD_FIELD(R, op_parent_obj, const_string_ptr_t),
                      [&] { return h.has_op_parent_obj(); }, [&] { return h.get_op_parent_obj(); });
  frame::static_field(r, VLX_OP_RECORD_FIELD(R, op_parent_obj_type, M),
                      [&] { return h.has_op_parent_obj_type(); },
                      [&] { return h.get_op_parent_obj_type(); });
  frame::static_field(r, VLX_OP_RECORD_FIELD(R, suppress_alerts, std::uint8_t),
                      [&] { return h.has_suppress_alerts(); }, [&] { return h.get_suppress_alerts(); });
  frame::static_field(r,
                      frame::member_field<R, operation_type::enumeration>{
                          &R::has_type, &R::get_type_value, &R::set_type, &R::clear_type},
                      [&] { return h.has_type(); }, [&] { return h.get_type(); });
  frame::static_field(r, VLX_OP_RECORD_FIELD(R, vme_task_id, const_string_ptr_t),
                      [&] { return h.has_vme_task_id(); }, [&] { return h.get_vme_task_id(); });
  frame::static_field(r, VLX_OP_RECORD_FIELD(R, batch_uuid, const_string_ptr_t),
                      [&] { return h.has_batch_uuid(); }, [&] { return h.get_batch_uuid(); });
}

// origin_cm, source, timestamp_start, timestamp_user_initiated.
template <class R>
bool update_op_cmd_cmn(const op_hnd_base& h, R* old_record, R* new_record) {
  bool changed = false;
  changed |= held_field(new_record, old_record, VLX_OP_RECORD_FIELD(R, origin_cm, const_string_ptr_t),
                        [&] { return h.has_origin_cm(); }, [&] { return h.get_origin_cm(); });
  changed |= held_field(new_record, old_record, VLX_OP_RECORD_FIELD(R, source, const_string_ptr_t),
                        [&] { return h.has_source(); }, [&] { return h.get_source(); });
  changed |= held_field(new_record, old_record, VLX_OP_RECORD_FIELD(R, timestamp_start, std::uint64_t),
                        [&] { return h.has_timestamp_start(); }, [&] { return h.get_timestamp_start(); });
  changed |= held_field(new_record, old_record,
                        VLX_OP_RECORD_FIELD(R, timestamp_user_initiated, std::uint64_t),
                        [&] { return h.has_timestamp_user_initiated(); },
                        [&] { return h.get_timestamp_user_initiated(); });
  return changed;
}

// is_latest, progress_percent (polled from the library, twice), status (the
// library's running state turns a RUNNING one STOPPED), sub_operations_executed.
template <class R>
bool update_op_cmn(const op_hnd_base& h, R* old_record, R* new_record) {
  bool changed = false;
  changed |= held_field(new_record, old_record, VLX_OP_RECORD_FIELD(R, is_latest, std::uint8_t),
                        [&] { return h.has_is_latest(); }, [&] { return h.get_is_latest(); });
  changed |= held_field(new_record, old_record, VLX_OP_RECORD_FIELD(R, progress_percent, std::uint32_t),
                        [&] { return h.has_progress_percent(); }, [&] { return h.get_progress_percent(); });
  changed |= held_field(new_record, old_record,
                        VLX_OP_RECORD_FIELD(R, status, operation_status::enumeration),
                        [&] { return h.has_status(); }, [&] { return h.get_status(); });
  changed |= held_field(new_record, old_record,
                        VLX_OP_RECORD_FIELD(R, sub_operations_executed, const_string_ptr_t),
                        [&] { return h.has_sub_operations_executed(); },
                        [&] { return h.get_sub_operations_executed(); });
  return changed;
}

// Takes the result once, on the first refresh whose record is STOPPED while
// no result is held (a failed start holds its result already: a never-run
// library operation is not waited for), then copies result_code, result_msg
// and timestamp_end.
template <class R>
bool update_op_result(op_hnd_base& h, R* old_record, R* new_record) {
  if (new_record->has_status() && new_record->get_status() == operation_status::STOPPED &&
      !new_record->has_result_code() && !h.has_result_code()) {
    take_result(h);
  }
  bool changed = false;
  changed |= held_field(new_record, old_record, VLX_OP_RECORD_FIELD(R, result_code, std::uint64_t),
                        [&] { return h.has_result_code(); }, [&] { return h.get_result_code(); });
  changed |= held_field(new_record, old_record, VLX_OP_RECORD_FIELD(R, result_msg, const_string_ptr_t),
                        [&] { return h.has_result_msg(); }, [&] { return h.get_result_msg(); });
  changed |= held_field(new_record, old_record, VLX_OP_RECORD_FIELD(R, timestamp_end, std::uint64_t),
                        [&] { return h.has_timestamp_end(); }, [&] { return h.get_timestamp_end(); });
  return changed;
}

}  // namespace op_frame
}  // namespace vlx
