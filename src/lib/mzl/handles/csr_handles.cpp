// The register-only handle types, and the C functions of those types, the
// adapter and the NAND module.
#include "mzl/handles/csr_handles.h"

#include <cstring>

#include "mzl/handles/adapter_handle.h"
#include "mzl/handles/generated/mzl_api.h"
#include "mzl/handles/generated/mzl_types.h"

namespace mzl {
namespace {

// Answers the C interface for handle types this platform cannot provide, and creates the adapter
// handle, which it can. The refusing creators share one helper, the empty iterators another and
// the comparisons a third, so a change to a helper reaches all its callers. Creators and iterators
// set up the tables of their kind before they answer, and report a failure there as out of memory.
constexpr uint32_t kPciAddr = 270;

}  // namespace

uint64_t csr_nbm_handle::get_handle_type() const { return MZL_HANDLE_CSR_NBM; }
// Opening never raises the open count, so is_handle_open stays false for this type.
vlx_error_code_t csr_nbm_handle::open(vlx_error_t *err) { return set_error(MZL_ERR_NOT_SUPPORTED_ON_OS, err); }
vlx_error_code_t csr_nbm_handle::close(vlx_error_t *err) { return set_error(MZL_ERR_NOT_SUPPORTED_ON_OS, err); }
// Loading a group would need register access, so it gives the same refusal as open.
vlx_error_code_t csr_nbm_handle::load_group(uint16_t, vlx_error_t *err) { return open(err); }
vlx_error_code_t csr_nbm_handle::get_group_id_for_field(uint32_t id, uint16_t *group, vlx_error_t *err) {
  return mzl_csr_nbm_convert_id_to_group(id, group, err);
}
// Gives an empty string, never null, when the group cannot be loaded or the attribute is not set.
const char *csr_nbm_handle::get_device_address() {
  const char *text = nullptr;
  if (load_group_for_id(kPciAddr, nullptr) == 0 && get_string_value(kPciAddr, &text)) return text;
  return "";
}
vlx_error_code_t csr_nbm_handle::acquire_register_access(vlx_error_t *err) {
  return set_error(MZL_ERR_NOT_SUPPORTED_ON_OS, err);
}
vlx_error_code_t csr_nbm_handle::release_register_access(vlx_error_t *err) {
  return set_error(MZL_ERR_NOT_SUPPORTED_ON_OS, err);
}

csr_adapter_handle::~csr_adapter_handle() {
  // Closes the module once, however high the count still is, matching the single close that the
  // last call to close would make.
  if (open_count_ > 0 && nbm_) nbm_->close(nullptr);
}
uint64_t csr_adapter_handle::get_handle_type() const { return MZL_HANDLE_CSR_ADAPTER; }
vlx_error_code_t csr_adapter_handle::open(vlx_error_t *err) { return set_error(MZL_ERR_NOT_SUPPORTED_ON_OS, err); }
vlx_error_code_t csr_adapter_handle::close(vlx_error_t *) {
  // The test for a positive count keeps the unsigned counter from wrapping from 0 to 65535. With a
  // count of 2 the first close only counts down and the second closes the module; a further one
  // does nothing and still succeeds.
  if (open_count_ > 0 && --open_count_ == 0 && nbm_) nbm_->close(nullptr);
  return 0;
}
vlx_error_code_t csr_adapter_handle::load_group(uint16_t, vlx_error_t *err) { return open(err); }
vlx_error_code_t csr_adapter_handle::get_group_id_for_field(uint32_t id, uint16_t *group, vlx_error_t *err) {
  return mzl_csr_adapter_convert_id_to_group(id, group, err);
}

uint64_t csr_nand_module_handle::get_handle_type() const { return MZL_HANDLE_CSR_NAND_MODULE; }
vlx_error_code_t csr_nand_module_handle::open(vlx_error_t *err) {
  return set_error(MZL_ERR_INTERFACE_NOT_SUPPORTED, err);
}
vlx_error_code_t csr_nand_module_handle::close(vlx_error_t *err) {
  return set_error(MZL_ERR_INTERFACE_NOT_SUPPORTED, err);
}
bool csr_nand_module_handle::is_handle_open(vlx_error_t *err) {
  // The bool result cannot carry a reason, so the refusal is left in err.
  set_error(MZL_ERR_INTERFACE_NOT_SUPPORTED, err);
  return false;
}
vlx_error_code_t csr_nand_module_handle::load_group(uint16_t, vlx_error_t *err) {
  return set_error(MZL_ERR_NOT_IMPLEMENTED, err);
}
vlx_error_code_t csr_nand_module_handle::get_group_id_for_field(uint32_t id, uint16_t *group, vlx_error_t *err) {
  return mzl_csr_nand_module_convert_id_to_group(id, group, err);
}

}  // namespace mzl

namespace {

void clear(vlx_error_t *err) {
  if (err) std::memset(err, 0, sizeof *err);
}

// A register-only creator: the kind's tables, then "not supported here".
vlx_error_code_t refuse_creation(vlx_error_code_t (*init)(), void **out, vlx_error_t *err) {
  clear(err);
  // Checked before the first write through the pointer; from here on, the caller sees null on
  // every path.
  if (!out) return mzl::set_error(MZL_ERR_INVALID_INPUT, err);
  *out = nullptr;
  if (init() != 0) return mzl::set_error(MZL_ERR_OUT_OF_MEMORY, err);
  return mzl::set_error(MZL_ERR_NOT_SUPPORTED_ON_OS, err);
}

// An iterator over objects this platform never has: the walk ends at once
// with the cursor null; what the caller left in it stays the caller's.
uint8_t find_nothing(vlx_error_code_t (*init)(), void **cursor, vlx_error_t *err) {
  clear(err);
  // Returns 0 just as a finished walk does, so only err tells the two apart. The cursor is left as
  // it was in this case.
  if (init() != 0) {
    mzl::set_error(MZL_ERR_OUT_OF_MEMORY, err);
    return 0;
  }
  if (cursor) *cursor = nullptr;
  return 0;
}

// A null handle counts as one without a serial number. Both checks come before the texts are
// fetched, because strcmp needs two real strings. The order is by bytes and not by numeric value:
// "10" comes before "9".
int compare_serials(void *a, void *b) {
  try {
    const bool left = a && mzl_has_serial_number(a, nullptr);
    if (!left) return -1;
    const bool right = b && mzl_has_serial_number(b, nullptr);
    if (!right) return 1;
    const int c = std::strcmp(mzl_serial_number(a, nullptr), mzl_serial_number(b, nullptr));
    // strcmp promises only the sign of its result, so it is reduced to -1, 0 or 1.
    return c < 0 ? -1 : c > 0 ? 1 : 0;
  } catch (...) {
    // An exception must not cross the C interface; the two handles then count as equal.
    return 0;
  }
}

}  // namespace

extern "C" {

// The source handle is ignored, so even a null one gets the same refusal.
vlx_error_code_t mzl_csr_nbm_create_by_copy(void *, void **copy, vlx_error_t *err) {
  return refuse_creation(mzl_csr_nbm_init, copy, err);
}

vlx_error_code_t mzl_csr_nbm_create_by_pci_addr(uint16_t, uint8_t, uint8_t, uint8_t, void **nbm, vlx_error_t *err) {
  return refuse_creation(mzl_csr_nbm_init, nbm, err);
}

// The address text is not parsed, so a malformed one gets the same answer as a good one.
vlx_error_code_t mzl_csr_nbm_create_by_pci_addr_str(const char *, void **nbm, vlx_error_t *err) {
  return refuse_creation(mzl_csr_nbm_init, nbm, err);
}

vlx_error_code_t mzl_csr_adapter_create(void *, void **adapter, vlx_error_t *err) {
  return refuse_creation(mzl_csr_adapter_init, adapter, err);
}

// The unnamed flag asking to free the previous handle has no effect here, so the caller still has
// to destroy a handle it left in the cursor.
uint8_t mzl_csr_nbm_iterate(void **cursor, uint8_t, vlx_error_t *err) {
  return find_nothing(mzl_csr_nbm_init, cursor, err);
}

uint8_t mzl_csr_nand_module_iterate(void *, void **cursor, uint8_t, vlx_error_t *err) {
  return find_nothing(mzl_csr_nand_module_init, cursor, err);
}

uint8_t mzl_nand_module_iterate(void *, void **cursor, uint8_t, vlx_error_t *err) {
  return find_nothing(mzl_nand_module_init, cursor, err);
}

vlx_error_code_t mzl_adapter_create(void *nbm, void **adapter, vlx_error_t *err) {
  try {
    clear(err);
    if (!adapter) return mzl::set_error(MZL_ERR_INVALID_INPUT, err);
    *adapter = nullptr;
    // Both sets of tables are needed, since an adapter holds a module handle of its own.
    if (mzl_adapter_init() != 0 || mzl_nbm_init() != 0) return mzl::set_error(MZL_ERR_OUT_OF_MEMORY, err);
    mzl::adapter_handle *h = nullptr;
    vlx_error_code_t r = mzl::adapter_handle::create(static_cast<mzl::handle_base *>(nbm), &h, err);
    // Converted to the base class before it becomes a void pointer, because handles are cast back
    // from void to handle_base; the derived address need not be the same. On failure the output
    // keeps the null written above.
    if (r == 0) *adapter = static_cast<mzl::handle_base *>(h);
    return r;
  } catch (...) {
    return mzl::set_error(MZL_ERR_OUT_OF_MEMORY, err);
  }
}

int mzl_compare_adapter(void *a, void *b) { return compare_serials(a, b); }
int mzl_compare_csr_adapter(void *a, void *b) { return compare_serials(a, b); }
int mzl_compare_csr_nbm(void *a, void *b) { return compare_serials(a, b); }
int mzl_compare_csr_nand_module(void *a, void *b) { return compare_serials(a, b); }
int mzl_compare_nand_module(void *a, void *b) { return compare_serials(a, b); }

}  // extern "C"
