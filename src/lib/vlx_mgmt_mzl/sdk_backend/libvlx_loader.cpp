#include "vlx_mgmt_mzl/sdk_backend/libvlx_loader.h"

namespace vlx {

shared_library_binding& libvlx_binding() {
  static shared_library_binding binding("libvlx.so", libvlx_symbols, libvlx_symbol_count);
  return binding;
}

libvlx_interface* acquire_libvlx() {
  return libvlx_binding().acquire() ? &libvlx_table : nullptr;
}

void release_libvlx(libvlx_interface** table) {
  libvlx_binding().release();
  if (table != nullptr) *table = nullptr;
}

}  // namespace vlx
