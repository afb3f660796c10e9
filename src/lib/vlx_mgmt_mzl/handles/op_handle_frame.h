// The steps every generated operation handle of a flash module is made of
// (<kind>/generated/<type>_hnd_gen, from handles/<type>.tsv with "@kind
// operation"). An operation handle has no field groups and no intervals:
// every refresh runs every updater. Its updaters copy the operation fields
// the handle holds itself (vlx_mgmt/common/managed_object/op_record_frame.h,
// shared with the host's own operations), and read the operation's own
// parameters back from the library only once the operation has stopped.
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
#include "vlx_mgmt/common/managed_object/op_record_frame.h"
#include "vlx_mgmt/common/op_hnd_base.h"
#include "vlx_mgmt/common/vlx_error.h"
#include "vlx_mgmt_mzl/generated/mzl_api.h"
#include "vlx_mgmt_mzl/handles/handle_frame.h"
#include "vlx_mgmt_mzl/nbm/nbm_current_command.h"

namespace vlx {
namespace op_frame {

// The handle's own uuid as the claim's owner; the handle itself is the
// holder, so that another operation given the same uuid is not taken for it.
std::string owner_of(const op_hnd_base& h);
inline const void* holder_of(const op_hnd_base& h) { return &h; }

// The release of the module (its command and phase), then clear_phase.
void finish_on_parent(op_hnd_base& h, nbm_current_command& parent);

// -- one refresh ----------------------------------------------------------------------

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
  if (!h.is_sub_operation() && !parent.try_claim(owner_of(h), command, phase, holder_of(h))) {
    vlx_error_t busy{};
    set_error(vlx_make_error_code(32, 0), &busy);
    return busy;
  }
  vlx_error_t result = base_start();
  if ((result.code != 0 || result.domain != 0) && !h.is_sub_operation()) {
    parent.release(owner_of(h), holder_of(h));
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
