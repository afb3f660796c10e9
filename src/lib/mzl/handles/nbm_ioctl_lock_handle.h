// The driver's device lock of one flash module, as a handle: the driver
// keeps one exclusive lock per module with its owner's process id, the only
// exclusion between processes the system has. The handle takes, gives back,
// queries and clears it, and keeps the owner last seen as owner_pid.
//
// The driver refuses a release by a process that does not own the lock
// (error 3 here, the lock left as it is). clear_lock is the explicit
// override that frees the lock whoever holds it: it is meant for a lock left
// behind by a process that ended, not for taking one from a live owner.
// Destroying the handle does not give back a lock it took.
#pragma once

#include <cstdint>

#include "mzl/handles/handle_base.h"

namespace mzl {

class nbm_handle;

class MZL_INTERNAL nbm_ioctl_lock_handle : public handle_base {
 public:
  ~nbm_ioctl_lock_handle() override;
  uint64_t get_handle_type() const override;
  const char *get_object_name() const override { return "nbm_ioctl_lock"; }
  // Nothing is loaded: the value comes only from the operations below.
  vlx_error_code_t load_group(uint16_t group, vlx_error_t *err) override;
  vlx_error_code_t get_group_id_for_field(uint32_t id, uint16_t *group, vlx_error_t *err) override;

  // Each opens the module around one lock request; 2 when the module cannot
  // be opened. A lock held by another process is no error of acquire:
  // acquired is false and the result 0. Other failures: 11 with the device
  // and the system's text, release by a non-owner 3, release of a free
  // lock 26.
  vlx_error_code_t acquire(bool *acquired, vlx_error_t *err);
  vlx_error_code_t release(vlx_error_t *err);
  vlx_error_code_t query(bool *held, vlx_error_t *err);
  vlx_error_code_t clear_lock(vlx_error_t *err);

  static vlx_error_code_t create_by_name(const char *path, nbm_ioctl_lock_handle **out, vlx_error_t *err);
  static nbm_ioctl_lock_handle *from_handle_base(handle_base *h) { return dynamic_cast<nbm_ioctl_lock_handle *>(h); }

 private:
  nbm_ioctl_lock_handle() = default;
  // The module's descriptor after opening it, or -1 (error 2 set).
  int open_module(vlx_error_t *err);
  void close_module();
  vlx_error_code_t internal_failure(int errno_value, vlx_error_t *err);

  nbm_handle *nbm_ = nullptr;
};

}  // namespace mzl
