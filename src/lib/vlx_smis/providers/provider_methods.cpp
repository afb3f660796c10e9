// The provider members that do work: each forwards to the provider core,
// mapping its arguments where the core reads them differently.
#include "vlx_smis/cim_providers.h"
#include "vlx_smis/providers/provider_core.h"

namespace cimple {

namespace {

// A provider that could not start answers every method as failed.
#define VLX_CORE_OR_FAIL(core)                                          \
  production_vlx_provider* core = production_vlx_provider::instance(); \
  if (!core) return INVOKE_METHOD_FAILED

// Mode 0 asks for a percentage, Mode 1 for units of 1,000,000 bytes; any
// other Mode formats at the default size.
format_type format_type_of(uint16 mode) {
  switch (mode) {
    case 0: return FORMAT_SIZE_PERCENT;
    case 1: return FORMAT_SIZE_UNITS;
    default: return FORMAT_DEFAULT_SIZE;
  }
}

}  // namespace

Invoke_Method_Status VLX_NubrimPort_Provider::Attach(const VLX_NubrimPort* self,
                                                     Property<boolean>& return_value) {
  VLX_CORE_OR_FAIL(core);
  return core->quillon_attach(self, return_value);
}

Invoke_Method_Status VLX_NubrimPort_Provider::Detach(const VLX_NubrimPort* self,
                                                     Property<boolean>& return_value) {
  VLX_CORE_OR_FAIL(core);
  return core->quillon_detach(self, return_value);
}

Invoke_Method_Status VLX_NubrimPort_Provider::Format(const VLX_NubrimPort* self,
                                                     Property<boolean>& return_value) {
  Property<uint64> size;
  size.set(0);
  Property<uint32> block_size;
  block_size.set(0);
  VLX_CORE_OR_FAIL(core);
  return core->quillon_format(self, FORMAT_DEFAULT_SIZE, size, block_size, return_value);
}

// Mode's null flag is not looked at: a null Mode reads as its value.
Invoke_Method_Status VLX_NubrimPort_Provider::FormatSize(const VLX_NubrimPort* self,
                                                         const Property<uint16>& Mode,
                                                         const Property<uint64>& Size,
                                                         const Property<uint32>& BlockSize,
                                                         Property<boolean>& return_value) {
  VLX_CORE_OR_FAIL(core);
  return core->quillon_format(self, format_type_of(Mode.value), Size, BlockSize, return_value);
}

Invoke_Method_Status VLX_NubrimPort_Provider::Beacon(const VLX_NubrimPort* self,
                                                     const Property<boolean>& enable,
                                                     Property<boolean>& return_value) {
  VLX_CORE_OR_FAIL(core);
  return core->quillon_beacon(self, enable, return_value);
}

Invoke_Method_Status VLX_ComputerSystem_Provider::HandleAgentPayload(
    const VLX_ComputerSystem* self, Property<Array<uint8>>& Data, Property<boolean>& return_value) {
  VLX_CORE_OR_FAIL(core);
  return core->handle_agent_payload(self, Data, return_value);
}

// Target and InstallOptionsValues are not the core's: it finds the module
// to update from the service and the URI.
Invoke_Method_Status VLX_SoftwareInstallationService_Provider::InstallFromURI(
    const VLX_SoftwareInstallationService* self, CIM_ConcreteJob*& Job, const Property<String>& URI,
    const CIM_ManagedElement*, const Property<Array<uint16>>& InstallOptions,
    const Property<Array<String>>&, Property<uint32>& return_value) {
  VLX_CORE_OR_FAIL(core);
  return core->quillon_update(self, URI, Job, InstallOptions, return_value);
}

Invoke_Method_Status VLX_SoftwareInstallationService_Provider::UpdateFirmwareDirectory(
    const VLX_SoftwareInstallationService* self, const Property<String>& FirmwareDir,
    Property<boolean>& return_value) {
  VLX_CORE_OR_FAIL(core);
  return core->update_fw_dir(self, FirmwareDir, return_value);
}

// The element is fetched from the CIM server before the core runs the
// diagnostic (and takes its mutex); one the server does not find runs the
// diagnostic without an element. The outcome travels in return_value and
// Job only.
Invoke_Method_Status VLX_DiagnosticTest_Provider::RunDiagnostic(
    const VLX_DiagnosticTest* self, const CIM_ManagedElement* ManagedElement,
    const CIM_DiagnosticSetting* DiagSetting, const CIM_JobSettingData* JobSetting,
    CIM_ConcreteJob*& Job, Property<uint32>& return_value) {
  VLX_CORE_OR_FAIL(core);
  const String name_space = core->base_namespace();
  const Ref<Instance> fetched(cimom::get_instance(name_space.c_str(), ManagedElement));
  core->quillon_run_diagnostic(self, cast<CIM_ManagedElement>(fetched.get()), DiagSetting,
                               JobSetting, Job, return_value);
  return INVOKE_METHOD_OK;
}

Enable_Indications_Status VLX_AlertIndication_Provider::enable_indications(
    Indication_Handler<VLX_AlertIndication>* handler) {
  production_vlx_provider* core = production_vlx_provider::instance();
  if (!core) {
    delete handler;
    return ENABLE_INDICATIONS_FAILED;
  }
  core->enable_indications(handler);
  return ENABLE_INDICATIONS_OK;
}

Disable_Indications_Status VLX_AlertIndication_Provider::disable_indications() {
  production_vlx_provider* core = production_vlx_provider::instance();
  if (!core) return DISABLE_INDICATIONS_FAILED;
  core->disable_indications();
  return DISABLE_INDICATIONS_OK;
}

}  // namespace cimple
