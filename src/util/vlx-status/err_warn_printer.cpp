#include <cstdint>

#include "text_report.h"

namespace vlx {

using vlx_status::report_stream;

namespace {

void lines(report_stream &s, const char *const *texts) {
  for (; *texts; ++texts) std::fprintf(s.out, "%s\n", *texts);
}

#define STATUS_LINES(...)                                    \
  do {                                                       \
    static const char *const texts_[] = {__VA_ARGS__, nullptr}; \
    lines(s, texts_);                                        \
  } while (0)

// A reading with its unit, or "Unavailable" when the module has none.
void reading(report_stream &s, uint8_t (*has)(mzl_handle_t, vlx_error_t *), float (*get)(mzl_handle_t, vlx_error_t *),
             mzl_handle_t nbm, const char *unit) {
  if (!has(nbm, nullptr)) {
    std::fputs("Unavailable", s.out);
    return;
  }
  s.print_float(get(nbm, nullptr));
  std::fputs(unit, s.out);
}

// The alarm value, when the module's current alarm is of `type`.
void alarm(report_stream &s, mzl_handle_t nbm, uint32_t type, const char *unit) {
  if (!mzl_has_current_sysmon_alert_type(nbm, nullptr) || mzl_current_sysmon_alert_type(nbm, nullptr) != type) {
    std::fputs("Unavailable", s.out);
    return;
  }
  s.print_float(mzl_current_sysmon_alert_value(nbm, nullptr));
  std::fputs(unit, s.out);
}

#define STATUS_READING(name, unit) reading(s, mzl_has_##name, mzl_##name, nbm, unit)

// The end of a sensor's alarm line: the alarm value and the allowed range,
// all in one unit; the four sensor errors end their lines alike.
void alarm_and_range(report_stream &s, mzl_handle_t nbm, uint32_t type, const char *unit,
                     uint8_t (*has_low)(mzl_handle_t, vlx_error_t *), float (*low)(mzl_handle_t, vlx_error_t *),
                     uint8_t (*has_high)(mzl_handle_t, vlx_error_t *), float (*high)(mzl_handle_t, vlx_error_t *)) {
  alarm(s, nbm, type, unit);
  std::fputs(", Allowed range is ", s.out);
  reading(s, has_low, low, nbm, unit);
  std::fputs(" to ", s.out);
  reading(s, has_high, high, nbm, unit);
  std::fputs(".\n", s.out);
}

#define STATUS_ALARM_AND_RANGE(type, unit, low, high) \
  alarm_and_range(s, nbm, type, unit, mzl_has_##low, mzl_##low, mzl_has_##high, mzl_##high)

}  // namespace

void err_warn_printer_base::print_no_info(report_stream &s, mzl_handle_t) { STATUS_LINES("\t    None "); }
void err_warn_printer_base::print_info_power_write_governing(report_stream &s, mzl_handle_t) {
  STATUS_LINES("\t    Power write governing activated, performance may be limited. If ",
               "\t        this condition persists, switch to a higher powered PCIe slot ",
               "\t        or attach external power cable. ");
}
void err_warn_printer_base::print_info_unactivated_firmware(report_stream &s, mzl_handle_t) {
  STATUS_LINES("\t    Unactivated firmware available - reboot required to activate. ");
}
void err_warn_printer_base::print_no_warnings(report_stream &s, mzl_handle_t) { STATUS_LINES("\t    None "); }
void err_warn_printer_base::print_warn_temperature_near_critical(report_stream &s, mzl_handle_t) {
  STATUS_LINES("\t    The temperature of this device is approaching a critical threshold. ");
}
void err_warn_printer_base::print_warn_wearing_out(report_stream &s, mzl_handle_t) {
  STATUS_LINES("\t    The Nubrim is close to wearing out - reduced-write mode is ",
               "\t        triggered when reserve is depleted. Formatting to a smaller ",
               "\t        size will free up reserve. ");
}
void err_warn_printer_base::print_warn_slot_bandwidth_not_optimal(report_stream &s, mzl_handle_t) {
  STATUS_LINES("\t    The bandwidth of the PCI slot is not optimal for the Nubrim. ");
}
void err_warn_printer_base::print_warn_pcie_correctable_errors(report_stream &s, mzl_handle_t) {
  STATUS_LINES("\t    PCIe correctable errors were encountered. ");
}
void err_warn_printer_base::print_warn_powerloss_protection_disabled(report_stream &s, mzl_handle_t) {
  STATUS_LINES("\t    Power loss protection has been disabled on this device, introducing ",
               "\t        the risk of data corruption in the event of a power failure. ");
}
void err_warn_printer_base::print_warn_power_write_governing(report_stream &s, mzl_handle_t nbm) {
  print_info_power_write_governing(s, nbm);
}
void err_warn_printer_base::print_warn_thermal_write_governing(report_stream &s, mzl_handle_t) {
  STATUS_LINES("\t    Thermal write governing activated, performance may be limited. If ",
               "\t        this condition persists, increase air flow, lower room ",
               "\t        temperature or reduce write load. ");
}
void err_warn_printer_base::print_warn_lifespan_write_governing(report_stream &s, mzl_handle_t) {
  STATUS_LINES("\t    Write lifespan governing activated, performance may be limited. If ",
               "\t        this condition persists, reduce write load or consider an ",
               "\t        Nubrim product with a higher write volume rating. ");
}
void err_warn_printer_base::print_warn_minimal_mode(report_stream &s, mzl_handle_t) {
  STATUS_LINES("\t    The Nubrim is currently running in a minimal state. ");
}
void err_warn_printer_base::print_warn_power_budget_alarm(report_stream &s, mzl_handle_t) {
  STATUS_LINES("\t    Over PCIe power budget alarm triggered. ");
}
void err_warn_printer_base::print_warn_missing_leb_map(report_stream &s, mzl_handle_t) {
  STATUS_LINES("\t    The Nubrim is missing a LEB map. ");
}
void err_warn_printer_base::print_warn_media_upgrade(report_stream &s, mzl_handle_t) {
  STATUS_LINES("\t    A media upgrade is in progress.  The Nubrim will not be usable ",
               "\t        until it is low-level formatted. ");
}
void err_warn_printer_base::print_warn_reserve_depleted(report_stream &s, mzl_handle_t) {
  STATUS_LINES("\t    The Nubrim reserve is depleted - reduced-write or read-only mode ",
               "\t        will be triggered when device is attached. Formatting to a ",
               "\t        smaller size will free up reserve. ");
}
void err_warn_printer_base::print_warn_format_interrupted(report_stream &s, mzl_handle_t) {
  STATUS_LINES("\t    The last format did not finish; run vlx-format. ");
}
void err_warn_printer_base::print_no_errors(report_stream &s, mzl_handle_t) { STATUS_LINES("\t    None "); }
void err_warn_printer_base::print_err_internal_error(report_stream &s, mzl_handle_t) {
  STATUS_LINES("\t    The Nubrim has encountered an internal error and has been ",
               "\t        temporarily disabled.  All reads and writes will fail. ");
}
void err_warn_printer_base::print_err_slot_bandwidth_incompatible(report_stream &s, mzl_handle_t) {
  STATUS_LINES("\t    The bandwidth of the PCI slot is incompatible with the Nubrim. ");
}
void err_warn_printer_base::print_err_reduced_write_performance(report_stream &s, mzl_handle_t) {
  STATUS_LINES("\t    The Nubrim has reduced its write performance. ");
}
void err_warn_printer_base::print_err_writes_refused(report_stream &s, mzl_handle_t) {
  STATUS_LINES("\t    The Nubrim is not allowing write operations. ");
}
void err_warn_printer_base::print_err_temperature_at_critical(report_stream &s, mzl_handle_t) {
  STATUS_LINES("\t    The temperature of this device is at a critical threshold. All ",
               "\t        reads and writes will fail. ");
}
void err_warn_printer_base::print_err_temperature_past_critical(report_stream &s, mzl_handle_t) {
  STATUS_LINES("\t    The temperature of this device has surpassed a critical threshold. ",
               "\t        All reads and writes will fail. ");
}
void err_warn_printer_base::print_err_vccint_out_of_range(report_stream &s, mzl_handle_t) {
  STATUS_LINES("\t    VCCint voltage is out of range. All reads and writes will fail. ");
}
void err_warn_printer_base::print_err_vccaux_out_of_range(report_stream &s, mzl_handle_t) {
  STATUS_LINES("\t    VCCaux voltage is out of range. All reads and writes will fail. ");
}
void err_warn_printer_base::print_err_flashback_exhausted(report_stream &s, mzl_handle_t) {
  STATUS_LINES("\t    The Nubrim has exhausted its flashback protection. Promptly ",
               "\t        replace the device after backing up its data. ");
}
void err_warn_printer_base::print_err_pcie_noncorrectable_errors(report_stream &s, mzl_handle_t) {
  STATUS_LINES("\t    PCIe non-correctable errors encountered. ");
}

void err_warn_printer::print_err_temperature_at_critical(report_stream &s, mzl_handle_t nbm) {
  err_warn_printer_base::print_err_temperature_at_critical(s, nbm);
  std::fputs("\t        Alarm value is ", s.out);
  STATUS_ALARM_AND_RANGE(1, " degC", temp_setpoint_low_deg_c, temp_setpoint_shutdown_deg_c);
}

void err_warn_printer::print_err_temperature_past_critical(report_stream &s, mzl_handle_t nbm) {
  err_warn_printer_base::print_err_temperature_past_critical(s, nbm);
  std::fputs("\t        Alarm value is ", s.out);
  STATUS_ALARM_AND_RANGE(8, " degC", overtemp_setpoint_low_deg_c, overtemp_setpoint_high_deg_c);
}

void err_warn_printer::print_err_vccint_out_of_range(report_stream &s, mzl_handle_t nbm) {
  err_warn_printer_base::print_err_vccint_out_of_range(s, nbm);
  std::fputs("\t        Min/Avg/Max ", s.out);
  STATUS_READING(vccint_min_volts, "V");
  std::fputs("/", s.out);
  STATUS_READING(vccint_avg_volts, "V");
  std::fputs("/", s.out);
  STATUS_READING(vccint_peak_volts, "V");
  std::fputs(", Alarm value is ", s.out);
  STATUS_ALARM_AND_RANGE(2, "V", vccint_setpoint_low_volts, vccint_setpoint_high_volts);
}

// The average is shown under the label "Current".
void err_warn_printer::print_err_vccaux_out_of_range(report_stream &s, mzl_handle_t nbm) {
  err_warn_printer_base::print_err_vccaux_out_of_range(s, nbm);
  std::fputs("\t        Min/Current/Max ", s.out);
  STATUS_READING(vccaux_min_volts, "V");
  std::fputs("/", s.out);
  STATUS_READING(vccaux_avg_volts, "V");
  std::fputs("/", s.out);
  STATUS_READING(vccaux_peak_volts, "V");
  std::fputs(", Alarm value is ", s.out);
  STATUS_ALARM_AND_RANGE(4, "V", vccaux_setpoint_low_volts, vccaux_setpoint_high_volts);
}

void print_info_messages(report_stream &s, err_warn_printer_base &p, uint64_t mask, mzl_handle_t nbm) {
  const uint32_t bits = uint32_t(mask);
  if (bits & 1u << 0) p.print_info_power_write_governing(s, nbm);
  if (bits & 1u << 1) p.print_info_unactivated_firmware(s, nbm);
}

void print_warning_messages(report_stream &s, err_warn_printer_base &p, uint64_t mask, mzl_handle_t nbm) {
  using slot = void (err_warn_printer_base::*)(report_stream &, mzl_handle_t);
  static const slot by_bit[] = {
      &err_warn_printer_base::print_warn_temperature_near_critical,
      &err_warn_printer_base::print_warn_wearing_out,
      &err_warn_printer_base::print_warn_slot_bandwidth_not_optimal,
      &err_warn_printer_base::print_warn_pcie_correctable_errors,
      &err_warn_printer_base::print_warn_powerloss_protection_disabled,
      &err_warn_printer_base::print_warn_power_write_governing,
      &err_warn_printer_base::print_warn_thermal_write_governing,
      &err_warn_printer_base::print_warn_lifespan_write_governing,
      &err_warn_printer_base::print_warn_minimal_mode,
      &err_warn_printer_base::print_warn_power_budget_alarm,
      &err_warn_printer_base::print_warn_missing_leb_map,
      &err_warn_printer_base::print_warn_media_upgrade,
      &err_warn_printer_base::print_warn_reserve_depleted,
      &err_warn_printer_base::print_warn_format_interrupted,
  };
  const uint32_t bits = uint32_t(mask);
  for (unsigned b = 0; b < sizeof by_bit / sizeof by_bit[0]; ++b)
    if (bits & 1u << b) (p.*by_bit[b])(s, nbm);
}

void print_error_messages(report_stream &s, err_warn_printer_base &p, uint64_t mask, mzl_handle_t nbm) {
  using slot = void (err_warn_printer_base::*)(report_stream &, mzl_handle_t);
  static const slot by_bit[] = {
      &err_warn_printer_base::print_err_internal_error,
      &err_warn_printer_base::print_err_slot_bandwidth_incompatible,
      &err_warn_printer_base::print_err_reduced_write_performance,
      &err_warn_printer_base::print_err_writes_refused,
      &err_warn_printer_base::print_err_temperature_at_critical,
      &err_warn_printer_base::print_err_temperature_past_critical,
      &err_warn_printer_base::print_err_vccint_out_of_range,
      &err_warn_printer_base::print_err_vccaux_out_of_range,
      &err_warn_printer_base::print_err_flashback_exhausted,
      &err_warn_printer_base::print_err_pcie_noncorrectable_errors,
  };
  const uint32_t bits = uint32_t(mask);
  for (unsigned b = 0; b < sizeof by_bit / sizeof by_bit[0]; ++b)
    if (bits & 1u << b) (p.*by_bit[b])(s, nbm);
}

}  // namespace vlx
