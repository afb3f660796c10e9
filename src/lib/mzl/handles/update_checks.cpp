// The firmware update's part checks: whether each part of the archive is
// programmed, from the version installed on the card, the archive's version,
// the part's compatibility rules and the caller's bypass bits.
#include <cstring>

#include "mzl/handles/generated/mzl_types.h"
#include "mzl/handles/update_operation.h"
#include "vlx/link.h"
#include "vlx/nor.h"
#include "vlx/smp.h"

namespace mzl {

using namespace update_ids;

namespace {

constexpr uint8_t kSmpApp = 0x88;
constexpr uint8_t kSmpBoot = 0x8A;
constexpr uint64_t kStateAttached = 2;
constexpr int32_t kFormatXsvf = 0;

uint32_t le32(const uint8_t *p) { return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24; }

// The UEFI option-ROM header: signature 0xAA55 (either byte order where the
// card's copy is read), image size in 512-byte units, UEFI signature 0xEF1.
bool uefi_header(const uint8_t *p, bool either_order, uint32_t *blocks) {
  const uint16_t signature = uint16_t(p[0] | p[1] << 8);
  const uint16_t size = uint16_t(p[2] | p[3] << 8);
  if (!(signature == 0xAA55 || (either_order && signature == 0x55AA))) return false;
  if (le32(p + 4) != 0xEF1u || size > 0x7FF) return false;
  *blocks = size;
  return true;
}

}  // namespace

void nbm_update_handle::store_version_text(uint32_t id, const version_record *v) {
  if (!v) return;
  nzr_version n{v->major, v->minor, v->micro, v->build, v->kind};
  char text[32] = {};
  nzr_version_text(&n, text, sizeof text);
  store_string_value(id, text, 32);
}

vlx_error_code_t nbm_update_handle::plan_part(bool requested, int type, bool wipe, const char *pn, nzr_part *part,
                                              bool *planned, bool *forcing) {
  if (!requested) {
    if (*planned && part) nzr_close(part);
    *planned = false;
    return 0;
  }
  // A held image of another type (the layout changed since) is read again.
  if (*planned && (replan_ || (part && part->type != type))) {
    if (part) nzr_close(part);
    *planned = false;
  }
  vlx_error_code_t e = 0;
  uint64_t bypass = 0;
  get_uint64_value(BYPASS_CHECK, &bypass);
  // Whether the part was planned (and its image held) before this check;
  // an image opened here is closed again unless the part ends up planned.
  const bool was_planned = *planned;
  bool opened = false;
  if (wipe) {
    store_uint8_value(ATTACHED_UPDATE_ENABLED, 1);
    e = check_uefi(nullptr);
  } else {
    if (!was_planned) {
      if (!pn || nzr_open(&archive_, part, pn, type) != 0) {
        *part = nzr_part{};
        return type == NZR_UEFI ? MZL_ERR_NO_UEFI : MZL_ERR_NZR_NO_FIRMWARE;
      }
      opened = true;
    }
    switch (type) {
      case NZR_CONTROLLER:
      case NZR_DP:
        e = check_controller((bypass & 2) != 0, (bypass & 4) != 0);
        break;
      case NZR_SMP:
      case NZR_SMPBASE:
        e = check_smp(part->version, type == NZR_SMPBASE);
        break;
      case NZR_SMPCTRL:
      case NZR_SMPADAPT:
        e = check_pdi(part->version, type);
        break;
      case NZR_UEFI: {
        store_uint8_value(ATTACHED_UPDATE_ENABLED, 1);
        uint32_t blocks = 0;
        if (part->size >= 8 && uefi_header(part->image, false, &blocks) && blocks * 512u != part->size)
          e = MZL_ERR_NZR_INVALID;
        else
          e = check_uefi(&part->version);
        break;
      }
      default:
        e = MZL_ERR_INTERNAL;
        break;
    }
  }
  auto settle = [&](bool plan_it) {
    if (!plan_it && (opened || was_planned) && part) nzr_close(part);
    *planned = plan_it;
  };
  const bool avr = type == NZR_SMPCTRL || type == NZR_SMPADAPT;
  switch (uint32_t(e)) {
    case 0:
      settle(true);
      return 0;
    case MZL_ERR_FIRMWARE_UP_TO_DATE:
      if (bypass & 1) {
        settle(true);
        if (forcing) *forcing = true;
        return 0;
      }
      settle(false);
      return MZL_ERR_FIRMWARE_UP_TO_DATE;
    case MZL_ERR_NZR_NO_FIRMWARE:
      settle(avr ? false : was_planned);
      return avr ? MZL_ERR_FIRMWARE_UP_TO_DATE : 0;
    case MZL_ERR_SMP_COMMUNICATION:
      // An AVR whose version cannot be read is programmed; a board
      // processor that answers at neither address is not.
      settle(avr ? true : was_planned);
      return 0;
    case MZL_ERR_NO_UEFI:
      if (type == NZR_UEFI) {
        store_uint8_value(ATTACHED_UPDATE_ENABLED, 0);
        settle(false);
        return MZL_ERR_NO_UEFI;
      }
      settle(was_planned);
      return 0;
    default:
      settle(false);
      if (type == NZR_CONTROLLER || type == NZR_DP) return e;
      // A UEFI image whose header contradicts its size is a damaged
      // archive: the update is refused rather than the option ROM quietly
      // left out.
      if (type == NZR_UEFI && uint32_t(e) == MZL_ERR_NZR_INVALID) return e;
      return 0;
  }
}

vlx_error_code_t nbm_update_handle::check_controller(bool skip_ecc, bool skip_barrier) {
  const nzr_version &a = controller_part_.version;
  nbm_handle *m = device_.get();
  if (driver_loaded_) {
    if (vlx_error_code_t r = m->load_required_field(NBM_STATE, &validation_)) return r;
    uint64_t state = 0;
    m->get_uint64_value(NBM_STATE, &state);
    if (state == kStateAttached && flag(ATTACHED_UPDATE_ENABLED) && controller_part_.format == kFormatXsvf)
      return set_errorf(MZL_ERR_FEATURE_NOT_SUPPORTED, &validation_, "attached update");
  }
  uint32_t before_major = 0, before_minor = 0, before_micro = 0, before_revision = 0;
  get_uint32_value(FW_BEFORE_MAJOR, &before_major);
  get_uint32_value(FW_BEFORE_MINOR, &before_minor);
  get_uint32_value(FW_BEFORE_MICRO, &before_micro);
  get_uint32_value(FW_BEFORE_REVISION, &before_revision);
  if (!skip_ecc) {
    uint32_t mode = 11;
    if (!module_reports(m, NBM_ECC_CORRECTABLE_BITS, &mode)) mode = 11;
    const bool allowed = mode == controller_part_.ecc ||
                         (mode == 11 && controller_part_.ecc == 39 && before_major == 5 && (a.major == 6 || a.major == 7));
    if (!allowed) return set_error(MZL_ERR_FIRMWARE_ECC_MISMATCH, &validation_);
  }
  const version_record installed{before_major, before_minor, before_micro, before_revision, 1};
  const version_record archive = record_of(a);
  store_version_text(CONTROLLER_BEFORE_VER, &installed);
  store_version_text(CONTROLLER_AFTER_VER, &archive);
  store_uint32_value(FW_AFTER_MAJOR, a.major);
  store_uint32_value(FW_AFTER_MINOR, a.minor);
  store_uint32_value(FW_AFTER_MICRO, a.micro);
  store_uint32_value(FW_AFTER_REVISION, a.build);
  const int c = installed.compare(archive, true);
  if (c == 1) {
    if (skip_barrier) return 0;
    version_record barrier;
    uint32_t bmaj = 0, bmin = 0, bmic = 0, brev = 0;
    const bool three = module_reports(m, NBM_FW_BARRIER_MAJOR, &bmaj) && module_reports(m, NBM_FW_BARRIER_MINOR, &bmin) &&
                       module_reports(m, NBM_FW_BARRIER_MICRO, &bmic);
    const bool rev = module_reports(m, NBM_FW_BARRIER_REVISION, &brev);
    if (three) {
      barrier = {bmaj, bmin, bmic, rev ? brev : 0, rev ? 1 : 0};
    } else if (rev) {
      barrier = {0, 0, 0, brev, 2};
    } else {
      return 0;
    }
    if (barrier.compare(archive, true) == 1 && installed.compare(barrier, true) == 1)
      return set_error(MZL_ERR_UPGRADE_NOT_ALLOWED, &validation_);
    return 0;
  }
  if (c == 0 && vc_change_) return 0;
  return MZL_ERR_FIRMWARE_UP_TO_DATE;
}

vlx_error_code_t nbm_update_handle::check_smp(const nzr_version &a, bool base) {
  const version_record archive{(a.build >> 16) & 0xFF, (a.build >> 8) & 0xFF, a.build & 0xFF, a.build, 1};
  store_version_text(base ? SMPBASE_AFTER_VER : SMP_AFTER_VER, &archive);
  csr_t *csr = device_->get_register_context();
  if (!csr) return MZL_ERR_SMP_COMMUNICATION;
  if (smp_in_bootloader(csr, kSmpApp, kSmpBoot)) return 0;
  if (!smp_probe(csr, kSmpApp)) return MZL_ERR_SMP_COMMUNICATION;
  const uint32_t v = smp_read_version(csr, kSmpApp, kSmpBoot);
  const version_record installed{(v >> 16) & 0xFF, (v >> 8) & 0xFF, v & 0xFF, v, 1};
  store_version_text(base ? SMPBASE_BEFORE_VER : SMP_BEFORE_VER, &installed);
  return installed.compare(archive, false) == 1 ? 0 : MZL_ERR_FIRMWARE_UP_TO_DATE;
}

vlx_error_code_t nbm_update_handle::check_pdi(const nzr_version &a, int type) {
  csr_t *csr = device_->get_register_context();
  link_connection_t *c = csr ? link_open(csr, 1) : nullptr;
  if (!c) return MZL_ERR_SMP_COMMUNICATION;
  vlx_error_code_t r = 0;
  uint8_t first[LINK_INFO_BYTES] = {}, controller[LINK_INFO_BYTES] = {};
  link_address_t at{};
  if (type == NZR_SMPCTRL) {
    if (link_find_node(c, LINK_ROLE_CONTROLLER_AVR, &at) != 0 || link_request_info(c, &at, first, 3) != 0)
      r = MZL_ERR_SMP_COMMUNICATION;
    else
      std::memcpy(controller, first, sizeof controller);
  } else {
    if (link_find_node(c, LINK_ROLE_ADAPTER, &at) != 0 || link_request_info(c, &at, first, 3) != 0 ||
        link_find_node(c, LINK_ROLE_CONTROLLER_AVR, &at) != 0 || link_request_info(c, &at, controller, 3) != 0)
      r = MZL_ERR_SMP_COMMUNICATION;
  }
  if (r == 0) {
    version_record installed{first[18], first[17], first[16], 0, 0};
    if (a.kind == 1) {
      installed.build = first[15];
      installed.kind = 1;
    }
    const version_record archive = record_of(a);
    store_version_text(type == NZR_SMPCTRL ? SMPCTRL_BEFORE_VER : SMPADAPT_BEFORE_VER, &installed);
    store_version_text(type == NZR_SMPCTRL ? SMPCTRL_AFTER_VER : SMPADAPT_AFTER_VER, &archive);
    const uint8_t board = controller[2];
    if (type == NZR_SMPADAPT || board == 0xE1 || board == 0xDC || board == 0xD7 || board == 0xE0) {
      for (unsigned i = 0; i < c->node.address.len && r == 0; ++i)
        if (c->node.address.path[i] != 1) r = MZL_ERR_NZR_NO_FIRMWARE;
    }
    if (r == 0) r = installed.compare(archive, false) == 1 ? 0 : MZL_ERR_FIRMWARE_UP_TO_DATE;
  }
  link_close(c);
  return r;
}

vlx_error_code_t nbm_update_handle::check_uefi(const nzr_version *a) {
  uint32_t base = 0xFFFFFFFFu;
  if (!module_reports(device_.get(), NBM_OPTROM_BASE_ADDR, &base)) base = 0xFFFFFFFFu;
  if (a) {
    uefi_default_address_ = (base == 0xCAFECAFEu || base == 0) ? uefi_part_.optrom_address : base;
  } else if (base == 0xCAFECAFEu) {
    uefi_default_address_ = NOR_OPTROM_DEFAULT_BASE;
  } else if (base == 0) {
    return 0;
  } else {
    uefi_default_address_ = base;
  }
  if (uefi_default_address_ < kOptromLow || uefi_default_address_ >= kOptromHigh) return MZL_ERR_NO_UEFI;
  uint32_t addr = 0xFFFFFFFFu;
  get_uint32_value(OPTROM_NOR_ADDRESS, &addr);
  if (addr == 0xFFFFFFFFu) addr = uefi_default_address_;
  if (addr < kOptromLow || addr >= kOptromHigh) return MZL_ERR_NO_UEFI;
  if (!a) return 0;
  const version_record archive = record_of(*a);
  store_version_text(UEFI_AFTER_VER, &archive);
  csr_t *csr = device_->get_register_context();
  if (!csr) return 0;
  vlx_error_code_t r = 0;
  nor_port_enable(csr);
  uint16_t header[14] = {};
  nor_flash_read(csr, addr, sizeof header, header);
  uint8_t bytes[28];
  std::memcpy(bytes, header, sizeof bytes);
  uint32_t blocks = 0;
  if (uefi_header(bytes, true, &blocks)) {
    uint16_t trailer[12] = {};
    nor_flash_read(csr, addr + blocks * 512u, sizeof trailer, trailer);
    uint8_t t[24];
    std::memcpy(t, trailer, sizeof t);
    if (le32(t) == kOptromTrailerMagic) {
      const version_record installed{le32(t + 4), le32(t + 8), le32(t + 12), le32(t + 16), int32_t(le32(t + 20))};
      store_version_text(UEFI_BEFORE_VER, &installed);
      r = installed.compare(archive, false) == 1 ? 0 : MZL_ERR_FIRMWARE_UP_TO_DATE;
    }
  }
  nor_port_disable(csr);
  return r;
}

std::unique_ptr<nbm_handle> nbm_update_handle::find_partner_controller() {
  uint8_t bus = 0;
  if (!module_reports(device_.get(), NBM_PCI_BUS, &bus)) return nullptr;
  const std::string own = device_->get_device_address();
  nbm_handle *cursor = nullptr;
  while (nbm_handle::iterate(&cursor, true)) {
    // The partner is another control device: the module itself is never its
    // own partner, whatever its controller number.
    if (own == cursor->get_device_address()) continue;
    apply_module_hook(cursor);
    uint8_t other_bus = 0;
    uint16_t number = 0;
    if (module_reports(cursor, NBM_PCI_BUS, &other_bus) && other_bus == bus &&
        module_reports(cursor, NBM_VC_NUMBER, &number) && number == 1) {
      std::unique_ptr<nbm_handle> partner(cursor);
      return partner;
    }
  }
  return nullptr;
}

}  // namespace mzl
