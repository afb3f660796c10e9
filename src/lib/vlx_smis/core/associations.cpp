// The enumerations of the 27 associations: each instance new, its two
// references copies of cached instances in the base namespace (the
// conformance association's profile keeps the registration namespace).
#include <mutex>

#include "vlx_mgmt_mzl/nbm/nbm_mgr.h"
#include "vlx_smis/core/enum_support.h"
#include "vlx_smis/core/profile_element.h"
#include "vlx_smis/core/vlx_provider.h"
#include "vlx_smis/model/quillon.h"

namespace cimple {

using enum_support::collect;
using enum_support::delivery;

namespace {

// Answers each association enumeration from instances the provider already caches. Each method
// hands collect the provider's mutex, key_copies_ and the server's handler, along with a lambda
// that calls link once per pair, naming two reference properties and the instance for each. The
// lambdas take no lock themselves and leave that to collect. Some methods first test
// device_available_ or a needed instance and then deliver nothing; those with a status return
// ENUM_INSTANCES_OK even so. Where an association has a further property, it is set through the
// pointer link returns, after a null test.
constexpr uint16 STATUS_UNKNOWN = 0;
constexpr uint16 STATUS_CURRENT = 2;
constexpr uint16 STATUS_INSTALLED = 6;

// ElementSoftwareStatus is an array, so one identity can report both values at once. Shared by the
// provider, the firmware and a driver that serves modules.
const Array<uint16> current_and_installed{STATUS_CURRENT, STATUS_INSTALLED};

// Calls fn for each module of the array (empty slots skipped).
template <class Fn>
void each_module(const quillon_array& quillons, Fn fn) {
  // A missing array counts as zero modules, so callers need no test of their own. Since fn is
  // called once per module, a return inside a caller's lambda skips just that module and the loop
  // goes on.
  if (!quillons) return;
  for (const auto& q : *quillons)
    if (q) fn(*q);
}

// Calls fn for each entry of the diagnostic log, oldest first.
template <class Fn>
void each_entry(const std::shared_ptr<diag_log>& log, Fn fn) {
  // Before a log exists there are no entries, which makes the record associations empty and not an
  // error.
  if (!log) return;
  for (std::uint32_t i = 0; i < log->num_entries(); ++i)
    if (const auto entry = log->get_entry(i)) fn(*entry);
}

}  // namespace

void vlx_provider::corresponding_setting_data_record_enum_instances(
    const VLX_CorrespondingSettingDataRecord*,
    Enum_Instances_Handler<VLX_CorrespondingSettingDataRecord>* handler) {
  using A = VLX_CorrespondingSettingDataRecord;
  collect(mutex_, key_copies_, handler, [&](delivery<A>& out) {
    // With the device unavailable the result is empty, even if a log is still held in memory.
    if (!device_available_) return;
    each_entry(diag_log_, [&](const diag_log_entry& e) {
      // Each entry carries both of its records, so they are paired directly and need no matching
      // by key: three entries call for three links.
      out.link(&A::DataRecord, e.completion, &A::SettingsRecord, e.setting, base_namespace_);
    });
  });
}

void vlx_provider::log_manages_record_enum_instances(
    const VLX_LogManagesRecord*, Enum_Instances_Handler<VLX_LogManagesRecord>* handler) {
  using A = VLX_LogManagesRecord;
  collect(mutex_, key_copies_, handler, [&](delivery<A>& out) {
    // The log instance is one end of every link below, so without it there is nothing to deliver.
    if (!device_available_ || !diag_log_instance_) return;
    each_entry(diag_log_, [&](const diag_log_entry& e) {
      // The setting and the completion are separate records of the same log, hence two links per
      // entry: five entries call for ten.
      out.link(&A::Log, diag_log_instance_, &A::Record, e.setting, base_namespace_);
      out.link(&A::Log, diag_log_instance_, &A::Record, e.completion, base_namespace_);
    });
  });
}

void vlx_provider::record_applies_to_element_enum_instances(
    const VLX_RecordAppliesToElement*, Enum_Instances_Handler<VLX_RecordAppliesToElement>* handler) {
  using A = VLX_RecordAppliesToElement;
  collect(mutex_, key_copies_, handler, [&](delivery<A>& out) {
    if (!device_available_) return;
    each_entry(diag_log_, [&](const diag_log_entry& e) {
      // The port comes from the log entry, not from quillons_, so a record is tied to the port
      // stored with it whatever modules the array holds now. Both records of the entry point to
      // that port.
      out.link(&A::Antecedent, e.setting, &A::Dependent, e.port, base_namespace_);
      out.link(&A::Antecedent, e.completion, &A::Dependent, e.port, base_namespace_);
    });
  });
}

void vlx_provider::affected_job_element_enum_instances(
    const VLX_AffectedJobElement*, Enum_Instances_Handler<VLX_AffectedJobElement>* handler) {
  using A = VLX_AffectedJobElement;
  collect(mutex_, key_copies_, handler, [&](delivery<A>& out) {
    if (!device_available_) return;
    // No loop: the provider keeps a single job and the port that belongs to it, so this gives one
    // association at most.
    out.link(&A::AffectedElement, diag_job_port_, &A::AffectingElement, diag_job_,
             base_namespace_);
  });
}

void vlx_provider::owning_job_element_enum_instances(
    const VLX_OwningJobElement*, Enum_Instances_Handler<VLX_OwningJobElement>* handler) {
  using A = VLX_OwningJobElement;
  collect(mutex_, key_copies_, handler, [&](delivery<A>& out) {
    if (!device_available_) return;
    // The diagnostic test owns the job, while the port the job works on is reported by the
    // affected-element association above.
    out.link(&A::OwningElement, diag_test_, &A::OwnedElement, diag_job_, base_namespace_);
  });
}

Enum_Instances_Status vlx_provider::associated_sensor_enum_instances(
    const VLX_AssociatedSensor*, Enum_Instances_Handler<VLX_AssociatedSensor>* handler) {
  using A = VLX_AssociatedSensor;
  collect(mutex_, key_copies_, handler, [&](delivery<A>& out) {
    each_module(quillons_, [&](const Quillon& q) {
      // The package is the Dependent of every link of this module, so a module without one is
      // passed over; the others are still reported.
      if (!q.physical_package_) return;
      out.link(&A::Antecedent, q.temperature_sensor_, &A::Dependent, q.physical_package_,
               base_namespace_);
      // One link per power sensor on top of the temperature sensor's: a module with two power
      // sensors asks for three, all to the same package.
      for (const auto& sensor : q.power_sensors_)
        out.link(&A::Antecedent, sensor, &A::Dependent, q.physical_package_, base_namespace_);
    });
  });
  return ENUM_INSTANCES_OK;
}

Enum_Instances_Status vlx_provider::available_diagnostic_service_enum_instances(
    const VLX_AvailableDiagnosticService*,
    Enum_Instances_Handler<VLX_AvailableDiagnosticService>* handler) {
  using A = VLX_AvailableDiagnosticService;
  collect(mutex_, key_copies_, handler, [&](delivery<A>& out) {
    // One test instance serves all modules, so it is checked once, before the loop.
    if (!device_available_ || !diag_test_) return;
    each_module(quillons_, [&](const Quillon& q) {
      out.link(&A::ServiceProvided, diag_test_, &A::UserOfService, q.port_, base_namespace_);
    });
  });
  return ENUM_INSTANCES_OK;
}

Enum_Instances_Status vlx_provider::element_capabilities_enum_instances(
    const VLX_ElementCapabilities*, Enum_Instances_Handler<VLX_ElementCapabilities>* handler) {
  using A = VLX_ElementCapabilities;
  collect(mutex_, key_copies_, handler, [&](delivery<A>& out) {
    // Depends on neither the device nor the modules: the test and its capabilities are single
    // instances of the provider, linked once.
    out.link(&A::ManagedElement, diag_test_, &A::Capabilities, diag_capabilities_, base_namespace_);
  });
  return ENUM_INSTANCES_OK;
}

void vlx_provider::element_setting_data_enum_instances(
    const VLX_ElementSettingData*, Enum_Instances_Handler<VLX_ElementSettingData>* handler) {
  using A = VLX_ElementSettingData;
  collect(mutex_, key_copies_, handler, [&](delivery<A>& out) {
    // Also a single link without a device test, so the test's settings can be enumerated while the
    // device is unavailable.
    out.link(&A::ManagedElement, diag_test_, &A::SettingData, diag_settings_, base_namespace_);
  });
}

void vlx_provider::use_of_log_enum_instances(const VLX_UseOfLog*,
                                             Enum_Instances_Handler<VLX_UseOfLog>* handler) {
  using A = VLX_UseOfLog;
  collect(mutex_, key_copies_, handler, [&](delivery<A>& out) {
    // The log instance itself is linked, not its entries, so an empty log is still reported as
    // used by the test.
    out.link(&A::Antecedent, diag_log_instance_, &A::Dependent, diag_test_, base_namespace_);
  });
}

// One instance per module, linking the two instances the module's q names,
// when the guard holds.
#define VLX_PER_MODULE_ASSOCIATION(cls, operation, guard, left, from, right, to)          \
  Enum_Instances_Status vlx_provider::operation(const cls*,                               \
                                                Enum_Instances_Handler<cls>* handler) {   \
    collect(mutex_, key_copies_, handler, [&](delivery<cls>& out) {                                    \
      if (!(guard)) return;                                                               \
      each_module(quillons_, [&](const Quillon& q) {                                      \
        out.link(&cls::left, from, &cls::right, to, base_namespace_);                     \
      });                                                                                 \
    });                                                                                   \
    return ENUM_INSTANCES_OK;                                                             \
  }

// The arguments after the guard are property, instance, property, instance. They are pasted into
// the lambda, where q is the current module, so that name is fixed. The guard is evaluated inside
// collect's callback and not at method entry. Three of the nine uses need device_available_,
// ControlledBy needs the controller, and the remaining five pass true. Either side may be a shared
// instance: with four modules, system_ is the Antecedent of four access point links.
VLX_PER_MODULE_ASSOCIATION(VLX_HostedAccessPoint, hosted_access_point_enum_instances,
                           device_available_, Antecedent, system_, Dependent,
                           q.protocol_endpoint_)
VLX_PER_MODULE_ASSOCIATION(VLX_SystemPackaging, system_packaging_enum_instances, device_available_,
                           Antecedent, q.physical_package_, Dependent, system_)
VLX_PER_MODULE_ASSOCIATION(VLX_ControlledBy, controlled_by_enum_instances, bool(controller_),
                           Antecedent, controller_, Dependent, q.port_)
VLX_PER_MODULE_ASSOCIATION(VLX_ConcreteIdentity, concrete_identity_enum_instances, true,
                           SystemElement, q.port_, SameElement, q.pci_device_)
VLX_PER_MODULE_ASSOCIATION(VLX_ElementStatisticalData, element_statistical_data_enum_instances,
                           true, ManagedElement, q.port_, Stats, q.statistics_)
VLX_PER_MODULE_ASSOCIATION(VLX_DeviceSAPImplementation, device_sap_implementation_enum_instances,
                           true, Antecedent, q.port_, Dependent, q.protocol_endpoint_)
VLX_PER_MODULE_ASSOCIATION(VLX_SAPAvailableForElement, sap_available_for_element_enum_instances,
                           true, AvailableSAP, q.protocol_endpoint_, ManagedElement,
                           q.logical_ssd_)
VLX_PER_MODULE_ASSOCIATION(VLX_MediaPresent, media_present_enum_instances, device_available_,
                           Antecedent, q.logical_ssd_, Dependent, q.storage_extent_)
VLX_PER_MODULE_ASSOCIATION(VLX_PackageInSlot, package_in_slot_enum_instances, true, Antecedent,
                           q.pci_slot_, Dependent, q.physical_package_)
#undef VLX_PER_MODULE_ASSOCIATION

Enum_Instances_Status vlx_provider::service_affects_element_enum_instances(
    const VLX_ServiceAffectsElement*, Enum_Instances_Handler<VLX_ServiceAffectsElement>* handler) {
  using A = VLX_ServiceAffectsElement;
  collect(mutex_, key_copies_, handler, [&](delivery<A>& out) {
    // Covers both kinds of link below, so an unavailable device hides the installation services
    // here, while the hosted-service enumeration still lists them.
    if (!device_available_) return;
    each_module(quillons_, [&](const Quillon& q) {
      out.link(&A::AffectedElement, q.pci_device_, &A::AffectingElement, q.installation_service_,
               base_namespace_);
      // The installation service is the module's own, but the test is shared, so with four modules
      // it appears in four of the eight links.
      out.link(&A::AffectedElement, q.port_, &A::AffectingElement, diag_test_, base_namespace_);
    });
  });
  return ENUM_INSTANCES_OK;
}

Enum_Instances_Status vlx_provider::hosted_service_enum_instances(
    const VLX_HostedService*, Enum_Instances_Handler<VLX_HostedService>* handler) {
  using A = VLX_HostedService;
  collect(mutex_, key_copies_, handler, [&](delivery<A>& out) {
    // Outside the loop because the test exists once; inside, it would be reported again for each
    // module. Two modules call for three links: this one and two installation services.
    out.link(&A::Antecedent, system_, &A::Dependent, diag_test_, base_namespace_);
    each_module(quillons_, [&](const Quillon& q) {
      out.link(&A::Antecedent, system_, &A::Dependent, q.installation_service_, base_namespace_);
    });
  });
  return ENUM_INSTANCES_OK;
}

Enum_Instances_Status vlx_provider::system_device_enum_instances(
    const VLX_SystemDevice*, Enum_Instances_Handler<VLX_SystemDevice>* handler) {
  using A = VLX_SystemDevice;
  collect(mutex_, key_copies_, handler, [&](delivery<A>& out) {
    // Generic because the devices are references to different classes; the system side and both
    // property names stay the same for each.
    const auto part = [&](const auto& device) {
      out.link(&A::GroupComponent, system_, &A::PartComponent, device, base_namespace_);
    };
    // The controller is shared by the modules, so it is added once, before the loop. With three
    // modules of two power sensors each, 1 + 3 * (4 + 2) = 19 links are requested.
    part(controller_);
    each_module(quillons_, [&](const Quillon& q) {
      part(q.pci_device_);
      part(q.port_);
      part(q.logical_ssd_);
      part(q.temperature_sensor_);
      for (const auto& sensor : q.power_sensors_) part(sensor);
    });
  });
  return ENUM_INSTANCES_OK;
}

Enum_Instances_Status vlx_provider::installed_software_identity_enum_instances(
    const VLX_InstalledSoftwareIdentity*,
    Enum_Instances_Handler<VLX_InstalledSoftwareIdentity>* handler) {
  using A = VLX_InstalledSoftwareIdentity;
  collect(mutex_, key_copies_, handler, [&](delivery<A>& out) {
    // Driver and provider software exist once per system and are linked once; firmware belongs to
    // a module. Two modules therefore call for four links.
    out.link(&A::System, system_, &A::InstalledSoftware, driver_identity_, base_namespace_);
    out.link(&A::System, system_, &A::InstalledSoftware, provider_identity_, base_namespace_);
    each_module(quillons_, [&](const Quillon& q) {
      out.link(&A::System, system_, &A::InstalledSoftware, q.firmware_identity_, base_namespace_);
    });
  });
  return ENUM_INSTANCES_OK;
}

Enum_Instances_Status vlx_provider::element_software_identity_enum_instances(
    const VLX_ElementSoftwareIdentity*,
    Enum_Instances_Handler<VLX_ElementSoftwareIdentity>* handler) {
  using A = VLX_ElementSoftwareIdentity;
  collect(mutex_, key_copies_, handler, [&](delivery<A>& out) {
    // The driver counts as current only while the device is available and at least one module is
    // present. With quillon_count_ at 0 its status is the single value 0, and the association is
    // still requested.
    const bool driver_serves = device_available_ && quillon_count_ > 0;
    // link returns the new instance so that its status can be filled in; on null there is nothing
    // to set, and the links after it still go ahead.
    if (A* a =
            out.link(&A::Antecedent, driver_identity_, &A::Dependent, controller_, base_namespace_))
      a->ElementSoftwareStatus.set(driver_serves ? current_and_installed
                                                 : Array<uint16>{STATUS_UNKNOWN});
    // The status needs no condition here: a provider that answers this call is installed and
    // running.
    if (A* a =
            out.link(&A::Antecedent, provider_identity_, &A::Dependent, system_, base_namespace_))
      a->ElementSoftwareStatus.set(current_and_installed);
    each_module(quillons_, [&](const Quillon& q) {
      // Firmware is tied to the module's PCI device, whereas the driver above is tied to the
      // shared controller.
      if (A* a = out.link(&A::Antecedent, q.firmware_identity_, &A::Dependent, q.pci_device_,
                          base_namespace_))
        a->ElementSoftwareStatus.set(current_and_installed);
    });
  });
  return ENUM_INSTANCES_OK;
}

Enum_Instances_Status vlx_provider::realizes_enum_instances(
    const VLX_Realizes*, Enum_Instances_Handler<VLX_Realizes>* handler) {
  using A = VLX_Realizes;
  collect(mutex_, key_copies_, handler, [&](delivery<A>& out) {
    each_module(quillons_, [&](const Quillon& q) {
      // The same physical module stands behind both its PCI device and its logical drive, so it is
      // the Antecedent of two links.
      out.link(&A::Antecedent, q.module_, &A::Dependent, q.pci_device_, base_namespace_);
      out.link(&A::Antecedent, q.module_, &A::Dependent, q.logical_ssd_, base_namespace_);
    });
  });
  return ENUM_INSTANCES_OK;
}

Enum_Instances_Status vlx_provider::container_enum_instances(
    const VLX_Container*, Enum_Instances_Handler<VLX_Container>* handler) {
  using A = VLX_Container;
  collect(mutex_, key_copies_, handler, [&](delivery<A>& out) {
    each_module(quillons_, [&](const Quillon& q) {
      A* a = out.link(&A::GroupComponent, q.physical_package_, &A::PartComponent, q.module_,
                      base_namespace_);
      // The link has been made by now, so this return gives up only the location. A missing
      // manager leaves LocationWithinContainer unset and keeps the association.
      if (!a || !nbm_mgr_) return;
      // The module manager's cached record: no device is asked.
      const auto record = nbm_mgr_->get_cached_data(q.uuid());
      // The location is optional at three levels: the record may be absent, may say it has no
      // location, or may return a null pointer. All three are tested before the dereference, in
      // this order.
      if (record && record->has_location_in_adapter() && record->get_location_in_adapter())
        a->LocationWithinContainer.set(String(*record->get_location_in_adapter()));
    });
  });
  return ENUM_INSTANCES_OK;
}

void vlx_provider::element_conforms_to_profile_enum_instances(
    const VLX_ElementConformsToProfile*,
    Enum_Instances_Handler<VLX_ElementConformsToProfile>* handler) {
  using A = VLX_ElementConformsToProfile;
  collect(mutex_, key_copies_, handler, [&](delivery<A>& out) {
    for (const auto& entry : profiles_) {
      // A profile slot may be empty; it is skipped and the remaining profiles are still reported.
      if (!entry.second) continue;
      const Ref<VLX_RegisteredProfile>& profile = entry.second->profile();
      // The namespace is read from the profile instance itself, and a null profile gives an empty
      // string where a dereference would crash.
      const std::string profile_ns = profile ? profile->name_space.str() : std::string();
      // One association per conforming element, all naming the same profile: a profile with three
      // elements asks for three. This form of link takes a namespace for each side, because the
      // two ends can lie in different ones.
      for (const auto& element : entry.second->elements())
        out.link(&A::ConformantStandard, profile, profile_ns, &A::ManagedElement, element,
                 base_namespace_);
    }
  });
}

}  // namespace cimple
