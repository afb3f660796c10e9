// The device library's loading state. Kept apart from the generic binder:
// it refers to the binding table, which is defined with the entry-point
// record, so only users of the device library pull it in.
#include "vlx_mgmt/common/shared_library.h"

namespace vlx {

shared_library_binding& libmzl_binding() {
  static shared_library_binding binding("libmzl.so", libmzl_symbols, libmzl_symbol_count);
  return binding;
}

libmzl_interface* acquire_libmzl() {
  return libmzl_binding().acquire() ? &libmzl_table : nullptr;
}

void release_libmzl(libmzl_interface** table) {
  libmzl_binding().release();
  if (table) *table = nullptr;
}

}  // namespace vlx
