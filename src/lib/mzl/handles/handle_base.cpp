// The handle base: value store, group results, the refused setters and the
// process-wide destroy list; the abstract levels' defaults; the NAND-module
// handle and the semaphore helpers.
#include "mzl/handles/handle_base.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <new>
#include <string>
#include <vector>

#include "mzl/handles/generated/mzl_types.h"
#include "mzl/handles/helper_functions.h"
#include "vlx/uvxc.h"

namespace mzl {
namespace {

// The PCIe error attributes, the same ids on the card and its modules.
enum : uint32_t {
  ID_HAS_PCIE_CORRECTABLE_ERRORS = 122,
  ID_HAS_PCIE_ERRORS = 123,
  ID_HAS_PCIE_FATAL_ERRORS = 124,
  ID_HAS_PCIE_NONFATAL_ERRORS = 125,
  ID_HAS_PCIE_UNRECOGNIZED_REQS = 126,
};

// Lives as long as the library; changed only by the per-kind init functions
// and mzl_fini, which callers keep apart from their threads.
std::vector<void (*)()> &destroy_funcs() {
  // An object of the library's own, destroyed when the library is unloaded:
  // the management provider loads and unloads it more than once.
  static std::vector<void (*)()> list;
  return list;
}

}  // namespace

handle_base::~handle_base() = default;

// The summary flag is set by any nonzero status, including bits above the four decoded ones, so it
// can be 1 while the other four are 0. Example: status 0x5 has bits 0 and 2 set, which stores
// errors 1, correctable 1, nonfatal 0, fatal 1 and unrecognized 0.
void product_handle::store_pcie_error_flags(uint32_t status) {
  store_uint8_value(ID_HAS_PCIE_ERRORS, status != 0);
  store_uint8_value(ID_HAS_PCIE_CORRECTABLE_ERRORS, uint8_t(helper_functions::flag_bit(status, 1)));
  store_uint8_value(ID_HAS_PCIE_NONFATAL_ERRORS, uint8_t(helper_functions::flag_bit(status, 2)));
  store_uint8_value(ID_HAS_PCIE_FATAL_ERRORS, uint8_t(helper_functions::flag_bit(status, 3)));
  store_uint8_value(ID_HAS_PCIE_UNRECOGNIZED_REQS, uint8_t(helper_functions::flag_bit(status, 4)));
}

vlx_error_code_t handle_base::open(vlx_error_t *err) { return set_error(MZL_ERR_INTERFACE_NOT_SUPPORTED, err); }
vlx_error_code_t handle_base::close(vlx_error_t *err) { return set_error(MZL_ERR_INTERFACE_NOT_SUPPORTED, err); }
// The bool has no room for an error code, so the refusal shows only in err; the false alone looks
// like a closed handle.
bool handle_base::is_handle_open(vlx_error_t *err) {
  set_error(MZL_ERR_INTERFACE_NOT_SUPPORTED, err);
  return false;
}

// A derived handle overrides the setters whose ids it accepts and falls back to these for the
// rest, as host_handle::set_uint8_value does, so a refusal names the id and the object in the same
// way everywhere.
#define MZL_REFUSE_SETTER(fn, type)                                                 \
  vlx_error_code_t handle_base::fn(uint32_t id, type, vlx_error_t *err) {           \
    return set_errorf(MZL_ERR_NOT_SETTABLE, err, unsigned(id), get_object_name()); \
  }
MZL_REFUSE_SETTER(set_uint8_value, uint8_t)
MZL_REFUSE_SETTER(set_uint16_value, uint16_t)
MZL_REFUSE_SETTER(set_uint32_value, uint32_t)
MZL_REFUSE_SETTER(set_int64_value, int64_t)
MZL_REFUSE_SETTER(set_uint64_value, uint64_t)
MZL_REFUSE_SETTER(set_string_value, const char *)
MZL_REFUSE_SETTER(set_float_value, float)
#undef MZL_REFUSE_SETTER

vlx_error_code_t handle_base::load_group_for_id(uint32_t id, vlx_error_t *err) {
  uint16_t group = 0;
  if (vlx_error_code_t r = get_group_id_for_field(id, &group, err)) return r;
  // An entry in groups_ may hold a failure. Such a group is not loaded again: the stored error is
  // given out until the entry is cleared, so a failing device is not asked on every read.
  if (!is_group_loaded(group)) return load_group(group, err);
  return load_group_result(group, err);
}

vlx_error_code_t handle_base::has_value(uint32_t id, vlx_error_t *err) {
  bool found = false;
  // The declared type of the field picks the one map that is searched. A value stored through
  // another type's setter is not found here, so a loader must store each id under its declared
  // type.
  switch (mzl_sdk_get_type_for_field(id, err)) {
    case MZL_TYPE_UINT16: found = has_uint16_value(id); break;
    case MZL_TYPE_UINT64: found = has_uint64_value(id); break;
    case MZL_TYPE_INT64: found = has_int64_value(id); break;
    case MZL_TYPE_STRING: found = has_string_value(id); break;
    case MZL_TYPE_UINT32: found = has_uint32_value(id); break;
    case MZL_TYPE_FLOAT: found = has_float_value(id); break;
    case MZL_TYPE_UINT8: found = has_uint8_value(id); break;
    default: break;
  }
  if (found) return 0;
  return set_errorf(MZL_ERR_NOT_AVAILABLE, err, mzl_sdk_get_field_name(id));
}

void handle_base::set_private_override(bool on) { private_override_ = on; }
bool handle_base::get_private_override() const { return private_override_; }

// The size counts the terminator. Example: a first store with size 8 fixes the buffer at 8 bytes;
// a later 10-character text passed with size 20 still keeps only its first 7 characters.
void handle_base::store_string_value(uint32_t id, const char *text, uint32_t size) {
  string_slot &slot = str_[id];
  if (!slot.text) {
    slot.size = size;
    slot.text.reset(new char[size ? size : 1]);
    // A size of 0 becomes one byte, otherwise the size - 1 below would wrap to a huge copy length.
    if (!size) slot.size = 1;
  }
  // strncpy writes no terminator when the text fills its limit, so the zeroed last byte supplies
  // it. The wipe comes before the copy, so the text must not point into this same buffer. A null
  // text leaves an empty string that counts as present.
  std::memset(slot.text.get(), 0, slot.size);
  if (text) std::strncpy(slot.text.get(), text, slot.size - 1);
}

void handle_base::replace_string_value(uint32_t id, const char *text, uint32_t size) {
  string_slot &slot = str_[id];
  // Dropping the buffer makes the store below allocate one of the new size. This happens only for
  // growth: a 16-byte slot is replaced for size 32 but kept at 16 for size 8. Pointers handed out
  // earlier by get_string_value dangle once the buffer is replaced.
  if (slot.size < size) slot.text.reset();
  store_string_value(id, text, size);
}

void handle_base::clear_string_value(uint32_t id) {
  auto it = str_.find(id);
  if (it != str_.end() && it->second.text) it->second.text[0] = '\0';
}

// The pointer handed out is the slot's own buffer, not a copy: a later store changes the text
// under it, and it ends with the handle. When the id is absent, *out is left untouched.
bool handle_base::get_string_value(uint32_t id, const char **out) const {
  auto it = str_.find(id);
  if (it == str_.end()) return false;
  *out = it->second.text.get();
  return true;
}

void handle_base::mark_group_loaded(uint16_t group, bool loaded) {
  if (loaded)
    groups_[group] = 0;
  else
    groups_.erase(group);
}

vlx_error_code_t handle_base::set_group_result(uint16_t group, vlx_error_code_t result, vlx_error_t *err) {
  // The error record is written only for a failure, but the result is stored either way, so a
  // failed group also counts as loaded.
  if (result != 0) set_error(result, err);
  groups_[group] = result;
  return result;
}

vlx_error_code_t handle_base::set_group_result(uint16_t group, mzl_error_codes code, vlx_error_t *err) {
  return set_group_result(group, make_result(uint32_t(code)), err);
}

vlx_error_code_t handle_base::set_group_result(uint16_t group, bool ok, vlx_error_t *err) {
  // On failure this reads errno, so nothing that may change errno can run between the failed call
  // and this one.
  vlx_error_code_t result = get_result(ok, err);
  groups_[group] = result;
  return result;
}

vlx_error_code_t handle_base::load_group_result(uint16_t group, vlx_error_t *err) {
  auto it = groups_.find(group);
  // A group without an entry gives 0, the same as a successful load; ask is_group_loaded first
  // where the difference matters.
  vlx_error_code_t result = it == groups_.end() ? 0 : it->second;
  return set_error(result, err);
}

vlx_error_code_t handle_base::get_result(bool ok, vlx_error_t *err) {
  if (ok) return 0;
  return translate_result(errno, err);
}

vlx_error_code_t handle_base::translate_result(int errno_value, vlx_error_t *err) {
  // Takes both conventions, a positive errno and a negative return value: EIO and -EIO both become
  // MZL_ERR_IO.
  int e = errno_value < 0 ? -errno_value : errno_value;
  mzl_error_codes code;
  switch (e) {
    case 0: return 0;
    case EPERM: code = MZL_ERR_OPERATION_NOT_SUPPORTED; break;
    case ENOENT:
    case ENXIO:
    case ENODEV: code = MZL_ERR_DEVICE_NOT_FOUND; break;
    case EINTR: code = MZL_ERR_CANCELED; break;
    case EIO: code = MZL_ERR_IO; break;
    case ENOMEM: code = MZL_ERR_OUT_OF_MEMORY; break;
    case EACCES: code = MZL_ERR_PERMISSION_DENIED; break;
    case EBUSY: code = MZL_ERR_BUSY; break;
    case EINVAL: code = MZL_ERR_INVALID_INPUT; break;
    default: code = MZL_ERR_INTERNAL; break;
  }
  return set_error(code, err);
}

vlx_error_code_t handle_base::check_new_handle(const handle_base *handle, vlx_error_t *err) {
  return handle ? 0 : set_error(MZL_ERR_OUT_OF_MEMORY, err);
}

vlx_error_code_t handle_base::load_required_field(uint32_t id, vlx_error_t *err) {
  uint16_t group = 0;
  if (vlx_error_code_t r = get_group_id_for_field(id, &group, err)) return r;
  // Unlike load_group_for_id, this does not give out the stored failure of a group loaded earlier.
  // The check for the value itself decides then, so a value stored by a partly failed load is
  // still accepted.
  if (!is_group_loaded(group) && load_group(group, err) != 0) {
    if (!err) return MZL_ERR_MISSING_FIELD;
    // The cause is copied into a string first, because set_errorf is about to write the same
    // record that holds it. Without a record there is nothing to quote, hence the early return
    // above.
    std::string text = std::string("[ioctl failure: ") + err->message + "]";
    return set_errorf(MZL_ERR_MISSING_FIELD, err, mzl_sdk_get_field_name(id), text.c_str());
  }
  if (has_value(id, err) != 0) {
    if (!err) return MZL_ERR_MISSING_FIELD;
    std::string text = std::string("[") + err->message + "]";
    return set_errorf(MZL_ERR_MISSING_FIELD, err, mzl_sdk_get_field_name(id), text.c_str());
  }
  return 0;
}

void handle_base::register_destroy_function(void (*fn)()) { destroy_funcs().push_back(fn); }

void handle_base::call_destroy_functions() {
  // A destroy function may register again (a kind built anew while the list
  // runs); those wait for the next mzl_fini.
  std::vector<void (*)()> run;
  // The swap empties the shared list before the first call, so a registration made during the loop
  // cannot invalidate its iterators, and a second call does not run the same functions again.
  run.swap(destroy_funcs());
  for (auto fn : run) fn();
}

void handle_base::clear_values() {
  // Strings are emptied in place so that pointers already given to callers stay readable. Their
  // ids therefore still count as present, while the numeric values are gone until their group
  // loads again.
  for (auto &entry : str_)
    if (entry.second.text) entry.second.text[0] = '\0';
  u8_.clear();
  u16_.clear();
  u32_.clear();
  i64_.clear();
  u64_.clear();
  f32_.clear();
  groups_.clear();
}

vlx_error_code_t cachable_handle::clear_cache(vlx_error_t *) {
  clear_values();
  return 0;
}

vlx_error_code_t access_handle::persistent_paths(const char ***paths, uint16_t *count, vlx_error_t *err) {
  if (paths) *paths = nullptr;
  if (count) *count = 0;
  return set_error(0, err);
}

uint64_t nand_module_handle::get_handle_type() const { return MZL_HANDLE_NAND_MODULE; }

// No group entry is made either, so load_group_for_id comes back here on each call instead of
// giving out a stored result.
vlx_error_code_t nand_module_handle::load_group(uint16_t, vlx_error_t *) { return MZL_ERR_NOT_IMPLEMENTED; }

vlx_error_code_t nand_module_handle::get_group_id_for_field(uint32_t id, uint16_t *group, vlx_error_t *err) {
  return mzl_nand_module_convert_id_to_group(id, group, err);
}

vlx_error_code_t nand_module_handle::create(nand_module_handle **out, vlx_error_t *err) {
  *out = new (std::nothrow) nand_module_handle;
  // The nothrow form turns a failed allocation into a null *out and an error code instead of an
  // exception. On success the caller owns the handle.
  return check_new_handle(*out, err);
}

vlx_error_code_t thread_helpers::lock(sem_t **sem, bool created, vlx_error_t *err) {
  // The flag is tested first so that the wait never touches a semaphore that was not created. The
  // unlock has no such test and belongs only after a successful lock.
  if (!created) return set_error(MZL_ERR_INIT_FAILED, err);
  if (mzl_sem_wait(sem) != 0) return set_error(MZL_ERR_SYNC_FAILED, err);
  return 0;
}

vlx_error_code_t thread_helpers::unlock(sem_t **sem, vlx_error_t *err) {
  if (mzl_sem_post(sem) != 0) return set_error(MZL_ERR_SYNC_FAILED, err);
  return 0;
}

}  // namespace mzl
