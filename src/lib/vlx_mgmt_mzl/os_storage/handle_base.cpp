/*
 * Implements the per-handle cache of field values and group load results, along with default
 * answers for opening, closing and writing. A read goes through load_group_for_id, which finds the
 * field's group and either replays the recorded result or calls the concrete kind's load_group.
 * That loader is expected to fill the value maps with the store functions and to record its
 * outcome with set_group_result. The getters then read only the maps and trigger no load, so
 * loading has to come first. Translation from errno to library errors and the process-wide list of
 * destroy functions live here too.
 */
#include "vlx_mgmt_mzl/os_storage/handle_base.h"

#include <errno.h>
#include <stdio.h>
#include <string.h>

#include <vector>

#include "vlx_mgmt_mzl/os_storage/field_table.h"
#include "vlx_mgmt_mzl/os_storage/os_errors.h"

namespace mzl_os {

namespace {

// Being local to the function, the list is built at first use, so another file's static
// initialiser can register before this file's own statics exist.
std::vector<void (*)()>& destroy_funcs() {
  static std::vector<void (*)()> funcs;
  return funcs;
}

// Looks up with find rather than operator[], which would insert a zero value and make the matching
// has function report the field as present.
template <typename T>
bool copy_out(const std::map<uint32_t, T>& map, uint32_t field, T* out) {
  auto it = map.find(field);
  if (it == map.end()) return false;
  *out = it->second;
  return true;
}

}  // namespace

vlx_error_code_t handle_base::open(vlx_error* err) {
  return set_error(ERR_INTERFACE_NOT_SUPPORTED, err);
}

vlx_error_code_t handle_base::close(vlx_error* err) {
  return set_error(ERR_INTERFACE_NOT_SUPPORTED, err);
}

bool handle_base::is_handle_open(vlx_error* err) {
  set_error(ERR_INTERFACE_NOT_SUPPORTED, err);
  return false;
}

// All seven setters end here, so a kind that accepts a write overrides just the setter of that
// value type.
vlx_error_code_t handle_base::refuse_set(uint32_t field, vlx_error* err) {
  return set_errorf(ERR_NOT_SETTABLE, err, field, get_object_name());
}

vlx_error_code_t handle_base::set_uint8_value(uint32_t f, uint8_t, vlx_error* err) { return refuse_set(f, err); }
vlx_error_code_t handle_base::set_uint16_value(uint32_t f, uint16_t, vlx_error* err) { return refuse_set(f, err); }
vlx_error_code_t handle_base::set_uint32_value(uint32_t f, uint32_t, vlx_error* err) { return refuse_set(f, err); }
vlx_error_code_t handle_base::set_int64_value(uint32_t f, int64_t, vlx_error* err) { return refuse_set(f, err); }
vlx_error_code_t handle_base::set_uint64_value(uint32_t f, uint64_t, vlx_error* err) { return refuse_set(f, err); }
vlx_error_code_t handle_base::set_string_value(uint32_t f, const char*, vlx_error* err) { return refuse_set(f, err); }
vlx_error_code_t handle_base::set_float_value(uint32_t f, float, vlx_error* err) { return refuse_set(f, err); }

vlx_error_code_t handle_base::load_group_for_id(uint32_t field, vlx_error* err) {
  uint16_t group = 0;
  if (vlx_error_code_t r = get_group_id_for_field(field, &group, err)) return r;
  // A recorded failure is replayed rather than retried, so a failing device is not asked again on
  // each field access. To force a retry, drop the group's entry first.
  if (is_group_loaded(group)) return load_group_result(group, err);
  return load_group(group, err);
}

vlx_error_code_t handle_base::has_value(uint32_t field, vlx_error* err) {
  bool present = false;
  // The field's declared type picks the one map to search. A value stored under another type is
  // not found, and a field of unknown type ends as not available.
  switch (mzl_os_sdk_get_type_for_field(field, err)) {
    case TYPE_UINT16: present = has_uint16_value(field); break;
    case TYPE_UINT64: present = has_uint64_value(field); break;
    case TYPE_INT64: present = has_int64_value(field); break;
    case TYPE_STRING: present = has_string_value(field); break;
    case TYPE_UINT32: present = has_uint32_value(field); break;
    case TYPE_FLOAT: present = has_float_value(field); break;
    case TYPE_UINT8: present = has_uint8_value(field); break;
    default: break;
  }
  if (present) return 0;
  return set_errorf(ERR_NOT_AVAILABLE, err, mzl_os_sdk_get_field_name(field));
}

bool handle_base::is_group_loaded(uint32_t group) const {
  // Group keys are 16 bits wide and wider numbers are cut down, so 0x10001 finds the entry of
  // group 1.
  return group_results_.count(static_cast<uint16_t>(group)) != 0;
}

vlx_error_code_t handle_base::load_group_result(uint32_t group, vlx_error* err) {
  // Check is_group_loaded first: operator[] creates a success entry for a group that has none, and
  // the group would then count as loaded.
  group_result& entry = group_results_[static_cast<uint16_t>(group)];
  if (entry.code == 0 || !err) return set_error(entry.code, err);
  // The low half of the 64-bit result is the code and the high half the domain: 0x200000011 gives
  // code 17 and domain 2.
  err->code = static_cast<uint32_t>(entry.code & 0xffffffffu);
  err->domain = static_cast<uint32_t>(entry.code >> 32);
  snprintf(err->message, sizeof err->message, "%s", entry.message.c_str());
  return entry.code;
}

vlx_error_code_t handle_base::set_group_result(uint16_t group, uint64_t result, vlx_error* err) {
  group_result entry{result, {}};
  if (result) {
    // The message is built in a local record, so it is kept for later replays even when this
    // caller passes a null err.
    vlx_error local{};
    set_error(result, &local);
    entry.message = local.message;
    copy_error(err, &local);
  }
  group_results_[group] = std::move(entry);
  return result;
}

vlx_error_code_t handle_base::set_group_result(uint16_t group, bool ok, vlx_error* err) {
  vlx_error local{};
  // Reads errno, so call this overload right after the failing system call, before anything else
  // can change errno.
  vlx_error_code_t r = get_result(ok, &local);
  group_results_[group] = group_result{r, r ? std::string(local.message) : std::string()};
  if (r) copy_error(err, &local);
  return r;
}

vlx_error_code_t handle_base::set_group_result(uint16_t group, const vlx_error& failure,
                                               vlx_error* err) {
  vlx_error_code_t r = vlx_error_code_of(failure);
  // The explicit uint64_t matters: a plain 0 would match the bool and uint64_t overloads equally
  // well and not compile.
  if (!r) return set_group_result(group, uint64_t{0}, err);
  group_results_[group] = group_result{r, std::string(failure.message)};
  copy_error(err, &failure);
  return r;
}

// Marking as loaded replaces a recorded failure with success. Marking as not loaded drops only the
// result; stored values stay readable until they are overwritten or cleared.
void handle_base::mark_group_loaded(uint32_t group, bool loaded) {
  uint16_t g = static_cast<uint16_t>(group);
  if (loaded)
    group_results_[g] = group_result{};
  else
    group_results_.erase(g);
}

void handle_base::clear_group_result(uint16_t group) { group_results_.erase(group); }

bool handle_base::get_uint8_value(uint32_t f, uint8_t* out) const { return copy_out(uint8_values_, f, out); }
bool handle_base::get_uint16_value(uint32_t f, uint16_t* out) const { return copy_out(uint16_values_, f, out); }
bool handle_base::get_uint32_value(uint32_t f, uint32_t* out) const { return copy_out(uint32_values_, f, out); }
bool handle_base::get_int64_value(uint32_t f, int64_t* out) const { return copy_out(int64_values_, f, out); }
bool handle_base::get_uint64_value(uint32_t f, uint64_t* out) const { return copy_out(uint64_values_, f, out); }
bool handle_base::get_float_value(uint32_t f, float* out) const { return copy_out(float_values_, f, out); }

bool handle_base::get_string_value(uint32_t field, const char** out) const {
  auto it = string_values_.find(field);
  if (it == string_values_.end()) return false;
  *out = it->second.c_str();
  return true;
}

void handle_base::store_string_value(uint32_t field, const char* text, uint32_t limit) {
  // Null is stored as empty text, so the field then counts as present.
  if (!text) text = "";
  // With a limit, strnlen stops there, so a fixed-width buffer needs no terminator: limit 4 turns
  // "sda12" into "sda1". With limit 0 the text must be terminated.
  size_t n = limit ? strnlen(text, limit) : strlen(text);
  string_values_[field].assign(text, n);
}

// Leaves the group's result in place, so load_group_for_id will not bring the value back until
// that result is cleared as well.
void handle_base::clear_value(uint32_t field) {
  switch (mzl_os_sdk_get_type_for_field(field, nullptr)) {
    case TYPE_UINT16: clear_uint16_value(field); break;
    case TYPE_UINT64: clear_uint64_value(field); break;
    case TYPE_INT64: clear_int64_value(field); break;
    case TYPE_STRING: clear_string_value(field); break;
    case TYPE_UINT32: clear_uint32_value(field); break;
    case TYPE_FLOAT: clear_float_value(field); break;
    case TYPE_UINT8: clear_uint8_value(field); break;
    default: break;
  }
}

vlx_error_code_t handle_base::load_required_field(uint32_t field, vlx_error* err) {
  uint16_t group = 0;
  if (vlx_error_code_t r = get_group_id_for_field(field, &group, err)) return r;
  const char* pattern = nullptr;
  // A group already loaded, even with a failure, is not loaded again; it goes on to has_value. The
  // "ioctl failure" wording therefore appears only when the load fails in this very call.
  if (!is_group_loaded(group) && load_group(group, err) != 0) pattern = "[ioctl failure: %s]";
  if (!pattern && has_value(field, err) == 0) return 0;
  if (!pattern) pattern = "[%s]";
  if (err) {
    char detail[VLX_ERROR_MESSAGE_SIZE];
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wformat-nonliteral"
    // The earlier message is copied out before set_errorf rewrites the same record. The pattern is
    // one of the two literals above, each with a single %s, which is why the format warning is
    // silenced here.
    snprintf(detail, sizeof detail, pattern, err->message);
#pragma GCC diagnostic pop
    const char* name = field <= FIELD_COUNT ? mzl_os_id_to_meta[field].name : "internal data";
    set_errorf(ERR_MISSING_FIELD, err, name, detail);
  }
  return ERR_MISSING_FIELD;
}

vlx_error_code_t handle_base::get_result(bool ok, vlx_error* err) {
  if (ok) return 0;
  return translate_result(errno, err);
}

vlx_error_code_t handle_base::translate_result(int errno_value, vlx_error* err) {
  // Accepts both conventions, so EBUSY and -EBUSY give ERR_BUSY. A value without its own case,
  // such as ETIMEDOUT, becomes ERR_INTERNAL.
  int e = errno_value < 0 ? -errno_value : errno_value;
  uint32_t code;
  switch (e) {
    case 0: return 0;
    case EPERM: code = ERR_OPERATION_NOT_SUPPORTED; break;
    case ENOENT:
    case ENXIO:
    case ENODEV: code = ERR_DEVICE_NOT_FOUND; break;
    case EINTR: code = ERR_CANCELED; break;
    case EIO: code = ERR_IO; break;
    case ENOMEM: code = ERR_OUT_OF_MEMORY; break;
    case EACCES: code = ERR_PERMISSION_DENIED; break;
    case EBUSY: code = ERR_BUSY; break;
    case EINVAL: code = ERR_INVALID_INPUT; break;
    default: code = ERR_INTERNAL; break;
  }
  return set_error(code, err);
}

// Has an effect only after a non-throwing allocation, since a plain new throws instead of
// returning null.
vlx_error_code_t handle_base::check_new_handle(void* object, vlx_error* err) {
  return object ? 0 : set_error(ERR_OUT_OF_MEMORY, err);
}

// Duplicates are kept, so a function registered twice runs twice.
void handle_base::register_destroy_function(void (*fn)()) { destroy_funcs().push_back(fn); }

void handle_base::call_destroy_functions() {
  // Taken out first: a function that registers again lands in a fresh list.
  std::vector<void (*)()> funcs;
  funcs.swap(destroy_funcs());
  // Runs in order of registration. Looping over the live list would break if a function registered
  // again and the vector reallocated.
  for (void (*fn)() : funcs) fn();
}

// Values and results have to go together: a result left behind would keep its group loaded with no
// values, and its fields would read as not available. The private override setting survives.
void handle_base::clear_values() {
  uint8_values_.clear();
  uint16_values_.clear();
  uint32_values_.clear();
  int64_values_.clear();
  uint64_values_.clear();
  float_values_.clear();
  string_values_.clear();
  group_results_.clear();
}

vlx_error_code_t cachable_handle::clear_cache(vlx_error*) {
  clear_values();
  return 0;
}

vlx_error_code_t access_handle::persistent_paths(const char*** paths, uint16_t* count,
                                                 vlx_error* err) {
  if (paths) *paths = nullptr;
  // Either output pointer may be null when the caller wants just the other.
  if (count) *count = 0;
  return set_error(0, err);
}

}  // namespace mzl_os
