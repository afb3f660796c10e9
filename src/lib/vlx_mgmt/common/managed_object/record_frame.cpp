/*
 * Holds the non-template parts behind the record templates: logger construction, the
 * settable-field loop that modify_with relies on, and the debug check for reentry.
 */
#include "vlx_mgmt/common/managed_object/record_frame.h"

#include <cstdio>
#include <cstdlib>

namespace vlx {

handle_loggers::handle_loggers(const std::string& type, const std::string& class_name)
    : main(get_logger(class_name)),
      trace(get_logger("trace.handles." + type)),
      field_group(get_logger("trace.handles.field_group." + type)) {}

namespace frame {

vlx_error_code_t apply_settable_fields(std::initializer_list<settable_step> steps,
                                       vlx_error_t& error, const vlx_logger& logger) {
  // Drops any error left by an earlier call, so a record with no settable field present ends in
  // success.
  set_error(0, &error);
  for (const settable_step& step : steps) {
    if (!step.present) continue;
    vlx_error_code_t rc = step.write(&error);
    if (rc != 0) {
      VLX_LOG_ERROR(logger, "Failed to set_" << step.field << ". Result: " << error.message << " ("
                                             << rc << ")");
      // The setter's own result, also when it left the record clear.
      return rc;
    }
  }
  return vlx_error_code_of(error);
}

void reentry_check::check(const const_string_ptr_t& uuid) const {
#ifndef NDEBUG
  // The default id that leave() stores matches no running thread, so an idle handle, or one held
  // by another thread, passes.
  if (owner_.load() == std::this_thread::get_id()) {
    std::fprintf(stderr,
                 "handle %s refreshed or set again from its own refresh (a change-signal slot?): "
                 "its update mutex would deadlock\n",
                 uuid ? uuid->c_str() : "(no uuid)");
    std::abort();
  }
#else
  (void)uuid;
#endif
}

}  // namespace frame
}  // namespace vlx
