// The members of the core that the cache does not serve yet: the
// enumerations over the diagnostic log deliver nothing, and the firmware
// update, firmware directory and diagnostic methods answer failed (130).
#include "vlx_smis/core/vlx_provider.h"

#include <mutex>

namespace cimple {

// The diagnostic log and the diagnostic job come with the diagnostic method;
// until then there is no record, job or log entry to deliver.
void vlx_provider::diagnostic_setting_data_record_enum_instances(
    const VLX_DiagnosticSettingDataRecord*,
    Enum_Instances_Handler<VLX_DiagnosticSettingDataRecord>*) {}
void vlx_provider::diagnostic_completion_record_enum_instances(
    const VLX_DiagnosticCompletionRecord*,
    Enum_Instances_Handler<VLX_DiagnosticCompletionRecord>*) {}
void vlx_provider::corresponding_setting_data_record_enum_instances(
    const VLX_CorrespondingSettingDataRecord*,
    Enum_Instances_Handler<VLX_CorrespondingSettingDataRecord>*) {}
void vlx_provider::log_manages_record_enum_instances(
    const VLX_LogManagesRecord*, Enum_Instances_Handler<VLX_LogManagesRecord>*) {}
void vlx_provider::record_applies_to_element_enum_instances(
    const VLX_RecordAppliesToElement*, Enum_Instances_Handler<VLX_RecordAppliesToElement>*) {}
void vlx_provider::affected_job_element_enum_instances(
    const VLX_AffectedJobElement*, Enum_Instances_Handler<VLX_AffectedJobElement>*) {}
void vlx_provider::owning_job_element_enum_instances(
    const VLX_OwningJobElement*, Enum_Instances_Handler<VLX_OwningJobElement>*) {}

Invoke_Method_Status vlx_provider::quillon_update(const VLX_SoftwareInstallationService*,
                                                  const Property<String>&, CIM_ConcreteJob*&,
                                                  const Property<Array<uint16>>&,
                                                  Property<uint32>&) {
  return INVOKE_METHOD_FAILED;
}

Invoke_Method_Status vlx_provider::update_fw_dir(const VLX_SoftwareInstallationService*,
                                                 const Property<String>&, Property<boolean>&) {
  return INVOKE_METHOD_FAILED;
}

void vlx_provider::quillon_run_diagnostic(const VLX_DiagnosticTest*, const CIM_ManagedElement*,
                                          const CIM_DiagnosticSetting*,
                                          const CIM_JobSettingData*, CIM_ConcreteJob*&,
                                          Property<uint32>&) {}

}  // namespace cimple
