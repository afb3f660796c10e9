/*
 * Carries a flash module operation from its library start to its end, keeping the handle's own
 * fields and the module's current command in step. A start that the library refuses is finished on
 * the spot; otherwise the handle is RUNNING until a refresh finds that the library operation has
 * ended and waits for its result. Calls that change the module's command pass both the handle's
 * uuid and its address, so the module can tell which operation is speaking.
 */
#include "vlx_mgmt_mzl/handles/op_handle_frame.h"

#include "vlx_mgmt/common/time_helpers.h"

namespace vlx {
namespace op_frame {
namespace {

std::uint64_t now_seconds() {
  return static_cast<std::uint64_t>(static_cast<std::int64_t>(time_helpers::get_cur_time_t()));
}

// Either field alone marks a failure: an error with code 0 but a nonzero domain counts too.
bool failed(const vlx_error_t& e) { return e.code != 0 || e.domain != 0; }

}  // namespace

std::string owner_of(const op_hnd_base& h) { return h.get_uuid() ? *h.get_uuid() : std::string(); }

void finish_on_parent(op_hnd_base& h, nbm_current_command& parent) {
  // The module's command and phase go together in one step; only then the
  // handle's own phase (virtual: a handle type may add to it).
  parent.release(owner_of(h), holder_of(h));
  h.clear_phase();
}

bool operation_still_running(const op_hnd_base& h, mzl_api& api, void* backing,
                             operation_status::enumeration stored) {
  if (stored != operation_status::STOPPED && stored != operation_status::RUNNING) return true;
  if (stored == operation_status::RUNNING && api.op_is_running(backing) != 0) return true;
  // Also reached when the stored status is already STOPPED but no result code is held yet.
  if (!h.has_result_code()) api.op_wait_for_result(backing, nullptr);
  return false;
}

vlx_error_t start_sdk_op(op_hnd_base& h, nbm_current_command& parent, mzl_api& api, void* backing,
                         const const_string_ptr_t& phase, sdk_op_validate_fn validate) {
  vlx_error_t err{};
  if (validate != nullptr) (api.*validate)(backing, &err);
  // Skipped after a failed check, so err still carries the check's code and message into the
  // result below.
  if (!failed(err)) api.op_start(backing, &err);
  if (failed(err)) {
    h.set_result_code(vlx_error_code_of(err));
    h.set_result_msg(boost::make_shared<const std::string>(err.message));
    h.set_timestamp_end(now_seconds());
    h.set_status(operation_status::STOPPED);
    // A sub-operation claims nothing in start(), so it has no claim to give back.
    if (!h.is_sub_operation()) parent.release(owner_of(h), holder_of(h));
    return err;
  }
  h.set_status(operation_status::RUNNING);
  if (h.is_sub_operation()) return err;
  h.set_phase(phase);
  return err;
}

void set_phase(op_hnd_base& h, nbm_current_command& parent, const_string_ptr_t phase) {
  // The qualified name bypasses virtual dispatch; a plain h.set_phase would come straight back
  // here from an override that calls this function.
  h.op_hnd_base_gen::set_phase(phase);
  // The handle gets the phase first, because the move here may leave the pointer empty.
  parent.set_current_command_phase(owner_of(h), std::move(phase), h.is_sub_operation(),
                                   holder_of(h));
}

void clear_phase(op_hnd_base& h, nbm_current_command& parent) {
  h.op_hnd_base_gen::clear_phase();
  parent.clear_current_command_phase(owner_of(h), holder_of(h));
}

void set_progress_percent(op_hnd_base& h, nbm_current_command& parent, std::uint32_t percent) {
  h.op_hnd_base_gen::set_progress_percent(percent);
  // The handle keeps the full number while the module gets its low 8 bits: 100 stays 100, but 300
  // would reach the module as 44.
  parent.set_current_command_progress(owner_of(h), static_cast<std::uint8_t>(percent & 0xffu),
                                      h.is_sub_operation(), holder_of(h));
}

vlx_error_t wait_for_sdk_op_result(mzl_api& api, void* backing) {
  vlx_error_t err{};
  api.op_wait_for_result(backing, &err);
  return err;
}

bool is_sdk_op_running(mzl_api& api, void* backing) { return api.op_is_running(backing) != 0; }

std::uint32_t sdk_op_progress_percent(mzl_api& api, void* backing, vlx_error_t& err) {
  set_error(0, &err);
  return static_cast<std::uint32_t>(api.op_get_progress_percent(backing) & 0xffu);
}

void destroy(op_hnd_base& h, nbm_current_command* parent, mzl_api* api, void** backing,
             const char* type, const vlx_logger& logger) {
  // The library operation goes before the release, so a claim still held at this point outlasts
  // it.
  if (api) frame::destroy_backing(*api, backing, type, "mzl", logger);
  if (parent && !h.is_sub_operation()) parent->release(owner_of(h), holder_of(h));
}

}  // namespace op_frame
}  // namespace vlx
