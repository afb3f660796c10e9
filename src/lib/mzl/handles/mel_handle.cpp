// The media-event-log handle (see mel_handle.h) and its C functions.
#include "mzl/handles/mel_handle.h"

#include <cerrno>
#include <cstring>
#include <new>

#include "mzl/handles/generated/mzl_types.h"
#include "mzl/handles/mzl_mel.h"
#include "mzl/handles/nbm_handle.h"
#include "vlx/mel.h"
#include "vlx/uvxc.h"

namespace mzl {
namespace {

enum : uint32_t { ID_IGNORE_INCOMPATIBILITY = 161, ID_PERSIST_TO_DEVICE = 162, ID_PRETTY_PRINT = 163 };

// A failure the driver gave no reason for is still a failure.
vlx_error_code_t failed_with(int e, vlx_error_t *err) {
  if (e == 0) return set_error(MZL_ERR_IO, err);
  return handle_base::translate_result(e, err);
}

std::unique_ptr<char[]> copy_text(const char *text, size_t n) {
  std::unique_ptr<char[]> out(new (std::nothrow) char[n + 1]);
  if (out) {
    std::memcpy(out.get(), text, n);
    out[n] = '\0';
  }
  return out;
}

}  // namespace

nbm_mel_handle::~nbm_mel_handle() { release_contents(); }

uint64_t nbm_mel_handle::get_handle_type() const { return MZL_HANDLE_NBM_MEL; }

vlx_error_code_t nbm_mel_handle::get_group_id_for_field(uint32_t id, uint16_t *group, vlx_error_t *err) {
  return mzl_nbm_mel_convert_id_to_group(id, group, err);
}

vlx_error_code_t nbm_mel_handle::set_uint8_value(uint32_t id, uint8_t value, vlx_error_t *err) {
  switch (id) {
    case ID_IGNORE_INCOMPATIBILITY: ignore_incompatibility_ = value != 0; return 0;
    case ID_PERSIST_TO_DEVICE: persist_to_device_ = value != 0; return 0;
    case ID_PRETTY_PRINT: pretty_print_ = value != 0; return 0;
    default: return handle_base::set_uint8_value(id, value, err);
  }
}

void nbm_mel_handle::release_contents() {
  text_.reset();
  has_text_ = false;
  if (log_) uvxc_free(log_);
  log_ = nullptr;
  log_bytes_ = 0;
  has_log_ = false;
}

vlx_error_code_t nbm_mel_handle::read_from_nbm(handle_base *nbm, vlx_error_t *err) {
  release_contents();
  nbm_handle *module = nbm ? nbm_handle::from_handle_base(nbm) : nullptr;
  if (!module) return set_error(MZL_ERR_INVALID_HANDLE, err);
  if (vlx_error_code_t r = mzl_open(nbm, err)) return r;
  errno = 0;
  size_t bytes = 0;
  void *log = module->device() ? uvxc_mel_get_log_sized(module->device()->fd, &bytes) : nullptr;
  const int e = errno;
  mzl_close(nbm, nullptr);
  if (!log) return failed_with(e, err);
  log_ = log;
  log_bytes_ = bytes;
  has_log_ = true;
  return 0;
}

vlx_error_code_t nbm_mel_handle::read_from_xml(const char *text, vlx_error_t *err) {
  release_contents();
  if (text) {
    text_ = copy_text(text, std::strlen(text));
    if (!text_) return set_error(MZL_ERR_OUT_OF_MEMORY, err);
  }
  has_text_ = true;
  return 0;
}

vlx_error_code_t nbm_mel_handle::write_to_xml(const char **text, vlx_error_t *err) {
  if (!text) return set_error(MZL_ERR_INVALID_INPUT, err);
  if (has_text_) {
    *text = text_.get();
    return 0;
  }
  if (!has_log_) return set_error(MZL_ERR_INVALID_INPUT, err);
  TiXmlDocument doc;
  errno = 0;
  if (uvxc_mel_parse_log(&doc, log_, log_bytes_) != 0) return failed_with(errno, err);
  TiXmlPrinter printer;
  if (pretty_print_) {
    printer.SetIndent("    ");
    printer.SetLineBreak("\n");
  } else {
    printer.SetStreamPrinting();
  }
  doc.Accept(&printer);
  text_ = copy_text(printer.CStr(), printer.Size());
  if (!text_) return set_error(MZL_ERR_OUT_OF_MEMORY, err);
  has_text_ = true;
  *text = text_.get();
  return 0;
}

vlx_error_code_t nbm_mel_handle::write_to_nbm(handle_base *nbm, vlx_error_t *err) {
  nbm_handle *module = nbm ? nbm_handle::from_handle_base(nbm) : nullptr;
  if (!module) return set_error(MZL_ERR_INVALID_HANDLE, err);
  if (!has_text_ || !text_) return set_error(MZL_ERR_INVALID_INPUT, err);
  TiXmlDocument doc;
  doc.Parse(text_.get());
  if (doc.Error()) return set_error(MZL_ERR_INVALID_INPUT, err);
  TiXmlElement *root = uvxc_mel_find_root(UVXC_MEL_ROOT, &doc);
  if (!root) return set_error(MZL_ERR_INVALID_INPUT, err);
  if (vlx_error_code_t r = module->acquire_exclusive(err)) return r;
  const int fd = module->device() ? module->device()->fd : -1;
  vlx_error_code_t r = 0;
  try {
    if (!ignore_incompatibility_ && uvxc_mel_compatability_check(fd, root) != 0) {
      r = set_error(MZL_ERR_MEL_INCOMPATIBLE, err);
    } else {
      uvxc_ebmap_reset(fd);
      if (uvxc_mel_playback_events(fd, root) != 0)
        r = set_error(MZL_ERR_EBMAP_TRANSFER, err);
      else if (persist_to_device_ && uvxc_ebmap_hold_writes(fd, 0) != 0)
        r = set_error(MZL_ERR_EBMAP_TRANSFER, err);
    }
  } catch (...) {
    // The module is given back whatever the playback ran into.
    r = set_error(MZL_ERR_OUT_OF_MEMORY, err);
  }
  module->release_exclusive(nullptr);
  return r;
}

}  // namespace mzl

namespace {

void clear(vlx_error_t *err) {
  if (err) std::memset(err, 0, sizeof *err);
}

mzl::nbm_mel_handle *mel_of(void *mel) {
  return mel ? mzl::nbm_mel_handle::from_handle_base(static_cast<mzl::handle_base *>(mel)) : nullptr;
}

// The common start of the read and write functions.
template <class F>
vlx_error_code_t with_mel(void *mel, vlx_error_t *err, F &&f) {
  try {
    clear(err);
    if (mzl_nbm_mel_init() != 0) return mzl::set_error(MZL_ERR_OUT_OF_MEMORY, err);
    mzl::nbm_mel_handle *h = mel_of(mel);
    if (!h) return mzl::set_error(MZL_ERR_INVALID_HANDLE, err);
    return f(h);
  } catch (...) {
    return mzl::set_error(MZL_ERR_OUT_OF_MEMORY, err);
  }
}

}  // namespace

extern "C" {

vlx_error_code_t mzl_nbm_mel_create(void **mel, vlx_error_t *err) {
  try {
    clear(err);
    if (!mel) return mzl::set_error(MZL_ERR_INVALID_INPUT, err);
    *mel = nullptr;
    if (mzl_nbm_mel_init() != 0) return mzl::set_error(MZL_ERR_OUT_OF_MEMORY, err);
    auto *h = new (std::nothrow) mzl::nbm_mel_handle();
    if (!h) return mzl::set_error(MZL_ERR_OUT_OF_MEMORY, err);
    *mel = static_cast<mzl::handle_base *>(h);
    return 0;
  } catch (...) {
    return mzl::set_error(MZL_ERR_OUT_OF_MEMORY, err);
  }
}

vlx_error_code_t mzl_nbm_mel_read_from_nbm(void *mel, void *nbm, vlx_error_t *err) {
  return with_mel(mel, err, [&](mzl::nbm_mel_handle *h) {
    return h->read_from_nbm(static_cast<mzl::handle_base *>(nbm), err);
  });
}

vlx_error_code_t mzl_nbm_mel_read_from_xml(void *mel, const char *xml, vlx_error_t *err) {
  return with_mel(mel, err, [&](mzl::nbm_mel_handle *h) { return h->read_from_xml(xml, err); });
}

vlx_error_code_t mzl_nbm_mel_write_to_nbm(void *mel, void *nbm, vlx_error_t *err) {
  return with_mel(mel, err, [&](mzl::nbm_mel_handle *h) {
    return h->write_to_nbm(static_cast<mzl::handle_base *>(nbm), err);
  });
}

vlx_error_code_t mzl_nbm_mel_write_to_xml(void *mel, const char **xml, vlx_error_t *err) {
  return with_mel(mel, err, [&](mzl::nbm_mel_handle *h) { return h->write_to_xml(xml, err); });
}

}  // extern "C"
