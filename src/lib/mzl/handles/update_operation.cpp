// The firmware update: creation, settings and plan (see update_operation.h).
#include "mzl/handles/update_operation.h"

#include <sys/stat.h>

#include <cstring>
#include <new>

#include "mzl/handles/adapter_handle.h"
#include "mzl/handles/generated/mzl_types.h"
#include "mzl/handles/mzl_sdk.h"
#include "vlx/avr.h"
#include "vlx/smp.h"

namespace mzl {

using namespace update_ids;

namespace {

constexpr uint32_t kPartNumberRoom = 512;
constexpr uint32_t kTdoDirectRevision = 11790;

nbm_update_handle::module_hook g_module_hook = nullptr;

// The update module's one-time set-up: the archive description's semaphore
// and the PDI lock, each destroyed by the library's finaliser.
bool g_setup_done = false;
bool g_nzr_ready = false;
bool g_pdi_ready = false;

void update_module_fini() {
  if (g_nzr_ready) nzr_module_fini();
  if (g_pdi_ready) pdi_lock_destroy();
  g_nzr_ready = g_pdi_ready = g_setup_done = false;
}

void update_module_setup() {
  if (g_setup_done) return;
  g_setup_done = true;
  g_nzr_ready = nzr_module_init() == 0;
  g_pdi_ready = pdi_lock_create() == 0;
  handle_base::register_destroy_function(update_module_fini);
}

}  // namespace

bool update_ids::nor_range_allowed(uint64_t address, uint64_t size, const uint32_t *optrom) {
  if (size == 0) size = 1;
  const uint64_t end = address + size;
  auto overlaps = [&](uint64_t lo, uint64_t hi) { return address < hi && end > lo; };
  if (end > NOR_FLASH_BYTES) return false;
  // The version record's erase block and the saved-data area after it.
  if (overlaps(kVersionRecordAddress, kVcAreaNorAddress)) return false;
  if (overlaps(kVcAreaNorAddress, uint64_t(kVcAreaNorAddress) + kVcAreaBytes)) return false;
  // The largest option ROM the header can describe, with its trailer.
  if (optrom && overlaps(*optrom, uint64_t(*optrom) + 0x100000u)) return false;
  return true;
}

void nbm_update_handle::set_module_hook(module_hook hook) { g_module_hook = hook; }

vlx_error_code_t nbm_update_handle::make_module_copy(nbm_handle *source, nbm_handle **out, vlx_error_t *err) {
  if (vlx_error_code_t r = nbm_handle::create_by_copy(source, out, err)) return r;
  apply_module_hook(*out);
  return 0;
}

void nbm_update_handle::apply_module_hook(nbm_handle *module) {
  if (g_module_hook) g_module_hook(module);
}

uint64_t nbm_update_handle::get_handle_type() const { return MZL_HANDLE_NBM_UPDATE; }

vlx_error_code_t nbm_update_handle::get_group_id_for_field(uint32_t id, uint16_t *group, vlx_error_t *err) {
  return mzl_nbm_update_convert_id_to_group(id, group, err);
}

// Nothing is loaded: every value is a setting, a plan result or a step result.
vlx_error_code_t nbm_update_handle::load_group(uint16_t, vlx_error_t *) { return 0; }

vlx_error_code_t nbm_update_handle::validate(vlx_error_t *err) {
  if (!validation_failed()) return set_error(0, err);
  if (err) copy_error(err, &validation_);
  return make_result(uint32_t(validation_.code), uint32_t(validation_.domain));
}

void nbm_update_handle::set_validation(vlx_error_code_t code) { set_error(code, &validation_); }

void nbm_update_handle::set_validation_error(const vlx_error_t &e) { copy_error(&validation_, &e); }

uint8_t nbm_update_handle::flag(uint32_t id) const {
  uint8_t v = 0;
  get_uint8_value(id, &v);
  return v;
}

void nbm_update_handle::drop_part(bool *planned, nzr_part *part) {
  if (*planned) nzr_close(part);
  *planned = false;
}

vlx_error_code_t nbm_update_handle::create(handle_base *nbm, const char *path, nbm_update_handle **out,
                                           vlx_error_t *err) {
  nbm_handle *module = nbm ? nbm_handle::from_handle_base(nbm) : nullptr;
  if (!module) return set_error(MZL_ERR_INVALID_HANDLE, err);
  *out = nullptr;
  std::unique_ptr<nbm_update_handle> h(new (std::nothrow) nbm_update_handle());
  if (!h) return set_error(MZL_ERR_OUT_OF_MEMORY, err);
  update_module_setup();
  for (uint32_t id : {PRETEND, VC_CONVERT, FORCING_DOWNGRADE, ATTACHED_UPDATE_ENABLED, PROGRAM_OPTROM, WIPE_OPTROM})
    h->store_uint8_value(id, 0);
  for (uint32_t id : {PROGRAM_FPGA, PROGRAM_SMP, PROGRAM_SMPBASE, PROGRAM_CTRLPDI, PROGRAM_ADAPTPDI})
    h->store_uint8_value(id, 1);
  h->store_uint64_value(BYPASS_CHECK, 0);
  h->store_string_value(OVERRIDE_PART_NUMBER, "", kPartNumberRoom);
  h->store_uint32_value(NOR_ADDRESS, 0xFFFFFFFFu);
  h->store_uint32_value(OPTROM_NOR_ADDRESS, 0xFFFFFFFFu);
  for (uint32_t id : {FPGA_RESULT, SMP_RESULT, SMPBASE_RESULT, CTRLPDI_RESULT, ADAPTPDI_RESULT, VERSION_RESULT})
    h->store_uint64_value(id, 0);
  h->store_uint64_value(OPTROM_ARCH, 0);

  uint64_t caps = 0;
  if (!module_reports(module, NBM_CAPABILITIES, &caps) || (caps & 1) == 0) {
    h->set_validation(MZL_ERR_UPDATE_NOT_SUPPORTED);
  } else if (!mzl_is_driver_loaded()) {
    h->set_validation(MZL_ERR_NOT_SUPPORTED_ON_OS);
  } else {
    nbm_handle *copy = nullptr;
    if (make_module_copy(module, &copy, &h->validation_) == 0) {
      h->device_.reset(copy);
      h->device_->set_private_override(true);
      h->replan_ = false;
      h->mark_group_loaded(1, true);
    }
  }
  if (h->validation_failed()) return h->validate(err);
  if (vlx_error_code_t r = h->load_from_nzr(path)) return set_error(r, err);
  *out = h.release();
  return set_error(0, err);
}

bool nbm_update_handle::uefi_for_part_number(const char *pn) {
  uint8_t supported = 0;
  if (!pn || !*pn || !module_reports(device_.get(), NBM_OPTROM_BASE_SUPPORTED, &supported) || !supported)
    return false;
  nzr_part scratch{};
  if (nzr_open(&archive_, &scratch, pn, NZR_UEFI) != 0) return false;
  nzr_close(&scratch);
  attached_update_possible_ = true;
  store_uint8_value(ATTACHED_UPDATE_ENABLED, 1);
  uint8_t enabled = 0;
  if (module_reports(device_.get(), NBM_OPTROM_ENABLED, &enabled) && enabled) store_uint8_value(PROGRAM_OPTROM, 1);
  return true;
}

vlx_error_code_t nbm_update_handle::load_from_nzr(const char *path) {
  set_validation(0);
  driver_loaded_ = mzl_is_driver_loaded() != 0;
  if (device_->get_handle_type() != MZL_HANDLE_NBM) return MZL_ERR_DRIVER_LOADED;
  if (!g_pdi_ready) return MZL_ERR_SYNC_FAILED;
  if (device_->open(&validation_) != 0) return MZL_ERR_INVALID_HANDLE;

  const char *pn = nullptr;
  std::string part_number;
  if (device_->load_required_field(NBM_PART_NUMBER_LEGACY, nullptr) == 0 &&
      device_->get_string_value(NBM_PART_NUMBER_LEGACY, &pn) && pn) {
    part_number = pn;
  } else {
    adapter_handle *adapter = nullptr;
    if (adapter_handle::create(device_.get(), &adapter, nullptr) == 0 && adapter) {
      if (adapter->load_required_field(NBM_PART_NUMBER_LEGACY, nullptr) == 0 &&
          adapter->get_string_value(NBM_PART_NUMBER_LEGACY, &pn) && pn)
        part_number = pn;
      delete adapter;
    }
  }
  if (!part_number.empty()) {
    store_string_value(PART_NUMBER, part_number.c_str(), kPartNumberRoom);
    store_string_value(OVERRIDE_PART_NUMBER, part_number.c_str(), kPartNumberRoom);
  } else {
    set_errorf(MZL_ERR_MISSING_FIELD, &validation_, "part_number_legacy", "");
  }

  uint32_t major = 0, minor = 0, micro = 0, revision = 0;
  if (!module_reports(device_.get(), NBM_FW_CURRENT_MAJOR, &major) ||
      !module_reports(device_.get(), NBM_FW_CURRENT_MINOR, &minor) ||
      !module_reports(device_.get(), NBM_FW_CURRENT_MICRO, &micro) ||
      !module_reports(device_.get(), NBM_FW_CURRENT_REVISION, &revision)) {
    set_validation(MZL_ERR_FIRMWARE_VERSION_UNKNOWN);
    return 0;
  }
  store_uint32_value(FW_BEFORE_MAJOR, major);
  store_uint32_value(FW_BEFORE_MINOR, minor);
  store_uint32_value(FW_BEFORE_MICRO, micro);
  store_uint32_value(FW_BEFORE_REVISION, revision);
  plan_controller_ = plan_smp_ = plan_smpbase_ = plan_ctrlpdi_ = plan_adaptpdi_ = plan_uefi_ = plan_uefi_wipe_ = false;
  vc_change_ = false;

  if (path) {
    struct stat st{};
    if (::stat(path, &st) != 0) return MZL_ERR_NZR_NOT_FOUND;
    // The whole archive is checked before it counts as open; the card has
    // not been touched yet.
    if (nzr_init(&archive_, path) != 0) return MZL_ERR_NZR_INVALID;
    archive_open_ = true;
    const char *override_pn = nullptr;
    get_string_value(OVERRIDE_PART_NUMBER, &override_pn);
    if (!uefi_for_part_number(override_pn)) {
      attached_update_possible_ = false;
      store_uint8_value(ATTACHED_UPDATE_ENABLED, 0);
    }
  } else {
    for (uint32_t id : {PROGRAM_FPGA, PROGRAM_SMP, PROGRAM_SMPBASE, PROGRAM_CTRLPDI, PROGRAM_ADAPTPDI, PROGRAM_OPTROM,
                        PROGRAM_VERSION})
      store_uint8_value(id, 0);
  }

  vlx_error_t e{};
  if (device_->acquire_register_access(&e) != 0) {
    device_->close(nullptr);
    set_validation_error(e);
    return MZL_ERR_INVALID_HANDLE;
  }
  csr_t *csr = device_->get_register_context();
  if (!csr) return MZL_ERR_INVALID_HANDLE;
  csr->tdo_direct = revision > kTdoDirectRevision ? 1 : 0;
  if (!validation_failed()) plan();
  return 0;
}

bool nbm_update_handle::vc_wear_ok(nbm_handle *m) {
  uint64_t written = 0;
  uint32_t rated = 0;
  if (m->load_required_field(NBM_TOTAL_PHYSICAL_BYTES_WRITTEN, &validation_) != 0 ||
      m->load_required_field(NBM_RATED_ENDURANCE_TBYTES, &validation_) != 0)
    return true;
  m->get_uint64_value(NBM_TOTAL_PHYSICAL_BYTES_WRITTEN, &written);
  m->get_uint32_value(NBM_RATED_ENDURANCE_TBYTES, &rated);
  return written <= uint64_t(rated) * 1000000000000ull / 10;
}

void nbm_update_handle::plan() {
  smpbase_missing_ = false;
  uint8_t configured = 1;
  if (!module_reports(device_.get(), NBM_VC_CONFIGURED_COUNT, &configured)) configured = 1;
  bool dual = configured > 1;

  const uint32_t v = validation_code();
  if (v == MZL_ERR_FIRMWARE_UP_TO_DATE || v == MZL_ERR_UPGRADE_NOT_ALLOWED || v == MZL_ERR_FIRMWARE_ECC_MISMATCH ||
      v == MZL_ERR_SMP_COMMUNICATION)
    set_validation(0);
  const char *pn = nullptr;
  get_string_value(OVERRIDE_PART_NUMBER, &pn);
  const uint32_t w = validation_code();
  if ((w == MZL_ERR_MISSING_FIELD || w == MZL_ERR_NZR_NO_FIRMWARE || w == MZL_ERR_VC_NOT_SUPPORTED) && pn && *pn)
    set_validation(0);
  if (validation_failed()) return;

  const bool controller = flag(PROGRAM_FPGA), smp = flag(PROGRAM_SMP), smpbase = flag(PROGRAM_SMPBASE),
             ctrlpdi = flag(PROGRAM_CTRLPDI), adaptpdi = flag(PROGRAM_ADAPTPDI), uefi = flag(PROGRAM_OPTROM),
             wipe = flag(WIPE_OPTROM);
  if ((controller || smp || smpbase || ctrlpdi || adaptpdi || uefi) && !archive_open_) {
    set_validation(MZL_ERR_NZR_NOT_FOUND);
    return;
  }

  const uint8_t conv = flag(VC_CONVERT);
  if (conv == 0) {
    // Setting the conversion back cancels a change planned before, and the
    // data saved for it: the layout changes only while the caller asks.
    vc_image_.reset();
    vc_change_ = false;
  } else if (!vc_image_) {
    if (!vc_wear_ok(device_.get())) {
      set_validation(MZL_ERR_VC_UNSUITABLE);
      return;
    }
    if (validation_code() == MZL_ERR_MISSING_FIELD) set_validation(0);
    if (std::unique_ptr<nbm_handle> partner = find_partner_controller()) {
      if (!vc_wear_ok(partner.get())) {
        set_validation(MZL_ERR_VC_UNSUITABLE);
        return;
      }
      if (validation_code() == MZL_ERR_MISSING_FIELD) set_validation(0);
    }
    uint8_t active = 0;
    module_reports(device_.get(), NBM_VC_ACTIVE_COUNT, &active);
    if (active > 1) {
      std::unique_ptr<nbm_handle> partner = find_partner_controller();
      if (!partner) {
        set_validation(MZL_ERR_VC_MERGE);
        return;
      }
      vc_image_.reset(new (std::nothrow) uint8_t[kVcAreaBytes]);
      if (!vc_image_) {
        set_validation(MZL_ERR_OUT_OF_MEMORY);
        return;
      }
      if (mzl_mel_save_before_merge(device_.get(), partner.get(), &validation_, vc_image_.get()) != 0) {
        vc_image_.reset();
        return;
      }
      replan_ = true;
    } else if (configured > 1) {
      replan_ = true;
      vc_change_ = true;
    }
  }
  if (vc_image_) {
    vc_change_ = true;
    dual = !dual;
  } else if (vc_change_) {
    dual = !dual;
  }

  bool forcing = false;
  vlx_error_code_t r =
      plan_part(controller, dual ? NZR_DP : NZR_CONTROLLER, false, pn, &controller_part_, &plan_controller_, &forcing);
  if (r == MZL_ERR_NZR_NO_FIRMWARE) set_validation(dual ? MZL_ERR_VC_NOT_SUPPORTED : MZL_ERR_NZR_NO_FIRMWARE);
  plan_part(smp, NZR_SMP, false, pn, &smp_part_, &plan_smp_, nullptr);
  if (plan_part(smpbase, NZR_SMPBASE, false, pn, &smpbase_part_, &plan_smpbase_, nullptr) == MZL_ERR_NZR_NO_FIRMWARE)
    smpbase_missing_ = true;
  plan_part(ctrlpdi, NZR_SMPCTRL, false, pn, &ctrlpdi_part_, &plan_ctrlpdi_, nullptr);
  plan_part(adaptpdi, NZR_SMPADAPT, false, pn, &adaptpdi_part_, &plan_adaptpdi_, nullptr);
  r = plan_part(uefi, NZR_UEFI, false, pn, &uefi_part_, &plan_uefi_, nullptr);
  if (r == MZL_ERR_NO_UEFI || r == MZL_ERR_NZR_INVALID) set_validation(r);
  if (plan_part(wipe, NZR_UEFI, true, pn, nullptr, &plan_uefi_wipe_, nullptr) == MZL_ERR_NO_UEFI)
    set_validation(MZL_ERR_NO_UEFI);
  store_uint8_value(FORCING_DOWNGRADE, forcing ? 1 : 0);

  if (plan_smp_ || plan_smpbase_) {
    uint8_t low = 0, high = 0;
    csr_t *csr = device_->get_register_context();
    if (smpbase_missing_ || !csr || !smp_read_mode(csr, 0x88, 0x8A, &low, &high)) low = high = 0;
    smp_mode_low_ = uint8_t(low & 0x0F);
    smp_mode_high_ = uint8_t(high & 0x0F);
    if (smp_mode_high_) drop_part(&plan_smpbase_, &smpbase_part_);
    if (smp_mode_low_) drop_part(&plan_smp_, &smp_part_);
  }

  uint32_t base = 0xFFFFFFFFu;
  const bool base_known = module_reports(device_.get(), NBM_OPTROM_BASE_ADDR, &base);
  if (!validation_failed() && !plan_controller_ && !plan_smp_ && !plan_smpbase_ && !plan_ctrlpdi_ &&
      !plan_adaptpdi_ && !plan_uefi_ && (!plan_uefi_wipe_ || (base_known && base == 0)))
    set_validation(MZL_ERR_FIRMWARE_UP_TO_DATE);
  replan_ = false;
}

vlx_error_code_t nbm_update_handle::set_uint8_value(uint32_t id, uint8_t value, vlx_error_t *err) {
  switch (id) {
    case WIPE_OPTROM:
      store_uint8_value(id, value);
      if (value) store_uint8_value(PROGRAM_OPTROM, 0);
      plan();
      return 0;
    case PROGRAM_OPTROM:
      store_uint8_value(id, value);
      if (value) store_uint8_value(WIPE_OPTROM, 0);
      plan();
      return 0;
    case VC_CONVERT:
      if (value > 1) return set_error(MZL_ERR_NOT_SUPPORTED_ON_OS, err);
      store_uint8_value(id, value);
      plan();
      return 0;
    case PROGRAM_VERSION:
      return set_errorf(MZL_ERR_NOT_SETTABLE, err, unsigned(id), "nbm_update");
    case PROGRAM_SMPBASE:
      if (!value) drop_part(&plan_smpbase_, &smpbase_part_);
      store_uint8_value(id, value);
      return 0;
    case PROGRAM_SMP:
      if (!value) drop_part(&plan_smp_, &smp_part_);
      store_uint8_value(id, value);
      return 0;
    case PROGRAM_FPGA:
      if (!value) drop_part(&plan_controller_, &controller_part_);
      store_uint8_value(id, value);
      return 0;
    case PROGRAM_CTRLPDI:
      if (!value) drop_part(&plan_ctrlpdi_, &ctrlpdi_part_);
      store_uint8_value(id, value);
      return 0;
    case PROGRAM_ADAPTPDI:
      if (!value) drop_part(&plan_adaptpdi_, &adaptpdi_part_);
      store_uint8_value(id, value);
      return 0;
    case PRETEND:
    case FORCING_DOWNGRADE:
      store_uint8_value(id, value);
      return 0;
    case ATTACHED_UPDATE_ENABLED:
      if (!attached_update_possible_) return set_errorf(MZL_ERR_FEATURE_NOT_SUPPORTED, err, "attached update");
      store_uint8_value(id, value);
      return 0;
    default:
      return set_errorf(MZL_ERR_NOT_SETTABLE, err, unsigned(id), "nbm_update");
  }
}

vlx_error_code_t nbm_update_handle::set_uint32_value(uint32_t id, uint32_t value, vlx_error_t *err) {
  if (id == NOR_ADDRESS) {
    // 0xFFFFFFFF leaves the address to the programmer. Another one must
    // keep a controller image inside the flash and clear of the areas the
    // card keeps for itself.
    if (value != 0xFFFFFFFFu) {
      const uint64_t size = plan_controller_ ? controller_part_.size : 1;
      uint32_t optrom = 0;
      get_uint32_value(OPTROM_NOR_ADDRESS, &optrom);
      if (optrom == 0xFFFFFFFFu) optrom = uefi_default_address_ ? uefi_default_address_ : NOR_OPTROM_DEFAULT_BASE;
      if (!nor_range_allowed(value, size, &optrom)) return set_error(MZL_ERR_INVALID_INPUT, err);
    }
    store_uint32_value(id, value);
    return 0;
  }
  if (id == OPTROM_NOR_ADDRESS) {
    // Addresses outside the option-ROM range are the range rule's to refuse
    // (at the plan and at the step); inside it the image must fit.
    if (value != 0xFFFFFFFFu && value >= kOptromLow && value < kOptromHigh) {
      const uint64_t size = plan_uefi_ ? uint64_t(uefi_part_.size) + kOptromTrailerBytes : kOptromWipeBytes;
      if (!nor_range_allowed(value, size, nullptr)) return set_error(MZL_ERR_INVALID_INPUT, err);
    }
    store_uint32_value(id, value);
    return 0;
  }
  return set_errorf(MZL_ERR_NOT_SETTABLE, err, unsigned(id), "nbm_update");
}

vlx_error_code_t nbm_update_handle::set_uint64_value(uint32_t id, uint64_t value, vlx_error_t *err) {
  if (id != OPTROM_ARCH && id != BYPASS_CHECK) return set_errorf(MZL_ERR_NOT_SETTABLE, err, unsigned(id), "nbm_update");
  store_uint64_value(id, value);
  plan();
  return 0;
}

vlx_error_code_t nbm_update_handle::set_string_value(uint32_t id, const char *value, vlx_error_t *err) {
  if (id != OVERRIDE_PART_NUMBER) return set_errorf(MZL_ERR_NOT_SETTABLE, err, unsigned(id), "nbm_update");
  std::string text = value ? std::string(value).substr(0, kPartNumberRoom - 1) : std::string();
  store_string_value(id, text.c_str(), kPartNumberRoom);
  if (!archive_open_ || !uefi_for_part_number(text.c_str())) {
    attached_update_possible_ = false;
    store_uint8_value(ATTACHED_UPDATE_ENABLED, 0);
  } else if (validation_code() == MZL_ERR_NO_UEFI) {
    set_validation(0);
  }
  replan_ = true;
  plan();
  return 0;
}

}  // namespace mzl
