// The device library's error record, its result type and codes, and the
// exported functions that fill records and register further message tables.
//
// A result is a 64-bit vlx_error_code_t: the code in the low half, the domain
// in the high half, 0 for success. A record carries the same code and domain
// and a NUL-terminated message of at most 1023 characters. Every function
// accepts a null record.
#pragma once

#include <stdarg.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#define MZL_EXPORT __attribute__((visibility("default")))

typedef uint64_t vlx_error_code_t;

#define VLX_ERROR_MESSAGE_BYTES 1024

typedef struct vlx_error_t {
  int32_t code;
  int32_t domain;
  char message[VLX_ERROR_MESSAGE_BYTES];
} vlx_error_t;

enum mzl_error_codes {
#define MZL_ERROR(code, name, text) name = code,
#include "mzl/handles/error_messages.def"
#undef MZL_ERROR
  MZL_ERROR_CODE_COUNT
};

// A message provider: the template for a result at or above its key.
typedef const char *(*mzl_error_message_provider)(vlx_error_code_t result);

MZL_EXPORT vlx_error_code_t mzl_set_error(vlx_error_code_t result, vlx_error_t *err);
MZL_EXPORT vlx_error_code_t mzl_set_errorf(vlx_error_code_t result, vlx_error_t *err, ...);
MZL_EXPORT void mzl_register_error_messages(vlx_error_code_t first,
                                            mzl_error_message_provider provider);

#ifdef __cplusplus
}  // extern "C"

static_assert(sizeof(vlx_error_t) == 1032, "the error record is 1032 bytes");

namespace mzl {

#define MZL_INTERNAL __attribute__((visibility("hidden")))

constexpr vlx_error_code_t make_result(uint32_t code, uint32_t domain = 0) {
  return (vlx_error_code_t(domain) << 32) | code;
}

// Internal to the library (not exported).
MZL_INTERNAL const char *get_error_message(vlx_error_code_t result);
MZL_INTERNAL vlx_error_code_t set_error(vlx_error_code_t result, vlx_error_t *err);
MZL_INTERNAL vlx_error_code_t set_errorf(vlx_error_code_t result, vlx_error_t *err, ...);
MZL_INTERNAL vlx_error_code_t vset_errorf(vlx_error_code_t result, vlx_error_t *err,
                                          va_list args);
MZL_INTERNAL vlx_error_code_t copy_error(vlx_error_t *dst, const vlx_error_t *src);

// Empties the provider registry; for tests that fill it, so they can run in
// any order within one process.
MZL_INTERNAL void reset_error_registry_for_tests();

struct sms_library {
  // The library's initialisation step: clears the record's error.
  MZL_INTERNAL static vlx_error_code_t init(vlx_error_t *err);
  // The library's own exit list, run in order and emptied by mzl_fini.
  MZL_INTERNAL static void register_destroy_function(void (*fn)());
  MZL_INTERNAL static void exit();
};

}  // namespace mzl
#endif
