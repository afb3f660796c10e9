// The device-lock handle (see nbm_ioctl_lock_handle.h).
#include "mzl/handles/nbm_ioctl_lock_handle.h"

#include <cerrno>
#include <cstring>
#include <new>
#include <string>

#include "mzl/handles/generated/mzl_types.h"
#include "mzl/handles/nbm_handle.h"
#include "vlx/uvxc.h"

namespace mzl {
namespace {

constexpr uint32_t ID_OWNER_PID = 160;

}  // namespace

nbm_ioctl_lock_handle::~nbm_ioctl_lock_handle() { delete nbm_; }

uint64_t nbm_ioctl_lock_handle::get_handle_type() const { return MZL_HANDLE_NBM_IOCTL_LOCK; }

vlx_error_code_t nbm_ioctl_lock_handle::load_group(uint16_t, vlx_error_t *) { return 0; }

vlx_error_code_t nbm_ioctl_lock_handle::get_group_id_for_field(uint32_t id, uint16_t *group, vlx_error_t *err) {
  return mzl_nbm_ioctl_lock_convert_id_to_group(id, group, err);
}

int nbm_ioctl_lock_handle::open_module(vlx_error_t *err) {
  if (!nbm_ || nbm_->open(nullptr) != 0) {
    set_error(MZL_ERR_DEVICE_NOT_FOUND, err);
    return -1;
  }
  return nbm_->device()->fd;
}

void nbm_ioctl_lock_handle::close_module() { nbm_->close(nullptr); }

vlx_error_code_t nbm_ioctl_lock_handle::internal_failure(int errno_value, vlx_error_t *err) {
  const std::string text = std::string(nbm_->get_device_address()) + ": " + std::strerror(errno_value);
  return set_errorf(MZL_ERR_INTERNAL, err, text.c_str());
}

vlx_error_code_t nbm_ioctl_lock_handle::acquire(bool *acquired, vlx_error_t *err) {
  if (acquired) *acquired = false;
  const int fd = open_module(err);
  if (fd < 0) return make_result(MZL_ERR_DEVICE_NOT_FOUND);
  const int r = uvxc_lock_acquire(fd);
  const int e = errno;
  close_module();
  if (r == 0) {
    store_uint32_value(ID_OWNER_PID, uint32_t(mzl_getpid()));
    if (acquired) *acquired = true;
    return 0;
  }
  if (e == EBUSY) return 0;
  return internal_failure(e, err);
}

vlx_error_code_t nbm_ioctl_lock_handle::release(vlx_error_t *err) {
  const int fd = open_module(err);
  if (fd < 0) return make_result(MZL_ERR_DEVICE_NOT_FOUND);
  const int r = uvxc_lock_release(fd);
  const int e = errno;
  close_module();
  if (r == 0) return 0;
  if (e == EPERM) return set_error(MZL_ERR_PERMISSION_DENIED, err);
  if (e == EINVAL) return set_error(MZL_ERR_ALREADY_IN_STATE, err);
  return internal_failure(e, err);
}

vlx_error_code_t nbm_ioctl_lock_handle::query(bool *held, vlx_error_t *err) {
  if (held) *held = false;
  const int fd = open_module(err);
  if (fd < 0) return make_result(MZL_ERR_DEVICE_NOT_FOUND);
  int32_t owner = 0;
  const int r = uvxc_lock_query(fd, &owner);
  const int e = errno;
  close_module();
  if (r == 0) return 0;
  if (e == EBUSY) {
    store_uint32_value(ID_OWNER_PID, uint32_t(owner));
    if (held) *held = true;
    return 0;
  }
  return internal_failure(e, err);
}

vlx_error_code_t nbm_ioctl_lock_handle::clear_lock(vlx_error_t *err) {
  const int fd = open_module(err);
  if (fd < 0) return make_result(MZL_ERR_DEVICE_NOT_FOUND);
  const int r = uvxc_lock_clear(fd);
  const int e = errno;
  close_module();
  if (r == 0) return 0;
  return internal_failure(e, err);
}

vlx_error_code_t nbm_ioctl_lock_handle::create_by_name(const char *path, nbm_ioctl_lock_handle **out,
                                                       vlx_error_t *err) {
  nbm_ioctl_lock_handle *h = new (std::nothrow) nbm_ioctl_lock_handle;
  if (!h) {
    *out = nullptr;
    return set_error(MZL_ERR_OUT_OF_MEMORY, err);
  }
  // A module that cannot be had leaves the handle without one: every
  // operation then answers 2.
  if (path) nbm_handle::create_by_name(path, &h->nbm_, nullptr);
  h->store_uint32_value(ID_OWNER_PID, 0);
  *out = h;
  return 0;
}

}  // namespace mzl
