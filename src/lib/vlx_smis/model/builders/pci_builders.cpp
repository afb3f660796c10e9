// The module's PCI function, the slot its card occupies and the card as a
// physical package.
#include "vlx_smis/model/builders/builder_support.h"
#include "vlx_smis/model/builders/builders.h"

namespace cimple {

using builder_support::put;

namespace {
// The slot's bandwidth compatibility as health: incompatible is a major
// failure, suboptimal a warning, anything else (or nothing known) OK.
uint16 slot_health(const nbm_record& nbm) {
  // A record without the field gets the same 5 as the default case, and the getter is consulted
  // only once the field is known to be there.
  if (!nbm->has_pcie_bandwidth_compatibility()) return 5;
  switch (nbm->get_pcie_bandwidth_compatibility()) {
    case SC_INCOMPATIBLE: return 20;
    case SC_SUBOPTIMAL: return 10;
    // Also takes in compatibility values that have no case above, so a newly added one reads as OK
    // until it is given its own case.
    default: return 5;
  }
}
}  // namespace

// Combines two records: the module's, which must be present because it is dereferenced at once,
// and the card's, which may be null. DeviceID and InstanceID are left to
// populate_pci_device_key_properties. The two functions write different properties, so either may
// run first.
void populate_pci_device(const Ref<VLX_PCIDevice>& ref, const std::string& name_space,
                         const std::string& system_name, const std::string& manufacturer,
                         const nbm_record& nbm, const adapter_record& adapter) {
  VLX_PCIDevice& d = *ref;
  d.name_space = name_space;
  put(d.SystemCreationClassName, "VLX_ComputerSystem");
  put(d.CreationClassName, "VLX_PCIDevice");
  put(d.SystemName, system_name);
  // The fallback text means ElementName and Name get a value even when the module reports no PCI
  // address.
  const std::string address = nbm->has_pci_addr()
                                  ? builder_support::text_of(nbm->get_pci_addr())
                                  : std::string("Unknown");
  put(d.ElementName, address);
  put(d.Name, address);
  put(d.DomainNumber, 0);
  VLX_PUT_PRESENT(d.BusNumber, nbm, pci_bus);
  VLX_PUT_PRESENT(d.DeviceNumber, nbm, pci_device);
  VLX_PUT_PRESENT(d.FunctionNumber, nbm, pci_function);
  VLX_PUT_PRESENT(d.PCIDeviceID, nbm, pci_device_id);
  VLX_PUT_PRESENT(d.VendorID, nbm, pci_vendor_id);
  VLX_PUT_PRESENT(d.SubsystemID, nbm, pci_subsys_device_id);
  VLX_PUT_PRESENT(d.SubsystemVendorID, nbm, pci_subsys_vendor_id);
  // Without a card record this whole block is skipped, including the two constants, so
  // ProductFamily and PowerCompatibility are not written either.
  if (adapter) {
    VLX_PUT_PRESENT(d.AdapterUuid, adapter, uuid);
    put(d.ProductFamily, 0);
    put(d.PowerCompatibility, 2);
    // Comparing with zero turns the record's number into a boolean, so any nonzero value counts as
    // enabled. An absent field leaves the property untouched instead of reporting false.
    if (adapter->has_power_monitor_enabled())
      put(d.PowerMonitorEnabled, adapter->get_power_monitor_enabled() != 0);
    VLX_PUT_PRESENT(d.PowerLimitWatts, adapter, power_limit_watts);
    VLX_PUT_PRESENT(d.AdapterType, adapter, board_kind);
    // This is the first of two writes to SlotPowerWatts and must stay ahead of the module's. With
    // 25 from the card and 75 from the module the result is 75; if the module has no figure, 25
    // stands.
    VLX_PUT_PRESENT(d.SlotPowerWatts, adapter, pcie_slot_power_watts);
  }
  // Absent and disabled stay distinct for both power loss flags: a missing field writes nothing, a
  // zero writes false.
  if (nbm->has_powerloss_protect_avail())
    put(d.PowerlossProtectionAvailable, nbm->get_powerloss_protect_avail() != 0);
  if (nbm->has_powerloss_protect_enabled())
    put(d.PowerlossProtectionEnabled, nbm->get_powerloss_protect_enabled() != 0);
  // The compatibility value is published as reported here, and the same field is turned into
  // HealthState by slot_health at the end.
  VLX_PUT_PRESENT(d.BandwidthCompatibility, nbm, pcie_bandwidth_compatibility);
  VLX_PUT_PRESENT(d.LinkWidth, nbm, pcie_link_lanes);
  VLX_PUT_PRESENT(d.LinkSpeed, nbm, pcie_link_speed_gtps);
  VLX_PUT_PRESENT(d.BandwidthMBps, nbm, pcie_bandwidth_mbps);
  // The module's own figure, when it has one, is the better one.
  VLX_PUT_PRESENT(d.SlotPowerWatts, nbm, pcie_slot_power_watts);
  put(d.Availability, 3);
  put(d.Caption, "PCI-E Device");
  put(d.ClassCode, 1);
  put(d.Description,
      "An instance derived from the PCIDevice class representing the PCI-E subsystem of a " +
          manufacturer + " drive.");
  put(d.EnabledState, 2);
  put(d.MaxNumberControlled, 1);
  put<uint16>(d.OperationalStatus, {2});
  put(d.ProtocolSupported, 1);
  put(d.ProtocolDescription, "PCI-E Nubrim");
  // Only the health follows the slot. A suboptimal link gives HealthState 10 while
  // OperationalStatus above stays at 2.
  put(d.HealthState, slot_health(nbm));
}

// Adds the identity of one device, and does nothing when the reference is null. DeviceID is the
// bare device name, while InstanceID is built from the key: "k1" becomes "k1:pci".
void populate_pci_device_key_properties(const Ref<VLX_PCIDevice>& ref, const char* device_name,
                                        const std::string& device_key) {
  if (!ref) return;
  put(ref->DeviceID, device_name);
  put(ref->InstanceID, device_key + ":pci");
}

// The system name is accepted but takes no part in the result. Tag, Name, ElementName and
// InstanceID come from populate_pci_slot_key_properties.
void populate_pci_slot(const Ref<VLX_PCISlot>& ref, const std::string& name_space,
                       const std::string& /*system_name*/, const std::string& manufacturer,
                       const nbm_record& nbm) {
  VLX_PCISlot& s = *ref;
  s.name_space = name_space;
  put(s.CreationClassName, "VLX_PCISlot");
  put(s.Description,
      "An instance derived from the Slot class representing the PCI slot where a " +
          manufacturer + " device is installed.");
  put(s.Caption, "PCI Slot");
  put<uint16>(s.ConnectorType, {43});
  put(s.ConnectorLayout, 18);
  // The slot number is the only value taken from the module's record; the rest is constant or
  // built from the manufacturer.
  VLX_PUT_PRESENT(s.Number, nbm, pci_slot_num);
}

// The ":slot" suffix keeps this InstanceID apart from the ":pci" one made from the same device
// key. Tag and Name carry the device name alone. A null reference is ignored.
void populate_pci_slot_key_properties(const Ref<VLX_PCISlot>& ref, const char* device_name,
                                      const std::string& device_key) {
  if (!ref) return;
  put(ref->Tag, device_name);
  put(ref->ElementName, device_key + ":slot");
  put(ref->Name, device_name);
  put(ref->InstanceID, device_key + ":slot");
}

// Describes the card, not the module, so the part numbers come from the adapter record. That
// record is handed on without the null test that populate_pci_device makes.
void populate_physical_package(const Ref<VLX_PhysicalPackage>& ref, const std::string& name_space,
                               const std::string& manufacturer, const adapter_record& adapter) {
  VLX_PhysicalPackage& p = *ref;
  p.name_space = name_space;
  put(p.CreationClassName, "VLX_PhysicalPackage");
  builder_support::put_part_numbers(p, adapter, true);
  put(p.Manufacturer, manufacturer);
  put(p.CanBeFRUed, true);
  put(p.Caption, "Physical Package");
  put(p.Description, "An instance derived from the PhysicalPackage class representing a " +
                         manufacturer + " NAND flash adapter card.");
  put(p.HealthState, 5);
  put(p.HotSwappable, false);
  put<uint16>(p.OperationalStatus, {2});
  put(p.PackageType, 9);
  put(p.PoweredOn, true);
  put(p.RemovalConditions, 3);
  put(p.VendorEquipmentType, "PCI-E flash adapter card");
}

// A package is identified by manufacturer and uuid, not by a device key. "Acme" and "1234" give
// the Tag "Acme1234", with no separator, and the InstanceID "Acme:1234:package". A null reference
// is ignored.
void populate_physical_package_key_properties(const Ref<VLX_PhysicalPackage>& ref,
                                              const std::string& manufacturer,
                                              const std::string& uuid) {
  if (!ref) return;
  put(ref->Tag, manufacturer + uuid);
  const std::string name = manufacturer + " NAND flash adapter card " + uuid;
  put(ref->ElementName, name);
  put(ref->Name, name);
  put(ref->InstanceID, manufacturer + ":" + uuid + ":package");
}

}  // namespace cimple
