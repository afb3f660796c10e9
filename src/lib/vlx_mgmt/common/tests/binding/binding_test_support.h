// Shared bits of the binding tests: the fixture libraries' entry points as
// typed pointers, and checks of what the loader has resident.
#pragma once

#include <dlfcn.h>
#include <stdint.h>
#include <stdlib.h>

#include <string>

#include "vlx_mgmt/common/vlx_error.h"

namespace binding_test {

using calls_fn = int (*)();
using status_fn = vlx_error_code_t (*)(uintptr_t, vlx_error*);
using u8_fn = uint8_t (*)(void*, vlx_error*);
using u32_fn = uint32_t (*)(void*, vlx_error*);
using u64_fn = uint64_t (*)(void*, vlx_error*);
using float_fn = float (*)(void*, vlx_error*);
using text_fn = const char* (*)(void*, vlx_error*);
using has_fn = uint8_t (*)(void*, vlx_error*);
using compare_fn = int (*)(void*, void*);

// True while the loader holds the library (opened by anyone).
inline bool is_resident(const char* name) {
  void* h = dlopen(name, RTLD_NOW | RTLD_NOLOAD);
  if (!h) return false;
  dlclose(h);
  return true;
}

// The fixtures are found through the library path CTest sets.
inline bool fixtures_on_path(const char* subdir) {
  const char* path = getenv("LD_LIBRARY_PATH");
  return path && std::string(path).find(std::string(VLX_FIXTURE_DIR) + "/" + subdir) !=
                     std::string::npos;
}

// A record that still holds error 9, to see whether a call touched it.
inline vlx_error untouched_record() {
  vlx_error e{};
  set_error(9, &e);
  return e;
}

}  // namespace binding_test
