// The C functions that make the host and cluster handles.
#include <cstring>

#include "mzl/handles/cluster_handle.h"
#include "mzl/handles/generated/mzl_types.h"
#include "mzl/handles/host_handle.h"
#include "mzl/handles/mzl_os_storage.h"

namespace {

void clear(vlx_error_t *err) {
  if (err) std::memset(err, 0, sizeof *err);
}

}  // namespace

extern "C" {

vlx_error_code_t mzl_host_create(mzl_handle_t *host, vlx_error_t *err) {
  try {
    clear(err);
    if (!host) return mzl::set_error(MZL_ERR_INVALID_HANDLE, err);
    if (mzl_host_init() != 0) return mzl::set_error(MZL_ERR_OUT_OF_MEMORY, err);
    mzl::host_handle *h = nullptr;
    if (vlx_error_code_t r = mzl::host_handle::create(&h, err)) return r;
    *host = h;
    return 0;
  } catch (...) {
    return mzl::set_error(MZL_ERR_OUT_OF_MEMORY, err);
  }
}

vlx_error_code_t mzl_create_cluster_handle(mzl_handle_t *cluster, vlx_error_t *err) {
  try {
    clear(err);
    if (!cluster) return mzl::set_error(MZL_ERR_INVALID_HANDLE, err);
    if (mzl_cluster_init() != 0) return mzl::set_error(MZL_ERR_OUT_OF_MEMORY, err);
    mzl::cluster_handle *h = nullptr;
    if (vlx_error_code_t r = mzl::cluster_handle::mzl_os_create_cluster_handle(&h, err)) return r;
    *cluster = h;
    return 0;
  } catch (...) {
    return mzl::set_error(MZL_ERR_OUT_OF_MEMORY, err);
  }
}

}  // extern "C"
