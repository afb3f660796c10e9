// The readings, states and health of the module's temperature sensor and
// five power sensors. A sensor that went out of range keeps that state
// while readings keep coming; only a missing reading releases it.
#include <cmath>

#include "vlx_logger/vlx_logger.h"
#include "vlx_smis/model/builders/builder_support.h"
#include "vlx_smis/model/quillon.h"

namespace cimple {

using builder_support::put;

namespace {

// The logger is created on the first call and then shared, since a function-local static is
// initialised once. No logger is therefore fetched while the program's globals are still being set
// up.
const vlx::vlx_logger& logger() {
  static const vlx::vlx_logger l = vlx::get_logger("cim_quillon");
  return l;
}

constexpr uint16 available = 3;
constexpr uint16 not_installed = 8;
constexpr uint16 health_unknown = 0;
constexpr uint16 health_ok = 5;
constexpr uint16 health_warning = 10;
constexpr uint16 health_critical = 25;

// These numbers are passed to the to_string functions, so they must stay in step with the texts
// there: 3 gives "Critically High" for a temperature, 2 gives "Out of range (critical)" for a
// power sensor.
enum : uint64 { temp_unknown = 0, temp_normal = 1, temp_warning = 2, temp_critical = 3,
                temp_shutdown = 4 };
enum : uint64 { power_normal = 1, power_out_of_range = 2 };

// A null threshold never trips, and a reading equal to the threshold does: with a threshold of 80,
// a reading of 80 counts and 79 does not.
bool at_or_above(const Property<sint32>& threshold, sint32 reading) {
  return !threshold.null && reading >= threshold.value;
}
bool at_or_below(const Property<sint32>& threshold, sint32 reading) {
  return !threshold.null && reading <= threshold.value;
}
// The latch has no flag of its own; it is the critical value left in HealthState by an earlier
// refresh. Code that resets HealthState between refreshes would also release the latch.
bool latched(const Property<uint16>& health) {
  return !health.null && health.value == health_critical;
}

// A reading the property cannot hold (not finite, or beyond 32 bits) counts
// as no reading.
std::optional<sint32> usable(bool present, real32 value, std::optional<sint32> converted,
                             const char* what) {
  // Presence is tested before the converted value because callers convert a placeholder 0 for an
  // absent reading, and that 0 would otherwise pass as a real one.
  if (!present) return std::nullopt;
  if (!converted) VLX_LOG_DEBUG(logger(), what << " reading " << value << " ignored");
  return converted;
}

}  // namespace

void Quillon::update_temperature_sensor(const nbm_record& nbm) {
  VLX_TemperatureSensor& t = *temperature_sensor_;
  const bool present = nbm->has_temp_internal_deg_c();
  const real32 degrees = present ? nbm->get_temp_internal_deg_c() : 0.0f;
  const std::optional<sint32> reading =
      usable(present, degrees, round_half_away(degrees), "temperature");
  // Writing the unknown health here is what releases a latched critical state; the next usable
  // reading is then judged afresh.
  if (!reading) {
    put(t.Availability, not_installed);
    put(t.CurrentState, temperature_sensor_state::to_string(temp_unknown));
    put(t.HealthState, health_unknown);
    return;
  }
  put(t.Availability, available);
  put(t.CurrentReading, *reading);
  // The highest threshold is tested first, as a reading above it also passes the lower ones. With
  // thresholds 90 and 80, a reading of 92 gives the shutdown state and a later 85 changes the text
  // to critical. A following 60 enters neither branch, so the critical text and health stay.
  if (at_or_above(t.UpperThresholdFatal, *reading)) {
    put(t.CurrentState, temperature_sensor_state::to_string(temp_shutdown));
    put(t.HealthState, health_critical);
  } else if (at_or_above(t.UpperThresholdCritical, *reading)) {
    put(t.CurrentState, temperature_sensor_state::to_string(temp_critical));
    put(t.HealthState, health_critical);
  }
  // This also stops a state written just above from being overwritten by the warning or normal
  // state below. A warning does not latch: with a warning threshold of 70, a reading of 72 warns
  // and the next, 65, is normal again.
  if (latched(t.HealthState)) return;
  if (at_or_above(t.UpperThresholdNonCritical, *reading)) {
    put(t.CurrentState, temperature_sensor_state::to_string(temp_warning));
    put(t.HealthState, health_warning);
  } else {
    put(t.CurrentState, temperature_sensor_state::to_string(temp_normal));
    put(t.HealthState, health_ok);
  }
}

void Quillon::update_power_sensors(const nbm_record& nbm, const adapter_record& adapter) {
  // The adapter may be null; its three sensors then get absent readings. The module record is
  // dereferenced unchecked and must not be null.
  const bool a = static_cast<bool>(adapter);
  for (std::size_t type = 0; type < power_sensors_.size(); ++type) {
    // A sensor's place in the vector is its type, so reordering the vector would send readings to
    // the wrong sensor.
    const Ref<VLX_PowerSensor>& s = power_sensors_[type];
    switch (type) {
      case power_sensor_type::voltage:
        // Voltage is the one type here with a minimum; the others pass false, which leaves their
        // MinimumReading cleared.
        update_power_sensor(s, a && adapter->has_bus_volts(), a ? adapter->get_bus_volts() : 0,
                            a && adapter->has_bus_peak_volts(),
                            a ? adapter->get_bus_peak_volts() : 0,
                            a && adapter->has_bus_min_volts(),
                            a ? adapter->get_bus_min_volts() : 0);
        break;
      case power_sensor_type::power:
        update_power_sensor(s, a && adapter->has_bus_watts(), a ? adapter->get_bus_watts() : 0,
                            a && adapter->has_bus_peak_watts(),
                            a ? adapter->get_bus_peak_watts() : 0, false, 0);
        break;
      case power_sensor_type::current:
        update_power_sensor(s, a && adapter->has_bus_amps(), a ? adapter->get_bus_amps() : 0,
                            a && adapter->has_bus_peak_amps(),
                            a ? adapter->get_bus_peak_amps() : 0, false, 0);
        break;
      case power_sensor_type::fpga_core_supply_voltage:
        update_power_sensor(s, nbm->has_vccint_avg_volts(), nbm->get_vccint_avg_volts(),
                            nbm->has_vccint_peak_volts(), nbm->get_vccint_peak_volts(), false, 0);
        break;
      case power_sensor_type::fpga_io_supply_voltage:
        update_power_sensor(s, nbm->has_vccaux_avg_volts(), nbm->get_vccaux_avg_volts(),
                            nbm->has_vccaux_peak_volts(), nbm->get_vccaux_peak_volts(), false, 0);
        break;
      default: break;
    }
  }
}

void Quillon::update_power_sensor(const Ref<VLX_PowerSensor>& sensor, bool current_present,
                                  real32 current, bool peak_present, real32 peak,
                                  bool minimum_present, real32 minimum) {
  if (!sensor) return;
  VLX_PowerSensor& s = *sensor;
  const std::optional<sint32> reading =
      usable(current_present, current, to_thousandths(current), "power");
  if (reading) {
    put(s.Availability, available);
    put(s.CurrentReading, *reading);
    // Reading and thresholds are compared as whole thousandths, and both bounds are themselves out
    // of range: with a lower threshold of 850, a reading of 850 is critical and 851 is not. A
    // sensor with neither threshold never turns critical.
    if (at_or_below(s.LowerThresholdFatal, *reading) ||
        at_or_above(s.UpperThresholdFatal, *reading)) {
      put(s.CurrentState, power_sensor_state::to_string(power_out_of_range));
      put(s.HealthState, health_critical);
    } else if (!latched(s.HealthState)) {
      put(s.CurrentState, power_sensor_state::to_string(power_normal));
      put(s.HealthState, health_ok);
    }
  } else {
    put(s.Availability, not_installed);
    s.CurrentReading.clear();
    put(s.HealthState, health_unknown);
  }
  // An absent extreme clears the property, so a peak from an earlier refresh does not linger.
  // Extremes are not compared with the thresholds and leave the health alone.
  const auto extreme = [](Property<sint32>& p, std::optional<sint32> v) {
    if (v) put(p, *v);
    else p.clear();
  };
  extreme(s.PeakReading, usable(peak_present, peak, to_thousandths(peak), "peak power"));
  extreme(s.MinimumReading,
          usable(minimum_present, minimum, to_thousandths(minimum), "minimum power"));
}

}  // namespace cimple
