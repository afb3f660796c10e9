// The low-level format of one module: started here, followed by the update
// pass as the module's current operation until it ends.
#include <boost/make_shared.hpp>

#include "vlx_mgmt/common/value_helpers.h"
#include "vlx_mgmt_mzl/nbm/nbm_hnd.h"
#include "vlx_mgmt_mzl/nbm_format/nbm_format_hnd.h"
#include "vlx_mgmt_mzl/nbm_format/nbm_format_mgr.h"
#include "vlx_smis/methods/method_frame.h"
#include "vlx_smis/model/quillon.h"

namespace cimple {

namespace {

// The largest Size in units of 1,000,000 bytes whose byte count fits in 64
// bits; a larger one would wrap to a small, wrong size.
constexpr std::uint64_t MAX_SIZE_UNITS = UINT64_MAX / 1000000u;

// The size the caller asked for is one the format can be given; false after
// an ERROR line naming the value. Size 0 sets no size and is always fine.
bool size_acceptable(format_type type, std::uint64_t size, const std::string& uuid) {
  if (type == FORMAT_SIZE_PERCENT && size > 100) {
    VLX_LOG_ERROR(vlx_provider::logger(), "Format refused: size " << size
                                              << " is not a percentage for device: " << uuid);
    return false;
  }
  if (type == FORMAT_SIZE_UNITS && size > MAX_SIZE_UNITS) {
    VLX_LOG_ERROR(vlx_provider::logger(), "Format refused: size " << size
                                              << " MB exceeds the largest size in bytes for device: "
                                              << uuid);
    return false;
  }
  return true;
}

// Gives the format its size and sector size; false after the ERROR line of
// the setter that refused.
bool apply_sizes(vlx::nbm_format_hnd& op, format_type type, std::uint64_t size,
                 std::uint32_t block_size, const std::string& uuid) {
  vlx_error_t err{};
  if (size != 0 && type == FORMAT_SIZE_UNITS && op.set_size_bytes(size * 1000000u, &err) != 0) {
    VLX_LOG_ERROR(vlx_provider::logger(), "Format set_size_bytes failed for uuid = " << uuid);
    return false;
  }
  if (size != 0 && type == FORMAT_SIZE_PERCENT &&
      op.set_size_pct(static_cast<std::uint8_t>(size), &err) != 0) {
    VLX_LOG_ERROR(vlx_provider::logger(), "Format set_size_pct failed for uuid = " << uuid);
    return false;
  }
  if (block_size != 0 && op.set_sector_size_bytes(block_size, &err) != 0) {
    VLX_LOG_ERROR(vlx_provider::logger(), "Format set_sector_size_bytes failed for uuid = "
                                              << uuid);
    return false;
  }
  return true;
}

}  // namespace

// The null flags of Size and BlockSize are not looked at: a null one reads
// as its value.
Invoke_Method_Status vlx_provider::quillon_format(const VLX_NubrimPort* port, format_type type,
                                                  const Property<uint64>& size,
                                                  const Property<uint32>& block_size,
                                                  Property<boolean>& return_value) {
  method_frame frame;
  std::string uuid;
  const std::shared_ptr<Quillon> quillon = port ? find_device(port->DeviceID.value, uuid) : nullptr;
  if (!quillon) {
    VLX_LOG_ERROR(logger(), "Failed to find device for format operation");
    return INVOKE_METHOD_FAILED;
  }
  return_value.set(false);
  const boost::shared_ptr<vlx::nbm_hnd> handle = module_handle(uuid, "format");
  if (!handle) return INVOKE_METHOD_OK;
  if (!format_mgr_) {
    VLX_LOG_ERROR(logger(), "No format manager for device: " << uuid);
    return INVOKE_METHOD_OK;
  }
  // A format over a running firmware update would leave the update
  // unfollowed, its handle held by its manager and unloading forbidden.
  if (operation_in_progress(*quillon)) {
    VLX_LOG_ERROR(logger(), "Format refused: an operation is in progress on device " << uuid);
    return INVOKE_METHOD_OK;
  }
  if (!size_acceptable(type, size.value, uuid)) return INVOKE_METHOD_OK;

  boost::shared_ptr<vlx::nbm_format_hnd> op = format_mgr_->create_operation(
      handle, boost::make_shared<const std::string>(vlx::vlx_uuid::random_uuid()));
  vlx::op_hnd_base_ptr created = op;
  if (!op) {
    VLX_LOG_ERROR(logger(), "Failed to create format operation for device: " << uuid);
    format_mgr_->destroy_operation(created);
    return INVOKE_METHOD_OK;
  }
  if (!apply_sizes(*op, type, size.value, block_size.value, uuid)) {
    format_mgr_->destroy_operation(created);
    return INVOKE_METHOD_OK;
  }
  const vlx_error_t result = op->start();
  if (full_code(result) != 0) {
    VLX_LOG_ERROR(logger(), "Format failed: " << message_of(result) << ": uuid = " << uuid);
    format_mgr_->destroy_operation(created);
    return INVOKE_METHOD_OK;
  }
  VLX_LOG_DEBUG(logger(), "Format operation starting: uuid = " << uuid);
  quillon->current_operation_ = created;
  return_value.set(true);
  return INVOKE_METHOD_OK;
}

}  // namespace cimple
