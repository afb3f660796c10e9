// The register-only handle types: a flash module, its card's adapter and a
// NAND module reached through the card's registers alone, when no driver is
// bound to it. This platform offers no such access: the types exist at the
// C interface with their tables and checks, but no creator hands one out.
#pragma once

#include <stdint.h>

#include "mzl/handles/mzl_error.h"

#ifdef __cplusplus
extern "C" {
#endif

// Register-only creators: always 15 with *out null.
MZL_EXPORT vlx_error_code_t mzl_csr_nbm_create_by_copy(void *nbm, void **copy, vlx_error_t *err);
MZL_EXPORT vlx_error_code_t mzl_csr_nbm_create_by_pci_addr(uint16_t domain, uint8_t bus, uint8_t device,
                                                           uint8_t function, void **nbm, vlx_error_t *err);
MZL_EXPORT vlx_error_code_t mzl_csr_nbm_create_by_pci_addr_str(const char *pci_addr, void **nbm, vlx_error_t *err);
MZL_EXPORT vlx_error_code_t mzl_csr_adapter_create(void *nbm, void **adapter, vlx_error_t *err);
// Iterators that find nothing: false at once with the cursor null; a handle
// the caller left in it is not destroyed.
MZL_EXPORT uint8_t mzl_csr_nbm_iterate(void **cursor, uint8_t free_previous, vlx_error_t *err);
MZL_EXPORT uint8_t mzl_csr_nand_module_iterate(void *parent, void **cursor, uint8_t free_previous,
                                               vlx_error_t *err);
MZL_EXPORT uint8_t mzl_nand_module_iterate(void *parent, void **cursor, uint8_t free_previous, vlx_error_t *err);

// The adapter of a flash module's card; *adapter null on failure.
MZL_EXPORT vlx_error_code_t mzl_adapter_create(void *nbm, void **adapter, vlx_error_t *err);

// Order two handles of any kind by serial number: a left one without
// -1, else a right one without 1, else the texts' byte-wise order.
MZL_EXPORT int mzl_compare_adapter(void *a, void *b);
MZL_EXPORT int mzl_compare_csr_adapter(void *a, void *b);
MZL_EXPORT int mzl_compare_csr_nbm(void *a, void *b);
MZL_EXPORT int mzl_compare_csr_nand_module(void *a, void *b);
MZL_EXPORT int mzl_compare_nand_module(void *a, void *b);

#ifdef __cplusplus
}  // extern "C"

#include <cstdint>
#include <memory>

#include "mzl/handles/handle_base.h"

namespace mzl {

class MZL_INTERNAL csr_nbm_handle : public nbm_base_handle {
 public:
  uint64_t get_handle_type() const override;
  const char *get_object_name() const override { return "csr_nbm"; }
  // 15: there is no register access to open here.
  vlx_error_code_t open(vlx_error_t *err) override;
  vlx_error_code_t close(vlx_error_t *err) override;
  bool is_handle_open(vlx_error_t *err) override { return open_count_ != 0; }
  vlx_error_code_t load_group(uint16_t group, vlx_error_t *err) override;
  vlx_error_code_t get_group_id_for_field(uint32_t id, uint16_t *group, vlx_error_t *err) override;
  // The PCI address attribute, loaded through its group.
  const char *get_device_address() override;
  vlx_error_code_t acquire_register_access(vlx_error_t *err) override;
  csr_t *get_register_context() override { return nullptr; }
  vlx_error_code_t release_register_access(vlx_error_t *err) override;

 private:
  uint16_t open_count_ = 0;
};

class MZL_INTERNAL csr_adapter_handle : public adapter_base_handle {
 public:
  explicit csr_adapter_handle(std::unique_ptr<csr_nbm_handle> nbm) : nbm_(std::move(nbm)) {}
  ~csr_adapter_handle() override;
  uint64_t get_handle_type() const override;
  const char *get_object_name() const override { return "csr_adapter"; }
  vlx_error_code_t open(vlx_error_t *err) override;
  // Counts down; the last close closes the module's handle.
  vlx_error_code_t close(vlx_error_t *err) override;
  bool is_handle_open(vlx_error_t *err) override { return open_count_ > 0; }
  vlx_error_code_t load_group(uint16_t group, vlx_error_t *err) override;
  vlx_error_code_t get_group_id_for_field(uint32_t id, uint16_t *group, vlx_error_t *err) override;

 private:
  std::unique_ptr<csr_nbm_handle> nbm_;
  uint16_t open_count_ = 0;
};

class MZL_INTERNAL csr_nand_module_handle : public handle_base {
 public:
  uint64_t get_handle_type() const override;
  const char *get_object_name() const override { return "csr_nand_module"; }
  // 20 for opening, closing and asking; 18 for every group.
  vlx_error_code_t open(vlx_error_t *err) override;
  vlx_error_code_t close(vlx_error_t *err) override;
  bool is_handle_open(vlx_error_t *err) override;
  vlx_error_code_t load_group(uint16_t group, vlx_error_t *err) override;
  vlx_error_code_t get_group_id_for_field(uint32_t id, uint16_t *group, vlx_error_t *err) override;
};

}  // namespace mzl
#endif
