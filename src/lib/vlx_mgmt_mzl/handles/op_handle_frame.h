// The steps every generated operation handle of a flash module is made of
// (<kind>/generated/<type>_hnd_gen, from handles/<type>.tsv with "@kind
// operation"). An operation handle has no field groups and no intervals:
// every refresh runs every updater. Its updaters copy the operation fields
// the handle holds itself, and read the operation's own parameters back
// from the library only once the operation has stopped.
//
// The parent module's current command is written only here, through
// nbm_current_command, which is also the module's one-operation claim: a
// start claims the module before any library call and is refused with
// error 32 while another operation holds it; the claim goes with the
// refresh that collects the result, a failed start, or the handle.
//
// None of these steps holds a lock across a library call except the
// handle's update mutex, held by the refresh that calls them.
#pragma once

#include <cstdint>
#include <string>

#include <boost/make_shared.hpp>
#include <boost/shared_ptr.hpp>

#include "vlx_mgmt/common/attribute_type.h"
#include "vlx_mgmt/common/generated/enums.h"
#include "vlx_mgmt/common/op_hnd_base.h"
#include "vlx_mgmt/common/vlx_error.h"
#include "vlx_mgmt_mzl/generated/mzl_api.h"
#include "vlx_mgmt_mzl/handles/handle_frame.h"
#include "vlx_mgmt_mzl/nbm/nbm_current_command.h"

namespace vlx {
namespace op_frame {

// A record field by its generated operations; the record's get_type is its
// kind, so the operation type's getter is get_type_value.
#define VLX_OP_RECORD_FIELD(R, name, T) \
  frame::member_field<R, T> { &R::has_##name, &R::get_##name, &R::set_##name, &R::clear_##name }

// The handle's own uuid as the claim's owner.
std::string owner_of(const op_hnd_base& h);

// wait_for_result, its code as result_code and, for a failure, its message
// as result_msg (a success leaves result_msg absent).
void take_result(op_hnd_base& h);

// The release of the module (its command and phase), then clear_phase.
void finish_on_parent(op_hnd_base& h, nbm_current_command& parent);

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

// -- one refresh ----------------------------------------------------------------------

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

// Once a result is held: the handle's phase goes, and the module's command
// and phase with it while this operation still holds the module (a later
// operation's command stays). Then the phase is copied.
template <class R>
bool update_op_phase(op_hnd_base& h, nbm_current_command& parent, R* old_record, R* new_record) {
  if (new_record->has_result_code()) finish_on_parent(h, parent);
  return held_field(new_record, old_record, VLX_OP_RECORD_FIELD(R, phase, const_string_ptr_t),
                    [&] { return h.has_phase(); }, [&] { return h.get_phase(); });
}

// Whether the operation's parameters must not be read back yet, by the
// record's stored status: INIT (never started) answers true; RUNNING asks
// the library and answers its running state; once not running, the library
// operation is waited for (its parameters are final then) and the answer is
// false. An operation whose result is already held is not waited for again.
bool operation_still_running(const op_hnd_base& h, mzl_api& api, void* backing,
                             operation_status::enumeration stored);

// -- starting -------------------------------------------------------------------------

// start(): the claim of the module (not for a sub-operation), then the
// base's start (blocked switch, timestamps, the library start). A refused
// claim answers error 32 and changes nothing; a start that fails after the
// claim lets it go.
template <class BaseStart>
vlx_error_t start(op_hnd_base& h, nbm_current_command& parent, operation_type::enumeration command,
                  const const_string_ptr_t& phase, BaseStart&& base_start) {
  if (!h.is_sub_operation() && !parent.try_claim(owner_of(h), command, phase)) {
    vlx_error_t busy{};
    set_error(vlx_make_error_code(32, 0), &busy);
    return busy;
  }
  vlx_error_t result = base_start();
  if ((result.code != 0 || result.domain != 0) && !h.is_sub_operation()) {
    parent.release(owner_of(h));
  }
  return result;
}

// The library's check of an operation's parameters before it may start.
using sdk_op_validate_fn = vlx_error_code_t (mzl_api::*)(void*, vlx_error_t*);

// start_compound_or_sdk_op: the library's check when the kind has one, then
// its op_start. Refused by either, the operation is finished at once
// (STOPPED, the library's code and message as its result, timestamp_end),
// so that no record stays pending for ever, and the module is let go.
// Started: RUNNING and, unless a sub-operation, the phase (virtual
// set_phase, so the module shows it too).
vlx_error_t start_sdk_op(op_hnd_base& h, nbm_current_command& parent, mzl_api& api, void* backing,
                         const const_string_ptr_t& phase, sdk_op_validate_fn validate = nullptr);

// -- the module's current command -------------------------------------------------

void set_phase(op_hnd_base& h, nbm_current_command& parent, const_string_ptr_t phase);
void clear_phase(op_hnd_base& h, nbm_current_command& parent);
void set_progress_percent(op_hnd_base& h, nbm_current_command& parent, std::uint32_t percent);

// -- the four operation slots ------------------------------------------------------

vlx_error_t wait_for_sdk_op_result(mzl_api& api, void* backing);
bool is_sdk_op_running(mzl_api& api, void* backing);
// The library's answer's low 8 bits, never an error.
std::uint32_t sdk_op_progress_percent(mzl_api& api, void* backing, vlx_error_t& err);

// The handle's end: the library operation is destroyed and the module let go.
void destroy(op_hnd_base& h, nbm_current_command* parent, mzl_api* api, void** backing,
             const char* type, const vlx_logger& logger);

}  // namespace op_frame
}  // namespace vlx
