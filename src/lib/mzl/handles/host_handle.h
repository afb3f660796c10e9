// The host handle: the machine the cards sit in (memory figures, trim
// settings, whether the driver is loaded, whether this host is its cluster's
// master), over one host platform object (os_platform.h). A value is asked
// of the platform once per platform object and stored only when the
// platform provided it; clearing the cache drops the stored values but not
// the platform's answers.
#pragma once

#include "mzl/handles/handle_base.h"
#include "mzl/handles/os_platform.h"

namespace mzl {

class MZL_INTERNAL host_handle : public cachable_handle {
 public:
  ~host_handle() override;
  uint64_t get_handle_type() const override;
  const char *get_object_name() const override { return "host"; }
  // Group 1 the master state, 2 driver_loaded (never asked of the platform),
  // 3 the memory figures, 4 the trim values; other groups load nothing.
  vlx_error_code_t load_group(uint16_t group, vlx_error_t *err) override;
  vlx_error_code_t get_group_id_for_field(uint32_t id, uint16_t *group, vlx_error_t *err) override;
  // trim_enabled goes to the platform; everything else is refused (5).
  vlx_error_code_t set_uint8_value(uint32_t id, uint8_t value, vlx_error_t *err) override;
  static host_handle *from_handle_base(handle_base *h) { return dynamic_cast<host_handle *>(h); }

  // A new handle over the platform factory's host object.
  static vlx_error_code_t create(host_handle **out, vlx_error_t *err);
  host_handle_platform *platform() const { return platform_; }

 private:
  // Asks for `value` once; stores it as `id` when provided (true). The
  // fetch's failure becomes the pass's result.
  bool fetch_into(uint32_t value, uint32_t id, bool wide, vlx_error_t *pass, vlx_error_code_t *result);

  host_handle_platform *platform_ = nullptr;
  platform_holder *holder_ = nullptr;
};

}  // namespace mzl
