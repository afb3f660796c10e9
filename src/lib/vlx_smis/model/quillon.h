// One flash module as its set of CIM instances: built from the module's
// records, keyed by its device and storage-unit names, and refreshed in a
// fixed order from each new module record. A Quillon holds no manager and
// takes no lock; its owner serialises construction, refreshes and the
// methods that act on it.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include <boost/shared_ptr.hpp>

#include "vlx_mgmt/common/op_hnd_base.h"
#include "vlx_mgmt_mzl/vsu/generated/vsu.h"
#include "vlx_smis/model/builders/builders.h"
#include "vlx_smis/model/conversions.h"

namespace cimple {

using storage_unit_record = boost::shared_ptr<vlx::vsu>;

class Quillon {
 public:
  // The system name is the scoping system's Name, the same text the
  // computer system instance carries. The storage unit may be empty.
  Quillon(const std::string& name_space, const std::string& manufacturer,
          const std::string& system_name, const nbm_record& nbm, const format_record& format,
          const adapter_record& adapter, const storage_unit_record& storage_unit);
  ~Quillon();
  Quillon(const Quillon&) = delete;
  Quillon& operator=(const Quillon&) = delete;

  // One refresh, in this order: port, logical SSD, installation service,
  // statistics, storage extent, temperature sensor, power sensors, health.
  void update(const nbm_record& nbm, const adapter_record& adapter,
              const std::string& firmware_directory);
  // Rewrites every key; an empty device name changes nothing.
  void set_key_properties(const char* device_name, const char* storage_device_name);

  void updateQuillon(const nbm_record& nbm);
  void updateSSD();
  void update_firmware(const nbm_record& nbm, const std::string& firmware_directory);
  void updateStats(const nbm_record& nbm);
  void updateStorage(const nbm_record& nbm);
  void update_temperature_sensor(const nbm_record& nbm);
  void update_power_sensors(const nbm_record& nbm, const adapter_record& adapter);
  // A reading takes part only when present; values are in volts, watts or
  // amperes.
  void update_power_sensor(const Ref<VLX_PowerSensor>& sensor, bool current_present,
                           real32 current, bool peak_present, real32 peak, bool minimum_present,
                           real32 minimum);
  // Works on the masks copied by updateQuillon in the same refresh.
  void update_health(const nbm_record& nbm);

  // The texts of the nine status words: "Unknown", "OK", "Warning", "Error".
  const char* wearout_status() const;
  const char* writability_status() const;
  const char* flashback_status() const;
  const char* temperature_status() const;
  const char* minimal_mode_status() const;
  const char* pci_status() const;
  const char* powerloss_protect_status() const;
  const char* internal_error_status() const;
  const char* other_status() const;

  // The port's DeviceID, or "Unknown" without a port.
  const char* device_name() const;
  const char* uuid() const { return uuid_.c_str(); }
  const char* manufacturer() const { return manufacturer_.c_str(); }
  void update_state(vlx::smis_device_state::enumeration state);

  Ref<VLX_PCIDevice> pci_device_;
  Ref<VLX_SoftwareIdentity> firmware_identity_;
  Ref<VLX_PhysicalPackage> physical_package_;
  Ref<VLX_NubrimModule> module_;
  Ref<VLX_NubrimPort> port_;
  Ref<VLX_ProtocolEndpoint> protocol_endpoint_;
  Ref<VLX_LogicalSSD> logical_ssd_;
  Ref<VLX_SSDStatistics> statistics_;
  Ref<VLX_StorageExtent> storage_extent_;
  Ref<VLX_TemperatureSensor> temperature_sensor_;
  Ref<VLX_PCISlot> pci_slot_;
  Ref<VLX_SoftwareInstallationService> installation_service_;
  // Indexed by power_sensor_type.
  std::vector<Ref<VLX_PowerSensor>> power_sensors_;
  // The module's running format or firmware update, and the job that
  // follows a firmware update; set by the methods, followed and emptied by
  // the update pass.
  boost::shared_ptr<vlx::op_hnd_base> current_operation_;
  Ref<CIM_ConcreteJob> current_job_;
  bool attached_ = false;
  bool operation_running_ = false;
  sint32 health_state_ = 0;
  sint32 health_level_ = 0;
  uint64 current_errors_ = 0;
  uint64 current_warnings_ = 0;
  std::string uuid_;
  std::string manufacturer_;
  sint32 wearout_status_ = 0;
  sint32 writability_status_ = 0;
  sint32 flashback_status_ = 0;
  sint32 temperature_status_ = 0;
  sint32 minimal_mode_status_ = 0;
  sint32 pci_status_ = 0;
  sint32 powerloss_protect_status_ = 0;
  sint32 internal_error_status_ = 0;
  sint32 other_status_ = 0;
};

}  // namespace cimple
