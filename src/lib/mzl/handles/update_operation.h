// The firmware update of one flash module from a firmware archive, as a
// long-running operation. Creation opens the archive (checked whole) and
// plans which parts need programming: the controller (JTAG or NOR), the
// board processor's application and base images, the two AVR images, the
// option ROM and the version record, and a change of the virtual-controller
// layout. Each setting that affects the plan plans again; the plan's outcome
// is the validation result that the start fails with.
//
// The archive is outside input and carries no signature: nothing proves
// where it came from (the management provider downloads archives). What the
// format allows is checked: the whole archive at creation, and every image
// the plan chose again at the start (size cap, CRC, the type's own checks,
// the NOR range it would occupy) before anything is written to the card.
// The steps program from those buffers; the file is never read again.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>

#include "mzl/handles/helper_functions.h"
#include "mzl/handles/nbm_handle.h"
#include "mzl/handles/nbm_ioctl_lock_handle.h"
#include "mzl/handles/operation_handle.h"
#include "mzl/handles/vc_data.h"
#include "vlx/jtag.h"
#include "vlx/nor.h"
#include "vlx/nzr.h"

namespace mzl {

class MZL_INTERNAL nbm_update_handle : public operation_handle {
 public:
  ~nbm_update_handle() override;
  uint64_t get_handle_type() const override;
  const char *get_object_name() const override { return "nbm_update"; }

  vlx_error_code_t set_uint8_value(uint32_t id, uint8_t value, vlx_error_t *err) override;
  vlx_error_code_t set_uint32_value(uint32_t id, uint32_t value, vlx_error_t *err) override;
  vlx_error_code_t set_uint64_value(uint32_t id, uint64_t value, vlx_error_t *err) override;
  vlx_error_code_t set_string_value(uint32_t id, const char *value, vlx_error_t *err) override;
  vlx_error_code_t load_group(uint16_t group, vlx_error_t *err) override;
  vlx_error_code_t get_group_id_for_field(uint32_t id, uint16_t *group, vlx_error_t *err) override;

  vlx_error_code_t prepare(vlx_error_t *err) override;
  vlx_error_code_t run(vlx_error_t *err) override;
  vlx_error_code_t finish(vlx_error_t *err) override;
  uint8_t get_progress_percent() override;

  // An update of `nbm` from the archive at `path` (null: none). On failure
  // *out stays null and nothing was written to the card.
  static vlx_error_code_t create(handle_base *nbm, const char *path, nbm_update_handle **out, vlx_error_t *err);
  static nbm_update_handle *from_handle_base(handle_base *h) { return dynamic_cast<nbm_update_handle *>(h); }

  // The plan's outcome, copied into `err`.
  vlx_error_code_t validate(vlx_error_t *err);

  // Every flash-module handle the update makes (its copy of the module and
  // the candidates of the partner search) passes through this hook once
  // made; tests give the modules the attributes a case needs.
  using module_hook = void (*)(nbm_handle *module);
  static void set_module_hook(module_hook hook);

  nbm_handle *module() const { return device_.get(); }
  bool planned_controller() const { return plan_controller_; }
  bool planned_smp() const { return plan_smp_; }
  bool planned_smpbase() const { return plan_smpbase_; }
  bool planned_ctrlpdi() const { return plan_ctrlpdi_; }
  bool planned_adaptpdi() const { return plan_adaptpdi_; }
  bool planned_uefi() const { return plan_uefi_; }
  bool planned_uefi_wipe() const { return plan_uefi_wipe_; }
  bool planned_vc_change() const { return vc_change_; }
  int32_t phase() const { return phase_; }
  // The progress the operation reports while step `phase` stands at
  // `phase_percent`, for the parts planned now.
  uint8_t progress_at(int32_t phase, int16_t phase_percent) const;

 private:
  nbm_update_handle() = default;
  static void apply_module_hook(nbm_handle *module);
  static vlx_error_code_t make_module_copy(nbm_handle *source, nbm_handle **out, vlx_error_t *err);

  // Creation and plan (update_operation.cpp).
  vlx_error_code_t load_from_nzr(const char *path);
  void plan();
  void set_validation(vlx_error_code_t code);
  void set_validation_error(const vlx_error_t &e);
  uint32_t validation_code() const { return validation_.domain == 0 ? uint32_t(validation_.code) : 0xFFFFFFFFu; }
  bool validation_failed() const { return validation_.code != 0 || validation_.domain != 0; }
  bool uefi_for_part_number(const char *pn);
  uint8_t flag(uint32_t id) const;
  void drop_part(bool *planned, nzr_part *part);
  bool vc_wear_ok(nbm_handle *m);

  // Part checks (update_checks.cpp).
  vlx_error_code_t plan_part(bool requested, int type, bool wipe, const char *pn, nzr_part *part, bool *planned,
                             bool *forcing);
  vlx_error_code_t check_controller(bool skip_ecc, bool skip_barrier);
  vlx_error_code_t check_smp(const nzr_version &a, bool base);
  vlx_error_code_t check_pdi(const nzr_version &a, int type);
  vlx_error_code_t check_uefi(const nzr_version *a);
  void store_version_text(uint32_t id, const version_record *v);
  std::unique_ptr<nbm_handle> find_partner_controller();

  // Execution (update_run.cpp).
  vlx_error_code_t recheck_images(vlx_error_t *err);
  vlx_error_code_t run_steps(vlx_error_t *err);
  vlx_error_code_t layout_change(vlx_error_t *err);
  vlx_error_code_t step_controller(bool pretend, vlx_error_t *err);
  vlx_error_code_t step_smp(bool pretend, bool base, vlx_error_t *err);
  vlx_error_code_t step_pdi(bool pretend, bool adapter, vlx_error_t *err);
  vlx_error_code_t step_optrom(bool pretend, vlx_error_t *err);
  vlx_error_code_t step_version(bool pretend, vlx_error_t *err);
  void begin_step(int32_t phase);
  void end_step(uint32_t result_id, const vlx_error_t &e);
  void release_lock_and_channel(bool exclusive_taken);
  static void progress_report_fn(uint32_t first, uint32_t second, uint16_t percent, uint32_t third);
  progress_sink_t sink();

  std::unique_ptr<nbm_handle> device_;
  vlx_error_t validation_{};
  nzr_archive archive_{};
  nzr_part controller_part_{}, smp_part_{}, smpbase_part_{}, ctrlpdi_part_{}, adaptpdi_part_{}, uefi_part_{};
  uint8_t smp_mode_low_ = 0, smp_mode_high_ = 0;
  bool vc_change_ = false;
  bool plan_controller_ = false, plan_smp_ = false, plan_smpbase_ = false, plan_ctrlpdi_ = false,
       plan_adaptpdi_ = false, plan_uefi_ = false, plan_uefi_wipe_ = false;
  bool driver_loaded_ = false;
  std::unique_ptr<nbm_ioctl_lock_handle> device_lock_;
  bool lock_held_ = false;
  bool exclusive_held_ = false;
  bool flash_control_set_ = false;
  // Written by the run's worker, read by the caller's progress queries.
  std::atomic<int32_t> phase_{0};
  std::atomic<int16_t> phase_percent_{0};
  bool archive_open_ = false;
  bool smpbase_missing_ = false;
  bool attached_update_possible_ = false;
  bool replan_ = false;
  uint32_t uefi_default_address_ = 0;
  std::unique_ptr<uint8_t[]> vc_image_;
};

}  // namespace mzl

namespace mzl::update_ids {
enum : uint32_t {
  ADAPTPDI_RESULT = 168,
  ATTACHED_UPDATE_ENABLED = 169,
  BYPASS_CHECK = 170,
  CONTROLLER_AFTER_VER = 171,
  CONTROLLER_BEFORE_VER = 172,
  CTRLPDI_RESULT = 173,
  FORCING_DOWNGRADE = 174,
  FPGA_RESULT = 175,
  FW_AFTER_MAJOR = 176,
  FW_AFTER_MICRO = 177,
  FW_AFTER_MINOR = 178,
  FW_AFTER_REVISION = 179,
  FW_BEFORE_MAJOR = 180,
  FW_BEFORE_MICRO = 181,
  FW_BEFORE_MINOR = 182,
  FW_BEFORE_REVISION = 183,
  NOR_ADDRESS = 184,
  OPTROM_ARCH = 185,
  OPTROM_NOR_ADDRESS = 186,
  OPTROM_RESULT = 187,
  OVERRIDE_PART_NUMBER = 188,
  PART_NUMBER = 189,
  PRETEND = 190,
  PROGRAM_ADAPTPDI = 191,
  PROGRAM_CTRLPDI = 192,
  PROGRAM_FPGA = 193,
  PROGRAM_OPTROM = 194,
  PROGRAM_SMP = 195,
  PROGRAM_SMPBASE = 196,
  PROGRAM_VERSION = 197,
  SMP_AFTER_VER = 198,
  SMP_BEFORE_VER = 199,
  SMP_RESULT = 200,
  SMPADAPT_AFTER_VER = 201,
  SMPADAPT_BEFORE_VER = 202,
  SMPBASE_AFTER_VER = 203,
  SMPBASE_BEFORE_VER = 204,
  SMPBASE_RESULT = 205,
  SMPCTRL_AFTER_VER = 206,
  SMPCTRL_BEFORE_VER = 207,
  UEFI_AFTER_VER = 208,
  UEFI_BEFORE_VER = 209,
  VERSION_RESULT = 210,
  VC_CONVERT = 211,
  WIPE_OPTROM = 212,
  // The module's own attributes.
  NBM_ECC_CORRECTABLE_BITS = 46,
  NBM_FW_BARRIER_MAJOR = 69,
  NBM_FW_BARRIER_MICRO = 70,
  NBM_FW_BARRIER_MINOR = 71,
  NBM_FW_BARRIER_REVISION = 72,
  NBM_FW_CURRENT_MAJOR = 73,
  NBM_FW_CURRENT_MICRO = 74,
  NBM_FW_CURRENT_MINOR = 75,
  NBM_FW_CURRENT_REVISION = 77,
  NBM_CAPABILITIES = 135,
  NBM_STATE = 164,
  NBM_OPTROM_BASE_ADDR = 246,
  NBM_OPTROM_BASE_SUPPORTED = 247,
  NBM_OPTROM_ENABLED = 253,
  NBM_PART_NUMBER_LEGACY = 266,
  NBM_PCI_BUS = 271,
  NBM_RATED_ENDURANCE_TBYTES = 311,
  NBM_TOTAL_PHYSICAL_BYTES_WRITTEN = 376,
  NBM_VC_ACTIVE_COUNT = 392,
  NBM_VC_CONFIGURED_COUNT = 393,
  NBM_VC_NUMBER = 394,
};

// NOR areas the update writes or must leave alone.
constexpr uint32_t kOptromLow = 0xA00000u;
constexpr uint32_t kOptromHigh = 0x10000000u;
constexpr uint32_t kVersionRecordAddress = 0x1DC0000u;
constexpr uint32_t kVersionRecordBytes = 168;
constexpr uint32_t kOptromTrailerMagic = 0xEF10B001u;
constexpr uint32_t kOptromTrailerBytes = 24;
constexpr uint32_t kOptromWipeBytes = 65536;

// The module's value when it reports one (its group loaded on demand).
template <class T>
bool module_reports(handle_base *m, uint32_t id, bool (handle_base::*get)(uint32_t, T *) const, T *out) {
  return m->load_required_field(id, nullptr) == 0 && (m->*get)(id, out);
}
inline bool module_reports(handle_base *m, uint32_t id, uint8_t *out) {
  return module_reports(m, id, &handle_base::get_uint8_value, out);
}
inline bool module_reports(handle_base *m, uint32_t id, uint16_t *out) {
  return module_reports(m, id, &handle_base::get_uint16_value, out);
}
inline bool module_reports(handle_base *m, uint32_t id, uint32_t *out) {
  return module_reports(m, id, &handle_base::get_uint32_value, out);
}
inline bool module_reports(handle_base *m, uint32_t id, uint64_t *out) {
  return module_reports(m, id, &handle_base::get_uint64_value, out);
}

inline version_record record_of(const nzr_version &v) { return {v.major, v.minor, v.micro, v.build, v.kind}; }

// Whether `size` bytes at `address` stay in the flash and clear of the
// version record and the saved-data area (and of the option ROM at
// `optrom`, when given).
bool nor_range_allowed(uint64_t address, uint64_t size, const uint32_t *optrom);

}  // namespace mzl::update_ids
