// The cluster handle: the name and address of the cluster this host belongs
// to, over one cluster platform object (os_platform.h). Its group is never
// recorded as loaded, so every read asks again; the platform object answers
// each value from the operating system once.
#pragma once

#include "mzl/handles/handle_base.h"
#include "mzl/handles/os_platform.h"

namespace mzl {

class MZL_INTERNAL cluster_handle : public handle_base {
 public:
  ~cluster_handle() override;
  uint64_t get_handle_type() const override;
  const char *get_object_name() const override { return "cluster"; }
  // Group 1: load_group_cluster_info; any other: 18, the record untouched.
  vlx_error_code_t load_group(uint16_t group, vlx_error_t *err) override;
  vlx_error_code_t get_group_id_for_field(uint32_t id, uint16_t *group, vlx_error_t *err) override;
  virtual vlx_error_code_t load_group_cluster_info(uint16_t group, vlx_error_t *err);
  static cluster_handle *from_handle_base(handle_base *h) { return dynamic_cast<cluster_handle *>(h); }

  // The platform factory's cluster object in a new handle; the factory's
  // refusal is returned unchanged with `out` unwritten.
  static vlx_error_code_t mzl_os_create_cluster_handle(cluster_handle **out, vlx_error_t *err);
  cluster_handle_platform *platform() const { return platform_; }

 private:
  cluster_handle_platform *platform_ = nullptr;
  platform_holder *holder_ = nullptr;
};

}  // namespace mzl
