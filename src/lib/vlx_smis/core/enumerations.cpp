// The enumerations of the 23 ordinary classes: copies of the cached
// instances, never a device query.
#include <mutex>

#include "vlx_smis/core/enum_support.h"
#include "vlx_smis/core/profile_element.h"
#include "vlx_smis/core/vlx_provider.h"
#include "vlx_smis/model/quillon.h"

namespace cimple {

using enum_support::collect;
using enum_support::delivery;

namespace {

// One copy per module of the module's instance that `member` names.
template <class T>
void copy_per_module(delivery<T>& out, const quillon_array& quillons, Ref<T> Quillon::*member) {
  // No module list at all is treated like an empty one: nothing is copied and the enumeration
  // still ends normally.
  if (!quillons) return;
  // Null modules are skipped here and a null member is skipped by copy, so three modules of which
  // one lacks the named instance deliver two copies, in module order.
  for (const auto& q : *quillons)
    if (q) out.copy((*q).*member);
}

// One copy per diagnostic log entry of the record that `member` names.
template <class T>
void copy_per_entry(delivery<T>& out, const std::shared_ptr<diag_log>& log,
                    Ref<T> diag_log_entry::*member) {
  // Without a log there are no records, and the delivery stays empty.
  if (!log) return;
  // Entries are taken by index from 0 up to the count. An index that yields no entry is passed
  // over, as is an entry whose named record is null, so fewer copies than num_entries() can
  // result.
  for (std::uint32_t i = 0; i < log->num_entries(); ++i)
    if (const auto entry = log->get_entry(i)) out.copy((*entry).*member);
}

}  // namespace

// The records follow the log's own order. The lambda reads the provider's members through
// references, which is sound because collect runs it before returning and while it holds mutex_.
void vlx_provider::diagnostic_setting_data_record_enum_instances(
    const VLX_DiagnosticSettingDataRecord*,
    Enum_Instances_Handler<VLX_DiagnosticSettingDataRecord>* handler) {
  collect(mutex_, handler, [&](delivery<VLX_DiagnosticSettingDataRecord>& out) {
    // The log's records are shown only while the device product is available; otherwise the
    // handler is given nothing, even if diag_log_ holds entries.
    if (device_available_) copy_per_entry(out, diag_log_, &diag_log_entry::setting);
  });
}

void vlx_provider::diagnostic_completion_record_enum_instances(
    const VLX_DiagnosticCompletionRecord*,
    Enum_Instances_Handler<VLX_DiagnosticCompletionRecord>* handler) {
  collect(mutex_, handler, [&](delivery<VLX_DiagnosticCompletionRecord>& out) {
    // The same condition as for the setting records, so both kinds of record appear and disappear
    // together. An entry with a setting but no completion yet shows up in the other enumeration
    // only.
    if (device_available_) copy_per_entry(out, diag_log_, &diag_log_entry::completion);
  });
}

void vlx_provider::registered_profile_enum_instances(
    const VLX_RegisteredProfile*, Enum_Instances_Handler<VLX_RegisteredProfile>* handler) {
  collect(mutex_, handler, [&](delivery<VLX_RegisteredProfile>& out) {
    // A profile entry may be null and is then skipped; each of the others contributes the one
    // instance that its profile() returns.
    for (const auto& entry : profiles_)
      if (entry.second) out.copy(entry.second->profile());
  });
}

// Delivers one instance or none: copy ignores a null system_, and the status is OK in both cases.
// The status also stays OK when the handler refuses the instance, since collect reports nothing
// back.
Enum_Instances_Status vlx_provider::system_enum_instances(
    const VLX_ComputerSystem*, Enum_Instances_Handler<VLX_ComputerSystem>* handler) {
  collect(mutex_, handler, [&](delivery<VLX_ComputerSystem>& out) { out.copy(system_); });
  return ENUM_INSTANCES_OK;
}

Enum_Instances_Status vlx_provider::controller_enum_instances(
    const VLX_NubrimPortController*, Enum_Instances_Handler<VLX_NubrimPortController>* handler) {
  collect(mutex_, handler, [&](delivery<VLX_NubrimPortController>& out) { out.copy(controller_); });
  return ENUM_INSTANCES_OK;
}

// This and the capabilities below do not look at device_available_; whether an instance is
// delivered depends only on whether the cached one exists.
Enum_Instances_Status vlx_provider::diagnostic_test_enum_instances(
    const VLX_DiagnosticTest*, Enum_Instances_Handler<VLX_DiagnosticTest>* handler) {
  collect(mutex_, handler, [&](delivery<VLX_DiagnosticTest>& out) { out.copy(diag_test_); });
  return ENUM_INSTANCES_OK;
}

Enum_Instances_Status vlx_provider::diagnostic_service_capabilities_enum_instances(
    const VLX_DiagnosticServiceCapabilities*,
    Enum_Instances_Handler<VLX_DiagnosticServiceCapabilities>* handler) {
  collect(mutex_, handler,
          [&](delivery<VLX_DiagnosticServiceCapabilities>& out) { out.copy(diag_capabilities_); });
  return ENUM_INSTANCES_OK;
}

// Delivers the instance that describes the log as a whole, not its entries. It comes from
// diag_log_instance_, which is separate from the diag_log_ that the record enumerations walk.
void vlx_provider::diagnostic_log_enum_instances(
    const VLX_DiagnosticLog*, Enum_Instances_Handler<VLX_DiagnosticLog>* handler) {
  collect(mutex_, handler, [&](delivery<VLX_DiagnosticLog>& out) { out.copy(diag_log_instance_); });
}

void vlx_provider::diagnostic_setting_data_enum_instances(
    const VLX_DiagnosticSettingData*, Enum_Instances_Handler<VLX_DiagnosticSettingData>* handler) {
  collect(mutex_, handler,
          [&](delivery<VLX_DiagnosticSettingData>& out) { out.copy(diag_settings_); });
}

Enum_Instances_Status vlx_provider::software_identity_enum_instances(
    const VLX_SoftwareIdentity*, Enum_Instances_Handler<VLX_SoftwareIdentity>* handler) {
  // The driver's and the provider's identities come first, then one firmware identity per module.
  // With two modules that makes at most four instances, and fewer when any of the cached ones is
  // null.
  collect(mutex_, handler, [&](delivery<VLX_SoftwareIdentity>& out) {
    out.copy(driver_identity_);
    out.copy(provider_identity_);
    copy_per_module(out, quillons_, &Quillon::firmware_identity_);
  });
  return ENUM_INSTANCES_OK;
}

Enum_Instances_Status vlx_provider::concrete_job_enum_instances(
    const CIM_ConcreteJob*, Enum_Instances_Handler<CIM_ConcreteJob>* handler) {
  // Jobs come from three places: the modules in the cache, the modules that left it, and the
  // diagnostic test. Reading all three under one hold of the mutex keeps the list to a single
  // state of the provider.
  collect(mutex_, handler, [&](delivery<CIM_ConcreteJob>& out) {
    copy_per_module(out, quillons_, &Quillon::current_job_);
    // A module out of the cache still shows the job of its last operation.
    for (const auto& departed : departed_) out.copy(departed.second->current_job_);
    // The diagnostic job belongs to the provider rather than to a module, so neither loop above
    // would find it.
    out.copy(diag_job_);
  });
  return ENUM_INSTANCES_OK;
}

// Defines an enumeration that differs from its neighbours only in class and module member. The
// member must be a Ref of exactly cls, because copy_per_module deduces one type from both the
// delivery and the member pointer; a mismatched pair does not compile.
#define VLX_PER_MODULE_ENUMERATION(cls, operation, member)                                   \
  Enum_Instances_Status vlx_provider::operation(const cls*,                                  \
                                                Enum_Instances_Handler<cls>* handler) {      \
    collect(mutex_, handler,                                                                 \
            [&](delivery<cls>& out) { copy_per_module(out, quillons_, &Quillon::member); }); \
    return ENUM_INSTANCES_OK;                                                                \
  }

// A new per-module class needs one line here: the class, the provider method and the member of
// Quillon. A class with several instances per module does not fit and needs its own loop, as the
// power sensors below have.
VLX_PER_MODULE_ENUMERATION(VLX_NubrimPort, quillon_enum_instances, port_)
VLX_PER_MODULE_ENUMERATION(VLX_PCIDevice, pci_device_enum_instances, pci_device_)
VLX_PER_MODULE_ENUMERATION(VLX_PCISlot, pci_slot_enum_instances, pci_slot_)
VLX_PER_MODULE_ENUMERATION(VLX_PhysicalPackage, physical_package_enum_instances, physical_package_)
VLX_PER_MODULE_ENUMERATION(VLX_NubrimModule, module_enum_instances, module_)
VLX_PER_MODULE_ENUMERATION(VLX_ProtocolEndpoint, protocol_endpoint_enum_instances,
                           protocol_endpoint_)
VLX_PER_MODULE_ENUMERATION(VLX_LogicalSSD, logical_ssd_enum_instances, logical_ssd_)
VLX_PER_MODULE_ENUMERATION(VLX_SSDStatistics, ssd_statistics_enum_instances, statistics_)
VLX_PER_MODULE_ENUMERATION(VLX_StorageExtent, storage_extent_enum_instances, storage_extent_)
VLX_PER_MODULE_ENUMERATION(VLX_TemperatureSensor, temperature_sensor_enum_instances,
                           temperature_sensor_)
#undef VLX_PER_MODULE_ENUMERATION

Enum_Instances_Status vlx_provider::power_sensor_enum_instances(
    const VLX_PowerSensor*, Enum_Instances_Handler<VLX_PowerSensor>* handler) {
  // A module holds a collection of power sensors, so the loop is nested: modules with three
  // sensors and one sensor give four instances, those of the first module first. Null modules and
  // null sensors add nothing.
  collect(mutex_, handler, [&](delivery<VLX_PowerSensor>& out) {
    if (quillons_)
      for (const auto& q : *quillons_)
        if (q)
          for (const auto& sensor : q->power_sensors_) out.copy(sensor);
  });
  return ENUM_INSTANCES_OK;
}

Enum_Instances_Status vlx_provider::software_installation_service_enum_instances(
    const VLX_SoftwareInstallationService*,
    Enum_Instances_Handler<VLX_SoftwareInstallationService>* handler) {
  collect(mutex_, handler, [&](delivery<VLX_SoftwareInstallationService>& out) {
    // Unlike the other per-module classes, the service also depends on device_available_: without
    // the device product no installation service is offered, whatever the module list holds.
    if (device_available_) copy_per_module(out, quillons_, &Quillon::installation_service_);
  });
  return ENUM_INSTANCES_OK;
}

}  // namespace cimple
