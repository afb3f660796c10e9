// The low-level format of one flash module as a long-running operation. Its
// parameters are attributes of the handle; the sizes, sector-size limits and
// the reserve that would remain are derived on demand from the parameters
// and the driver's format check, and each setter discards exactly the
// derived values that depend on what it changed.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>

#include "mzl/handles/nbm_handle.h"
#include "mzl/handles/operation_handle.h"

namespace mzl {

class MZL_INTERNAL nbm_format_handle : public operation_handle {
 public:
  ~nbm_format_handle() override;
  uint64_t get_handle_type() const override;
  const char *get_object_name() const override { return "nbm_format"; }

  vlx_error_code_t set_uint8_value(uint32_t id, uint8_t value, vlx_error_t *err) override;
  vlx_error_code_t set_uint32_value(uint32_t id, uint32_t value, vlx_error_t *err) override;
  vlx_error_code_t set_uint64_value(uint32_t id, uint64_t value, vlx_error_t *err) override;
  vlx_error_code_t load_group(uint16_t group, vlx_error_t *err) override;
  vlx_error_code_t get_group_id_for_field(uint32_t id, uint16_t *group, vlx_error_t *err) override;

  vlx_error_code_t prepare(vlx_error_t *err) override;
  vlx_error_code_t run(vlx_error_t *err) override;
  vlx_error_code_t finish(vlx_error_t *err) override;
  uint8_t get_progress_percent() override { return progress_.load(); }

  // The parameters in force, checked in a fixed order; nothing is sent to
  // the driver but the requests that derive the figures.
  vlx_error_code_t validate(vlx_error_t *err);

  // A format of the module `nbm` (its own copy, with private access).
  static vlx_error_code_t create(handle_base *nbm, nbm_format_handle **out, vlx_error_t *err);
  static nbm_format_handle *from_handle_base(handle_base *h) { return dynamic_cast<nbm_format_handle *>(h); }
  nbm_handle *module() const { return nbm_.get(); }

 private:
  nbm_format_handle() = default;
  void clear(uint16_t group);
  void clear_derived_size();
  vlx_error_code_t load_format_check(uint16_t group, vlx_error_t *err);
  vlx_error_code_t load_size_from_pct(vlx_error_t *err);
  vlx_error_code_t load_pct_from_size(vlx_error_t *err);
  vlx_error_code_t load_reserve(vlx_error_t *err);
  vlx_error_code_t load_multiplier(vlx_error_t *err);
  vlx_error_code_t restore_once(vlx_error_t *err);

  std::unique_ptr<nbm_handle> nbm_;
  bool size_from_pct_ = true;
  bool validated_ = false;
  std::atomic<uint8_t> progress_{0};
};

// The driver's errno of a refused format or a failed poll: EAGAIN is a
// module without a persistent map, EBUSY an attached one, ENOTTY a driver
// that does not know the request.
MZL_INTERNAL vlx_error_code_t format_result_of_errno(int e, vlx_error_t *err);

}  // namespace mzl
