// The cluster handle's load and creation.
#include "mzl/handles/cluster_handle.h"

#include <new>

#include "mzl/handles/generated/mzl_types.h"

namespace mzl {
namespace {

// Fills the cluster's name and address from a platform object that remembers which values it has
// already asked for. Creation gets that object from the platform factory and puts it under a
// holder, which the destructor releases; the handle's direct pointer to it owns nothing.
enum : uint32_t { ID_CLUSTER_NAME = 15, ID_IP_ADDRESS = 213 };
constexpr uint32_t kTextBytes = 255;

}  // namespace

cluster_handle::~cluster_handle() {
  if (holder_) holder_->release();
}

uint64_t cluster_handle::get_handle_type() const { return MZL_HANDLE_CLUSTER; }

vlx_error_code_t cluster_handle::get_group_id_for_field(uint32_t id, uint16_t *group, vlx_error_t *err) {
  return mzl_cluster_convert_id_to_group(id, group, err);
}

vlx_error_code_t cluster_handle::load_group(uint16_t group, vlx_error_t *err) {
  if (group != 1) return MZL_ERR_NOT_IMPLEMENTED;
  return load_group_cluster_info(group, err);
}

vlx_error_code_t cluster_handle::load_group_cluster_info(uint16_t, vlx_error_t *err) {
  // Without a platform object the load succeeds and stores nothing.
  if (!platform_) return 0;
  try {
    vlx_error_code_t result = 0;
    for (uint32_t value : {uint32_t(CLUSTER_NAME), uint32_t(CLUSTER_ADDRESS)}) {
      const uint32_t bit = 1u << value;
      if (!(platform_->fetched & bit)) {
        vlx_error_code_t r = platform_->fetch(value, err);
        // Marked even when the fetch failed, so a failure is reported by one load only and later
        // loads do not ask again. The loop goes on after it, so a failing name does not keep the
        // address from being stored; of two failures the later code is returned.
        platform_->fetched |= bit;
        if (r != 0) result = r;
      }
      if (!(platform_->available & bit)) continue;
      if (value == CLUSTER_NAME)
        store_string_value(ID_CLUSTER_NAME, platform_->name.c_str(), kTextBytes);
      else
        store_string_value(ID_IP_ADDRESS, platform_->address.c_str(), kTextBytes);
    }
    return result;
  } catch (const std::exception &e) {
    return set_errorf(MZL_ERR_INTERNAL, err, e.what());
  } catch (...) {
    return set_error(MZL_ERR_INTERNAL, err);
  }
}

vlx_error_code_t cluster_handle::mzl_os_create_cluster_handle(cluster_handle **out, vlx_error_t *err) {
  cluster_handle_platform *p = nullptr;
  if (vlx_error_code_t r = mzl_platform_create_cluster(&p, err)) return r;
  if (!p) return set_error(MZL_ERR_NOT_SUPPORTED_ON_OS, err);
  cluster_handle *h = new (std::nothrow) cluster_handle;
  if (h) h->holder_ = platform_holder::create(p);
  // Without a holder nothing owns the platform object yet, so both are deleted separately; the
  // handle's destructor skips the null holder.
  if (!h || !h->holder_) {
    delete h;
    delete p;
    return set_error(MZL_ERR_OUT_OF_MEMORY, err);
  }
  h->platform_ = p;
  *out = h;
  return 0;
}

}  // namespace mzl
