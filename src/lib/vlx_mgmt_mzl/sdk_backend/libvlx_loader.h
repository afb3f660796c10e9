// Loading of the outside device SDK, "libvlx.so", by its bare name through
// the library path: the first acquisition opens it and binds the 86 entry
// points of libvlx_symbols (a name the library lacks gets its default, so
// only a failed open fails), the last release unloads it. A failed open is
// final for the process.
#pragma once

#include "vlx_mgmt/common/shared_library.h"
#include "vlx_mgmt_mzl/generated/libvlx_interface.h"

namespace vlx {

// The bound entry points, filled while the reference count goes from 0
// to 1 and read without a lock afterwards.
extern libvlx_interface libvlx_table;

// One reference to the SDK: the bound table, or null when it cannot be
// loaded.
libvlx_interface* acquire_libvlx();
// Drops the caller's reference and sets *table to null.
void release_libvlx(libvlx_interface** table);
// The SDK's loading state (handle and reference count, under its mutex).
shared_library_binding& libvlx_binding();

}  // namespace vlx

extern symbol_info libvlx_symbols[];
extern const uint32_t libvlx_symbol_count;
