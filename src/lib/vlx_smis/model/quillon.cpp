// Construction, keys and the refresh of the port, logical SSD, installation
// service, statistics and storage extent of one module.
#include "vlx_smis/model/quillon.h"

#include <cmath>
#include <optional>

#include "vlx_smis/model/builders/builder_support.h"

namespace cimple {

using builder_support::put;

namespace {

// Hands the new instance straight to a Ref, so it is released when the last Ref to it goes, also
// when an exception unwinds.
template <class T>
Ref<T> make_instance() {
  return Ref<T>(create<T>(true));
}

// The text is dereferenced only if the field is present and its pointer is set; otherwise the
// caller gets "Unknown". Returning a string gives the caller its own copy.
std::string text_or_unknown(bool present, const vlx::const_string_ptr_t& text) {
  return present && text ? *text : std::string("Unknown");
}

// A percentage that a uint16 property holds, or nothing: narrowing a NaN,
// an infinite or an out-of-range float is undefined.
std::optional<uint16> whole_percent(float v) {
  // The range test comes before the cast and the fraction is cut off: 99.7 gives 99, 65535.5 gives
  // 65535, and 65536 or -0.5 gives nothing.
  if (!std::isfinite(v) || v < 0.0f || v >= 65536.0f) return std::nullopt;
  return static_cast<uint16>(v);
}

// A reading that cannot be held clears the property, so readers see null and not the value of an
// earlier refresh.
void put_percent(Property<uint16>& p, float v) {
  if (const std::optional<uint16> whole = whole_percent(v))
    put(p, *whole);
  else
    p.clear();
}

constexpr uint64 bytes_per_mb = 1000000;
constexpr uint64 warn_powerloss_protection = 0x10;

}  // namespace

// Each instance is created and filled in turn, and the names and keys are set in one step at the
// end. The records for format and storage unit may be null; nbm is read directly and may not.
Quillon::Quillon(const std::string& name_space, const std::string& manufacturer,
                 const std::string& system_name, const nbm_record& nbm,
                 const format_record& format, const adapter_record& adapter,
                 const storage_unit_record& storage_unit) {
  // Both members must be set before set_key_properties, which builds the keys of the package and
  // the module from them.
  uuid_ = builder_support::text_of(nbm->get_uuid());
  manufacturer_ = manufacturer;
  // Should a builder throw, the members built so far are released with the
  // half-built object.
  port_ = make_instance<VLX_NubrimPort>();
  populate_quillon(port_, name_space, system_name, manufacturer, nbm);
  pci_device_ = make_instance<VLX_PCIDevice>();
  populate_pci_device(pci_device_, name_space, system_name, manufacturer, nbm, adapter);
  firmware_identity_ = make_instance<VLX_SoftwareIdentity>();
  populate_firmware(firmware_identity_, name_space, manufacturer, nbm);
  physical_package_ = make_instance<VLX_PhysicalPackage>();
  populate_physical_package(physical_package_, name_space, manufacturer, adapter);
  module_ = make_instance<VLX_NubrimModule>();
  populate_module(module_, name_space, manufacturer, nbm);
  protocol_endpoint_ = make_instance<VLX_ProtocolEndpoint>();
  populate_protocol_endpoint(protocol_endpoint_, name_space, system_name, manufacturer);
  logical_ssd_ = make_instance<VLX_LogicalSSD>();
  populate_ssd(logical_ssd_, name_space, system_name, manufacturer, nbm, format);
  statistics_ = make_instance<VLX_SSDStatistics>();
  populate_stats(statistics_, name_space, system_name, manufacturer, nbm, format);
  storage_extent_ = make_instance<VLX_StorageExtent>();
  populate_storage(storage_extent_, name_space, system_name, manufacturer);
  temperature_sensor_ = make_instance<VLX_TemperatureSensor>();
  populate_temp_sensor(temperature_sensor_, name_space, system_name, manufacturer, nbm);
  pci_slot_ = make_instance<VLX_PCISlot>();
  populate_pci_slot(pci_slot_, name_space, system_name, manufacturer, nbm);
  // Both ends of the range are included. The sensors are appended in ascending type order, and
  // set_key_properties later uses their position in the vector, so the order must be kept.
  for (uint64 type = power_sensor_type::voltage; type <= power_sensor_type::fpga_io_supply_voltage;
       ++type) {
    power_sensors_.push_back(make_instance<VLX_PowerSensor>());
    populate_power_sensor(power_sensors_.back(), type, name_space, system_name, manufacturer, nbm);
  }
  installation_service_ = make_instance<VLX_SoftwareInstallationService>();
  populate_firmware_update(installation_service_, name_space, system_name, manufacturer);

  // These strings own the characters that the pointers below refer to, so they have to live until
  // set_key_properties returns.
  const std::string device = text_or_unknown(nbm->has_device_name(), nbm->get_device_name());
  const std::string storage =
      storage_unit ? text_or_unknown(storage_unit->has_device_name(),
                                     storage_unit->get_device_name())
                   : std::string("Unknown");
  // Last, because it writes into the instances created above. A missing device name arrives as
  // "Unknown" and still produces keys; a present but empty one makes the call return without
  // writing any.
  set_key_properties(device.c_str(), storage.c_str());
}

Quillon::~Quillon() {
  // The running operation goes first; the instances after it.
  current_operation_.reset();
}

// Rewrites the device-dependent names and keys of the module's instances together, so that they
// agree with one another. With manufacturer M, device "a" and storage device "b" the two prefixes
// are "M:a" and "M:b". Package and module use the UUID instead and are not given the device name.
void Quillon::set_key_properties(const char* device_name, const char* storage_device_name) {
  // A null or empty device name leaves the existing keys in place. The storage name is not tested
  // and must not be null, since it is appended to a string below.
  if (device_name == nullptr || *device_name == '\0') return;
  const std::string device_key = manufacturer_ + ":" + device_name;
  const std::string storage_key = manufacturer_ + ":" + storage_device_name;
  populate_quillon_key_properties(port_, device_name, device_key);
  populate_pci_device_key_properties(pci_device_, device_name, device_key);
  populate_firmware_key_properties(firmware_identity_, device_key);
  populate_physical_package_key_properties(physical_package_, manufacturer_, uuid_);
  populate_module_key_properties(module_, manufacturer_, uuid_);
  populate_temp_sensor_key_properties(temperature_sensor_, device_key, device_name);
  populate_protocol_endpoint_key_properties(protocol_endpoint_, storage_key, device_name);
  populate_ssd_key_properties(logical_ssd_, device_name, storage_device_name, storage_key);
  populate_stats_key_properties(statistics_, device_key);
  populate_storage_key_properties(storage_extent_, device_name, storage_device_name, storage_key);
  populate_firmware_update_key_properties(installation_service_, device_name, device_key);
  populate_pci_slot_key_properties(pci_slot_, device_name, device_key);
  // The position in the vector is passed as the sensor's type, which ties this loop to the order
  // in which the constructor filled it.
  for (std::size_t type = 0; type < power_sensors_.size(); ++type)
    populate_power_sensor_key_properties(power_sensors_[type], type, device_key, device_name);
}

// One refresh of the values that change while the module is in use. The SSD, statistics and
// storage steps depend on attached_, and the health step depends on the mask copies, so
// updateQuillon has to stay first.
void Quillon::update(const nbm_record& nbm, const adapter_record& adapter,
                     const std::string& firmware_directory) {
  // The port step sets attached_ and copies the masks the later steps read.
  updateQuillon(nbm);
  updateSSD();
  update_firmware(nbm, firmware_directory);
  updateStats(nbm);
  updateStorage(nbm);
  update_temperature_sensor(nbm);
  update_power_sensors(nbm, adapter);
  update_health(nbm);
}

// Fields absent from the record mostly keep what the last refresh wrote. The method also stores
// attached_ and the two masks for the later steps.
void Quillon::updateQuillon(const nbm_record& nbm) {
  VLX_NubrimPort& p = *port_;
  if (nbm->has_nbm_state()) {
    const nbm_state_t state = nbm->get_nbm_state();
    // Only the attached state counts; a busy or minimal module is treated as not attached. A
    // record without a state leaves the flag as it was.
    attached_ = state == NBM_STATE_ATTACHED;
    put(p.EnabledState, attached_ ? 2 : 6);
    // A running format or firmware update shows whatever the state.
    const bool has_command = nbm->has_current_command();
    // The command is read only when present. In this branch and the next, MinimalModeReason is not
    // written and keeps its previous value, while EnabledState above still follows the real state.
    if (has_command && nbm->get_current_command() == vlx::operation_type::FORMAT_NBM) {
      put(p.State, vlx::smis_device_state::formatting);
    } else if (has_command && nbm->get_current_command() == vlx::operation_type::UPDATE_FW_NBM) {
      put(p.State, vlx::smis_device_state::updating_firmware);
    } else if (state == NBM_STATE_MINIMAL) {
      // A module in minimal mode without a given reason shows 0, no known reason, which differs
      // from the 7 that the last branch writes for a module not in minimal mode.
      put(p.State, vlx::smis_device_state::minimal_mode);
      put(p.MinimalModeReason,
          nbm->has_minimal_mode_reason()
              ? vlx::smis_minmode_reason::convert_from_sdk(nbm->get_minimal_mode_reason())
              : vlx::smis_minmode_reason::no_known_reason);
    } else {
      put(p.State, vlx::smis_device_state::convert_from_sdk(state));
      put(p.MinimalModeReason, vlx::smis_minmode_reason::not_minimal);
    }
  }
  VLX_PUT_PRESENT(p.UUID, nbm, format_uuid);
  if (nbm->has_write_throttling_state()) {
    const nbm_write_throttling_state_t state = nbm->get_write_throttling_state();
    // Stays 0 for a throttling state that matches none of the cases.
    uint16 writability = 0;
    switch (state) {
      case NBM_WTHROT_NONE: writability = 1; break;
      case NBM_WTHROT_PARTIAL: writability = 2; break;
      case NBM_WTHROT_COMPLETE: writability = 3; break;
    }
    put(p.Writability, writability);
    // Without throttling the reason is fixed at 1 and the record's reason is not looked at. With
    // throttling but no reason in the record, 0 is written so that an old reason does not remain.
    if (state == NBM_WTHROT_NONE)
      put(p.ReducedWritabilityReason, 1);
    else
      put(p.ReducedWritabilityReason,
          nbm->has_write_throttling_reason()
              ? vlx::smis_reduced_write_reason::convert_from_sdk(nbm->get_write_throttling_reason())
              : uint16{vlx::smis_reduced_write_reason::no_match});
  }
  // An absent percentage keeps the shown value, whereas a present but unusable one clears it
  // through put_percent.
  if (nbm->has_reserve_space_pct()) put_percent(p.HealthPercentage, nbm->get_reserve_space_pct());
  if (nbm->has_active_media_pct()) put_percent(p.ActiveMediaPercent, nbm->get_active_media_pct());
  VLX_PUT_PRESENT(p.LocationIndicator, nbm, beacon_state);
  // An absent mask keeps the last copy.
  if (nbm->has_current_errors()) current_errors_ = nbm->get_current_errors();
  if (nbm->has_current_warnings()) current_warnings_ = nbm->get_current_warnings();
  // Taken from the stored mask, so it stays consistent when the record carries no warnings. The
  // same bit makes update_health set the power-loss word to a warning.
  put(p.PowerlossProtectDisabled, (current_warnings_ & warn_powerloss_protection) != 0);
  VLX_PUT_PRESENT(p.WriteRegulationLevelActual, nbm, write_reg_total_level);
  VLX_PUT_PRESENT(p.WriteRegulationLevelThermal, nbm, write_reg_thermal_level);
  VLX_PUT_PRESENT(p.WriteRegulationLevelPower, nbm, write_reg_power_level);
  if (nbm->has_upgrade_in_progress())
    put(p.MediaUpgradeInProgress, nbm->get_upgrade_in_progress() != 0);
}

// Needs the attached_ of this refresh, so it runs after updateQuillon.
void Quillon::updateSSD() { put(logical_ssd_->Availability, attached_ ? 3 : 8); }

void Quillon::update_firmware(const nbm_record& nbm, const std::string& firmware_directory) {
  VLX_SoftwareInstallationService& s = *installation_service_;
  // Cleared first, because the next line writes only if the record has the versions; otherwise the
  // list of an earlier refresh would remain.
  s.AvailableVersions.clear();
  VLX_PUT_PRESENT(s.AvailableVersions, nbm, available_fw_versions);
  put(s.FirmwareDirectory, firmware_directory);
}

void Quillon::updateStats(const nbm_record& nbm) {
  VLX_SSDStatistics& s = *statistics_;
  // The counters show the record's values whether attached or not; a
  // detached module without them shows null, an attached one keeps them.
  const auto counter = [this](Property<uint64>& p, bool present, uint64 value) {
    // Three outcomes: a present value is written, an absent one is cleared when detached, and an
    // absent one is left alone when attached. A module attached and reporting 5000000 bytes shows
    // 5, and still shows 5 after a record without the field.
    if (present) put(p, value);
    else if (!attached_) p.clear();
  };
  // The getter and the division run before the presence test inside the lambda, so an absent
  // field's value is computed here and then ignored.
  counter(s.PhysicalMBytesWritten, nbm->has_total_physical_bytes_written(),
          nbm->get_total_physical_bytes_written() / bytes_per_mb);
  counter(s.PhysicalMBytesRead, nbm->has_total_physical_bytes_read(),
          nbm->get_total_physical_bytes_read() / bytes_per_mb);
  counter(s.WriteOperations, nbm->has_session_write_ops(), nbm->get_session_write_ops());
  counter(s.ReadOperations, nbm->has_session_read_ops(), nbm->get_session_read_ops());
  // The RAM figures have no clearing branch: when absent they keep their last values, even for a
  // detached module.
  if (nbm->has_ram_usage_current_bytes())
    put(s.CurrentMByteRAMUsage, nbm->get_ram_usage_current_bytes() / bytes_per_mb);
  if (nbm->has_ram_usage_peak_bytes())
    put(s.PeakMByteRAMUsage, nbm->get_ram_usage_peak_bytes() / bytes_per_mb);
  // Unlike the counters, the logical capacity is cleared for a detached module even if the record
  // has a size. An attached module without a size keeps the last one.
  if (!attached_)
    s.TotalLogicalMByteCapacity.clear();
  else if (nbm->has_size_bytes())
    put(s.TotalLogicalMByteCapacity, nbm->get_size_bytes() / bytes_per_mb);
}

// Availability and EnabledState change together: 3 and 2 when attached, 8 and 6 when not.
void Quillon::updateStorage(const nbm_record& nbm) {
  VLX_StorageExtent& e = *storage_extent_;
  put(e.Availability, attached_ ? 3 : 8);
  if (!attached_) {
    put(e.EnabledState, 6);
    // The block count is cleared on detaching and the return keeps the record's count from being
    // written again. BlockSize is not touched and keeps its last value.
    e.NumberOfBlocks.clear();
    return;
  }
  put(e.EnabledState, 2);
  VLX_PUT_PRESENT(e.BlockSize, nbm, sector_size_bytes);
  VLX_PUT_PRESENT(e.NumberOfBlocks, nbm, sector_count);
}

// The pointer refers to the text held by the port's DeviceID, so it should be copied if it has to
// outlast the port or a new call of set_key_properties.
const char* Quillon::device_name() const {
  return port_ ? port_->DeviceID.value.c_str() : "Unknown";
}

// Changes the shown State between refreshes without touching attached_, EnabledState or the
// minimal-mode reason. The next update whose record has a state overwrites it.
void Quillon::update_state(vlx::smis_device_state::enumeration state) {
  if (port_) put(port_->State, state);
}

}  // namespace cimple
