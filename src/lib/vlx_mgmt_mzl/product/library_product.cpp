#include "vlx_mgmt_mzl/product/library_product.h"

#include "vlx_mgmt/common/managed_object/mobj_registries.h"
#include "vlx_mgmt_mzl/os_storage/os_errors.h"

namespace vlx {

void setup_recache_interval(const vlx_logger& logger, const char* text_start,
                            managed_object_type::enumeration type,
                            const recache_interval_setter_t& setter, const ini_parser_ptr& parser) {
  std::uint32_t interval = mobj_type_registry::get_mobj_update_interval(type, parser);
  // One second shorter than the manager's own refresh, so that the library
  // has fresh data when the manager asks.
  if (interval > 1) --interval;
  const vlx_error_code_t code = setter(interval, nullptr);
  if (code == mzl_os::ERR_NOT_SUPPORTED_ON_OS) {
    // This system keeps no such cache: there is nothing to set, and
    // nothing is wrong.
    VLX_LOG_DEBUG(logger, "No cache interval to set for " << managed_object_type::to_string(type)
                                                          << " on this system");
  } else if (code != 0) {
    VLX_LOG_WARN(logger, text_start << managed_object_type::to_string(type)
                                    << ".  Updates may not properly work.");
  }
}

bool init_unlocked_library(api* library, vlx_error_t& err) {
  set_error(0, &err);
  if (library) {
    library->init(reinterpret_cast<void*>(static_cast<std::uintptr_t>(VLX_MZL_UNLOCK_CODE)), &err);
  } else {
    set_error(11, &err);
  }
  return err.domain == 0 && (err.code == 0 || err.code == 27);
}

}  // namespace vlx
