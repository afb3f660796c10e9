// The provider's message tables: the base table (read directly by
// get_error_message), the device table and the management table (reached
// through the lookups their users register).
#pragma once

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

// Fill a table; filling it again stores the same texts and changes nothing.
void mzl_base_init_error_strings(void);
void mzl_init_error_strings(void);
void mgmt_init_error_strings(void);

// Registry key of each registered table.
enum {
  VLX_DEVICE_MESSAGES_KEY = 8,
  VLX_MGMT_MESSAGES_KEY = 90000,
  VLX_OS_STORAGE_MESSAGES_KEY = 30000
};

// Lookups of the device and management tables: the stored text (possibly
// empty) of the whole 64-bit code, or null when the table has no entry.
const char* mzl_get_error_message(uint64_t code);
const char* mgmt_get_error_message(uint64_t code);

#ifdef __cplusplus
}  // extern "C"

#include <map>
#include <string>

// The base table, read by get_error_message.
extern std::map<uint64_t, std::string> mzl_base_errstring_map;
extern std::map<uint64_t, std::string> mzl_errstring_map;
extern std::map<uint64_t, std::string> mgmt_errstring_map;
#endif
