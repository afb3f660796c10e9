// Binding of a shared library loaded by name: each entry point is looked up
// once and its address stored in a slot; an entry point the library lacks
// gets its row's fallback, so a library that is missing some names still
// loads.
#pragma once

#include <stdint.h>

#include <string>

#include "vlx_mgmt/common/mutex.h"
#include "vlx_mgmt/common/vlx_error.h"

// One binding row.
struct symbol_info {
  const char* name;  // exported symbol name
  void** slot;       // receives the bound address
  void* fallback;    // stored when the library lacks the name (may be null)
};

// Value of a library handle that has not been opened (or was closed again).
// A null handle means the open failed, which is final.
inline void* const VLX_LIBRARY_NOT_LOADED = reinterpret_cast<void*>(~uintptr_t{0});

// Opens path when handle is VLX_LIBRARY_NOT_LOADED (immediate binding, local
// scope, the library's own symbols first where the runtime allows it), then
// binds every row. With required set, a
// missing name closes the library again, resets the handle and fails.
// Returns true when the library is open and every row is bound.
bool import_symbols(void*& handle, const char* path, symbol_info* table, uint32_t count,
                    bool required);

namespace vlx {

// A library that is loaded by its first user and unloaded by its last,
// under its own mutex.
class shared_library_binding {
 public:
  // The table and count are read at every load, so they may be defined in
  // another translation unit.
  shared_library_binding(const char* path, symbol_info* table, const uint32_t& count);
  shared_library_binding(const shared_library_binding&) = delete;
  shared_library_binding& operator=(const shared_library_binding&) = delete;

  // Takes one reference, loading and binding the library for the first.
  // False (and no reference kept) when the library cannot be loaded.
  bool acquire();
  // Drops one reference; the last one closes the library. Without a
  // reference it does nothing.
  void release();

  // The state, read under the mutex.
  void* handle() const;
  int32_t references() const;
  // The library's name, and the loader's message of the last load that
  // failed (empty when none did, or once a load succeeded).
  const char* path() const { return path_; }
  std::string failure() const;

 private:
  const char* path_;
  symbol_info* table_;
  const uint32_t& count_;
  mutable vlx::mutex mutex_;
  void* handle_ = VLX_LIBRARY_NOT_LOADED;
  int32_t references_ = 0;
  std::string failure_;
};

// The record of bound device-library entry points, one per row of
// libmzl_symbols; it is completed where the binding table is defined.
struct libmzl_interface;
extern libmzl_interface libmzl_table;

// One reference to "libmzl.so", bound through libmzl_symbols: the table of
// entry points, or null when the library cannot be loaded.
libmzl_interface* acquire_libmzl();
// Drops the caller's reference (the last one unloads the library) and sets
// the caller's pointer to null.
void release_libmzl(libmzl_interface** table);
// The loading state of the device library.
shared_library_binding& libmzl_binding();

}  // namespace vlx

// The binding table of the device library and its number of rows, defined
// with vlx::libmzl_interface.
extern symbol_info libmzl_symbols[];
extern const uint32_t libmzl_symbol_count;

// Error 18, "This capability is not currently implemented.".
inline constexpr vlx_error_code_t VLX_FALLBACK_ERROR = 18;

// Fallbacks: each stands for an entry point the library lacks, is called
// with that entry point's arguments and returns a value of its result type.
extern "C" {
// mzl_init (pointer-sized access value, record): reports error 18.
vlx_error_code_t mzl_fallback_init(uintptr_t access, vlx_error* err);
// mzl_fini: does nothing.
void mzl_fallback_fini(void);
// mzl_is_driver_loaded: not loaded.
uint8_t mzl_fallback_is_driver_loaded(void);
// mzl_destroy (handle pointer, record): reports error 18.
vlx_error_code_t mzl_fallback_destroy(void** handle, vlx_error* err);
// Presence tests (handle, record): report error 18, not present.
uint8_t mzl_fallback_not_implemented_zero(void* handle, vlx_error* err);
// Comparisons (handle, handle): equal; no record is touched.
int mzl_fallback_zero(void* a, void* b);
}

// Value getters (handle, record): report error 18 and return the zero value
// of the getter's result type (0, 0.0 or a null text). One instance per
// result type, since a fallback must return through the register its
// caller reads: take the address of mzl_fallback_not_implemented<float> for
// a float getter, <const char*> for a text getter, and so on.
template <typename T>
T mzl_fallback_not_implemented(void* handle, vlx_error* err) {
  set_error(VLX_FALLBACK_ERROR, err);
  return T{};
}
