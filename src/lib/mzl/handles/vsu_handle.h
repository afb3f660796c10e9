// Virtual storage units of a flash module and the factory that creates them.
// A unit handle keeps its own copy of the module's handle and reaches the
// driver through it. A module whose driver lists no units still yields one
// unit, the whole module, whose values come from the module's data-device,
// format and state requests.
#pragma once

#include <cstdint>
#include <memory>

#include "mzl/handles/handle_base.h"
#include "mzl/handles/nbm_handle.h"

namespace mzl {

class MZL_INTERNAL vsu_handle : public access_handle {
 public:
  ~vsu_handle() override;
  uint64_t get_handle_type() const override;
  const char *get_object_name() const override { return "vsu"; }
  vlx_error_code_t open(vlx_error_t *err) override;
  vlx_error_code_t close(vlx_error_t *err) override;
  bool is_handle_open(vlx_error_t *err) override;
  vlx_error_code_t load_group(uint16_t group, vlx_error_t *err) override;
  vlx_error_code_t get_group_id_for_field(uint32_t id, uint16_t *group, vlx_error_t *err) override;

  vlx_error_code_t erase(vlx_error_t *err);
  vlx_error_code_t remove(vlx_error_t *err);
  // Refreshes the unit's device name and path after an attach (cache units
  // are left alone) and gives the system 300 ms to settle each one.
  void load_os_storage();

  static vlx_error_code_t create_by_numeric_id(handle_base *nbm, uint64_t id, vsu_handle **out, vlx_error_t *err);
  static vlx_error_code_t create_by_copy(handle_base *source, vsu_handle **out, vlx_error_t *err);
  // The next unit of `nbm` after `*cursor` (null: the first); false at the
  // end or on failure, with the cursor null.
  static bool iterate(handle_base *nbm, vsu_handle **cursor, bool free_previous, vlx_error_t *err);
  static void set_gather_os_storage_fields(bool on);
  static vsu_handle *from_handle_base(handle_base *h) { return dynamic_cast<vsu_handle *>(h); }

  uint64_t numeric_id() const { return id_; }
  bool enumerated() const { return enumerated_; }
  nbm_handle *module() const { return nbm_.get(); }

 private:
  vsu_handle() = default;
  static vlx_error_code_t make(nbm_handle *module, uint64_t id, vsu_handle **out, vlx_error_t *err);
  vlx_error_code_t load_info(vlx_error_t *err);
  vlx_error_code_t load_module_name(vlx_error_t *err);
  vlx_error_code_t load_module_format(vlx_error_t *err);
  vlx_error_code_t load_module_type(vlx_error_t *err);
  vlx_error_code_t load_state(vlx_error_t *err);
  vlx_error_code_t load_usage(vlx_error_t *err);
  vlx_error_code_t load_paths(vlx_error_t *err);
  vlx_error_code_t send_id_request(bool erase, vlx_error_t *err);

  uint64_t id_ = 0;
  std::unique_ptr<vortel_vsu_iterate_arg> cursor_;
  std::unique_ptr<nbm_handle> nbm_;
  bool enumerated_ = true;
};

class MZL_INTERNAL vsu_factory_handle : public handle_base {
 public:
  ~vsu_factory_handle() override;
  uint64_t get_handle_type() const override;
  const char *get_object_name() const override { return "vsu_factory"; }
  vlx_error_code_t set_uint8_value(uint32_t id, uint8_t value, vlx_error_t *err) override;
  vlx_error_code_t set_uint32_value(uint32_t id, uint32_t value, vlx_error_t *err) override;
  vlx_error_code_t set_uint64_value(uint32_t id, uint64_t value, vlx_error_t *err) override;
  vlx_error_code_t set_string_value(uint32_t id, const char *value, vlx_error_t *err) override;
  vlx_error_code_t load_group(uint16_t, vlx_error_t *) override { return 0; }
  vlx_error_code_t get_group_id_for_field(uint32_t id, uint16_t *group, vlx_error_t *err) override;

  // Creates the unit and a handle for it in `out` (null on failure).
  vlx_error_code_t execute(vsu_handle **out, vlx_error_t *err);
  static vlx_error_code_t create(handle_base *nbm, vsu_factory_handle **out, vlx_error_t *err);
  static vsu_factory_handle *from_handle_base(handle_base *h) { return dynamic_cast<vsu_factory_handle *>(h); }

 private:
  vsu_factory_handle() = default;
  uint32_t module_sector_size_ = 0;
  std::unique_ptr<nbm_handle> nbm_;
};

}  // namespace mzl
