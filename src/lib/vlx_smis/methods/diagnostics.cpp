// The diagnostic method: it runs nothing on the device. It records the
// status words the update pass keeps for one module in a completion record,
// adds a setting record beside it, keeps both in the diagnostic log and
// answers with the provider's one diagnostic job, always completed.
#include <cstdio>
#include <mutex>
#include <string>
#include <utility>

#include "vlx_smis/core/cast_clone.h"
#include "vlx_smis/core/vlx_provider.h"
#include "vlx_smis/methods/diag_log.h"
#include "vlx_smis/model/quillon.h"

namespace cimple {

namespace {

// RunDiagnostic's answers, as the CIM schema numbers them.
constexpr uint32 DIAG_COMPLETED = 0;
constexpr uint32 DIAG_FAILED = 4;
constexpr uint32 DIAG_INVALID_PARAMETER = 5;

constexpr uint16 JOB_COMPLETED = 7;

// CompletionState values.
constexpr uint16 COMPLETED_OK = 2;
constexpr uint16 COMPLETED_WITH_WARNINGS = 3;
constexpr uint16 COMPLETED_FAILED = 5;

constexpr const char* RESULT_FORMAT =
    "*string WearoutStatus*string WritablityStatus*string FlashbackStatus"
    "*string TemperatureStatus*string MinimalModeStatus*string PciStatus"
    "*string InternalErrorStatus*string PowerlossProtectStatus*string OtherStatus";

std::string status_words(const Quillon& q) {
  char text[256];
  std::snprintf(text, sizeof text, "*%s*%s*%s*%s*%s*%s*%s*%s*%s", q.wearout_status(),
                q.writability_status(), q.flashback_status(), q.temperature_status(),
                q.minimal_mode_status(), q.pci_status(), q.internal_error_status(),
                q.powerloss_protect_status(), q.other_status());
  return text;
}

// The module the element names: for a port, the module whose port has its
// DeviceID; for any other element, the first whose port has its
// ElementName.
std::shared_ptr<Quillon> diagnosed_module(const quillon_array& quillons,
                                          const CIM_ManagedElement& element) {
  if (!quillons) return nullptr;
  const VLX_NubrimPort* port = cast<VLX_NubrimPort>(&element);
  const std::string wanted = port ? port->DeviceID.value.str() : element.ElementName.value.str();
  for (const auto& q : *quillons) {
    if (!q || !q->port_) continue;
    const std::string have =
        port ? q->port_->DeviceID.value.str() : q->port_->ElementName.value.str();
    if (have == wanted) return q;
  }
  return nullptr;
}

}  // namespace

void diag_log::add_entry(Ref<VLX_DiagnosticCompletionRecord> completion,
                         Ref<VLX_DiagnosticSettingDataRecord> setting, Ref<VLX_NubrimPort> port) {
  entries_.push_back(std::make_shared<const diag_log_entry>(
      diag_log_entry{std::move(completion), std::move(setting), std::move(port)}));
  while (entries_.size() > max_entries) entries_.pop_front();
}

void vlx_provider::quillon_run_diagnostic(const VLX_DiagnosticTest*,
                                          const CIM_ManagedElement* element,
                                          const CIM_DiagnosticSetting*,
                                          const CIM_JobSettingData*, CIM_ConcreteJob*& job,
                                          Property<uint32>& return_value) {
  std::lock_guard<std::timed_mutex> hold(mutex_);
  if (!element) {
    return_value.set(DIAG_INVALID_PARAMETER);
    return;
  }
  if (!diag_job_) diag_job_ = Ref<CIM_ConcreteJob>(create<CIM_ConcreteJob>(true));
  if (!diag_job_) {
    VLX_LOG_ERROR(logger(), "Failed to create diagnostic test job");
    return_value.set(DIAG_FAILED);
    return;
  }
  const std::string& vendor = vendor_name_;
  const std::string prefix = vendor + ":" + host_name_ + ":";
  const Datetime now = Datetime::now();
  CIM_ConcreteJob& j = *diag_job_;
  j.InstanceID.set(String(prefix + "diagnostic"));
  j.Caption.set(String(vendor + " diagnostic"));
  j.Name.set(String(vendor));
  j.ElementName.set(String(vendor));
  j.Description.set(String(vendor + " diagnostic process"));
  j.PercentComplete.set(100);
  j.HealthState.set(5);
  j.JobState.set(JOB_COMPLETED);
  j.Owner.set(String("VLX_DiagnosticTest"));
  j.StartTime.set(now);
  j.OperationalStatus.set(Array<uint16>{2});

  const std::shared_ptr<Quillon> q = diagnosed_module(quillons_, *element);
  if (!q) {
    VLX_LOG_ERROR(logger(), "Nubrim device not found for diagnostics");
    return_value.set(DIAG_INVALID_PARAMETER);
    return;
  }
  diag_job_port_ = q->port_;
  if (!diag_log_instance_ || !diag_log_) {
    VLX_LOG_ERROR(logger(), "Diagnostic log unavailable");
    return_value.set(DIAG_FAILED);
    return;
  }

  Ref<VLX_DiagnosticSettingDataRecord> setting(create<VLX_DiagnosticSettingDataRecord>(true));
  Ref<VLX_DiagnosticCompletionRecord> completion(create<VLX_DiagnosticCompletionRecord>(true));
  const std::string n = std::to_string(diag_record_count_++);
  const String element_name = q->port_->ElementName.value;
  const String service_name = diag_test_ ? diag_test_->Name.value : String();

  // What the two records of a run share: the key, the diagnosed element,
  // the service, the texts and the time.
  const auto describe = [&](auto& r, const std::string& key, const std::string& caption,
                            const std::string& description, uint16 type) {
    r.InstanceID.set(String(prefix + key + n));
    r.ManagedElementName.set(element_name);
    r.ServiceName.set(service_name);
    r.Caption.set(String(vendor + caption));
    r.Description.set(String(description));
    r.CreationTimeStamp.set(now);
    r.RecordType.set(type);
  };

  VLX_DiagnosticSettingDataRecord& s = *setting;
  describe(s, "diag setting log ", " diag setting entry.",
           "A class derived from CIM_DiagnosticSettingDataRecord used to record a " + vendor +
               " diag settings entry.",
           0);
  s.RecordFormat.set(String("TBD record format."));
  s.RecordData.set(String("Device status."));
  s.Settings = vlx::cast_clone<CIM_DiagnosticSettingData>(diag_settings_);

  VLX_DiagnosticCompletionRecord& c = *completion;
  describe(c, "diag result log ", " diag log entry.",
           "A class derived from CIM_DiagnosticCompletionRecord used to record a " + vendor +
               " diag log entry.",
           2);
  c.ElementName.set(String("A " + vendor + " diagnostic status result record"));
  c.RecordFormat.set(String(RESULT_FORMAT));
  c.RecordData.set(String(status_words(*q)));
  // Errors decide before warnings.
  const bool errors = q->current_errors_ != 0;
  c.LoopsPassed.set(errors ? 0 : 1);
  c.LoopsFailed.set(errors ? 1 : 0);
  c.CompletionState.set(errors                    ? COMPLETED_FAILED
                        : q->current_warnings_ != 0 ? COMPLETED_WITH_WARNINGS
                                                    : COMPLETED_OK);

  diag_log_->add_entry(std::move(completion), std::move(setting), q->port_);
  diag_log_instance_->CurrentNumberOfRecords.set(diag_log_->num_entries());

  unref(job);
  job = static_cast<CIM_ConcreteJob*>(clone(static_cast<const Instance*>(diag_job_.get())));
  return_value.set(DIAG_COMPLETED);
}

}  // namespace cimple
