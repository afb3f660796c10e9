#include "vlx_mgmt/common/shared_library.h"

#include <dlfcn.h>

namespace {

// Immediate binding, local scope (the library's names never join the
// process's), and the library's own symbols before the host's in its
// lookups. The sanitizers' runtimes refuse libraries opened with
// RTLD_DEEPBIND (their interceptors would be bypassed), so every sanitizer
// build (VLX_SANITIZER_BUILD, set by CMake) opens without it; the library
// binds its own calls to itself when it is linked, so nothing changes.
#if defined(VLX_SANITIZER_BUILD)
constexpr int kOpenFlags = RTLD_NOW | RTLD_LOCAL;
#else
constexpr int kOpenFlags = RTLD_NOW | RTLD_LOCAL | RTLD_DEEPBIND;
#endif

}  // namespace

bool import_symbols(void*& handle, const char* path, symbol_info* table, uint32_t count,
                    bool required) {
  if (handle == VLX_LIBRARY_NOT_LOADED) handle = dlopen(path, kOpenFlags);
  if (handle == nullptr || handle == VLX_LIBRARY_NOT_LOADED) return false;
  if (count == 0) return true;
  bool failed = false;
  for (uint32_t i = 0; i < count; ++i) {
    symbol_info& row = table[i];
    void* address = dlsym(handle, row.name);
    if (address == nullptr) {
      if (required) {
        failed = true;
      } else {
        address = row.fallback;
      }
    }
    *row.slot = address;
  }
  if (failed) {
    dlclose(handle);
    handle = VLX_LIBRARY_NOT_LOADED;
    return false;
  }
  return true;
}

namespace vlx {

shared_library_binding::shared_library_binding(const char* path, symbol_info* table,
                                               const uint32_t& count)
    : path_(path), table_(table), count_(count) {}

bool shared_library_binding::acquire() {
  vlx::lock guard(&mutex_);
  if (references_++ == 0) {
    dlerror();  // a message left from before is not this load's
    if (import_symbols(handle_, path_, table_, count_, false)) {
      failure_.clear();
    } else {
      --references_;
      // A failed open is final: later tries do not open again, and keep
      // the first one's message.
      const char* why = dlerror();
      if (why != nullptr)
        failure_ = why;
      else if (failure_.empty())
        failure_ = "the library could not be bound";
    }
  }
  return references_ > 0;
}

std::string shared_library_binding::failure() const {
  vlx::lock guard(&mutex_);
  return failure_;
}

void shared_library_binding::release() {
  vlx::lock guard(&mutex_);
  if (references_ > 0 && --references_ == 0) {
    if (handle_ != nullptr && handle_ != VLX_LIBRARY_NOT_LOADED) dlclose(handle_);
    handle_ = VLX_LIBRARY_NOT_LOADED;
  }
}

void* shared_library_binding::handle() const {
  vlx::lock guard(&mutex_);
  return handle_;
}

int32_t shared_library_binding::references() const {
  vlx::lock guard(&mutex_);
  return references_;
}

}  // namespace vlx

extern "C" {

vlx_error_code_t mzl_fallback_init(uintptr_t, vlx_error* err) {
  return set_error(VLX_FALLBACK_ERROR, err);
}

void mzl_fallback_fini(void) {}

uint8_t mzl_fallback_is_driver_loaded(void) { return 0; }

vlx_error_code_t mzl_fallback_destroy(void**, vlx_error* err) {
  return set_error(VLX_FALLBACK_ERROR, err);
}

uint8_t mzl_fallback_not_implemented_zero(void*, vlx_error* err) {
  set_error(VLX_FALLBACK_ERROR, err);
  return 0;
}

int mzl_fallback_zero(void*, void*) { return 0; }

}  // extern "C"
