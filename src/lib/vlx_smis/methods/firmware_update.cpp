// Firmware updates started through a module's installation service, the
// job a CIM client follows them by, and the firmware store's directory.
// An update is not waited for: the method starts it, makes it the module's
// current operation and leaves it to the update pass, which keeps the job
// current and retires the operation when it has stopped.
#include <cstring>
#include <filesystem>
#include <mutex>
#include <string>
#include <system_error>

#include <boost/pointer_cast.hpp>

#include "vlx_mgmt/common/op_mgr_base.h"
#include "vlx_mgmt/common/value_helpers.h"
#include "vlx_mgmt/common/vortel_data_mgr.h"
#include "vlx_mgmt_mzl/firmware/firmware_file_store.h"
#include "vlx_mgmt_mzl/nbm/nbm_hnd.h"
#include "vlx_mgmt_mzl/nbm/nbm_mgr.h"
#include "vlx_mgmt_mzl/nbm_update/nbm_update_hnd.h"
#include "vlx_mgmt_mzl/nbm_update/nbm_update_mgr.h"
#include "vlx_smis/core/vlx_provider.h"
#include "vlx_smis/methods/method_frame.h"
#include "vlx_smis/model/quillon.h"

namespace cimple {

namespace {

// InstallFromURI's answers, as the CIM schema numbers them.
constexpr uint32 UPDATE_STARTED_NO_JOB = 0;
constexpr uint32 UPDATE_UNSPECIFIED_ERROR = 2;
constexpr uint32 UPDATE_FAILED = 4;
constexpr uint32 UPDATE_TARGET_IN_USE = 6;
constexpr uint32 UPDATE_JOB_STARTED = 4096;

// The install option that forces the installation, and the checks it skips:
// up to date, ECC and upgrade barrier.
constexpr uint16 INSTALL_OPTION_FORCE = 3;
constexpr std::uint64_t BYPASS_ALL_CHECKS = 7;

constexpr uint16 JOB_NEW = 3;

}  // namespace

void vlx_provider::create_job(Quillon* quillon, const std::string& owner) {
  if (!quillon) return;
  if (!quillon->current_job_) {
    Ref<CIM_ConcreteJob> made(create<CIM_ConcreteJob>(true));
    if (made) {
      // One job per module: the device name keeps two modules' jobs apart.
      made->InstanceID.set(
          String(vendor_name_ + ":" + host_name_ + ":" + quillon->device_name() + ":operation"));
      made->Name.set(String(quillon->device_name()));
      made->ElementName.set(String(vendor_name_));
      made->Description.set(String(vendor_name_ + " operation status"));
      made->Owner.set(String(owner));
      made->PrimaryStatus.set(1);
    }
    quillon->current_job_ = made;
  }
  CIM_ConcreteJob* job = quillon->current_job_.get();
  if (!job) return;
  const Datetime now = Datetime::now();
  // A job that ended failed is healthy again for the next operation.
  job->HealthState.set(5);
  job->OperationalStatus.set(Array<uint16>{2});
  job->TimeSubmitted.set(now);
  job->StartTime.set(now);
  job->PercentComplete.set(0);
  job->ErrorCode.set(0);
  job->ErrorDescription.clear();
  job->JobState.set(JOB_NEW);
}

Invoke_Method_Status vlx_provider::quillon_update(const VLX_SoftwareInstallationService* service,
                                                  const Property<String>& uri,
                                                  CIM_ConcreteJob*& job,
                                                  const Property<Array<uint16>>& install_options,
                                                  Property<uint32>& return_value) {
  method_frame frame;
  std::string uuid;
  const std::shared_ptr<Quillon> q =
      service ? find_device(service->Name.value, uuid) : std::shared_ptr<Quillon>();
  if (!q) {
    VLX_LOG_ERROR(logger(), "Failed to find device for update operation");
    return_value.set(UPDATE_UNSPECIFIED_ERROR);
    return INVOKE_METHOD_FAILED;
  }

  // One operation at a time per module; one that stopped and was not yet
  // retired is retired first (its job completed, its handle given back).
  if (operation_in_progress(*q)) {
    VLX_LOG_ERROR(logger(), "Firmware update not started, device " << uuid << " busy");
    return_value.set(UPDATE_TARGET_IN_USE);
    return INVOKE_METHOD_OK;
  }

  const auto updates = data_mgr_ ? vlx::get_manager<vlx::managed_object_type::NBM_UPDATE>(*data_mgr_)
                                 : boost::shared_ptr<vlx::nbm_update_mgr>();
  boost::shared_ptr<vlx::nbm_hnd> handle;
  if (nbm_mgr_) handle = boost::dynamic_pointer_cast<vlx::nbm_hnd>(nbm_mgr_->get_mobj_handle(uuid));
  if (!updates || !nbm_mgr_ || !handle) {
    VLX_LOG_ERROR(logger(), "Firmware update not started on device "
                                << uuid << ": "
                                << (!updates   ? "no firmware-update operation manager"
                                    : !nbm_mgr_ ? "no flash-module manager"
                                                : "no handle for the module"));
    return_value.set(UPDATE_FAILED);
    return INVOKE_METHOD_OK;
  }

  const std::string file = uri.value.str();
  boost::shared_ptr<vlx::nbm_update_hnd> op =
      updates->create_operation(handle, file, vlx::vlx_uuid::random_uuid());
  if (!op) {
    VLX_LOG_ERROR(logger(), "Firmware update failed, unable to create update operation");
    return_value.set(UPDATE_FAILED);
    return INVOKE_METHOD_OK;
  }
  vlx::op_hnd_base_ptr created = op;

  bool forced = false;
  for (const uint16 option : install_options.value) {
    VLX_LOG_DEBUG(logger(), "Firmware update install option " << option);
    if (option != INSTALL_OPTION_FORCE) continue;
    if (!forced)
      VLX_LOG_WARN(logger(), "Forced firmware update of device " << uuid << " from " << file
                                                                 << ": version, ECC and upgrade "
                                                                    "barrier checks skipped");
    forced = true;
    vlx_error_t err{};
    if (op->set_bypass_check(static_cast<nbm_update_bypass_check_t>(BYPASS_ALL_CHECKS), &err) != 0) {
      VLX_LOG_ERROR(logger(),
                    "Firmware update not started, failed to set bypass check, device " << uuid);
      VLX_LOG_ERROR(logger(), "Message: " << message_of(err));
      updates->destroy_operation(created);
      return_value.set(UPDATE_UNSPECIFIED_ERROR);
      return INVOKE_METHOD_OK;
    }
  }

  const vlx_error_t result = op->start();
  if (failed(result)) {
    if (CIM_ConcreteJob* previous = q->current_job_.get()) set_job_failed(*previous, result);
    updates->destroy_operation(created);
    VLX_LOG_ERROR(logger(),
                  "Firmware update failed: " << message_of(result) << ": device " << uuid);
    return_value.set(UPDATE_FAILED);
    return INVOKE_METHOD_OK;
  }

  note_update_started();
  q->current_operation_ = created;
  q->operation_running_ = false;
  VLX_LOG_DEBUG(logger(), "Firmware update starting: device " << uuid);
  create_job(q.get(), "VLX_SoftwareInstallationService");
  if (q->current_job_) {
    unref(job);
    job = static_cast<CIM_ConcreteJob*>(clone(static_cast<const Instance*>(q->current_job_.get())));
    VLX_LOG_DEBUG(logger(), "Firmware update started, ConcreteJob reference created");
    return_value.set(UPDATE_JOB_STARTED);
  } else {
    VLX_LOG_ERROR(logger(),
                  "Firmware update started, but failed to create ConcreteJob reference for device "
                      << uuid);
    return_value.set(UPDATE_STARTED_NO_JOB);
  }
  return INVOKE_METHOD_OK;
}

Invoke_Method_Status vlx_provider::update_fw_dir(const VLX_SoftwareInstallationService*,
                                                 const Property<String>& directory,
                                                 Property<boolean>& return_value) {
  const std::string path = directory.value.str();
  // Only an existing directory (links followed); a status that cannot be
  // read refuses the path as well.
  std::error_code ec;
  const bool is_directory = std::filesystem::is_directory(path, ec);
  if (!is_directory) {
    VLX_LOG_ERROR(logger(), "Cannot update firmware directory, "
                                << path << " is not a valid directory"
                                << (ec ? " (" + ec.message() + ")" : std::string()));
    return_value.set(false);
    return INVOKE_METHOD_OK;
  }
  // The store's own lock serialises the change with downloads and passes.
  if (!vlx::firmware_file_store::set_firmware_directory(path)) {
    VLX_LOG_ERROR(logger(), "Failed to update firmware directory");
    return_value.set(false);
    return INVOKE_METHOD_OK;
  }
  VLX_LOG_DEBUG(logger(), "Successfully updated firmware directory to " << path);
  {
    std::lock_guard<std::timed_mutex> hold(mutex_);
    firmware_dir_ = vlx::firmware_file_store::get_current_firmware_directory();
  }
  return_value.set(true);
  return INVOKE_METHOD_OK;
}

}  // namespace cimple
