// Error records of the management provider and the registry of message
// tables that explains their codes.
//
// A result is a 64-bit vlx_error_code_t: the code in the low half, the domain
// in the high half, 0 for success. A record (vlx_error) carries the same code
// and domain plus a message of at most 1023 characters and its terminating
// zero. Every function here accepts a null record and none of them throws.
#pragma once

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef uint64_t vlx_error_code_t;

enum { VLX_ERROR_MESSAGE_SIZE = 1024 };

typedef struct vlx_error {
  uint32_t code;
  uint32_t domain;
  char message[VLX_ERROR_MESSAGE_SIZE];
} vlx_error;

typedef vlx_error vlx_error_t;

// A table's lookup: the text for a 64-bit code, or null when the table does
// not know it.
typedef const char* (*vlx_error_message_fn)(uint64_t code);

// The text every code that no table knows reads as.
extern const char* MZL_BASE_UNKNOWN_INTERNAL_ERROR;

// Access argument of the mzl_base_init call that started the base layer;
// 0 while the layer is not started.
extern uint32_t mzl_base_sdk_initdata;

// Number of lookup slots in the registry.
enum { VLX_ERROR_REGISTRY_SLOTS = 20 };

// The message template of a code: the base table first, then the registered
// lookups in slot order, else MZL_BASE_UNKNOWN_INTERNAL_ERROR. Never null.
const char* get_error_message(uint64_t code);

// Registers a lookup under a 64-bit key (non-zero). A key already present
// gets the new lookup; otherwise the first empty slot is taken. With every
// slot held by another key the registration is dropped.
void register_error_messages(uint64_t key, vlx_error_message_fn lookup);

// Fills the record with the code, the domain and the code's template with
// every " '%s'" and then every " %s" removed. Returns the code.
vlx_error_code_t set_error(vlx_error_code_t code, vlx_error* err);

// Fills the record with the code, the domain and the code's template
// formatted with the arguments (bounded to the message field). Returns the
// code.
vlx_error_code_t set_errorf(vlx_error_code_t code, vlx_error* err, ...);

// Copies code, domain and message from src to dst. A null src clears dst.
// Returns the code and domain now in dst, or src's when dst is null (0 when
// both are null).
vlx_error_code_t copy_error(vlx_error* dst, const vlx_error* src);

// Starts the base error layer: zeroes the record when given, and on the
// first call fills the base table and remembers the access argument.
// Always returns 0.
vlx_error_code_t mzl_base_init(uint32_t access, vlx_error* err);

// Ends the base error layer (the tables and the registry stay filled).
void mzl_base_fini(void);

#ifdef __cplusplus
}  // extern "C"

static_assert(sizeof(vlx_error) == 1032, "the record is shared with the device library");

// The names under which the device library offers the same operations.
vlx_error_code_t mzl_set_error(vlx_error_code_t code, vlx_error* err);
vlx_error_code_t mzl_set_errorf(vlx_error_code_t code, vlx_error* err, ...);
void mzl_register_error_messages(uint64_t key, vlx_error_message_fn lookup);

// Helpers for forming and splitting a 64-bit result.
constexpr vlx_error_code_t vlx_make_error_code(uint32_t code, uint32_t domain) {
  return (static_cast<vlx_error_code_t>(domain) << 32) | code;
}
constexpr vlx_error_code_t vlx_error_code_of(const vlx_error& e) {
  return vlx_make_error_code(e.code, e.domain);
}
#endif
