// The profiles the provider advertises, registered anew by every rebuild so
// that their conforming elements match the modules of that rebuild.
#include <utility>

#include "vlx_smis/core/cast_clone.h"
#include "vlx_smis/core/profile_element.h"
#include "vlx_smis/core/vlx_provider.h"
#include "vlx_smis/model/quillon.h"

namespace cimple {

namespace {

// Organizations as the schema's value map numbers them.
constexpr uint16 DMTF = 2;
constexpr uint16 SNIA = 11;
// This system runs no service-location agent, so nothing is advertised.
constexpr uint16 NOT_ADVERTISED = 2;

// Gives a profile its own copy of a cached instance, typed as the common base class so that
// elements of different classes fit in one list. A later pass that rewrites the cached instance
// leaves the copy as it was taken.
template <class T>
Ref<CIM_ManagedElement> element_copy(const Ref<T>& cached) {
  return Ref<CIM_ManagedElement>(vlx::cast_clone<CIM_ManagedElement>(cached));
}

}  // namespace

// Reads host_name_ and registration_namespace_ at the time of the call, so both must be set first.
// The id joins vendor, host and short name: "Vortelix", "hostA" and "StorageHBA" give
// "Vortelix:hostA:StorageHBA". Two profiles of one host therefore need different short names to
// have different keys.
std::shared_ptr<profile_element> vlx_provider::register_profile(
    Ref<CIM_ManagedElement> element, const char* vendor, const char* short_name,
    const char* registered_name, uint16 organization, const char* version) {
  Ref<VLX_RegisteredProfile> profile(create<VLX_RegisteredProfile>(true));
  const std::string id = std::string(vendor) + ":" + host_name_ + ":" + short_name;
  // The profile lives in the registration namespace, which is configured apart from the namespace
  // of the elements that conform to it.
  profile->name_space = String(registration_namespace_);
  profile->InstanceID.set(String(id));
  profile->ElementName.set(String(id));
  profile->Description.set(String(std::string("A class derived from CIM_RegisteredProfile which "
                                              "advertises supported ") +
                                  vendor + " profiles."));
  profile->RegisteredName.set(String(registered_name));
  profile->RegisteredOrganization.set(organization);
  profile->RegisteredVersion.set(String(version));
  profile->AdvertiseTypes.set(Array<uint16>{NOT_ADVERTISED});
  return std::make_shared<profile_element>(std::move(profile), std::move(element));
}

std::shared_ptr<profile_element> vlx_provider::register_profile(const char* vendor,
                                                                const char* short_name,
                                                                const char* registered_name,
                                                                uint16 organization,
                                                                const char* version) {
  // The null element is dropped by the constructor of profile_element, so such a profile starts
  // with an empty list for add_element to fill.
  return register_profile(Ref<CIM_ManagedElement>(), vendor, short_name, registered_name,
                          organization, version);
}

// Must run after the provider-wide instances, the modules and vendor_name_ are in place, because
// copies and ids are taken here. Assigning to a key puts a new profile_element in place of the
// former one, so the elements of an earlier rebuild do not pile up.
void vlx_provider::init_profile_registration() {
  const char* vendor = vendor_name_.c_str();
  auto& p = profiles_;
  p["HDR"] = register_profile(element_copy(system_), vendor, "HostDiscoveredResources",
                              "Host Discovered Resources Profile", SNIA, "1.2.0");
  p["HBA"] = register_profile(element_copy(controller_), vendor, "StorageHBA",
                              "Storage HBA Profile", SNIA, "1.4.0");
  p["SWI"] = register_profile(element_copy(driver_identity_), vendor, "SoftwareInventory",
                              "Software Inventory Profile", DMTF, "1.0.1");
  // Registration takes one element, so the second identity is added here. With two modules this
  // profile ends with 2 + 2 = 4 elements.
  p["SWI"]->add_element(element_copy(provider_identity_));
  p["CDM"] = register_profile(element_copy(diag_test_), vendor, "CommonDiagModel",
                              "Diagnostics Profile", DMTF, "2.0.0a");
  p["DAP"] = register_profile(vendor, "DAPorts", "Direct Access Ports Profile", SNIA, "1.4.0");
  p["SWU"] = register_profile(vendor, "SoftwareUpdate", "Software Update Profile", DMTF, "1.0.0");
  p["DDL"] = register_profile(vendor, "DiskDriveLite", "Disk Drive Lite Profile", SNIA, "1.4.0");
  p["SEN"] = register_profile(vendor, "Sensors", "Sensors Profile", SNIA, "1.0.0");
  p["PCI"] = register_profile(vendor, "PCIDevice", "PCI Device Profile", DMTF, "1.0.0a");
  p["PHY"] = register_profile(vendor, "PhysicalAsset", "Physical Asset Profile", DMTF, "1.0.2");
  // Without a module array the six profiles registered without an element stay registered and
  // empty.
  if (!quillons_) return;
  for (const auto& q : *quillons_) {
    if (!q) continue;
    p["SWI"]->add_element(element_copy(q->firmware_identity_));
    p["DAP"]->add_element(element_copy(q->port_));
    p["SWU"]->add_element(element_copy(q->installation_service_));
    p["DDL"]->add_element(element_copy(q->logical_ssd_));
    p["SEN"]->add_element(element_copy(q->temperature_sensor_));
    // A module with five power sensors adds six elements to this profile, counting its temperature
    // sensor.
    for (const auto& sensor : q->power_sensors_) p["SEN"]->add_element(element_copy(sensor));
    p["PCI"]->add_element(element_copy(q->pci_device_));
    p["PHY"]->add_element(element_copy(q->physical_package_));
  }
}

}  // namespace cimple
