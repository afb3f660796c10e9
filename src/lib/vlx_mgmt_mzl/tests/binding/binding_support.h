// Shared bits of the device-binding tests: the loader's view of libmzl.so
// and a record that shows whether a call touched it.
#pragma once

#include <dlfcn.h>

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "vlx_mgmt/common/error_messages.h"
#include "vlx_mgmt/common/shared_library.h"
#include "vlx_mgmt/common/vlx_error.h"

namespace binding_test {

inline bool is_resident(const char* name = "libmzl.so") {
  void* h = dlopen(name, RTLD_NOW | RTLD_NOLOAD);
  if (!h) return false;
  dlclose(h);
  return true;
}

inline vlx_error untouched() {
  vlx_error e{};
  set_error(9, &e);
  return e;
}

// The library path CTest gives the test.
inline bool on_library_path(const char* dir) {
  const char* path = getenv("LD_LIBRARY_PATH");
  return path && std::string(path).find(dir) != std::string::npos;
}

// Rows of the generated kind list: name kind fallback default absent lib.
struct entry_row {
  std::string name, kind, fallback, default_class;
  bool absent;
  bool in_library;
};
inline std::vector<entry_row> entry_rows(const char* path) {
  std::vector<entry_row> rows;
  std::ifstream in(path);
  std::string line;
  while (std::getline(in, line)) {
    std::istringstream s(line);
    entry_row r;
    std::string absent, lib;
    if (s >> r.name >> r.kind >> r.fallback >> r.default_class >> absent >> lib) {
      r.absent = absent == "absent";
      r.in_library = lib == "lib";
      rows.push_back(r);
    }
  }
  return rows;
}

}  // namespace binding_test
