// Attach and detach of a flash module as long-running operations. Both
// borrow the caller's module handle (the caller keeps it alive until the
// operation is destroyed) and read progress through a copy of their own, so
// the caller's polling never shares a control-device reference with the
// worker.
#pragma once

#include <cstdint>
#include <memory>

#include "mzl/handles/nbm_handle.h"
#include "mzl/handles/operation_handle.h"

namespace mzl {

class MZL_INTERNAL nbm_link_operation : public operation_handle {
 public:
  ~nbm_link_operation() override;
  vlx_error_code_t finish(vlx_error_t *err) override;
  nbm_handle *module() const { return nbm_; }

 protected:
  explicit nbm_link_operation(nbm_handle *nbm) : nbm_(nbm) {}
  // The channel state through the progress copy, or false.
  bool progress_state(vortel_channel_state_arg *st);
  nbm_handle *nbm_;

 private:
  std::unique_ptr<nbm_handle> progress_nbm_;
};

class MZL_INTERNAL nbm_attach_handle : public nbm_link_operation {
 public:
  ~nbm_attach_handle() override;
  uint64_t get_handle_type() const override;
  const char *get_object_name() const override { return "nbm_attach"; }
  vlx_error_code_t set_uint8_value(uint32_t id, uint8_t value, vlx_error_t *err) override;
  vlx_error_code_t set_uint64_value(uint32_t id, uint64_t value, vlx_error_t *err) override;
  vlx_error_code_t load_group(uint16_t, vlx_error_t *) override { return 0; }
  vlx_error_code_t get_group_id_for_field(uint32_t id, uint16_t *group, vlx_error_t *err) override;
  vlx_error_code_t prepare(vlx_error_t *err) override;
  vlx_error_code_t run(vlx_error_t *err) override;
  uint8_t get_progress_percent() override;

  // The flags word of the attach request from the attributes in force.
  uint32_t flags() const;
  static vlx_error_code_t create(handle_base *nbm, nbm_attach_handle **out, vlx_error_t *err);
  static nbm_attach_handle *from_handle_base(handle_base *h) { return dynamic_cast<nbm_attach_handle *>(h); }

 private:
  explicit nbm_attach_handle(nbm_handle *nbm) : nbm_link_operation(nbm) {}
};

class MZL_INTERNAL nbm_detach_handle : public nbm_link_operation {
 public:
  ~nbm_detach_handle() override;
  uint64_t get_handle_type() const override;
  const char *get_object_name() const override { return "nbm_detach"; }
  vlx_error_code_t set_uint8_value(uint32_t id, uint8_t value, vlx_error_t *err) override;
  vlx_error_code_t load_group(uint16_t group, vlx_error_t *err) override;
  vlx_error_code_t get_group_id_for_field(uint32_t id, uint16_t *group, vlx_error_t *err) override;
  vlx_error_code_t prepare(vlx_error_t *err) override;
  // The readiness wait: at most 11 CAN_DETACH requests 200 ms apart.
  vlx_error_code_t before_run(vlx_error_t *err) override;
  vlx_error_code_t run(vlx_error_t *err) override;
  uint8_t get_progress_percent() override;

  int busy_retries() const { return busy_retries_; }
  static vlx_error_code_t create(handle_base *nbm, nbm_detach_handle **out, vlx_error_t *err);
  static nbm_detach_handle *from_handle_base(handle_base *h) { return dynamic_cast<nbm_detach_handle *>(h); }

 private:
  explicit nbm_detach_handle(nbm_handle *nbm) : nbm_link_operation(nbm) {}
  int busy_retries_ = 0;
};

}  // namespace mzl
