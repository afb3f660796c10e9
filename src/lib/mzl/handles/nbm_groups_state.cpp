// The flash-module handle's state, health and environment loaders: module
// state and minimal-mode reasons, the system monitor's alert and set-points,
// sensors, PCIe errors and link, write throttling and regulation, and the
// three derived bit sets that summarise them for status reports.
#include <cerrno>
#include <cstring>

#include "mzl/handles/helper_functions.h"
#include "mzl/handles/nbm_handle.h"
#include "vlx/clock.h"
#include "vlx/tool.h"

namespace mzl {
namespace {

// Keys for the handle's field store. The loaders below write under them and the three derived
// loaders at the end read them back. Some, such as ID_RESERVE_STATUS and the ID_FPGA_UNACTIVATED
// ids, are read here although no loader in this group stores them directly.
enum : uint32_t {
  ID_CLIENT_PROGRESS_PCT = 14,
  ID_CONTROLLER_THRESHOLD_MAX_DEG_C = 16,
  ID_CONTROLLER_THROTTLE_START_DEG_C = 17,
  ID_CURRENT_ERRORS = 19,
  ID_CURRENT_INFO = 20,
  ID_CURRENT_SYSMON_ALERT_TYPE = 21,
  ID_CURRENT_SYSMON_ALERT_VALUE = 22,
  ID_CURRENT_WARNINGS = 23,
  ID_FPGA_UNACTIVATED_MAJOR_VER = 63,
  ID_FPGA_UNACTIVATED_MICRO_VER = 64,
  ID_FPGA_UNACTIVATED_MINOR_VER = 65,
  ID_FPGA_UNACTIVATED_REVISION = 66,
  ID_HAS_PCIE_CORRECTABLE_ERRORS = 122,
  ID_HAS_PCIE_ERRORS = 123,
  ID_HAS_PCIE_FATAL_ERRORS = 124,
  ID_HAS_PCIE_NONFATAL_ERRORS = 125,
  ID_HAS_PCIE_UNRECOGNIZED_REQS = 126,
  ID_NBM_STATE = 164,
  ID_LEB_MAP_PRESENT = 216,
  ID_MINIMAL_MODE_REASON = 230,
  ID_NAND_THERMAL_DEG_C = 236,
  ID_NAND_THERMAL_THRESHOLD_DEG_C = 237,
  ID_NAND_THROTTLE_START_DEG_C = 238,
  ID_OVERTEMP_SETPOINT_HIGH_DEG_C = 257,
  ID_OVERTEMP_SETPOINT_LOW_DEG_C = 258,
  ID_PCIE_BANDWIDTH_COMPATIBILITY = 280,
  ID_PCIE_BANDWIDTH_MBPS = 281,
  ID_PCIE_LINK_LANES = 282,
  ID_PCIE_LINK_SPEED_GTPS = 283,
  ID_PCIE_SLOT_POWER_WATTS = 284,
  ID_POWER_SETPOINT_HIGH_WATTS = 292,
  ID_POWERLOSS_PROTECT_AVAIL = 294,
  ID_POWERLOSS_PROTECT_ENABLED = 295,
  ID_REQUIRED_PCIE_BANDWIDTH_MBPS = 318,
  ID_RESERVE_STATUS = 320,
  ID_TEMP_INTERNAL_DEG_C = 361,
  ID_TEMP_INTERNAL_PEAK_DEG_C = 362,
  ID_TEMP_INTERNAL_WARN_DEG_C = 363,
  ID_TEMP_SETPOINT_HIGH_DEG_C = 364,
  ID_TEMP_SETPOINT_LOW_DEG_C = 365,
  ID_TEMP_SETPOINT_SHUTDOWN_DEG_C = 366,
  ID_THERMAL_THROTTLE_REASON = 368,
  ID_UPGRADE_IN_PROGRESS = 379,
  ID_VCCAUX_AVG_VOLTS = 381,
  ID_VCCAUX_MIN_VOLTS = 382,
  ID_VCCAUX_PEAK_VOLTS = 383,
  ID_VCCAUX_SETPOINT_HIGH_VOLTS = 384,
  ID_VCCAUX_SETPOINT_LOW_VOLTS = 385,
  ID_VCCINT_AVG_VOLTS = 386,
  ID_VCCINT_MIN_VOLTS = 387,
  ID_VCCINT_PEAK_VOLTS = 388,
  ID_VCCINT_SETPOINT_HIGH_VOLTS = 389,
  ID_VCCINT_SETPOINT_LOW_VOLTS = 390,
  ID_WRITE_PWR_THROTTLING_COUNT = 404,
  ID_WRITE_PWR_THROTTLING_SEC_SINCE_LAST = 405,
  ID_WRITE_REG_AVG_SECONDS = 406,
  ID_WRITE_REG_LIFESPAN_AVG_PCT = 407,
  ID_WRITE_REG_LIFESPAN_LEVEL = 408,
  ID_WRITE_REG_POWER_AVG_PCT = 409,
  ID_WRITE_REG_POWER_LEVEL = 410,
  ID_WRITE_REG_THERMAL_AVG_PCT = 411,
  ID_WRITE_REG_THERMAL_LEVEL = 412,
  ID_WRITE_REG_TOTAL_AVG_PCT = 413,
  ID_WRITE_REG_TOTAL_LEVEL = 414,
  ID_WRITE_REG_UPDATE_ACCUMULATOR = 415,
  ID_WRITE_REG_UPDATE_COUNT = 416,
  ID_WRITE_THERMAL_THROTTLING_COUNT = 417,
  ID_WRITE_THERMAL_THROTTLING_SEC_SINCE_LAST = 418,
  ID_WRITE_THROTTLING_REASON = 419,
  ID_WRITE_THROTTLING_STATE = 420,
};

// check_state loads the group by this number and load_state records its request under it, so both
// must use the same one.
constexpr uint16_t kStateGroup = 33;
constexpr uint16_t kInfoRecordsGroup = 26;
// load_state stores this for a module in minimal mode, and load_current_warnings turns it into bit
// 8.
constexpr uint64_t kStateMinimal = 5;
// Reached through channel code 10 in module_state_of; load_current_errors turns it into bit 0.
constexpr uint64_t kStateFailed = 6;

// Alert bits of the system monitor.
constexpr uint32_t kAlertTemperature = 1u << 0;
// These masks have the same values as the selectors in load_setpoints: 1, 2, 4, 8 and 16 stand for
// the same five kinds, whether an alert is reported or a limit is asked for.
constexpr uint32_t kAlertVccint = 1u << 1;
constexpr uint32_t kAlertVccaux = 1u << 2;
constexpr uint32_t kAlertOvertemp = 1u << 3;
constexpr uint32_t kAlertPowerBudget = 1u << 4;

// The channel's state code to the module state; -1 stores none.
int64_t module_state_of(int32_t code) {
  // Several channel codes share one module state: 2, 4 and 5 all give 1, while 8 and 9 both give
  // 7. Module states 4 and 5 do not come from here, because load_state sets them itself before it
  // looks at the code.
  switch (code) {
    case 1: return 0;
    case 2: case 4: case 5: return 1;
    case 6: return 2;
    case 7: return 3;
    case 8: case 9: return 7;
    case 10: return 6;
    // Codes 0 and 3 end here too, so load_state then leaves the state field cleared instead of
    // storing a guess.
    default: return -1;
  }
}

// The driver's reason word with its supplemental-power and dual-plane bits
// exchanged; bits the library does not know are dropped.
uint64_t minimal_reason_of(uint32_t word) {
  // The mask keeps bit 0 and bits 3 to 13 and leaves out bits 1 and 2, which the next line puts
  // back in each other's place. A word of 0x2 becomes 0x4, 0x4 becomes 0x2, 0x6 stays 0x6, and
  // 0x4001 loses its top bit and becomes 0x1.
  const uint32_t kept = word & 0x3FF9u;
  return kept | ((word >> 1) & 1u) << 2 | ((word >> 2) & 1u) << 1;
}

// Both helpers take the driver's 16-bit raw reading and narrow the converted result to float at
// once, which keeps later sums and comparisons in single precision.
float temperature(uint16_t raw) { return float(mzl_fpga_temperature(raw)); }
float voltage(uint16_t raw) { return float(mzl_fpga_voltage(raw)); }

// The link rates every compatibility is judged against when the card names
// no requirement: one generation-1 link of four lanes, and of one.
const float kDefaultRequiredMbps = helper_functions::pcie_bandwidth_mb(0, 4);
const float kMinimumMbps = helper_functions::pcie_bandwidth_mb(0, 1);

// A derived loader's input: loaded with no error record, so a missing one
// only leaves its bit clear.
template <class T>
bool input(handle_base *h, uint32_t id, bool (handle_base::*get)(uint32_t, T *) const, T *out) {
  // The getter runs only after the load has returned 0. Callers therefore start their variables at
  // 0 and test this result before they trust the value.
  return h->load_required_field(id, nullptr) == 0 && (h->*get)(id, out);
}

}  // namespace

// Succeeds only when the state could be loaded, is present and equals the wanted one. A failed
// load gives the same MZL_ERR_INVALID_STATE as a mismatch, since the load's own error is not
// passed on.
vlx_error_code_t nbm_handle::check_state(uint64_t wanted, vlx_error_t *err) {
  uint64_t state = 0;
  if (load_group(kStateGroup, nullptr) == 0 && has_value(ID_NBM_STATE, nullptr) == 0 &&
      get_uint64_value(ID_NBM_STATE, &state) && state == wanted)
    return 0;
  return set_error(MZL_ERR_INVALID_STATE, err);
}

// Asks the driver afresh instead of using a stored field, as load_state does not keep this flag. A
// failed request reads as not interrupted.
bool nbm_handle::format_interrupted() {
  vortel_channel_state_arg rec{};
  return uvxc_get_channel_state(fd(), 0, &rec) == 0 && rec.format_interrupted != 0;
}

vlx_error_code_t nbm_handle::load_state(vlx_error_t *err) {
  // A state read earlier must not outlive a reading that names none.
  clear_uint64_value(ID_NBM_STATE);
  // The reason and the progress are stored only under conditions below, so without these clears a
  // module that has left minimal mode, or finished its work, would still show the old values.
  clear_uint64_value(ID_MINIMAL_MODE_REASON);
  clear_uint16_value(ID_CLIENT_PROGRESS_PCT);
  vortel_channel_state_arg rec{};
  const bool ok = uvxc_get_channel_state(fd(), 0, &rec) == 0;
  vlx_error_code_t r = record_request(kStateGroup, ok, err);
  if (!ok) return r;
  // The order of the tests sets the priority: minimal mode hides a client that holds the module,
  // and both hide the channel's own state code.
  if (rec.minimal) {
    store_uint64_value(ID_MINIMAL_MODE_REASON, minimal_reason_of(rec.minimal_mode_reason));
    store_uint64_value(ID_NBM_STATE, kStateMinimal);
  } else if (rec.client_kind > 1) {
    // A client other than the data device (a format) has the module.
    store_uint64_value(ID_NBM_STATE, 4);
  } else if (int64_t s = module_state_of(rec.state); s >= 0) {
    store_uint64_value(ID_NBM_STATE, uint64_t(s));
  }
  // Zero or negative progress leaves the field absent, so a reader can tell no running work from
  // work under way.
  if (rec.progress > 0) store_uint16_value(ID_CLIENT_PROGRESS_PCT, uint16_t(rec.progress));
  return r;
}

// The request goes out with a zeroed record, unlike in load_setpoints, and the answer's selector
// is read as the set of raised alerts.
vlx_error_code_t nbm_handle::load_sysmon_alert(vlx_error_t *err) {
  vortel_setpoint_arg rec{};
  const bool ok = uvxc_set_alert_setpoint(fd(), &rec) == 0;
  vlx_error_code_t r = record_request(6, ok, err);
  if (!ok) return r;
  const uint32_t alert = rec.selector;
  store_uint32_value(ID_CURRENT_SYSMON_ALERT_TYPE, alert);
  // Only the low 16 bits of the reading hold the raw value that the converters take.
  const uint16_t raw = uint16_t(rec.reading & 0xFFFFu);
  if (alert & (kAlertTemperature | kAlertOvertemp)) store_float_value(ID_CURRENT_SYSMON_ALERT_VALUE, temperature(raw));
  // A voltage alert wins when both kinds are raised.
  if (alert & (kAlertVccint | kAlertVccaux)) store_float_value(ID_CURRENT_SYSMON_ALERT_VALUE, voltage(raw));
  return r;
}

// One request serves five groups: the group number picks the limit to ask for, and after the
// answer it picks the fields to fill. A new group needs a case in both switches.
vlx_error_code_t nbm_handle::load_setpoints(uint16_t group, vlx_error_t *err) {
  uint32_t kind = 0;
  switch (group) {
    case 36: kind = 1; break;
    case 40: kind = 2; break;
    case 39: kind = 4; break;
    case 29: kind = 8; break;
    case 32: kind = 16; break;
    // A group without a limit reports success without asking the driver or recording a request.
    default: return 0;
  }
  vortel_setpoint_arg rec{};
  // The selector names a single kind, and read_only marks the request as a query, so the 0xFFFF
  // limits are placeholders for the driver to fill in.
  rec.selector = kind;
  rec.low = 0xFFFF;
  rec.high = 0xFFFF;
  rec.read_only = 1;
  const bool ok = uvxc_set_alert_setpoint(fd(), &rec) == 0;
  vlx_error_code_t r = record_request(group, ok, err);
  if (!ok) return r;
  switch (group) {
    case 36: {
      // Single precision throughout, as the status tools print it.
      const float shutdown = temperature(rec.high) + 0.5f;
      // The high limit is derived from the shutdown limit, not read separately, so the half degree
      // added above carries into it and into the warning level.
      const float high = float(mzl_minus_five(shutdown));
      store_float_value(ID_TEMP_SETPOINT_SHUTDOWN_DEG_C, shutdown);
      store_float_value(ID_TEMP_SETPOINT_HIGH_DEG_C, high);
      // The warning level is 90 percent of the high limit: a limit of 80 degrees gives 72.
      // load_current_warnings compares the internal temperature with it.
      store_float_value(ID_TEMP_INTERNAL_WARN_DEG_C, high * 0.9f);
      store_float_value(ID_TEMP_SETPOINT_LOW_DEG_C, temperature(rec.low));
      break;
    }
    case 40:
      store_float_value(ID_VCCINT_SETPOINT_HIGH_VOLTS, voltage(rec.high));
      store_float_value(ID_VCCINT_SETPOINT_LOW_VOLTS, voltage(rec.low));
      break;
    case 39:
      store_float_value(ID_VCCAUX_SETPOINT_HIGH_VOLTS, voltage(rec.high));
      store_float_value(ID_VCCAUX_SETPOINT_LOW_VOLTS, voltage(rec.low));
      break;
    case 29:
      store_float_value(ID_OVERTEMP_SETPOINT_HIGH_DEG_C, temperature(rec.high));
      store_float_value(ID_OVERTEMP_SETPOINT_LOW_DEG_C, temperature(rec.low));
      break;
    case 32:
      // The driver answers milliwatts.
      store_float_value(ID_POWER_SETPOINT_HIGH_WATTS, float(rec.high) / 1000.0f);
      break;
  }
  return r;
}

vlx_error_code_t nbm_handle::load_sensors(vlx_error_t *err) {
  vortel_sensors_arg rec{};
  const bool ok = uvxc_get_sensors(fd(), &rec) == 0;
  vlx_error_code_t r = record_request(18, ok, err);
  if (!ok) return r;
  store_float_value(ID_TEMP_INTERNAL_DEG_C, temperature(rec.temp));
  store_float_value(ID_TEMP_INTERNAL_PEAK_DEG_C, temperature(rec.temp_peak));
  // A voltage that reads 0 was not measured.
  const struct {
    uint32_t id;
    uint16_t raw;
  } volts[] = {{ID_VCCINT_AVG_VOLTS, rec.vccint_avg}, {ID_VCCINT_MIN_VOLTS, rec.vccint_min},
               {ID_VCCINT_PEAK_VOLTS, rec.vccint_peak}, {ID_VCCAUX_AVG_VOLTS, rec.vccaux_avg},
               {ID_VCCAUX_MIN_VOLTS, rec.vccaux_min}, {ID_VCCAUX_PEAK_VOLTS, rec.vccaux_peak}};
  // A skipped rail has no value stored by this pass, so an unmeasured voltage is not shown as a
  // real 0 volts.
  for (const auto &v : volts)
    if (v.raw) store_float_value(v.id, voltage(v.raw));
  const int32_t reason = rec.throttle_reason;
  // Codes other than 1 and 2 are stored as 0, which load_current_warnings takes as no throttling.
  store_uint64_value(ID_THERMAL_THROTTLE_REASON, reason == 1 || reason == 2 ? uint64_t(reason) : 0);
  store_uint32_value(ID_NAND_THERMAL_THRESHOLD_DEG_C, uint32_t(rec.nand_threshold));
  store_uint32_value(ID_NAND_THERMAL_DEG_C, uint32_t(rec.nand_temp));
  store_uint32_value(ID_NAND_THROTTLE_START_DEG_C, uint32_t(rec.nand_throttle_start));
  store_uint32_value(ID_CONTROLLER_THRESHOLD_MAX_DEG_C, uint32_t(rec.core_max));
  store_uint32_value(ID_CONTROLLER_THROTTLE_START_DEG_C, uint32_t(rec.core_throttle_start));
  return r;
}

// Splitting the device status word into separate flags is left to store_pcie_error_flags;
// load_current_errors later asks for the fatal, nonfatal and unrecognized-request flags.
vlx_error_code_t nbm_handle::load_pcie_errors(vlx_error_t *err) {
  vortel_pcie_link_arg rec{};
  const bool ok = uvxc_get_pcie_link_info(fd(), &rec) == 0;
  vlx_error_code_t r = record_request(11, ok, err);
  if (!ok) return r;
  const uint32_t w = rec.device_status_errors;
  store_pcie_error_flags(w);
  return r;
}

vlx_error_code_t nbm_handle::load_pcie_link(vlx_error_t *err) {
  vortel_pcie_details_arg rec{};
  const bool ok = uvxc_get_pcie_link_details(fd(), &rec) == 0;
  vlx_error_code_t r = record_request(34, ok, err);
  if (!ok) return r;
  uint32_t gen = 0;
  // A speed that is not recognised stores no speed field. The index is then 0, so the bandwidth
  // below is worked out at the first generation's rate.
  if (helper_functions::pcie_gen_index(rec.link_speed, &gen)) store_uint64_value(ID_PCIE_LINK_SPEED_GTPS, gen);
  else gen = 0;
  store_uint8_value(ID_PCIE_LINK_LANES, rec.lanes);

  float required = kDefaultRequiredMbps;
  // The card's own requirement comes from another group, which is loaded here if it has not been
  // yet. Its failure is ignored on purpose: the default requirement then stands and the link
  // fields are still stored.
  if (!is_group_loaded(kInfoRecordsGroup)) load_group(kInfoRecordsGroup, nullptr);
  uint32_t card_required = 0;
  if (get_uint32_value(ID_REQUIRED_PCIE_BANDWIDTH_MBPS, &card_required)) required = float(card_required);

  const float bandwidth = helper_functions::pcie_bandwidth_mb(gen, rec.lanes);
  // Without a positive bandwidth neither the figure nor the verdict is stored, so the derived
  // loaders raise no compatibility bit for a link that could not be rated.
  if (bandwidth > 0) {
    store_float_value(ID_PCIE_BANDWIDTH_MBPS, bandwidth);
    // The bandwidth is judged against the one-lane minimum and the requirement. A verdict of 0
    // becomes an error in load_current_errors and a verdict of 1 a warning in
    // load_current_warnings, so the numbering matters beyond this field.
    store_uint64_value(ID_PCIE_BANDWIDTH_COMPATIBILITY,
                       uint64_t(helper_functions::compare_range(bandwidth, kMinimumMbps, required)));
  }
  if (rec.slot_power_limit_mw > 0)
    store_float_value(ID_PCIE_SLOT_POWER_WATTS, float(helper_functions::milli_to_unit(rec.slot_power_limit_mw)));
  return r;
}

vlx_error_code_t nbm_handle::load_write_throttling(vlx_error_t *err) {
  vortel_write_mode_arg rec{};
  const bool ok = uvxc_get_write_mode(fd(), &rec) == 0;
  vlx_error_code_t r = record_request(45, ok, err);
  if (!ok) return r;
  // States other than 1 and 2 are stored as 0. The two known ones raise separate bits in
  // load_current_errors.
  store_uint64_value(ID_WRITE_THROTTLING_STATE, rec.state == 1 || rec.state == 2 ? uint64_t(rec.state) : 0);
  // The driver's code 10 (the groomer could not free enough) is the
  // library's reason 9; its own 9 means nothing the library reports.
  const int32_t code = rec.reason;
  store_uint64_value(ID_WRITE_THROTTLING_REASON, code >= 1 && code <= 8 ? uint64_t(code) : code == 10 ? 9 : 0);
  const int64_t now = vlx_clock_time_of_day();
  // Seconds since a time the driver stamped; a stamp ahead of this host's
  // clock reads as just now.
  auto since = [now](uint64_t stamp) {
    // The stamp is cut to its low 32 bits before the subtraction, which is done in signed 64 bits
    // so that a later stamp gives a negative number instead of wrapping. With a clock of 1000, a
    // stamp of 940 gives 60 and one of 1005 gives 0.
    const int64_t d = now - int64_t(uint32_t(stamp));
    return d > 0 ? uint32_t(d) : 0u;
  };
  store_uint64_value(ID_WRITE_PWR_THROTTLING_COUNT, rec.power_count);
  // With a count of 0 there is no last event to measure from, so the seconds are left out.
  if (rec.power_count) store_uint32_value(ID_WRITE_PWR_THROTTLING_SEC_SINCE_LAST, since(rec.power_last));
  store_uint64_value(ID_WRITE_THERMAL_THROTTLING_COUNT, rec.thermal_count);
  if (rec.thermal_count) store_uint32_value(ID_WRITE_THERMAL_THROTTLING_SEC_SINCE_LAST, since(rec.thermal_last));
  return r;
}

vlx_error_code_t nbm_handle::load_write_regulation(vlx_error_t *err) {
  // The four samples come back in a fixed order, total, lifespan, power and thermal, and the id
  // table below must list its pairs in that same order.
  uvxc_governor_sample rings[4] = {};
  const bool ok = uvxc_get_governor_samples(fd(), rings) == 0;
  vlx_error_code_t r = record_request(44, ok, err);
  if (!ok) return r;
  // The window size, accumulator and update count are taken from the total sample alone.
  store_uint16_value(ID_WRITE_REG_AVG_SECONDS, rings[0].size);
  store_uint64_value(ID_WRITE_REG_UPDATE_ACCUMULATOR, rings[0].total);
  store_uint64_value(ID_WRITE_REG_UPDATE_COUNT, rings[0].count);
  const struct {
    uint32_t average, level;
  } ids[4] = {{ID_WRITE_REG_TOTAL_AVG_PCT, ID_WRITE_REG_TOTAL_LEVEL},
              {ID_WRITE_REG_LIFESPAN_AVG_PCT, ID_WRITE_REG_LIFESPAN_LEVEL},
              {ID_WRITE_REG_POWER_AVG_PCT, ID_WRITE_REG_POWER_LEVEL},
              {ID_WRITE_REG_THERMAL_AVG_PCT, ID_WRITE_REG_THERMAL_LEVEL}};
  for (int i = 0; i < 4; ++i) {
    const uint32_t level = rings[i].level;
    // Level 0 is stored as 0, and 10, 20 and 30 as 1. Any other level, 15 for example, stores
    // nothing, while the average is stored in each case.
    if (level == 0) store_uint64_value(ids[i].level, 0);
    else if (level == 10 || level == 20 || level == 30) store_uint64_value(ids[i].level, 1);
    store_float_value(ids[i].average, rings[i].average);
  }
  return r;
}

// Builds a bit set from fields that other groups own, loading each on demand. An input that cannot
// be had leaves its bit clear, and the group itself still reports success.
vlx_error_code_t nbm_handle::load_current_errors(vlx_error_t *err) {
  uint64_t bits = 0, state = 0, compat = 0, throttling = 0;
  uint32_t alert = 0;
  uint8_t fatal = 0, nonfatal = 0, unrecognized = 0;
  if (input(this, ID_NBM_STATE, &handle_base::get_uint64_value, &state) && state == kStateFailed) bits |= 1u << 0;
  if (input(this, ID_PCIE_BANDWIDTH_COMPATIBILITY, &handle_base::get_uint64_value, &compat) && compat == 0)
    bits |= 1u << 1;
  if (input(this, ID_WRITE_THROTTLING_STATE, &handle_base::get_uint64_value, &throttling)) {
    if (throttling == 1) bits |= 1u << 2;
    if (throttling == 2) bits |= 1u << 3;
  }
  if (input(this, ID_CURRENT_SYSMON_ALERT_TYPE, &handle_base::get_uint32_value, &alert)) {
    // The value is loaded for its own sake, so that it is at hand beside the alert type; its
    // result does not affect the bits.
    load_required_field(ID_CURRENT_SYSMON_ALERT_VALUE, nullptr);
    if (alert & kAlertTemperature) bits |= 1u << 4;
    if (alert & kAlertOvertemp) bits |= 1u << 5;
    if (alert & kAlertVccint) bits |= 1u << 6;
    if (alert & kAlertVccaux) bits |= 1u << 7;
  }
  // The three flags are read into separate variables before they are combined, so each field is
  // loaded even when an earlier one is already set. Together they raise the single bit 9.
  const bool f = input(this, ID_HAS_PCIE_FATAL_ERRORS, &handle_base::get_uint8_value, &fatal) && fatal;
  const bool n = input(this, ID_HAS_PCIE_NONFATAL_ERRORS, &handle_base::get_uint8_value, &nonfatal) && nonfatal;
  const bool u =
      input(this, ID_HAS_PCIE_UNRECOGNIZED_REQS, &handle_base::get_uint8_value, &unrecognized) && unrecognized;
  if (f || n || u) bits |= 1u << 9;
  store_uint64_value(ID_CURRENT_ERRORS, bits);
  return set_group_result(13, vlx_error_code_t(0), err);
}

// Works like load_current_errors, with a bit numbering of its own: bit 0 here and bit 0 there mean
// different things.
vlx_error_code_t nbm_handle::load_current_warnings(vlx_error_t *err) {
  uint64_t bits = 0;
  float temp = 0, warn = 0, avg = 0;
  uint64_t reason = 0, reserve = 0, compat = 0, state = 0;
  uint8_t avail = 0, enabled = 0, flag = 0;
  const bool have_temp = input(this, ID_TEMP_INTERNAL_DEG_C, &handle_base::get_float_value, &temp);
  const bool have_warn = input(this, ID_TEMP_INTERNAL_WARN_DEG_C, &handle_base::get_float_value, &warn);
  // Both temperatures must be present, or a missing warning level would read as 0 and raise the
  // bit for nearly any reading. The thermal throttle reason below can set the same bit by itself.
  if (have_temp && have_warn && temp >= warn) bits |= 1u << 0;
  if (input(this, ID_THERMAL_THROTTLE_REASON, &handle_base::get_uint64_value, &reason) && reason != 0)
    bits |= 1u << 0;
  if (input(this, ID_RESERVE_STATUS, &handle_base::get_uint64_value, &reserve)) {
    if (reserve == 1) bits |= 1u << 1;
    if (reserve == 2) {
      uint64_t throttling = 0, why = 0;
      const bool have_state = input(this, ID_WRITE_THROTTLING_STATE, &handle_base::get_uint64_value, &throttling);
      const bool have_why = input(this, ID_WRITE_THROTTLING_REASON, &handle_base::get_uint64_value, &why);
      // Depleted, and not already held back for wear-out.
      if (!have_state || !have_why || throttling == 0 || why != 5) bits |= 1u << 12;
    }
  }
  if (input(this, ID_PCIE_BANDWIDTH_COMPATIBILITY, &handle_base::get_uint64_value, &compat) && compat == 1)
    bits |= 1u << 2;
  if (input(this, ID_POWERLOSS_PROTECT_AVAIL, &handle_base::get_uint8_value, &avail) &&
      input(this, ID_POWERLOSS_PROTECT_ENABLED, &handle_base::get_uint8_value, &enabled) && avail && !enabled)
    bits |= 1u << 4;
  if (input(this, ID_WRITE_REG_THERMAL_AVG_PCT, &handle_base::get_float_value, &avg) && avg > 0) bits |= 1u << 6;
  if (input(this, ID_WRITE_REG_LIFESPAN_AVG_PCT, &handle_base::get_float_value, &avg) && avg > 0) bits |= 1u << 7;
  if (input(this, ID_NBM_STATE, &handle_base::get_uint64_value, &state) && state == kStateMinimal) bits |= 1u << 8;
  vortel_setpoint_arg alert{};
  // The power-budget alert is asked for directly with a zeroed record, as in load_sysmon_alert, so
  // it reflects the present moment and not a stored alert type.
  if (uvxc_set_alert_setpoint(fd(), &alert) == 0 && (alert.selector & kAlertPowerBudget)) bits |= 1u << 9;
  // This bit reports an absence, so the value 0 raises it. A failed load does not, because input
  // must succeed first.
  if (input(this, ID_LEB_MAP_PRESENT, &handle_base::get_uint8_value, &flag) && flag == 0) bits |= 1u << 10;
  if (input(this, ID_UPGRADE_IN_PROGRESS, &handle_base::get_uint8_value, &flag) && flag != 0) bits |= 1u << 11;
  if (format_interrupted()) bits |= 1u << 13;
  store_uint64_value(ID_CURRENT_WARNINGS, bits);
  return set_group_result(43, vlx_error_code_t(0), err);
}

// Two sources feed this set, the power regulation average and the unactivated firmware version.
// The group fails only when both are unavailable.
vlx_error_code_t nbm_handle::load_current_info(vlx_error_t *err) {
  // The caller's record is emptied first so that nothing from an earlier call remains in it.
  if (err) std::memset(err, 0, sizeof *err);
  uint64_t bits = 0;
  float power = 0;
  const bool have_power = input(this, ID_WRITE_REG_POWER_AVG_PCT, &handle_base::get_float_value, &power);
  if (have_power && power > 0) bits |= 1u << 0;

  // An unactivated controller firmware waits when a version part and the
  // revision are both set.
  vlx_error_t answer_err{};
  vlx_error_code_t answer = 0;
  uint32_t part[4] = {};
  const uint32_t ids[4] = {ID_FPGA_UNACTIVATED_MAJOR_VER, ID_FPGA_UNACTIVATED_MINOR_VER,
                           ID_FPGA_UNACTIVATED_MICRO_VER, ID_FPGA_UNACTIVATED_REVISION};
  // Stops at the first part that cannot be had, so the version is judged only with all four
  // present. A part that loads but holds no value counts as not available.
  for (int i = 0; i < 4 && answer == 0; ++i) {
    answer = load_required_field(ids[i], &answer_err);
    if (answer == 0 && !get_uint32_value(ids[i], &part[i])) answer = set_error(MZL_ERR_NOT_AVAILABLE, &answer_err);
  }
  if (answer == 0) {
    // Version 0.2.0 with revision 7 sets the bit; 0.2.0 with revision 0, or 0.0.0 with revision 7,
    // does not.
    if ((part[0] || part[1] || part[2]) && part[3]) bits |= 1u << 1;
    store_uint64_value(ID_CURRENT_INFO, bits);
    return set_group_result(20, vlx_error_code_t(0), err);
  }
  // The version is unknown on this path, so the stored bits can hold only the power one.
  store_uint64_value(ID_CURRENT_INFO, bits);
  if (!have_power) {
    // The firmware error is copied out by hand and the result is recorded with a null record,
    // which keeps the detail of the first failure for the caller.
    copy_error(err, &answer_err);
    return set_group_result(20, answer, nullptr);
  }
  return set_group_result(20, vlx_error_code_t(0), err);
}

}  // namespace mzl
