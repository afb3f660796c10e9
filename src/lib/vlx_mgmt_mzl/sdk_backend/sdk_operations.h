// The long operations of a flash module over the outside SDK (attach,
// detach, format, firmware update) and its media event log.
//
// An operation object shares its module's cache and keeps everything in
// that cache's block of its kind (sdk_operation_blocks.h): two objects of
// one kind on one module see one block. A start runs the SDK's blocking
// call of the kind on a joinable thread of its own, which holds a counted
// reference to the cache for as long as it runs, so destroying every
// object of a module during a run frees nothing under the worker. The
// first wait joins the worker; later waits answer the stored status.
#pragma once

#include <stdint.h>

#include "vlx_mgmt_mzl/sdk_backend/vf_objects.h"

namespace vlx {

class vf_nbm_attach : public vf_operation {
 public:
  explicit vf_nbm_attach(const vf_init& init) : vf_cachable(init), vf_operation(init) {}
  // Resets the kind's request; null and error 6 when memory ran out.
  static vf_nbm_attach* create(vf_nbm* module, vlx_error* error);
  vlx_error_code_t op_start(vlx_error* error) override;
  uint8_t op_is_running() override;
  uint8_t op_get_progress_percent() override;
  vlx_error_code_t op_wait_for_result(vlx_error* error) override;
};

class vf_nbm_detach : public vf_operation {
 public:
  explicit vf_nbm_detach(const vf_init& init) : vf_cachable(init), vf_operation(init) {}
  static vf_nbm_detach* create(vf_nbm* module, vlx_error* error);
  vlx_error_code_t set_force(uint8_t force, vlx_error* error);
  vlx_error_code_t op_start(vlx_error* error) override;
  uint8_t op_is_running() override;
  uint8_t op_get_progress_percent() override;
  vlx_error_code_t op_wait_for_result(vlx_error* error) override;
};

class vf_nbm_format : public vf_operation {
 public:
  explicit vf_nbm_format(const vf_init& init) : vf_cachable(init), vf_operation(init) {}
  // Resets the request: the whole (100 %) default size, the static
  // record's default sector size, not forced, not validated.
  static vf_nbm_format* create(vf_nbm* module, vlx_error* error);

  // Each setter drops the validation.
  vlx_error_code_t set_size_pct(uint8_t pct, vlx_error* error);
  vlx_error_code_t set_size_bytes(uint64_t bytes, vlx_error* error);
  vlx_error_code_t set_size_mode(uint64_t mode, vlx_error* error);
  // A changed size drops the cached format sizes, which depend on it.
  vlx_error_code_t set_sector_size_bytes(uint32_t bytes, vlx_error* error);
  vlx_error_code_t set_force(uint8_t force, vlx_error* error);
  vlx_error_code_t validate(vlx_error* error);

  // The size as a percentage of the mode's reference size, at most 255.
  uint8_t size_pct(vlx_error* error);
  // The size in bytes; 0 when a percentage's reference cannot be fetched.
  uint64_t size_bytes(vlx_error* error);
  uint32_t sector_size_bytes(vlx_error* error);
  // Static format record members (SDK API version 2 on).
  bool has_static(vlx_error* error);
  uint32_t sector_size_multiplier(vlx_error* error);
  uint8_t power_of_two_sector_size(vlx_error* error);
  uint32_t min_sector_size_bytes(vlx_error* error);
  uint32_t max_sector_size_bytes(vlx_error* error);
  bool has_max_size_bytes(vlx_error* error);
  uint64_t max_size_bytes(vlx_error* error);
  uint8_t force(vlx_error* error);

  // A format status (the format translator's input): 0 when valid.
  int32_t validate_status();

  vlx_error_code_t op_start(vlx_error* error) override;
  uint8_t op_is_running() override;
  uint8_t op_get_progress_percent() override;
  vlx_error_code_t op_wait_for_result(vlx_error* error) override;

 private:
  // The mode's reference size in bytes; false when the sizes fetch failed.
  bool reference_bytes(uint64_t* out);
  // The size in bytes; false when a percentage's reference is missing.
  bool bytes_of_size(uint64_t* out);
  const vlx_quillon_static_format_info* static_record(vlx_error* error);
};

class vf_nbm_update : public vf_operation {
 public:
  explicit vf_nbm_update(const vf_init& init) : vf_cachable(init), vf_operation(init) {}
  // The update preparation for an archive path: a null path or one longer
  // than the request's 254 characters is error 50 and no object.
  static vf_nbm_update* create(vf_nbm* module, const char* path, vlx_error* error);

  vlx_error_code_t set_bypass_check(uint64_t value, vlx_error* error);
  vlx_error_code_t set_pretend(uint8_t value, vlx_error* error);
  // The SDK always programs every part: true succeeds, false is error 18.
  vlx_error_code_t set_program(uint8_t value, vlx_error* error);

  // index: 0 revision, 1 major, 2 minor, 3 micro.
  uint32_t fw_before(int index, vlx_error* error);
  uint32_t fw_after(int index, vlx_error* error);
  bool has_fw_after(vlx_error* error);
  // Programming results of the stored update status.
  uint64_t smp_result(vlx_error* error);
  uint64_t fpga_result(vlx_error* error);

  vlx_error_code_t op_start(vlx_error* error) override;
  uint8_t op_is_running() override;
  uint8_t op_get_progress_percent() override;
  vlx_error_code_t op_wait_for_result(vlx_error* error) override;
};

// A media event log: at most one text, either the SDK's (given back to
// it) or a copy of the caller's. Its cache is its own and names no module.
class vf_nbm_mel : public virtual vf_cachable {
 public:
  explicit vf_nbm_mel(const vf_init& init) : vf_cachable(init) {}
  ~vf_nbm_mel() override;
  vlx_error_code_t read_from_nbm(vf_nbm* module, vlx_error* error);
  vlx_error_code_t read_from_xml(const char* xml, vlx_error* error);
  const char* text() const { return text_; }
  void set_pretty_print(uint8_t value) { cache()->operations.mel_pretty_print = value; }

 private:
  void release();
  char* text_ = nullptr;
  uint8_t sdk_owned_ = 0;
};

// Blocks until every worker started in the process has ended, those whose
// objects are gone included. The back end calls it before it releases the
// SDK, so that no worker is left inside a library being unloaded or a
// process being torn down.
void sdk_wait_for_workers();

// Programming results of an update.
enum : uint64_t { NBM_UPDATE_PROGRAMMED = 1, NBM_UPDATE_PROGRAMMING_FAILED = 2 };

}  // namespace vlx
