// The sure-erase operation (see sure_erase_operation.h) and its C functions.
#include "mzl/handles/sure_erase_operation.h"

#include <cerrno>
#include <cstring>
#include <new>
#include <set>
#include <vector>

#include "mzl/handles/generated/mzl_types.h"
#include "mzl/handles/mzl_ops.h"
#include "vlx/clock.h"
#include "vlx/mel.h"
#include "vlx/nor.h"
#include "vlx/smp.h"
#include "vlx/tool.h"
#include "vlx/uvxc.h"
#include "vlx/xsvf.h"

namespace mzl {
namespace {

enum : uint32_t { ID_DEFAULT_FORMAT_PARAMETERS = 165, ID_MAKE_INOPERABLE = 166, ID_PURGE = 167 };
constexpr uint64_t kStateDetached = 0;
constexpr int32_t kFormatRunning = 2;
constexpr uint64_t kPollUs = 200 * 1000;

uint32_t info_word(const uvxc_channel *ch, size_t record_offset) {
  uint32_t v = 0;
  std::memcpy(&v, ch->info + (record_offset - 8), sizeof v);
  return v;
}

// The reformat's errno: EAGAIN a module without a persistent map, EBUSY an
// attached one.
vlx_error_code_t reformat_errno(int e, vlx_error_t *err) {
  if (e < 0) e = -e;
  if (e == EAGAIN) return set_error(MZL_ERR_NO_PERSISTENT_LEB_MAP, err);
  if (e == EBUSY) return set_error(MZL_ERR_NOT_DETACHED, err);
  return handle_base::translate_result(e, err);
}

// The erase blocks the saved map has as retired: those a "remove" action of
// the document took out.
std::set<uint32_t> retired_in(TiXmlElement *root) {
  std::set<uint32_t> out;
  if (!root) return out;
  for (TiXmlElement *ev = root->FirstChildElement("event"); ev; ev = ev->NextSiblingElement("event"))
    for (TiXmlElement *a = ev->FirstChildElement("action"); a; a = a->NextSiblingElement("action")) {
      const char *type = a->Attribute("type");
      int leb = 0;
      if (type && std::strcmp(type, "remove") == 0 && a->QueryIntAttribute("leb", &leb) == TIXML_SUCCESS && leb >= 0)
        out.insert(uint32_t(leb));
    }
  return out;
}

}  // namespace

const uint8_t nbm_sure_erase_handle::kFirmwareClearProgram[177] = {
    0x07, 0x00, 0x13, 0x00, 0x14, 0x00, 0x12, 0x00, 0x12, 0x01, 0x04, 0x00, 0x00, 0x00, 0x00, 0x02,
    0x1a, 0x00, 0x03, 0xa3, 0xff, 0x08, 0x00, 0x00, 0x00, 0x09, 0x01, 0x00, 0x00, 0x09, 0x00, 0x06,
    0x00, 0x00, 0x02, 0x1a, 0x00, 0x03, 0xfb, 0xff, 0x08, 0x00, 0x00, 0x00, 0x21, 0x01, 0x00, 0x1f,
    0xff, 0xff, 0xfe, 0x09, 0x00, 0x00, 0x00, 0x00, 0x00, 0x01, 0xea, 0x0b, 0x21, 0x26, 0x12, 0x02,
    0x12, 0x09, 0x12, 0x00, 0x02, 0x1a, 0x00, 0x03, 0xa3, 0xff, 0x08, 0x00, 0x00, 0x00, 0x09, 0x01,
    0x00, 0x00, 0x09, 0x01, 0xa0, 0x00, 0x00, 0x02, 0x1a, 0x02, 0xa9, 0x57, 0xff, 0x08, 0x00, 0x00,
    0x00, 0x19, 0x01, 0x00, 0x00, 0x00, 0x00, 0x09, 0x00, 0x00, 0x00, 0x7e, 0x00, 0x00, 0x00, 0x00,
    0x13, 0x01, 0x02, 0x1a, 0x00, 0x03, 0xb3, 0xff, 0x04, 0x08, 0x58, 0x3b, 0x00, 0x09, 0x00, 0x00,
    0x00, 0x7e, 0x00, 0x00, 0x00, 0x00, 0x13, 0x00, 0x04, 0x00, 0x00, 0x00, 0x32, 0x02, 0x1a, 0x00,
    0x03, 0xc3, 0xff, 0x07, 0x00, 0x07, 0x20, 0x12, 0x00, 0x12, 0x01, 0x04, 0x00, 0x00, 0x00, 0x00,
    0x02, 0x1a, 0x03, 0xff, 0xff, 0xff, 0x08, 0x00, 0x00, 0x00, 0x02, 0x01, 0x00, 0x09, 0x00, 0x00,
    0x00};

nbm_sure_erase_handle::~nbm_sure_erase_handle() { complete_before_destroy(); }

uint64_t nbm_sure_erase_handle::get_handle_type() const { return MZL_HANDLE_NBM_SURE_ERASE; }

vlx_error_code_t nbm_sure_erase_handle::get_group_id_for_field(uint32_t id, uint16_t *group, vlx_error_t *err) {
  return mzl_nbm_sure_erase_convert_id_to_group(id, group, err);
}

vlx_error_code_t nbm_sure_erase_handle::load_group(uint16_t, vlx_error_t *err) {
  return set_error(MZL_ERR_NOT_IMPLEMENTED, err);
}

vlx_error_code_t nbm_sure_erase_handle::set_uint8_value(uint32_t id, uint8_t value, vlx_error_t *err) {
  if (id < ID_DEFAULT_FORMAT_PARAMETERS || id > ID_PURGE) return operation_handle::set_uint8_value(id, value, err);
  store_uint8_value(id, value);
  return 0;
}

vlx_error_code_t nbm_sure_erase_handle::create(handle_base *nbm, nbm_sure_erase_handle **out, vlx_error_t *err) {
  *out = nullptr;
  nbm_handle *module = nbm ? nbm_handle::from_handle_base(nbm) : nullptr;
  if (!module) return set_error(MZL_ERR_INVALID_HANDLE, err);
  std::unique_ptr<nbm_sure_erase_handle> h(new (std::nothrow) nbm_sure_erase_handle());
  if (!h) return set_error(MZL_ERR_OUT_OF_MEMORY, err);
  nbm_handle *copy = nullptr;
  if (vlx_error_code_t r = nbm_handle::create_by_copy(module, &copy, err)) return r;
  h->nbm_.reset(copy);
  h->nbm_->set_private_override(true);
  for (uint32_t id : {ID_MAKE_INOPERABLE, ID_PURGE, ID_DEFAULT_FORMAT_PARAMETERS}) h->store_uint8_value(id, 0);
  h->mark_group_loaded(1, true);
  *out = h.release();
  return 0;
}

vlx_error_code_t nbm_sure_erase_handle::prepare(vlx_error_t *err) {
  if (nbm_->acquire(nullptr) != 0) return set_error(MZL_ERR_COMMUNICATION, err);
  const vlx_error_code_t held = nbm_->acquire_exclusive(nullptr);
  if (nbm_->check_state(kStateDetached, nullptr) != 0) {
    if (held == 0) nbm_->release_exclusive(nullptr);
    nbm_->release(nullptr);
    return set_error(MZL_ERR_INVALID_STATE, err);
  }
  if (held != 0) {
    nbm_->release(nullptr);
    return set_error(MZL_ERR_CHANNEL_LOCK, err);
  }
  return 0;
}

// The erase phase keeps the saved document and block sets in memory; running
// out of it ends the run with 6 and the channel given back.
vlx_error_code_t nbm_sure_erase_handle::run(vlx_error_t *err) {
  try {
    return run_phases(err);
  } catch (...) {
    nbm_->release_exclusive(nullptr);
    return set_error(MZL_ERR_OUT_OF_MEMORY, err);
  }
}

vlx_error_code_t nbm_sure_erase_handle::run_phases(vlx_error_t *err) {
  uint8_t inoperable = 0, purge = 0;
  get_uint8_value(ID_MAKE_INOPERABLE, &inoperable);
  get_uint8_value(ID_PURGE, &purge);
  uvxc_channel *ch = nbm_->channel();
  if (nbm_->channel_count() == 0 || nbm_->exclusive_count() == 0 || !ch) return set_error(MZL_ERR_CHANNEL_LOCK, err);
  const int fd = nbm_->device()->fd;
  const uint32_t page_bytes = info_word(ch, VORTEL_CHINFO_PAGE_BYTES);
  std::vector<uint8_t> zeros;
  if (purge) zeros.assign(page_bytes, 0);

  // The retired-block record outlives the erase only in this document.
  TiXmlDocument doc;
  TiXmlElement *root = nullptr;
  vlx_error_code_t r = 0;
  tool_set_progress_label("LEB Backup");
  {
    size_t bytes = 0;
    void *log = uvxc_mel_get_log_sized(fd, &bytes);
    if (!log || uvxc_mel_parse_log(&doc, log, bytes) != 0) r = set_error(MZL_ERR_LEB_MAP_BACKUP, err);
    if (log) uvxc_free(log);
    root = uvxc_mel_find_root(UVXC_MEL_ROOT, &doc);
  }
  if (r == 0 && (uvxc_ebmap_reset(fd) != 0 || uvxc_channel_ebmap_release_writes(ch) != 0))
    r = set_error(MZL_ERR_LEB_MAP_CLEAR, err);

  if (r == 0) {
    tool_set_progress_label(purge ? "Writing/Erasing blocks" : "Erasing blocks");
    const std::set<uint32_t> retired = retired_in(root);
    const uint32_t blocks = info_word(ch, VORTEL_CHINFO_EB_COUNT) & 0xFFFF;
    unsigned failures = 0;
    for (uint32_t b = 0; b < blocks; ++b) {
      // Retired blocks are expected to refuse; any other refusal means data
      // may have stayed on the media.
      const bool expected = retired.count(b) != 0;
      bool ok = uvxc_ll_erase_block(ch, uint16_t(b)) == 0;
      if (purge) {
        for (uint32_t p = 0;; ++p) {
          const uint16_t pages = uvxc_channel_get_eb_info(ch, uint16_t(b));
          if (pages == 0xFFFF) {
            ok = false;
            break;
          }
          if (p >= pages) break;
          // The driver names the page's write length; none, or one past the
          // zero buffer, is never written.
          const uint32_t length = uvxc_channel_page_address_of(ch, uint16_t(b), uint16_t(p));
          if (length == UINT32_MAX || length > page_bytes) {
            ok = false;
            continue;
          }
          if (uvxc_ll_write_page(ch, b, p, zeros.data(), length) != 0) ok = false;
        }
        if (uvxc_ll_erase_block(ch, uint16_t(b)) != 0) ok = false;
      }
      if (!ok && !expected) ++failures;
      progress_ = uint8_t(50 * b / blocks);
    }
    uvxc_ebmap_reset(fd);
    uvxc_mel_playback_stats stats{};
    if (uvxc_mel_playback_events(fd, root, &stats) != 0) {
      r = set_error(MZL_ERR_EBMAP_TRANSFER, err);
    } else {
      uvxc_channel_ebmap_release_writes(ch);
      if (failures) r = set_error(MZL_ERR_IO, err);
    }
  }
  nbm_->release_exclusive(nullptr);
  if (r != 0) return r;
  return inoperable ? make_inoperable(err) : reformat(err);
}

vlx_error_code_t nbm_sure_erase_handle::reformat(vlx_error_t *err) {
  uint8_t defaults = 0;
  get_uint8_value(ID_DEFAULT_FORMAT_PARAMETERS, &defaults);
  const int fd = nbm_->device()->fd;
  vortel_format_arg rec{};
  rec.target = 1;
  rec.eb_index = 2;
  mzl_uuid_generate(rec.uuid);
  if (!defaults) {
    vortel_format_params_arg params{};
    if (uvxc_get_format_params(fd, &params) != 0) return set_error(MZL_ERR_GEOMETRY, err);
    rec.sector_size = params.sector_size;
    rec.sector_count = params.sector_count;
    // A module that was never formatted has no format to keep: it gets the
    // default geometry, as with default_format_parameters.
    defaults = params.sector_size == 0 || params.sector_count == 0;
  }
  if (defaults) {
    vortel_format_check_arg check{};
    check.target = 1;
    check.eb_index = 2;
    if (uvxc_format_check(fd, &check) != 0 || check.sector_size == 0) return set_error(MZL_ERR_GEOMETRY, err);
    rec.sector_size = check.sector_size;
    rec.sector_count = check.default_capacity / check.sector_size;
  }
  if (uvxc_format(fd, &rec) != 0) return set_error(MZL_ERR_CLEAR_FLASH_DATA, err);
  tool_set_progress_label("Formatting drive");
  for (;;) {
    vortel_channel_state_arg st{};
    if (uvxc_get_channel_state(fd, 0, &st) != 0) return reformat_errno(errno ? errno : EIO, err);
    if (st.client_kind != kFormatRunning) {
      if (st.last_result != 0) return reformat_errno(st.last_result, err);
      return 0;
    }
    if (st.progress >= 1 && st.progress <= 99) progress_ = uint8_t(50 + st.progress / 2);
    vlx_clock_sleep_us(kPollUs);
  }
}

vlx_error_code_t nbm_sure_erase_handle::make_inoperable(vlx_error_t *err) {
  csr_ = csr_t{};
  if (csr_init_by_device(nbm_->device(), &csr_) != 0) return set_error(MZL_ERR_GENERIC, err);
  const uint32_t words[4] = {160, 0, 0, 0};
  vlx_error_code_t r = 0;
  if (uvxc_midprom_write(nbm_->device()->fd, words) != 0) {
    r = set_error(MZL_ERR_CLEAR_ID_FIRMWARE, err);
  } else {
    nor_port_enable(&csr_);
    const uint16_t id = nor_flash_read_device_id(&csr_);
    nor_flash_idle(&csr_);
    int done = 0;
    if (id != 0) {
      nor_port_enable(&csr_);
      done = nor_flash_erase_all(&csr_, nullptr);
      nor_flash_idle(&csr_);
      if (done >= 0) done = smp_restart(&csr_, nullptr);
    } else {
      done = xsvf_play(&csr_, kFirmwareClearProgram, sizeof kFirmwareClearProgram, nullptr);
    }
    if (done < 0) r = set_error(MZL_ERR_CLEAR_FIRMWARE, err);
  }
  csr_fini(&csr_);
  return r;
}

uint8_t nbm_sure_erase_handle::get_progress_percent() {
  if (!progress_nbm_) {
    nbm_handle *copy = nullptr;
    if (nbm_handle::create_by_copy(nbm_.get(), &copy, nullptr) != 0) return 0;
    std::unique_ptr<nbm_handle> h(copy);
    h->set_private_override(true);
    if (h->acquire(nullptr) != 0) return 0;
    progress_nbm_ = std::move(h);
  }
  vortel_channel_state_arg st{};
  if (!progress_nbm_->device() || uvxc_get_channel_state(progress_nbm_->device()->fd, 0, &st) != 0) return 0;
  return progress_.load();
}

vlx_error_code_t nbm_sure_erase_handle::finish(vlx_error_t *err) {
  vlx_error_code_t a = 0;
  if (progress_nbm_) {
    a = progress_nbm_->release(err);
    progress_nbm_.reset();
  }
  nbm_->release_exclusive(nullptr);
  nbm_->release(nullptr);
  nbm_->close(nullptr);
  return a;
}

}  // namespace mzl

namespace {

void clear(vlx_error_t *err) {
  if (err) std::memset(err, 0, sizeof *err);
}

vlx_error_code_t report_call(void *sure_erase, vlx_error_t *err) {
  try {
    clear(err);
    if (mzl_nbm_sure_erase_init() != 0) return mzl::set_error(MZL_ERR_OUT_OF_MEMORY, err);
    if (!sure_erase || !mzl::nbm_sure_erase_handle::from_handle_base(static_cast<mzl::handle_base *>(sure_erase)))
      return mzl::set_error(MZL_ERR_INVALID_HANDLE, err);
    return mzl::set_error(MZL_ERR_NOT_IMPLEMENTED, err);
  } catch (...) {
    return mzl::set_error(MZL_ERR_OUT_OF_MEMORY, err);
  }
}

}  // namespace

extern "C" {

vlx_error_code_t mzl_nbm_sure_erase_create(void *nbm, void **sure_erase, vlx_error_t *err) {
  try {
    clear(err);
    if (!sure_erase) return mzl::set_error(MZL_ERR_INVALID_INPUT, err);
    *sure_erase = nullptr;
    if (mzl_nbm_sure_erase_init() != 0 || mzl_nbm_init() != 0) return mzl::set_error(MZL_ERR_OUT_OF_MEMORY, err);
    mzl::nbm_sure_erase_handle *h = nullptr;
    if (vlx_error_code_t r = mzl::nbm_sure_erase_handle::create(static_cast<mzl::handle_base *>(nbm), &h, err))
      return r;
    *sure_erase = static_cast<mzl::handle_base *>(h);
    return mzl::handle_base::check_new_handle(h, err);
  } catch (...) {
    return mzl::set_error(MZL_ERR_OUT_OF_MEMORY, err);
  }
}

vlx_error_code_t mzl_nbm_sure_erase_read_report(void *sure_erase, void **, vlx_error_t *err) {
  return report_call(sure_erase, err);
}

vlx_error_code_t mzl_nbm_sure_erase_free_report(void *sure_erase, void **, vlx_error_t *err) {
  return report_call(sure_erase, err);
}

}  // extern "C"
