// The instance builders of one flash module's CIM instances (and of the
// host's controller and its provider and driver identities): each builder
// fills a new instance, created with its class defaults, with the values a
// client sees from the start; each key builder writes the key and naming
// properties, and runs again whenever the module's device names may have
// changed.
//
// Builders are pure functions of their arguments: no lock, no clock, no
// manager. A value taken from a record is written only when the record
// reports the attribute present; nothing throws out of a builder except an
// allocation failure. Key builders do nothing on a null reference.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include <boost/shared_ptr.hpp>

#include "vlx_mgmt_mzl/adapter/generated/adapter.h"
#include "vlx_mgmt_mzl/nbm/generated/nbm.h"
#include "vlx_mgmt_mzl/nbm_format/generated/nbm_format.h"
#include "vlx_smis/cim_classes.h"

namespace cimple {

using nbm_record = boost::shared_ptr<vlx::nbm>;
using adapter_record = boost::shared_ptr<vlx::adapter>;
using format_record = boost::shared_ptr<vlx::nbm_format>;

// A single-precision value rounded to the nearest whole number, halves away
// from zero (84.5 gives 85, -2.5 gives -3); empty when the value is not
// finite or its rounding lies outside the signed 32-bit range. Setpoints and
// readings round through this one function.
std::optional<sint32> round_half_away(real32 value);

// Volts (or watts, amperes) as thousandths: the exact product by 1000,
// truncated toward zero; empty when not finite or outside 32 bits.
std::optional<sint32> to_thousandths(real32 value);

// Module, port and controller.
void populate_module(const Ref<VLX_NubrimModule>& ref, const std::string& name_space,
                     const std::string& manufacturer, const nbm_record& nbm);
void populate_module_key_properties(const Ref<VLX_NubrimModule>& ref,
                                    const std::string& manufacturer, const std::string& uuid);
void populate_quillon(const Ref<VLX_NubrimPort>& ref, const std::string& name_space,
                      const std::string& system_name, const std::string& manufacturer,
                      const nbm_record& nbm);
void populate_quillon_key_properties(const Ref<VLX_NubrimPort>& ref, const char* device_name,
                                     const std::string& device_key);
void populate_driver(const Ref<VLX_NubrimPortController>& ref, const std::string& name_space,
                     const std::string& system_name, const std::string& manufacturer,
                     bool available);

// Logical SSD, storage extent and statistics. A null format record reads as
// an empty one: the limits it would give stay unset.
void populate_ssd(const Ref<VLX_LogicalSSD>& ref, const std::string& name_space,
                  const std::string& system_name, const std::string& manufacturer,
                  const nbm_record& nbm, const format_record& format);
void populate_ssd_key_properties(const Ref<VLX_LogicalSSD>& ref, const char* device_name,
                                 const char* storage_device_name, const std::string& storage_key);
void populate_storage(const Ref<VLX_StorageExtent>& ref, const std::string& name_space,
                      const std::string& system_name, const std::string& manufacturer);
void populate_storage_key_properties(const Ref<VLX_StorageExtent>& ref, const char* device_name,
                                     const char* storage_device_name,
                                     const std::string& storage_key);
// The system name is not used: the statistics carry no SystemName.
void populate_stats(const Ref<VLX_SSDStatistics>& ref, const std::string& name_space,
                    const std::string& system_name, const std::string& manufacturer,
                    const nbm_record& nbm, const format_record& format);
void populate_stats_key_properties(const Ref<VLX_SSDStatistics>& ref,
                                   const std::string& device_key);

// PCI device, PCI slot and physical package. The adapter record of the PCI
// device may be empty.
void populate_pci_device(const Ref<VLX_PCIDevice>& ref, const std::string& name_space,
                         const std::string& system_name, const std::string& manufacturer,
                         const nbm_record& nbm, const adapter_record& adapter);
void populate_pci_device_key_properties(const Ref<VLX_PCIDevice>& ref, const char* device_name,
                                        const std::string& device_key);
void populate_pci_slot(const Ref<VLX_PCISlot>& ref, const std::string& name_space,
                       const std::string& system_name, const std::string& manufacturer,
                       const nbm_record& nbm);
void populate_pci_slot_key_properties(const Ref<VLX_PCISlot>& ref, const char* device_name,
                                      const std::string& device_key);
void populate_physical_package(const Ref<VLX_PhysicalPackage>& ref, const std::string& name_space,
                               const std::string& manufacturer, const adapter_record& adapter);
// Keyed by the module's uuid: two modules of one card are two packages.
void populate_physical_package_key_properties(const Ref<VLX_PhysicalPackage>& ref,
                                              const std::string& manufacturer,
                                              const std::string& uuid);

// Sensors. The type of a power sensor is its index in the module's list.
struct power_sensor_type {
  enum : uint64 {
    voltage = 0,
    power = 1,
    current = 2,
    fpga_core_supply_voltage = 3,
    fpga_io_supply_voltage = 4,
  };
  static const char* to_string(uint64 type);
};
struct temperature_sensor_state {
  static const char* to_string(uint64 state);
};
struct power_sensor_state {
  static const char* to_string(uint64 state);
};

void populate_power_sensor(const Ref<VLX_PowerSensor>& ref, uint64 type,
                           const std::string& name_space, const std::string& system_name,
                           const std::string& manufacturer, const nbm_record& nbm);
// The fatal thresholds of a supply voltage, in millivolts.
void populate_common_vcc_sensor(const Ref<VLX_PowerSensor>& ref, bool low_present, real32 low,
                                bool high_present, real32 high);
void populate_power_sensor_key_properties(const Ref<VLX_PowerSensor>& ref, uint64 type,
                                          const std::string& device_key, const char* device_name);
void populate_temp_sensor(const Ref<VLX_TemperatureSensor>& ref, const std::string& name_space,
                          const std::string& system_name, const std::string& manufacturer,
                          const nbm_record& nbm);
void populate_temp_sensor_key_properties(const Ref<VLX_TemperatureSensor>& ref,
                                         const std::string& device_key, const char* device_name);

// Software identities and the installation service.
void populate_software_identity_idinfo(const Ref<VLX_SoftwareIdentity>& ref,
                                       const std::string& value, bool status);
void populate_firmware(const Ref<VLX_SoftwareIdentity>& ref, const std::string& name_space,
                       const std::string& manufacturer, const nbm_record& nbm);
void populate_firmware_key_properties(const Ref<VLX_SoftwareIdentity>& ref,
                                      const std::string& device_key);
void populate_provider_sw(const Ref<VLX_SoftwareIdentity>& ref, const std::string& name_space,
                          const std::string& system_name, const std::string& manufacturer);
// The provider's version properties from a version text ("3.15.0.31 " and
// the source revision) and a build-number text.
void populate_provider_version(const Ref<VLX_SoftwareIdentity>& ref, const std::string& version,
                               const std::string& build_number);
// The provider version text of this build: "3.15.0.31", a blank and the
// source revision.
std::string provider_version_text();
void populate_driver_sw(const Ref<VLX_SoftwareIdentity>& ref, const std::string& name_space,
                        const std::string& system_name, const std::string& manufacturer,
                        bool available);
// The manufacturer is not used.
void populate_firmware_update(const Ref<VLX_SoftwareInstallationService>& ref,
                              const std::string& name_space, const std::string& system_name,
                              const std::string& manufacturer);
void populate_firmware_update_key_properties(const Ref<VLX_SoftwareInstallationService>& ref,
                                             const char* device_name,
                                             const std::string& device_key);

// The host as the scoping system, and a module's protocol endpoint.
void populate_system(const Ref<VLX_ComputerSystem>& ref, const std::string& name_space,
                     const std::string& system_name, const std::string& manufacturer);
void populate_protocol_endpoint(const Ref<VLX_ProtocolEndpoint>& ref,
                                const std::string& name_space, const std::string& system_name,
                                const std::string& manufacturer);
// Named by the module's device name, identified by its storage unit's.
void populate_protocol_endpoint_key_properties(const Ref<VLX_ProtocolEndpoint>& ref,
                                               const std::string& storage_key,
                                               const char* device_name);

// The host's diagnostic service: setting data, log, capabilities and the
// test itself. Each builder writes its instance's keys.
void populate_diag_settings(const Ref<VLX_DiagnosticSettingData>& ref,
                            const std::string& name_space, const std::string& system_name,
                            const std::string& manufacturer);
void populate_diag_log(const Ref<VLX_DiagnosticLog>& ref, const std::string& name_space,
                       const std::string& system_name, const std::string& manufacturer);
void populate_diag_caps(const Ref<VLX_DiagnosticServiceCapabilities>& ref,
                        const std::string& name_space, const std::string& system_name,
                        const std::string& manufacturer);
// An unavailable device product shows an unknown health and status.
void populate_diag_test(const Ref<VLX_DiagnosticTest>& ref, const std::string& name_space,
                        const std::string& system_name, const std::string& manufacturer,
                        bool available);

}  // namespace cimple
