#include "vlx_smis/standins/provider_core_standin.h"

#include <memory>
#include <mutex>

namespace cimple {

namespace {

std::mutex standin_mutex;
int loaded_count = 0;
std::unique_ptr<Indication_Handler<VLX_AlertIndication>> alert_handler;

}  // namespace

int standin_loaded_count() {
  std::lock_guard<std::mutex> hold(standin_mutex);
  return loaded_count;
}

void production_vlx_provider::load() {
  std::lock_guard<std::mutex> hold(standin_mutex);
  ++loaded_count;
}

void production_vlx_provider::unload() {
  std::lock_guard<std::mutex> hold(standin_mutex);
  if (loaded_count > 0 && --loaded_count == 0) alert_handler.reset();
}

production_vlx_provider* production_vlx_provider::instance() {
  static production_vlx_provider core;
  return &core;
}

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
  std::lock_guard<std::mutex> hold(standin_mutex);
  alert_handler.reset(handler);
  return ENABLE_INDICATIONS_OK;
}

Disable_Indications_Status vlx_provider::disable_indications() {
  std::lock_guard<std::mutex> hold(standin_mutex);
  alert_handler.reset();
  return DISABLE_INDICATIONS_OK;
}

String vlx_provider::base_namespace() const { return String("vlx/cimv2"); }

}  // namespace cimple
