// The media-event-log handle: moves one flash module's media event log
// between the module and its XML document. It holds at most one content at a
// time (the binary log as read from a module, or the document text) and three
// switches for the writing. The C functions over it are declared in
// mzl_mel.h.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "mzl/handles/handle_base.h"

namespace mzl {

class MZL_INTERNAL nbm_mel_handle : public handle_base {
 public:
  ~nbm_mel_handle() override;
  uint64_t get_handle_type() const override;
  const char *get_object_name() const override { return "nbm_mel"; }
  // ignore_incompatibility, persist_to_device and pretty_print are kept in
  // the handle's own fields (there is nothing to read back); others: 5.
  vlx_error_code_t set_uint8_value(uint32_t id, uint8_t value, vlx_error_t *err) override;
  vlx_error_code_t load_group(uint16_t, vlx_error_t *) override { return 0; }
  vlx_error_code_t get_group_id_for_field(uint32_t id, uint16_t *group, vlx_error_t *err) override;
  static nbm_mel_handle *from_handle_base(handle_base *h) { return dynamic_cast<nbm_mel_handle *>(h); }

  // The log of the module `nbm` (a flash-module handle); the error of a
  // failed read, 35 when the driver gave no reason.
  vlx_error_code_t read_from_nbm(handle_base *nbm, vlx_error_t *err);
  // A copy of `text`; null is an empty document.
  vlx_error_code_t read_from_xml(const char *text, vlx_error_t *err);
  // The document text, converted once from a held log and kept; a held
  // text is handed out unchanged. 36 when there is neither.
  vlx_error_code_t write_to_xml(const char **text, vlx_error_t *err);
  // Checks the held document against `nbm` and plays it into the module's
  // erase-block map, written when persist_to_device is set. A handle with
  // no document, or one without a media event log root, is refused with 36
  // before the map is touched: an empty document must never wipe the
  // module's record of retired blocks.
  vlx_error_code_t write_to_nbm(handle_base *nbm, vlx_error_t *err);

  bool pretty_print() const { return pretty_print_; }
  bool persist_to_device() const { return persist_to_device_; }
  bool ignore_incompatibility() const { return ignore_incompatibility_; }

 private:
  void release_contents();

  std::unique_ptr<char[]> text_;
  bool has_text_ = false;
  void *log_ = nullptr;
  size_t log_bytes_ = 0;
  bool has_log_ = false;
  bool pretty_print_ = false;
  bool persist_to_device_ = true;
  bool ignore_incompatibility_ = false;
};

}  // namespace mzl
