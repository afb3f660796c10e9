// The module's five power sensors and its temperature sensor: identity,
// units, nominal range and thresholds. Readings and states are written by
// the sensor refresh, against the thresholds written here.
#include <cmath>

#include "vlx_logger/vlx_logger.h"
#include "vlx_smis/model/builders/builder_support.h"
#include "vlx_smis/model/builders/builders.h"

namespace cimple {

using builder_support::put;

namespace {

// The logger is created on the first call and reused afterwards, so it does not depend on the
// order in which static objects are initialised.
const vlx::vlx_logger& logger() {
  static const vlx::vlx_logger l = vlx::get_logger("cim_builders");
  return l;
}

// A whole number that fits the signed 32-bit properties, or nothing.
std::optional<sint32> whole(double v) {
  // The range test has to come before the cast, since converting an out-of-range double to an
  // integer is undefined. The upper bound is excluded because 2147483648 is one more than the
  // largest sint32. NaN would pass both comparisons, which is why isfinite is needed.
  if (!std::isfinite(v) || v < -2147483648.0 || v >= 2147483648.0) return std::nullopt;
  return static_cast<sint32>(v);
}

// Thresholds 1, 3 and 5 of the temperature sensor.
constexpr uint16 upper_non_critical = 1;
constexpr uint16 upper_critical = 3;
// Used with upper_fatal for the two FPGA supply voltages; the temperature sensor has upper
// thresholds only.
constexpr uint16 lower_fatal = 4;
constexpr uint16 upper_fatal = 5;

// A setpoint in whole degrees into its threshold, listed as enabled; a
// setpoint that has no whole value is left out as if the record lacked it.
void put_setpoint(Property<sint32>& threshold, uint16 id, const char* what, real32 degrees,
                  Array<uint16>& enabled) {
  // Empty for NaN, an infinity or a value outside sint32. A setpoint of 84.5 becomes 85.
  const std::optional<sint32> v = round_half_away(degrees);
  if (!v) {
    VLX_LOG_DEBUG(logger(), "temperature setpoint " << what << " " << degrees
                                                    << " has no whole value; threshold not set");
    return;
  }
  // The value and its id are written together, so a threshold is listed as enabled exactly when
  // this function has set it.
  put(threshold, *v);
  enabled.append(id);
}

}  // namespace

// For example 2.5 gives 3 and -2.5 gives -3. The result is empty when the rounded value does not
// fit.
std::optional<sint32> round_half_away(real32 value) {
  // std::round on the single-precision value: halves go away from zero.
  return whole(static_cast<double>(std::round(value)));
}

// A float has 24 significant bits and 1000 needs 10, well within the 53 of a double. Truncation
// can land one below the decimal figure: 0.95 is stored as about 0.94999999, so it yields 949, not
// 950.
std::optional<sint32> to_thousandths(real32 value) {
  // A float times 1000 is exact in double; the truncation is the only loss.
  return whole(std::trunc(static_cast<double>(value) * 1000.0));
}

// These texts are more than labels: populate_power_sensor_key_properties builds DeviceID,
// ElementName and InstanceID from them, so rewording one changes the identity of existing sensors.
const char* power_sensor_type::to_string(uint64 type) {
  switch (static_cast<std::uint32_t>(type)) {
    case voltage: return "voltage";
    case power: return "power";
    case current: return "current";
    case fpga_core_supply_voltage: return "FPGA core supply voltage";
    case fpga_io_supply_voltage: return "FPGA io supply voltage";
    default: return "Unknown";
  }
}

// State 0 has no case and falls to "Unknown". populate_temp_sensor lists the texts for 0 to 4 as
// the possible states, so a new state must be added there too.
const char* temperature_sensor_state::to_string(uint64 state) {
  switch (static_cast<std::uint32_t>(state)) {
    case 1: return "Normal";
    case 2: return "Warning";
    case 3: return "Critically High";
    case 4: return "Shutdown";
    default: return "Unknown";
  }
}

const char* power_sensor_state::to_string(uint64 state) {
  switch (static_cast<std::uint32_t>(state)) {
    case 1: return "Normal";
    case 2: return "Out of range (critical)";
    default: return "Unknown";
  }
}

// The type selects the label, the base unit and the limits. Main voltage and current have fixed
// limits, the FPGA supplies take theirs from the module's setpoints, and power gets a unit but no
// limits. An unlisted type is labelled "Unknown" and gets no base unit.
void populate_power_sensor(const Ref<VLX_PowerSensor>& ref, uint64 type,
                           const std::string& name_space, const std::string& system_name,
                           const std::string& manufacturer, const nbm_record& nbm) {
  VLX_PowerSensor& s = *ref;
  const std::string t = power_sensor_type::to_string(type);
  s.name_space = name_space;
  put(s.CreationClassName, "VLX_PowerSensor");
  put(s.SystemCreationClassName, "VLX_ComputerSystem");
  put(s.SystemName, system_name);
  put(s.Description, "An instance derived from the PowerSensor class that represents the " + t +
                         " power sensor on a " + manufacturer + " drive.");
  put(s.Caption, manufacturer + " " + t + " sensor.");
  put(s.HealthState, 5);
  // Numbers on this sensor are thousandths of the base unit, so 12000 means 12 V. The setpoints
  // are passed through to_thousandths to match.
  put(s.UnitModifier, -3);
  put(s.CommunicationStatus, 2);
  constexpr uint16 volts = 5, amps = 6, watts = 7;
  switch (static_cast<std::uint32_t>(type)) {
    case power_sensor_type::voltage:
      put(s.BaseUnits, volts);
      // 12 V, 8 % either side.
      put(s.NominalReading, 12000);
      put(s.NormalMax, 12960);
      put(s.NormalMin, 11040);
      break;
    case power_sensor_type::power: put(s.BaseUnits, watts); break;
    case power_sensor_type::current:
      put(s.BaseUnits, amps);
      // 2.1 A in thousandths. Only an upper limit is given for current.
      put(s.NormalMax, 2100);
      break;
    case power_sensor_type::fpga_core_supply_voltage:
      put(s.BaseUnits, volts);
      // The getters are called even when a setpoint is absent; the flag beside each one tells
      // populate_common_vcc_sensor to disregard the number.
      populate_common_vcc_sensor(ref, nbm->has_vccint_setpoint_low_volts(),
                                 nbm->get_vccint_setpoint_low_volts(),
                                 nbm->has_vccint_setpoint_high_volts(),
                                 nbm->get_vccint_setpoint_high_volts());
      break;
    case power_sensor_type::fpga_io_supply_voltage:
      put(s.BaseUnits, volts);
      populate_common_vcc_sensor(ref, nbm->has_vccaux_setpoint_low_volts(),
                                 nbm->get_vccaux_setpoint_low_volts(),
                                 nbm->has_vccaux_setpoint_high_volts(),
                                 nbm->get_vccaux_setpoint_high_volts());
      break;
    default: break;
  }
}

// Shared by the core and io supplies. Both fatal thresholds are declared as supported in every
// case, but only those with a usable setpoint are enabled.
void populate_common_vcc_sensor(const Ref<VLX_PowerSensor>& ref, bool low_present, real32 low,
                                bool high_present, real32 high) {
  VLX_PowerSensor& s = *ref;
  put<uint16>(s.SupportedThresholds, {lower_fatal, upper_fatal});
  Array<uint16> enabled;
  // A setpoint with no value in millivolts counts as absent.
  if (const auto mv = low_present ? to_thousandths(low) : std::nullopt) {
    // The condition asks whether a value exists, not whether it is nonzero, so a present setpoint
    // of 0 V is enabled with a threshold of 0.
    enabled.append(lower_fatal);
    put(s.LowerThresholdFatal, *mv);
  }
  if (const auto mv = high_present ? to_thousandths(high) : std::nullopt) {
    enabled.append(upper_fatal);
    put(s.UpperThresholdFatal, *mv);
  }
  // Written even when neither setpoint was usable, in which case the list is empty.
  s.EnabledThresholds.set(enabled);
}

// The type must be the one given to populate_power_sensor, or the key will name a different sensor
// from the description. Key "k1" with the power type gives "k1:power". A null reference is
// ignored.
void populate_power_sensor_key_properties(const Ref<VLX_PowerSensor>& ref, uint64 type,
                                          const std::string& device_key,
                                          const char* device_name) {
  if (!ref) return;
  const std::string key = device_key + ":" + power_sensor_type::to_string(type);
  put(ref->DeviceID, key);
  // The device name is the same for all sensors of a module, so Name does not distinguish them;
  // DeviceID and InstanceID do.
  put(ref->Name, device_name);
  put(ref->ElementName, key);
  put(ref->InstanceID, key);
}

// Sets up to three thresholds from the module's record. A missing setpoint is passed over
// silently, while one with no whole value is logged by put_setpoint; neither is enabled.
void populate_temp_sensor(const Ref<VLX_TemperatureSensor>& ref, const std::string& name_space,
                          const std::string& system_name, const std::string& manufacturer,
                          const nbm_record& nbm) {
  VLX_TemperatureSensor& s = *ref;
  s.name_space = name_space;
  put(s.CreationClassName, "VLX_TemperatureSensor");
  put(s.SystemCreationClassName, "VLX_ComputerSystem");
  put(s.SystemName, system_name);
  put<uint16>(s.SupportedThresholds, {upper_non_critical, upper_critical, upper_fatal});
  Array<uint16> enabled;
  if (nbm->has_temp_internal_warn_deg_c())
    put_setpoint(s.UpperThresholdNonCritical, upper_non_critical, "warning",
                 nbm->get_temp_internal_warn_deg_c(), enabled);
  if (nbm->has_temp_setpoint_high_deg_c())
    put_setpoint(s.UpperThresholdCritical, upper_critical, "high",
                 nbm->get_temp_setpoint_high_deg_c(), enabled);
  if (nbm->has_temp_setpoint_shutdown_deg_c())
    put_setpoint(s.UpperThresholdFatal, upper_fatal, "shutdown",
                 nbm->get_temp_setpoint_shutdown_deg_c(), enabled);
  // Has to follow the three setpoint calls, which collect their ids in the local array. A warning
  // of 85, no high setpoint and a shutdown of 100 give the list {1, 5}.
  s.EnabledThresholds.set(enabled);
  put(s.Hysteresis, 0);
  put(s.Caption, "Temperature Sensor");
  Array<String> states;
  // Starting at 0 puts "Unknown" first and makes each text's position equal to its state number.
  for (uint64 state = 0; state <= 4; ++state)
    states.append(String(temperature_sensor_state::to_string(state)));
  s.PossibleStates.set(states);
  put(s.Description,
      "An instance derived from the TemperatureSensor class that represents the temperature "
      "sensor on a " +
          manufacturer + " drive.");
  put(s.EnabledState, 2);
  put<uint16>(s.OperationalStatus, {2});
  // Thresholds are whole degrees here, unlike the thousandths of the power sensors, which is why
  // put_setpoint rounds without scaling.
  put(s.UnitModifier, 0);
}

// The ":temperature" suffix differs from every power sensor label, so the keys of one module's
// sensors do not collide. A null reference is ignored.
void populate_temp_sensor_key_properties(const Ref<VLX_TemperatureSensor>& ref,
                                         const std::string& device_key,
                                         const char* device_name) {
  if (!ref) return;
  const std::string key = device_key + ":temperature";
  put(ref->DeviceID, key);
  put(ref->Name, device_name);
  put(ref->ElementName, key);
  put(ref->InstanceID, key);
}

}  // namespace cimple
