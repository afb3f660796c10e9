// The adapter handle: the card that carries a flash module, reached through
// that module's control device while the driver is loaded. It keeps its own
// copy of the module's handle and fills the card's bus power readings, PCIe
// link and error state, power options, identity records and the board
// processor's versions from six groups.
#pragma once

#include <cstdint>
#include <memory>

#include "mzl/handles/handle_base.h"
#include "mzl/handles/nbm_handle.h"

namespace mzl {

class MZL_INTERNAL adapter_handle : public adapter_base_handle {
 public:
  uint64_t get_handle_type() const override;
  const char *get_object_name() const override { return "adapter"; }
  // Forwarded to the module's handle.
  vlx_error_code_t open(vlx_error_t *err) override;
  vlx_error_code_t close(vlx_error_t *err) override;
  bool is_handle_open(vlx_error_t *err) override;
  // Opens, runs the group's loader, closes; groups other than 1 to 6 load
  // nothing.
  vlx_error_code_t load_group(uint16_t group, vlx_error_t *err) override;
  vlx_error_code_t get_group_id_for_field(uint32_t id, uint16_t *group, vlx_error_t *err) override;

  // The adapter of `nbm`'s card: the module is opened and closed once to
  // validate it (its failure returned, `out` left alone); 6 when out of
  // memory.
  static vlx_error_code_t create(handle_base *nbm, adapter_handle **out, vlx_error_t *err);
  static adapter_handle *from_handle_base(handle_base *h) { return dynamic_cast<adapter_handle *>(h); }
  nbm_handle *module() const { return nbm_.get(); }

 private:
  adapter_handle() = default;
  vlx_error_code_t load_power(vlx_error_t *err);
  vlx_error_code_t load_pcie_errors(vlx_error_t *err);
  vlx_error_code_t load_bus_sensors(vlx_error_t *err);
  vlx_error_code_t load_identity(vlx_error_t *err);
  vlx_error_code_t load_smp_versions(vlx_error_t *err);
  vlx_error_code_t load_pcie_link(vlx_error_t *err);
  int fd() const;
  vlx_error_code_t record(uint16_t group, bool ok, vlx_error_t *err);

  std::unique_ptr<nbm_handle> nbm_;
};

// Decodes the product and board records of a card's information area into
// `h`; after each record, the expected number of flash modules follows from
// the board kind unless a record stored it.
MZL_INTERNAL vlx_error_code_t mzl_adapter_identity_records(handle_base *h, const uint8_t *area);

}  // namespace mzl
