// The low-level format operation (see format_operation.h).
#include "mzl/handles/format_operation.h"

#include <cerrno>
#include <cstring>
#include <new>

#include "mzl/handles/generated/mzl_types.h"
#include "mzl/handles/vc_data.h"
#include "vlx/clock.h"
#include "vlx/tool.h"
#include "vlx/uvxc.h"

namespace mzl {
namespace {

enum : uint32_t {
  ID_ATOMIC_WRITES = 138,
  ID_CREATE_PSTORE = 139,
  ID_DISALLOW_OVERFORMAT = 140,
  ID_EB_INDEX_TYPE = 141,
  ID_FORCE = 142,
  ID_MAX_SECTOR_SIZE = 143,
  ID_MAX_SIZE = 144,
  ID_MIN_SECTOR_SIZE = 145,
  ID_POWER_OF_TWO = 146,
  ID_PSTORE_RESERVED = 147,
  ID_PTRIM = 148,
  ID_QUICK = 149,
  ID_RESERVE_SPACE = 150,
  ID_SECTOR_SIZE = 151,
  ID_MULTIPLIER = 152,
  ID_SIZE_BYTES = 153,
  ID_SIZE_MODE = 154,
  ID_SIZE_PCT = 155,
  ID_TARGET = 159,
  // The module's own attributes.
  NBM_HARDWARE_GENERATION = 120,
  NBM_STATE = 164,
  NBM_LEB_MAP_PRESENT = 216,
  NBM_NV_DATA_SCAN_SKIPPED = 241,
  NBM_PHYSICAL_SIZE = 288,
  NBM_RESERVE_STATUS = 320,
  NBM_SECTOR_SIZE = 326,
  NBM_UPGRADE_IN_PROGRESS = 379,
  NBM_VC_ACTIVE_COUNT = 392,
  NBM_VC_NUMBER = 394,
};

constexpr uint64_t kSizeOverformat = 11;
constexpr uint64_t kSizeSparse = 12;
constexpr uint64_t kTargetCache = 1;
constexpr uint64_t kStateDetached = 0;
constexpr int32_t kFormatRunning = 2;
constexpr int kRestoreAttempts = 5;
constexpr uint64_t kPollUs = 200 * 1000;

// Serialises the restore's NOR reads between the process's formats.
sem_t *nor_read_sema = nullptr;
bool nor_read_once = false;
bool nor_read_created = false;

void destroy_nor_read_sema() {
  if (nor_read_created) mzl_sem_destroy(&nor_read_sema);
  nor_read_sema = nullptr;
  nor_read_created = false;
  nor_read_once = false;
}

void init_nor_read_sema() {
  if (nor_read_once) return;
  nor_read_once = true;
  nor_read_created = mzl_sem_create(&nor_read_sema, 1) == 0;
  handle_base::register_destroy_function(destroy_nor_read_sema);
}

uint32_t target_code(uint64_t target) { return target == kTargetCache ? 2 : 1; }
uint8_t index_code(uint64_t type) { return type == 0 ? 0 : type == 1 ? 1 : 2; }

template <class T>
bool reports(nbm_handle *m, uint32_t id, bool (handle_base::*get)(uint32_t, T *) const, T *out) {
  return m->load_required_field(id, nullptr) == 0 && (m->*get)(id, out);
}

}  // namespace

vlx_error_code_t format_result_of_errno(int e, vlx_error_t *err) {
  if (e < 0) e = -e;
  if (e == EAGAIN) return set_error(MZL_ERR_NO_PERSISTENT_LEB_MAP, err);
  if (e == EBUSY) return set_error(MZL_ERR_NOT_DETACHED, err);
  if (e == ENOTTY) return set_error(MZL_ERR_OPERATION_NOT_SUPPORTED, err);
  return handle_base::translate_result(e, err);
}

// The closing steps still owed run while the module copy exists.
nbm_format_handle::~nbm_format_handle() { complete_before_destroy(); }

uint64_t nbm_format_handle::get_handle_type() const { return MZL_HANDLE_NBM_FORMAT; }

vlx_error_code_t nbm_format_handle::get_group_id_for_field(uint32_t id, uint16_t *group, vlx_error_t *err) {
  return mzl_nbm_format_convert_id_to_group(id, group, err);
}

vlx_error_code_t nbm_format_handle::create(handle_base *nbm, nbm_format_handle **out, vlx_error_t *err) {
  *out = nullptr;
  nbm_handle *module = nbm ? nbm_handle::from_handle_base(nbm) : nullptr;
  if (!module) return set_error(MZL_ERR_INVALID_HANDLE, err);
  std::unique_ptr<nbm_format_handle> h(new (std::nothrow) nbm_format_handle());
  if (!h) return set_error(MZL_ERR_OUT_OF_MEMORY, err);
  nbm_handle *copy = nullptr;
  if (vlx_error_code_t r = nbm_handle::create_by_copy(module, &copy, err)) return r;
  h->nbm_.reset(copy);
  h->nbm_->set_private_override(true);
  h->store_uint32_value(ID_SECTOR_SIZE, 0);
  h->store_uint64_value(ID_SIZE_MODE, 10);
  h->store_uint64_value(ID_TARGET, 0);
  h->store_uint8_value(ID_FORCE, 0);
  h->store_uint8_value(ID_QUICK, 0);
  h->store_uint8_value(ID_PTRIM, 0);
  h->store_uint8_value(ID_ATOMIC_WRITES, 0);
  h->store_uint64_value(ID_EB_INDEX_TYPE, 1);
  h->store_uint8_value(ID_CREATE_PSTORE, 0);
  h->store_uint64_value(ID_PSTORE_RESERVED, 0);
  h->store_uint8_value(ID_SIZE_PCT, 100);
  h->mark_group_loaded(5, true);
  init_nor_read_sema();
  *out = h.release();
  return 0;
}

void nbm_format_handle::clear(uint16_t group) { mzl_nbm_format_clear_group(static_cast<handle_base *>(this), group, nullptr); }

// The one of the two sizes that follows from the other.
void nbm_format_handle::clear_derived_size() { clear(size_from_pct_ ? 4 : 5); }

vlx_error_code_t nbm_format_handle::set_uint8_value(uint32_t id, uint8_t value, vlx_error_t *err) {
  validated_ = false;
  switch (id) {
    case ID_ATOMIC_WRITES: case ID_CREATE_PSTORE: case ID_FORCE: case ID_PTRIM: case ID_QUICK:
      store_uint8_value(id, value);
      return 0;
    case ID_SIZE_PCT:
      store_uint8_value(id, value);
      size_from_pct_ = true;
      clear(4);
      mark_group_loaded(5, true);
      return 0;
    default:
      return operation_handle::set_uint8_value(id, value, err);
  }
}

vlx_error_code_t nbm_format_handle::set_uint32_value(uint32_t id, uint32_t value, vlx_error_t *err) {
  validated_ = false;
  if (id != ID_SECTOR_SIZE) return operation_handle::set_uint32_value(id, value, err);
  store_uint32_value(id, value);
  clear(6);
  clear(8);
  clear_derived_size();
  return 0;
}

vlx_error_code_t nbm_format_handle::set_uint64_value(uint32_t id, uint64_t value, vlx_error_t *err) {
  switch (id) {
    case ID_EB_INDEX_TYPE: case ID_PSTORE_RESERVED:
      validated_ = false;
      store_uint64_value(id, value);
      return 0;
    case ID_SIZE_BYTES:
      // Below one gigabyte nothing changes, not even the validation.
      if (float(value) / 1e9f < 1.0f) return set_errorf(MZL_ERR_FORMAT_SIZE_TOO_SMALL, err, 1, "GB");
      validated_ = false;
      size_from_pct_ = false;
      store_uint64_value(id, value);
      clear(5);
      clear(8);
      mark_group_loaded(4, true);
      return 0;
    case ID_SIZE_MODE: case ID_TARGET:
      validated_ = false;
      store_uint64_value(id, value);
      clear(6);
      clear(8);
      clear_derived_size();
      return 0;
    default:
      validated_ = false;
      return operation_handle::set_uint64_value(id, value, err);
  }
}

vlx_error_code_t nbm_format_handle::load_group(uint16_t group, vlx_error_t *err) {
  switch (group) {
    case 2:
      store_uint32_value(ID_MIN_SECTOR_SIZE, 512);
      store_uint32_value(ID_MAX_SECTOR_SIZE, 512);
      store_uint8_value(ID_POWER_OF_TWO, 1);
      mark_group_loaded(2, true);
      return 0;
    case 3:
      mark_group_loaded(3, true);
      return 0;
    case 4: return load_size_from_pct(err);
    case 5: return load_pct_from_size(err);
    case 6: case 7: case 9: return load_format_check(group, err);
    case 8: return load_reserve(err);
    case 10: return load_multiplier(err);
    default: return 0;
  }
}

vlx_error_code_t nbm_format_handle::load_size_from_pct(vlx_error_t *err) {
  if (!size_from_pct_) return 0;
  if (!is_group_loaded(5)) return set_errorf(MZL_ERR_INTERNAL, err, "the size percentage is not loaded");
  if (!is_group_loaded(6))
    if (vlx_error_code_t r = load_group(6, err)) return r;
  uint64_t max = 0;
  uint8_t pct = 0;
  if (!get_uint64_value(ID_MAX_SIZE, &max) || !get_uint8_value(ID_SIZE_PCT, &pct))
    return set_errorf(MZL_ERR_MISSING_FIELD, err, "max_size_bytes", "");
  store_uint64_value(ID_SIZE_BYTES, pct == 100 ? max : max * pct / 100);
  mark_group_loaded(4, true);
  return 0;
}

vlx_error_code_t nbm_format_handle::load_pct_from_size(vlx_error_t *err) {
  if (size_from_pct_) return 0;
  if (!is_group_loaded(4)) return set_errorf(MZL_ERR_INTERNAL, err, "the size in bytes is not loaded");
  if (!is_group_loaded(6))
    if (vlx_error_code_t r = load_group(6, err)) return r;
  uint64_t max = 0, size = 0;
  if (!get_uint64_value(ID_MAX_SIZE, &max) || !get_uint64_value(ID_SIZE_BYTES, &size) || max == 0)
    return set_errorf(MZL_ERR_MISSING_FIELD, err, "max_size_bytes", "");
  store_uint8_value(ID_SIZE_PCT, uint8_t(size * 100 / max));
  mark_group_loaded(5, true);
  return 0;
}

vlx_error_code_t nbm_format_handle::load_format_check(uint16_t group, vlx_error_t *err) {
  uint32_t sector = 0;
  uint64_t target = 0, mode = 0, index = 0, pstore_bytes = 0;
  uint8_t pstore = 0, ptrim = 0;
  get_uint32_value(ID_SECTOR_SIZE, &sector);
  get_uint64_value(ID_TARGET, &target);
  get_uint64_value(ID_SIZE_MODE, &mode);
  get_uint64_value(ID_EB_INDEX_TYPE, &index);
  get_uint8_value(ID_CREATE_PSTORE, &pstore);
  get_uint8_value(ID_PTRIM, &ptrim);
  get_uint64_value(ID_PSTORE_RESERVED, &pstore_bytes);
  mark_group_loaded(9, true);
  if (vlx_error_code_t r = mzl_open(static_cast<handle_base *>(nbm_.get()), err)) return r;
  vortel_format_check_arg rec{};
  rec.sector_size = sector;
  rec.target = target_code(target);
  rec.eb_index = index_code(index);
  rec.create_pps = pstore;
  if (pstore) rec.pps_bytes = pstore_bytes;
  rec.persistent_trim = ptrim;
  const bool ok = uvxc_format_check(nbm_->device() ? nbm_->device()->fd : -1, &rec) == 0;
  vlx_error_code_t r = set_group_result(group, ok, err);
  if (ok) {
    store_uint8_value(ID_DISALLOW_OVERFORMAT, rec.no_overformat);
    store_uint32_value(ID_SECTOR_SIZE, rec.sector_size);
    if (pstore) store_uint64_value(ID_PSTORE_RESERVED, rec.pps_bytes);
    uint64_t max = rec.default_capacity;
    if (mode == kSizeOverformat && rec.max_capacity > max) max = rec.max_capacity;
    store_uint64_value(ID_MAX_SIZE, max);
    // One request answers all three groups.
    mark_group_loaded(6, true);
  }
  mzl_close(static_cast<handle_base *>(nbm_.get()), nullptr);
  mark_group_loaded(7, true);
  return r;
}

vlx_error_code_t nbm_format_handle::load_reserve(vlx_error_t *err) {
  for (uint32_t id : {ID_SECTOR_SIZE, ID_SIZE_BYTES})
    if (vlx_error_code_t r = load_required_field(id, err)) return set_group_result(8, r, nullptr);
  uint32_t sector = 0;
  uint64_t size = 0, index = 0;
  get_uint32_value(ID_SECTOR_SIZE, &sector);
  get_uint64_value(ID_SIZE_BYTES, &size);
  get_uint64_value(ID_EB_INDEX_TYPE, &index);
  uint32_t current = 0;
  uint64_t physical = 0;
  if (!reports(nbm_.get(), NBM_SECTOR_SIZE, &handle_base::get_uint32_value, &current))
    return set_group_result(8, set_errorf(MZL_ERR_MISSING_FIELD, err, "sector_size_bytes", "the module has no format"),
                            nullptr);
  if (!reports(nbm_.get(), NBM_PHYSICAL_SIZE, &handle_base::get_uint64_value, &physical))
    return set_group_result(8, set_errorf(MZL_ERR_MISSING_FIELD, err, "physical_size_bytes", "the module"), nullptr);
  // A requested sector size of 0 has no count to derive.
  if (sector == 0)
    return set_group_result(8, set_errorf(MZL_ERR_MISSING_FIELD, err, "sector_size_bytes", "a sector size of 0"),
                            nullptr);
  // A module that was never formatted reads a sector size of 0: it has no
  // layout of its own yet, so the figures are those of the requested one.
  const uint32_t basis = current ? current : sector;
  uint64_t count = uint64_t(float(size) / float(sector));
  if (basis != sector) count = uint32_t(uint64_t(float(count) / (float(basis) / float(sector))));
  nbm_handle::reserve_result f;
  vlx_error_code_t r = nbm_->reserve_figures(basis, count, index, &f, err);
  set_group_result(8, r, nullptr);
  if (r == 0) store_float_value(ID_RESERVE_SPACE, f.reserve_pct);
  return r;
}

vlx_error_code_t nbm_format_handle::load_multiplier(vlx_error_t *err) {
  if (vlx_error_code_t r = mzl_open(static_cast<handle_base *>(nbm_.get()), err)) return r;
  uvxc_channel *ch = uvxc_channel_open(nbm_->device(), 0);
  vlx_error_code_t r = set_group_result(10, ch != nullptr, err);
  uint32_t multiplier = 0;
  // The multiplier is the word at 112 of the channel information; the
  // context keeps the record from byte 8 on.
  if (ch) std::memcpy(&multiplier, ch->info + (112 - 8), sizeof multiplier);
  store_uint32_value(ID_MULTIPLIER, multiplier);
  if (ch) uvxc_channel_close(ch);
  mzl_close(static_cast<handle_base *>(nbm_.get()), nullptr);
  return r;
}

vlx_error_code_t nbm_format_handle::validate(vlx_error_t *err) {
  if (validated_) return 0;
  if (nbm_->check_state(kStateDetached, nullptr) != 0) {
    uint64_t state = 0;
    const bool known = nbm_->get_uint64_value(NBM_STATE, &state);
    if (known && (state == 5 || state == 6 || state == 7)) return set_error(MZL_ERR_INVALID_STATE, err);
    return set_error(MZL_ERR_NOT_DETACHED, err);
  }
  for (uint32_t id : {ID_MIN_SECTOR_SIZE, ID_MAX_SECTOR_SIZE, ID_SECTOR_SIZE, ID_POWER_OF_TWO, ID_MULTIPLIER,
                      ID_SIZE_MODE, ID_DISALLOW_OVERFORMAT, ID_MAX_SIZE, ID_SIZE_BYTES, ID_FORCE, ID_RESERVE_SPACE,
                      ID_ATOMIC_WRITES, ID_PTRIM, ID_EB_INDEX_TYPE})
    if (vlx_error_code_t r = load_required_field(id, err)) return r;
  uint32_t s = 0, lo = 0, hi = 0, m = 0;
  uint8_t pow2 = 0, force = 0, ptrim = 0, atomic = 0;
  uint64_t size = 0, max = 0, index = 0;
  float reserve = 0;
  get_uint32_value(ID_SECTOR_SIZE, &s);
  get_uint32_value(ID_MIN_SECTOR_SIZE, &lo);
  get_uint32_value(ID_MAX_SECTOR_SIZE, &hi);
  get_uint32_value(ID_MULTIPLIER, &m);
  get_uint8_value(ID_POWER_OF_TWO, &pow2);
  get_uint8_value(ID_FORCE, &force);
  get_uint8_value(ID_PTRIM, &ptrim);
  get_uint8_value(ID_ATOMIC_WRITES, &atomic);
  get_uint64_value(ID_SIZE_BYTES, &size);
  get_uint64_value(ID_MAX_SIZE, &max);
  get_uint64_value(ID_EB_INDEX_TYPE, &index);
  get_float_value(ID_RESERVE_SPACE, &reserve);
  if (s < lo || s > hi) return set_errorf(MZL_ERR_SECTOR_SIZE_RANGE, err, s, lo, hi);
  if (pow2 && (s == 0 || (s & (s - 1)) != 0)) return set_errorf(MZL_ERR_SECTOR_SIZE_NOT_POWER_OF_TWO, err, s);
  // A multiplier of 0 matches no sector size (and is never divided by).
  if (m == 0 || s % m != 0) return set_errorf(MZL_ERR_SECTOR_SIZE_MULTIPLIER, err, s, m);
  if (size > max)
    return set_errorf(MZL_ERR_FORMAT_SIZE_TOO_LARGE, err, double(float(size) / 1e9f), "GB", double(float(max) / 1e9f),
                      "GB");
  if (size == 0) return set_error(MZL_ERR_FORMAT_SIZE_ZERO, err);
  uint8_t flag = 0;
  if (!(reports(nbm_.get(), NBM_UPGRADE_IN_PROGRESS, &handle_base::get_uint8_value, &flag) && flag) &&
      reports(nbm_.get(), NBM_LEB_MAP_PRESENT, &handle_base::get_uint8_value, &flag) && !flag)
    return set_error(MZL_ERR_NO_PERSISTENT_LEB_MAP, err);
  if (reports(nbm_.get(), NBM_NV_DATA_SCAN_SKIPPED, &handle_base::get_uint8_value, &flag) && flag && !force)
    return set_error(MZL_ERR_NV_SCAN_SKIPPED, err);
  if (reserve == 0.0f) return set_error(MZL_ERR_NOT_ENOUGH_RESERVE, err);
  if ((ptrim || atomic) && index == 0) return set_error(MZL_ERR_FAST_RESCAN_REQUIRED, err);
  validated_ = true;
  return 0;
}

vlx_error_code_t nbm_format_handle::prepare(vlx_error_t *err) {
  if (vlx_error_code_t r = validate(err)) return r;
  for (uint32_t id : {ID_SECTOR_SIZE, ID_SIZE_BYTES})
    if (vlx_error_code_t r = load_required_field(id, err)) return r;
  uint8_t pstore = 0;
  get_uint8_value(ID_CREATE_PSTORE, &pstore);
  if (pstore)
    if (vlx_error_code_t r = load_required_field(ID_PSTORE_RESERVED, err)) return r;
  if (vlx_error_code_t r = load_required_field(ID_TARGET, err)) return r;
  if (vlx_error_code_t r = load_required_field(ID_FORCE, nullptr)) return r;
  return nbm_->open(err);
}

vlx_error_code_t nbm_format_handle::restore_once(vlx_error_t *err) {
  for (uint32_t id : {NBM_VC_ACTIVE_COUNT, NBM_VC_NUMBER})
    if (vlx_error_code_t r = nbm_->load_required_field(id, err)) return r;
  uint8_t active = 0;
  uint16_t number = 0;
  nbm_->get_uint8_value(NBM_VC_ACTIVE_COUNT, &active);
  nbm_->get_uint16_value(NBM_VC_NUMBER, &number);
  std::unique_ptr<uint8_t[]> area(new (std::nothrow) uint8_t[kVcAreaBytes]);
  if (!area) return set_error(MZL_ERR_OUT_OF_MEMORY, err);
  if (vlx_error_code_t r = nbm_->acquire_register_access(err)) return r;
  vlx_error_code_t r = thread_helpers::lock(&nor_read_sema, nor_read_created, err);
  if (r == 0) {
    const int read = mzl_vc_area_read(nbm_->get_register_context(), area.get(), kVcAreaBytes, 0);
    thread_helpers::unlock(&nor_read_sema, nullptr);
    if (read != 0) r = set_error(MZL_ERR_VC_CHANGE_FAILED, err);
  }
  nbm_->release_register_access(nullptr);
  if (r == 0) r = mzl_mel_restore_after_format(nbm_.get(), err, area.get(), active > 1, number);
  return r;
}

vlx_error_code_t nbm_format_handle::run(vlx_error_t *err) {
  uint32_t sector = 0;
  uint64_t size = 0, pstore_bytes = 0, target = 0, index = 0, mode = 0;
  uint8_t force = 0, quick = 0, ptrim = 0, atomic = 0;
  get_uint32_value(ID_SECTOR_SIZE, &sector);
  get_uint64_value(ID_SIZE_BYTES, &size);
  get_uint64_value(ID_PSTORE_RESERVED, &pstore_bytes);
  get_uint64_value(ID_TARGET, &target);
  get_uint64_value(ID_EB_INDEX_TYPE, &index);
  get_uint8_value(ID_FORCE, &force);
  get_uint8_value(ID_QUICK, &quick);
  get_uint8_value(ID_PTRIM, &ptrim);
  get_uint8_value(ID_ATOMIC_WRITES, &atomic);
  get_uint64_value(ID_SIZE_MODE, &mode);
  // Validation passed, so the sector size is a power of two within range.
  if (sector == 0) return set_error(MZL_ERR_INVALID_SECTOR_SIZE, err);
  vortel_format_arg rec{};
  rec.sector_size = sector;
  rec.target = target_code(target);
  rec.pps_sectors = uint32_t((pstore_bytes + sector - 1) / sector);
  rec.sector_count = size / sector;
  mzl_uuid_generate(rec.uuid);
  rec.quick = quick;
  rec.eb_index = index_code(index);
  rec.force = force;
  rec.size_mode = mode == kSizeSparse ? 2 : 1;
  rec.persistent_trim = ptrim;
  rec.atomic_writes = atomic;

  uint8_t upgrading = 0;
  uint16_t generation = 0;
  if (reports(nbm_.get(), NBM_UPGRADE_IN_PROGRESS, &handle_base::get_uint8_value, &upgrading) && upgrading &&
      reports(nbm_.get(), NBM_HARDWARE_GENERATION, &handle_base::get_uint16_value, &generation) && generation > 1) {
    for (int k = 1;; ++k) {
      vlx_error_code_t r = restore_once(err);
      if (r == 0) break;
      if (r != MZL_ERR_VC_CHANGE_FAILED || k == kRestoreAttempts) return r;
      uint16_t number = 0;
      if (nbm_->get_uint16_value(NBM_VC_NUMBER, &number) && number != 0) vlx_clock_sleep_us(uint64_t(k) * 1000000u);
    }
  }

  tool_set_progress_label("Formatting");
  progress_ = 0;
  const int fd = nbm_->device() ? nbm_->device()->fd : -1;
  if (uvxc_format(fd, &rec) != 0) return format_result_of_errno(errno, err);
  vortel_channel_state_arg st{};
  for (;;) {
    st = vortel_channel_state_arg{};
    // A poll that fails ends the run: it never spins on a failing request.
    if (uvxc_get_channel_state(fd, 0, &st) != 0) return format_result_of_errno(errno, err);
    if (st.client_kind != kFormatRunning) break;
    if (st.progress >= 1 && st.progress <= 99) progress_ = uint8_t(st.progress);
    vlx_clock_sleep_us(kPollUs);
  }
  progress_ = 100;
  if (st.last_result != 0) return format_result_of_errno(st.last_result, err);
  mzl_clear_cache(static_cast<handle_base *>(nbm_.get()), nullptr);
  uint64_t status = 0;
  if (reports(nbm_.get(), NBM_RESERVE_STATUS, &handle_base::get_uint64_value, &status) && status == 2)
    return set_error(MZL_ERR_NOT_ENOUGH_RESERVE, err);
  return 0;
}

vlx_error_code_t nbm_format_handle::finish(vlx_error_t *err) { return nbm_->close(err); }

}  // namespace mzl
