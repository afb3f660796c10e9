// The sure-erase of a detached flash module as a long-running operation:
// every erase block of the module's channel is erased (when purging also
// written with zeros page by page and erased again) while the module's
// record of retired blocks is kept in its media event log document and
// played back afterwards; then the module is formatted again with its
// previous (or the default) geometry, or made inoperable by clearing its
// identification record and firmware.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>

#include "mzl/handles/nbm_handle.h"
#include "mzl/handles/operation_handle.h"
#include "vlx/csr.h"

namespace mzl {

class MZL_INTERNAL nbm_sure_erase_handle : public operation_handle {
 public:
  ~nbm_sure_erase_handle() override;
  uint64_t get_handle_type() const override;
  const char *get_object_name() const override { return "nbm_sure_erase"; }
  // default_format_parameters, make_inoperable and purge; others: 5.
  vlx_error_code_t set_uint8_value(uint32_t id, uint8_t value, vlx_error_t *err) override;
  vlx_error_code_t load_group(uint16_t group, vlx_error_t *err) override;
  vlx_error_code_t get_group_id_for_field(uint32_t id, uint16_t *group, vlx_error_t *err) override;

  vlx_error_code_t prepare(vlx_error_t *err) override;
  vlx_error_code_t run(vlx_error_t *err) override;
  vlx_error_code_t finish(vlx_error_t *err) override;
  uint8_t get_progress_percent() override;

  static vlx_error_code_t create(handle_base *nbm, nbm_sure_erase_handle **out, vlx_error_t *err);
  static nbm_sure_erase_handle *from_handle_base(handle_base *h) {
    return dynamic_cast<nbm_sure_erase_handle *>(h);
  }
  nbm_handle *module() const { return nbm_.get(); }
  // The percentage the run has reached, without a progress query.
  uint8_t progress_so_far() const { return progress_.load(); }

  // The fixed program that clears the programmable logic when the card has
  // no NOR flash to erase.
  static const uint8_t kFirmwareClearProgram[177];

 private:
  nbm_sure_erase_handle() = default;
  vlx_error_code_t run_phases(vlx_error_t *err);
  vlx_error_code_t reformat(vlx_error_t *err);
  vlx_error_code_t make_inoperable(vlx_error_t *err);

  std::unique_ptr<nbm_handle> nbm_;
  std::unique_ptr<nbm_handle> progress_nbm_;
  csr_t csr_{};
  std::atomic<uint8_t> progress_{0};
};

}  // namespace mzl
