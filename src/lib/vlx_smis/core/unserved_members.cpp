// The members of the core that the cache does not serve yet: enumerations
// deliver nothing and answer success, acting methods answer failed (130),
// and no alert is sent. Indication handlers are kept as the kit hands them
// over, so enabling and disabling work already.
#include "vlx_smis/core/vlx_provider.h"

#include <mutex>

namespace cimple {

#define VLX_CORE_ENUMERATION(cls, member) \
  Enum_Instances_Status vlx_provider::member(const cls*, Enum_Instances_Handler<cls>*) { \
    return ENUM_INSTANCES_OK;                                                            \
  }
#define VLX_CORE_ENUMERATION_NO_STATUS(cls, member) \
  void vlx_provider::member(const cls*, Enum_Instances_Handler<cls>*) {}
#include "vlx_smis/cim_core_enumerations.inc"
#undef VLX_CORE_ENUMERATION
#undef VLX_CORE_ENUMERATION_NO_STATUS

Invoke_Method_Status vlx_provider::quillon_attach(const VLX_NubrimPort*, Property<boolean>&) {
  return INVOKE_METHOD_FAILED;
}

Invoke_Method_Status vlx_provider::quillon_detach(const VLX_NubrimPort*, Property<boolean>&) {
  return INVOKE_METHOD_FAILED;
}

Invoke_Method_Status vlx_provider::quillon_format(const VLX_NubrimPort*, format_type,
                                                  const Property<uint64>&,
                                                  const Property<uint32>&, Property<boolean>&) {
  return INVOKE_METHOD_FAILED;
}

Invoke_Method_Status vlx_provider::quillon_beacon(const VLX_NubrimPort*, const Property<boolean>&,
                                                  Property<boolean>&) {
  return INVOKE_METHOD_FAILED;
}

Invoke_Method_Status vlx_provider::handle_agent_payload(const VLX_ComputerSystem*,
                                                        Property<Array<uint8>>&,
                                                        Property<boolean>&) {
  return INVOKE_METHOD_FAILED;
}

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

Enable_Indications_Status vlx_provider::enable_indications(
    Indication_Handler<VLX_AlertIndication>* handler) {
  std::lock_guard<std::timed_mutex> hold(mutex_);
  indication_handler_.reset(handler);
  indications_enabled_ = handler != nullptr;
  return ENABLE_INDICATIONS_OK;
}

Disable_Indications_Status vlx_provider::disable_indications() {
  std::lock_guard<std::timed_mutex> hold(mutex_);
  indication_handler_.reset();
  indications_enabled_ = false;
  return DISABLE_INDICATIONS_OK;
}

void vlx_provider::alert(Quillon&) {}

}  // namespace cimple
