// The module as a chip, its port and the host's port controller (the
// driver).
#include "vlx_smis/model/builders/builder_support.h"
#include "vlx_smis/model/builders/builders.h"

namespace cimple {

using builder_support::put;

// First of two steps for a module. populate_module_key_properties has to run after this one,
// because it replaces the serial number that the part number helper may have written.
void populate_module(const Ref<VLX_NubrimModule>& ref, const std::string& name_space,
                     const std::string& manufacturer, const nbm_record& nbm) {
  VLX_NubrimModule& m = *ref;
  m.name_space = name_space;
  put(m.CreationClassName, "VLX_NubrimModule");
  builder_support::put_part_numbers(m, nbm, false);
  put(m.Manufacturer, manufacturer);
  put(m.CanBeFRUed, true);
  put(m.Caption, "Nubrim Module");
  put(m.Description, "An instance derived from the Chip class representing a discrete " +
                         manufacturer + " flash memory module within a PhysicalPackage.");
  put(m.HealthState, 5);
  put(m.HotSwappable, false);
  put<uint16>(m.OperationalStatus, {2});
  put(m.PoweredOn, true);
  put(m.FormFactor, 6);
  put(m.RemovalConditions, 3);
  put(m.VendorEquipmentType, "Flash Memory Module");
}

// Second step for a module, skipped when the reference is null. Running it before populate_module
// could let the builder's serial number win over the uuid.
void populate_module_key_properties(const Ref<VLX_NubrimModule>& ref,
                                    const std::string& manufacturer, const std::string& uuid) {
  if (!ref) return;
  VLX_NubrimModule& m = *ref;
  // Tag has the same form as a package's, manufacturer directly followed by uuid; the ":module"
  // and ":package" suffixes of InstanceID separate the two kinds.
  put(m.Tag, manufacturer + uuid);
  const std::string name = manufacturer + " NAND flash module " + uuid;
  put(m.ElementName, name);
  put(m.Name, name);
  // The uuid is the module's serial number, whatever the builder wrote.
  put(m.SerialNumber, uuid);
  put(m.InstanceID, manufacturer + ":" + uuid + ":module");
}

// Describes the module as a port from its record. DeviceID and InstanceID are added by
// populate_quillon_key_properties, which touches none of the properties written here, so the order
// of the two calls is free.
void populate_quillon(const Ref<VLX_NubrimPort>& ref, const std::string& name_space,
                      const std::string& system_name, const std::string& manufacturer,
                      const nbm_record& nbm) {
  VLX_NubrimPort& p = *ref;
  p.name_space = name_space;
  put(p.SystemCreationClassName, "VLX_ComputerSystem");
  put(p.CreationClassName, "VLX_NubrimPort");
  put(p.SystemName, system_name);
  // The label fills both ElementName and Name, with no "Unknown" fallback such as the PCI address
  // has.
  VLX_PUT_PRESENT(p.ElementName, nbm, device_label);
  VLX_PUT_PRESENT(p.Name, nbm, device_label);
  // The two defaults describe an unsplit device: with neither field in the record, the port is
  // controller number 0 out of a count of 1.
  put(p.VirtualControllerNumber,
      nbm->has_virtual_controller_number() ? nbm->get_virtual_controller_number() : 0);
  put(p.VirtualControllerCount,
      nbm->has_virtual_controller_active_count() ? nbm->get_virtual_controller_active_count() : 1);
  // Marked null by hand, so a reader must test the null flag before using the value. The false
  // beneath it is not a reported answer.
  p.FlashbackAvailability.value = false;
  p.FlashbackAvailability.null = true;
  put(p.Availability, 3);
  put(p.Caption, "Quillon");
  put(p.Description,
      "An instance derived from the DAPort class representing a " + manufacturer + " drive.");
  // 6 Gb/s, in bits per second.
  put(p.MaxSpeed, uint64{6000000000});
  put<uint16>(p.OperationalStatus, {2});
  put(p.PortType, 1);
  put(p.OtherPortType, "PCI-E");
  put(p.UsageRestriction, 3);
}

// DeviceID receives the device name just as populate_pci_device_key_properties writes it, so a
// port and a PCI device filled with the same name can be matched on it. A null reference is
// ignored.
void populate_quillon_key_properties(const Ref<VLX_NubrimPort>& ref, const char* device_name,
                                     const std::string& device_key) {
  if (!ref) return;
  put(ref->InstanceID, device_key + ":drive");
  // The methods find their module by this name.
  put(ref->DeviceID, device_name);
}

// Describes the host's driver and takes no module record. Its identity is written here as well, so
// there is no second step with a device key.
void populate_driver(const Ref<VLX_NubrimPortController>& ref, const std::string& name_space,
                     const std::string& system_name, const std::string& manufacturer,
                     bool available) {
  VLX_NubrimPortController& c = *ref;
  c.name_space = name_space;
  // Availability, HealthState and OperationalStatus follow the flag together: 3, 5 and 2 when
  // available, 2, 0 and 0 when not. EnabledState below is 2 in both cases.
  put(c.Availability, available ? 3 : 2);
  put(c.HealthState, available ? 5 : 0);
  put<uint16>(c.OperationalStatus, {static_cast<uint16>(available ? 2 : 0)});
  put(c.InstanceID, manufacturer + ":" + system_name + ":controller");
  put(c.SystemCreationClassName, "VLX_ComputerSystem");
  put(c.CreationClassName, "VLX_NubrimPortController");
  put(c.SystemName, system_name);
  // The system name is not part of DeviceID, so hosts with the same manufacturer share it;
  // SystemName and InstanceID tell them apart.
  put(c.DeviceID, manufacturer + " drive controller");
  put(c.Caption, "Drive Port Controller");
  put(c.ControllerType, 1);
  put(c.Description, "An instance derived from the PortController class representing the " +
                         manufacturer + " drive controller (driver).");
  put(c.ElementName, manufacturer + " controller (driver)");
  put(c.EnabledState, 2);
  put(c.MaxNumberControlled, 0);
  put(c.Name, manufacturer + " controller (driver)");
  put(c.ProtocolSupported, 1);
  put(c.ProtocolDescription, "PCI-E");
}

}  // namespace cimple
