// The standard text report of the status tool and its active information,
// warning and error messages.
#pragma once

#include <cstdint>
#include <cstdio>

#include "device_tree.h"

namespace vlx_status {

// The report's output: fixed-point numbers with the stream's default
// precision (6) until the first capacity or rated endurance is printed,
// which sets 2 for the rest of the report, the message values included.
struct report_stream {
  FILE *out;
  int precision = 6;
  void print_float(float v) const { std::fprintf(out, "%.*f", precision, double(v)); }
};

// Report flag bits (only the low 32 bits are looked at).
constexpr uint64_t kReportDataVolumes = 0x10;
constexpr uint64_t kReportRamUsage = 0x20;
constexpr uint64_t kReportPartNumbers = 0x40;
constexpr uint64_t kReportPersistent = 0x100;
constexpr uint64_t kReportVendor = 0x800;
constexpr uint64_t kReportSlotPower = 0x1000;
constexpr uint64_t kReportBusErrors = 0x2000;
constexpr uint64_t kReportLink = 0x4000;
constexpr uint64_t kReportPowerloss = 0x10000;
constexpr uint64_t kReportFormat = 0x20000;
constexpr uint64_t kReportVoltages = 0x100000;
constexpr uint64_t kReportExternalPower = 0x400000;
constexpr uint64_t kReportRatedEndurance = 0x1000000;
constexpr uint64_t kReportSmpVersions = 0x2000000;
// -a and -V: every line but the one no report tests.
constexpr uint64_t kReportAll = 0xFFFFFEFF;

void print_text_report(FILE *out, const device_tree *tree, uint64_t flags, const char *device, bool driver_loaded,
                       bool errors_and_warnings_only);

}  // namespace vlx_status

namespace vlx {

// One operation per condition, printing its whole lines; the base prints
// the fixed texts and ignores the module.
class err_warn_printer_base {
 public:
  virtual ~err_warn_printer_base() = default;
  virtual void print_no_info(vlx_status::report_stream &s, mzl_handle_t nbm);
  virtual void print_info_power_write_governing(vlx_status::report_stream &s, mzl_handle_t nbm);
  virtual void print_info_unactivated_firmware(vlx_status::report_stream &s, mzl_handle_t nbm);
  virtual void print_no_warnings(vlx_status::report_stream &s, mzl_handle_t nbm);
  virtual void print_warn_temperature_near_critical(vlx_status::report_stream &s, mzl_handle_t nbm);
  virtual void print_warn_wearing_out(vlx_status::report_stream &s, mzl_handle_t nbm);
  virtual void print_warn_slot_bandwidth_not_optimal(vlx_status::report_stream &s, mzl_handle_t nbm);
  virtual void print_warn_pcie_correctable_errors(vlx_status::report_stream &s, mzl_handle_t nbm);
  virtual void print_warn_powerloss_protection_disabled(vlx_status::report_stream &s, mzl_handle_t nbm);
  virtual void print_warn_power_write_governing(vlx_status::report_stream &s, mzl_handle_t nbm);
  virtual void print_warn_thermal_write_governing(vlx_status::report_stream &s, mzl_handle_t nbm);
  virtual void print_warn_lifespan_write_governing(vlx_status::report_stream &s, mzl_handle_t nbm);
  virtual void print_warn_minimal_mode(vlx_status::report_stream &s, mzl_handle_t nbm);
  virtual void print_warn_power_budget_alarm(vlx_status::report_stream &s, mzl_handle_t nbm);
  virtual void print_warn_missing_leb_map(vlx_status::report_stream &s, mzl_handle_t nbm);
  virtual void print_warn_media_upgrade(vlx_status::report_stream &s, mzl_handle_t nbm);
  virtual void print_warn_reserve_depleted(vlx_status::report_stream &s, mzl_handle_t nbm);
  virtual void print_warn_format_interrupted(vlx_status::report_stream &s, mzl_handle_t nbm);
  virtual void print_no_errors(vlx_status::report_stream &s, mzl_handle_t nbm);
  virtual void print_err_internal_error(vlx_status::report_stream &s, mzl_handle_t nbm);
  virtual void print_err_slot_bandwidth_incompatible(vlx_status::report_stream &s, mzl_handle_t nbm);
  virtual void print_err_reduced_write_performance(vlx_status::report_stream &s, mzl_handle_t nbm);
  virtual void print_err_writes_refused(vlx_status::report_stream &s, mzl_handle_t nbm);
  virtual void print_err_temperature_at_critical(vlx_status::report_stream &s, mzl_handle_t nbm);
  virtual void print_err_temperature_past_critical(vlx_status::report_stream &s, mzl_handle_t nbm);
  virtual void print_err_vccint_out_of_range(vlx_status::report_stream &s, mzl_handle_t nbm);
  virtual void print_err_vccaux_out_of_range(vlx_status::report_stream &s, mzl_handle_t nbm);
  virtual void print_err_flashback_exhausted(vlx_status::report_stream &s, mzl_handle_t nbm);
  virtual void print_err_pcie_noncorrectable_errors(vlx_status::report_stream &s, mzl_handle_t nbm);
};

// The report's printer: the temperature and voltage errors add the alarm
// value, the module's readings and the allowed range.
class err_warn_printer : public err_warn_printer_base {
 public:
  void print_err_temperature_at_critical(vlx_status::report_stream &s, mzl_handle_t nbm) override;
  void print_err_temperature_past_critical(vlx_status::report_stream &s, mzl_handle_t nbm) override;
  void print_err_vccint_out_of_range(vlx_status::report_stream &s, mzl_handle_t nbm) override;
  void print_err_vccaux_out_of_range(vlx_status::report_stream &s, mzl_handle_t nbm) override;
};

// The messages of the set bits, in rising bit order; bits without a message
// (and every bit above 31) are passed over.
void print_info_messages(vlx_status::report_stream &s, err_warn_printer_base &printer, uint64_t mask,
                         mzl_handle_t nbm);
void print_warning_messages(vlx_status::report_stream &s, err_warn_printer_base &printer, uint64_t mask,
                            mzl_handle_t nbm);
void print_error_messages(vlx_status::report_stream &s, err_warn_printer_base &printer, uint64_t mask,
                          mzl_handle_t nbm);

}  // namespace vlx
