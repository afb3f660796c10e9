#include "vlx_mgmt_mzl/sdk_backend/mzl_libvlx.h"

#include <exception>
#include <new>

#include "vlx_mgmt_mzl/binding/mzl_binding.h"
#include "vlx_mgmt_mzl/sdk_backend/sdk_operations.h"
#include "vlx_mgmt_mzl/sdk_backend/translators.h"

namespace vlx {

namespace {

constexpr vlx_error_code_t kInvalidHandle = 1;
constexpr vlx_error_code_t kOutOfMemory = 6;
constexpr vlx_error_code_t kNotImplemented = 18;
constexpr vlx_error_code_t kInvalidInput = 36;

// The conversion of the comparisons: a missing or foreign handle is
// simply missing, with no record to report it in.
template <typename T>
T* quiet_cast(void* handle) {
  return handle ? dynamic_cast<T*>(static_cast<vf_cachable*>(handle)) : nullptr;
}

// A status entry point's object: null (with error 1) for a null handle or
// one of another kind.
template <typename T>
T* status_cast(void* handle, vlx_error* err) {
  if (handle == nullptr) {
    set_error(kInvalidHandle, err);
    return nullptr;
  }
  return vf_cachable::from_opaque<T>(handle, err);
}

template <typename T, typename R>
R get_value(void* handle, vlx_error* err, R (T::*getter)(vlx_error*)) {
  T* object = vf_cachable::from_opaque<T>(handle, err);
  return object ? (object->*getter)(err) : R{};
}

template <typename T>
uint8_t get_presence(void* handle, vlx_error* err, bool (T::*getter)(vlx_error*)) {
  T* object = vf_cachable::from_opaque<T>(handle, err);
  return object && (object->*getter)(err) ? 1 : 0;
}

}  // namespace

mzl_libvlx::mzl_libvlx() : sdk_(acquire_libvlx()) {
  if (sdk_ == nullptr) throw std::exception();
}

mzl_libvlx::~mzl_libvlx() {
  sdk_wait_for_workers();
  release_libvlx(&sdk_);
}

vlx_error_code_t mzl_libvlx::mzl_init(uintptr_t, vlx_error_t* err) {
  if (sdk_->vlx_sdk_init(VLX_SDK_RECORD_VERSION) != 0) return set_error(kNotImplemented, err);
  api_version_ = sdk_->vlx_get_sdk_api_version();
  return set_error(0, err);
}

void mzl_libvlx::mzl_fini() {
  sdk_->vlx_vol_mgmt_fini();
  sdk_->vlx_sdk_fini();
}

vlx_error_code_t mzl_libvlx::mzl_destroy(void** handle, vlx_error_t* err) {
  if (handle == nullptr) return set_error(kInvalidHandle, err);
  if (*handle != nullptr) {
    delete static_cast<vf_cachable*>(*handle);
    *handle = nullptr;
  }
  return set_error(0, err);
}

vf_init mzl_libvlx::fresh_init(const char* path, uint32_t index) const {
  vf_init init;
  init.api_version = api_version_;
  init.device = quillon(new quillon::cache(sdk_, path, index));
  return init;
}

vlx_error_code_t mzl_libvlx::mzl_host_create(void** host, vlx_error_t* err) {
  vlx_error local{};
  vlx_error* e = err ? err : &local;
  if (host == nullptr) return set_error(kInvalidInput, e);
  try {
    vf_host* object = vf_host::create(fresh_init(nullptr, 0), e);
    if (object == nullptr) return vlx_error_code_of(*e);
    *host = object->opaque();
    return set_error(0, e);
  } catch (const std::bad_alloc&) {
    return set_error(kOutOfMemory, e);
  }
}

vlx_error_code_t mzl_libvlx::mzl_adapter_create(void* nbm, void** adapter, vlx_error_t* err) {
  vlx_error local{};
  vlx_error* e = err ? err : &local;
  vf_nbm* module = status_cast<vf_nbm>(nbm, e);
  if (module == nullptr) return vlx_error_code_of(*e);
  if (adapter == nullptr) return set_error(kInvalidInput, e);
  vf_adapter* object = vf_adapter::create(module, e);
  if (object == nullptr) return vlx_error_code_of(*e);
  *adapter = object->opaque();
  return set_error(0, e);
}

vlx_error_code_t mzl_libvlx::mzl_clear_cache(void* handle, vlx_error_t* err) {
  if (handle == nullptr) return set_error(kInvalidHandle, err);
  return static_cast<vf_cachable*>(handle)->clear_cache(err);
}

vlx_error_code_t mzl_libvlx::mzl_open(void* handle, vlx_error_t* err) {
  vlx_error local{};
  vlx_error* e = err ? err : &local;
  vf_openable* object = status_cast<vf_openable>(handle, e);
  return object ? object->open(e) : vlx_error_code_of(*e);
}

vlx_error_code_t mzl_libvlx::mzl_close(void* handle, vlx_error_t* err) {
  vlx_error local{};
  vlx_error* e = err ? err : &local;
  vf_openable* object = status_cast<vf_openable>(handle, e);
  return object ? object->close(e) : vlx_error_code_of(*e);
}

uint8_t mzl_libvlx::mzl_is_handle_open(void* handle, vlx_error_t* err) {
  return get_presence<vf_openable>(handle, err, &vf_openable::is_handle_open);
}

vlx_error_code_t mzl_libvlx::mzl_op_start(void* handle, vlx_error_t* err) {
  vlx_error local{};
  vlx_error* e = err ? err : &local;
  vf_operation* op = status_cast<vf_operation>(handle, e);
  return op ? op->op_start(e) : vlx_error_code_of(*e);
}

uint8_t mzl_libvlx::mzl_op_is_running(void* handle) {
  vf_operation* op = quiet_cast<vf_operation>(handle);
  return op ? op->op_is_running() : 0;
}

uint8_t mzl_libvlx::mzl_op_get_progress_percent(void* handle) {
  vf_operation* op = quiet_cast<vf_operation>(handle);
  return op ? op->op_get_progress_percent() : 0;
}

vlx_error_code_t mzl_libvlx::mzl_op_wait_for_result(void* handle, vlx_error_t* err) {
  vlx_error local{};
  vlx_error* e = err ? err : &local;
  vf_operation* op = status_cast<vf_operation>(handle, e);
  return op ? op->op_wait_for_result(e) : vlx_error_code_of(*e);
}

int mzl_libvlx::mzl_compare_adapter(void* a, void* b) {
  return vf_adapter::compare(quiet_cast<vf_adapter>(a), quiet_cast<vf_adapter>(b));
}

int mzl_libvlx::mzl_compare_vsu(void* a, void* b) {
  return vf_vsu::compare(quiet_cast<vf_vsu>(a), quiet_cast<vf_vsu>(b));
}

int mzl_libvlx::mzl_compare_nbm(void* a, void* b) {
  return vf_nbm::compare(quiet_cast<vf_nbm>(a), quiet_cast<vf_nbm>(b));
}

uint8_t mzl_libvlx::mzl_vsu_iterate(void* nbm, void** cursor, uint8_t free_previous,
                                    vlx_error_t* err) {
  vf_nbm* module = status_cast<vf_nbm>(nbm, err);
  if (module == nullptr) return 0;
  if (cursor == nullptr) {
    set_error(kInvalidInput, err);
    return 0;
  }
  return vf_vsu::iterate(module, cursor, free_previous != 0, err);
}

vlx_error_code_t mzl_libvlx::mzl_vsu_create_by_copy(void* vsu, void** copy, vlx_error_t* err) {
  vlx_error local{};
  vlx_error* e = err ? err : &local;
  vf_vsu* object = status_cast<vf_vsu>(vsu, e);
  if (object == nullptr) return vlx_error_code_of(*e);
  if (copy == nullptr) return set_error(kInvalidInput, e);
  vf_vsu* made = vf_vsu::create_by_copy(object, e);
  if (made == nullptr) return vlx_error_code_of(*e);
  *copy = made->opaque();
  return set_error(0, e);
}

vlx_error_code_t mzl_libvlx::mzl_vsu_create_by_numeric_id(void* nbm, uint64_t, void**,
                                                          vlx_error_t* err) {
  vlx_error local{};
  vlx_error* e = err ? err : &local;
  if (status_cast<vf_nbm>(nbm, e) == nullptr) return vlx_error_code_of(*e);
  return set_error(kNotImplemented, e);
}

vlx_error_code_t mzl_libvlx::mzl_nbm_create_by_vsu(void*, void**, vlx_error_t* err) {
  return set_error(kNotImplemented, err);
}

vlx_error_code_t mzl_libvlx::create_module(const char* path, uint32_t index, void** out,
                                           vlx_error_t* err) {
  vlx_error local{};
  vlx_error* e = err ? err : &local;
  if (out == nullptr) return set_error(kInvalidInput, e);
  try {
    vf_nbm* module = vf_nbm::create(fresh_init(path, index), e);
    if (module == nullptr) return vlx_error_code_of(*e);
    *out = module->opaque();
    return set_error(0, e);
  } catch (const std::bad_alloc&) {
    return set_error(kOutOfMemory, e);
  }
}

vlx_error_code_t mzl_libvlx::mzl_nbm_create_by_name(const char* device_name, void** nbm,
                                                    vlx_error_t* err) {
  return create_module(device_name, 0, nbm, err);
}

vlx_error_code_t mzl_libvlx::mzl_nbm_create_by_index(uint32_t index, void** nbm,
                                                     vlx_error_t* err) {
  return create_module(nullptr, index, nbm, err);
}

vlx_error_code_t mzl_libvlx::mzl_nbm_create_by_copy(void* nbm, void** copy, vlx_error_t* err) {
  vlx_error local{};
  vlx_error* e = err ? err : &local;
  vf_nbm* module = status_cast<vf_nbm>(nbm, e);
  if (module == nullptr) return vlx_error_code_of(*e);
  if (copy == nullptr) return set_error(kInvalidInput, e);
  vf_nbm* made = vf_nbm::create_by_copy(module, e);
  if (made == nullptr) return vlx_error_code_of(*e);
  *copy = made->opaque();
  return set_error(0, e);
}

uint8_t mzl_libvlx::mzl_nbm_iterate(void** cursor, uint8_t free_previous, vlx_error_t* err) {
  if (cursor == nullptr) {
    set_error(kInvalidInput, err);
    return 0;
  }
  vf_nbm* held = nullptr;
  if (*cursor != nullptr) {
    held = vf_cachable::from_opaque<vf_nbm>(*cursor, err);
    if (held == nullptr) return 0;
  }
  try {
    vf_init fresh = fresh_init(nullptr, 0);
    vf_nbm* next = nullptr;
    uint8_t found = vf_nbm::iterate(held, free_previous != 0, fresh, &next, err);
    *cursor = next ? next->opaque() : nullptr;
    return found;
  } catch (const std::bad_alloc&) {
    set_error(kOutOfMemory, err);
    return 0;
  }
}

vlx_error_code_t mzl_libvlx::mzl_nbm_get_raw_handle(void* handle, int* descriptor,
                                                    vlx_error_t* err) {
  vlx_error local{};
  vlx_error* e = err ? err : &local;
  vf_nbm* module = status_cast<vf_nbm>(handle, e);
  if (module == nullptr) return vlx_error_code_of(*e);
  return module->get_raw_handle(descriptor, e);
}

#define VLX_MODULE_SETTER(entry, type, method)                                     \
  vlx_error_code_t mzl_libvlx::entry(void* handle, type value, vlx_error_t* err) { \
    vlx_error local{};                                                             \
    vlx_error* e = err ? err : &local;                                             \
    vf_nbm* module = status_cast<vf_nbm>(handle, e);                               \
    return module ? module->method(value, e) : vlx_error_code_of(*e);              \
  }
VLX_MODULE_SETTER(mzl_set_selected_leb, uint32_t, set_selected_leb)
VLX_MODULE_SETTER(mzl_set_beacon_state, uint8_t, set_beacon_state)
VLX_MODULE_SETTER(mzl_set_prealloc_enabled, uint8_t, set_preallocation_enabled)
VLX_MODULE_SETTER(mzl_set_lifetime_ext_enabled, uint8_t, set_lifetime_ext_enabled)
VLX_MODULE_SETTER(mzl_set_lifetime_ext_target_date, int64_t, set_lifetime_ext_target_date)
#undef VLX_MODULE_SETTER

uint8_t mzl_libvlx::mzl_has_beacon_state(void* h, vlx_error_t* err) {
  return get_presence<vf_nbm>(h, err, &vf_nbm::has_beacon_state);
}
uint8_t mzl_libvlx::mzl_beacon_state(void* h, vlx_error_t* err) {
  return get_value<vf_nbm>(h, err, &vf_nbm::beacon_state);
}
uint8_t mzl_libvlx::mzl_has_selected_leb(void* h, vlx_error_t* err) {
  return get_presence<vf_nbm>(h, err, &vf_nbm::has_selected_leb);
}
uint32_t mzl_libvlx::mzl_selected_leb(void* h, vlx_error_t* err) {
  return get_value<vf_nbm>(h, err, &vf_nbm::selected_leb);
}
uint8_t mzl_libvlx::mzl_has_selected_leb_erase_count(void* h, vlx_error_t* err) {
  return get_presence<vf_nbm>(h, err, &vf_nbm::has_selected_leb_erase_count);
}
uint32_t mzl_libvlx::mzl_selected_leb_erase_count(void* h, vlx_error_t* err) {
  return get_value<vf_nbm>(h, err, &vf_nbm::selected_leb_erase_count);
}
uint8_t mzl_libvlx::mzl_has_selected_leb_bad(void* h, vlx_error_t* err) {
  return get_presence<vf_nbm>(h, err, &vf_nbm::has_selected_leb_bad);
}
uint8_t mzl_libvlx::mzl_selected_leb_bad(void* h, vlx_error_t* err) {
  return get_value<vf_nbm>(h, err, &vf_nbm::selected_leb_bad);
}
mzl_interface* vlx_get_mzl_interface() {
  try {
    return new mzl_libvlx();
  } catch (...) {
    return nullptr;
  }
}

}  // namespace vlx
