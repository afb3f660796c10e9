#include "vlx_mgmt/common/error_messages.h"

std::map<uint64_t, std::string> mzl_base_errstring_map;
std::map<uint64_t, std::string> mzl_errstring_map;
std::map<uint64_t, std::string> mgmt_errstring_map;

namespace {

// Assign-or-replace, so a second fill leaves the same entries; existing
// strings are assigned the same text, which keeps their storage and so the
// pointers handed out by earlier lookups.
void store(std::map<uint64_t, std::string>& map, uint64_t code, const char* text) {
  std::string& slot = map[code];
  if (slot != text) slot = text;
}

const char* find(const std::map<uint64_t, std::string>& map, uint64_t code) {
  auto it = map.find(code);
  return it == map.end() ? nullptr : it->second.c_str();
}

}  // namespace

// The fills run from C entry points: an allocation failure leaves the table
// short of its later entries rather than escaping as an exception.
extern "C" void mzl_base_init_error_strings(void) {
  try {
#define VLX_BASE_MESSAGE(code, text) store(mzl_base_errstring_map, code, text);
#include "vlx_mgmt/common/error_messages.def"
  } catch (...) {
  }
}

extern "C" void mzl_init_error_strings(void) {
  try {
#define VLX_DEVICE_MESSAGE(code, text) store(mzl_errstring_map, code, text);
#include "vlx_mgmt/common/error_messages.def"
  } catch (...) {
  }
}

extern "C" void mgmt_init_error_strings(void) {
  try {
#define VLX_MGMT_MESSAGE(code, text) store(mgmt_errstring_map, code, text);
#include "vlx_mgmt/common/error_messages.def"
  } catch (...) {
  }
}

extern "C" const char* mzl_get_error_message(uint64_t code) {
  return find(mzl_errstring_map, code);
}

extern "C" const char* mgmt_get_error_message(uint64_t code) {
  return find(mgmt_errstring_map, code);
}
