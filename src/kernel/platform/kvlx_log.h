// Log lines, assertions and driver error codes.
//
// Log lines start with a level prefix and tag: "<3>vlxerr " (error) or
// "<6>vlxinf " (information). Driver error codes are negative errno values
// and the driver's own codes 1024, 1025 and 1027.
#pragma once

#include <stdarg.h>
#include <stdint.h>

// Formats and writes one line to the kernel log; returns its length.
int kvlx_print(const char *fmt, ...) __attribute__((format(printf, 1, 2)));
int kvlx_vprint(const char *fmt, va_list ap) __attribute__((format(printf, 1, 0)));
void kvlx_dump_stack(void);

struct vlx_strerror_entry {
  int32_t code;
  const char *sym;
  const char *text;
};
// Indexed by code for the listed codes; ends with the row of code -1
// (row VLX_STRERROR_ROWS - 1). Unlisted codes have empty rows.
#define VLX_STRERROR_ROWS 1029
extern const struct vlx_strerror_entry *const vlx_strerror_entries;

// Both take the negative driver code; 0 and positive codes give row 0.
const char *ivlx_strerror(int code);
const char *ivlx_strerror_sym(int code);

// Driver's own codes.
#define VLX_EUNCORRECTABLEECC 1024
#define VLX_EUECC_BMOK 1025
#define VLX_EECC_VALIDATION_FAIL 1027

extern "C" void __kassert_fail(const char *expr, const char *file, int line, const char *func, int good,
                               int bad);

// The functions the platform layer exports to the platform's other modules,
// by their plain (C linkage) names: the condition-variable operations, the
// timer, sleep and work operations and the assertion.
#define KVLX_EXPORTED_FUNCTIONS(X)                                                                          \
  X(vortel_condvar_init) X(vortel_condvar_destroy) X(vortel_condvar_wait) X(vortel_condvar_timedwait)      \
  X(vortel_condvar_timedwait_noload) X(vortel_condvar_timedwait_noload_elapsed) X(vortel_condvar_signal)   \
  X(vortel_condvar_broadcast) X(vortel_cond_resched) X(vortel_schedule_yield) X(vortel_init_timer)         \
  X(vortel_set_timer_function) X(vortel_set_timer_data) X(vortel_set_relative_timer) X(vortel_del_timer)   \
  X(vortel_usectohz) X(vortel_getmicrotime) X(vortel_get_lbolt) X(kvlx_msleep_noload) X(kvlx_msleep)       \
  X(kvlx_udelay) X(vortel_might_sleep) X(vortel_init_work) X(vortel_destroy_work) X(vortel_schedule_work) \
  X(vortel_init_delayed_work) X(vortel_destroy_delayed_work) X(vortel_schedule_delayed_work)             \
  X(__kassert_fail)

// The export table a module loader registers: one row per exported function,
// in the order above.
struct kvlx_export {
  const char *name;
  void (*addr)(void);
};
#define KVLX_EXPORT_ONE_(fn) +1
#define KVLX_EXPORT_COUNT (0 KVLX_EXPORTED_FUNCTIONS(KVLX_EXPORT_ONE_))
extern const struct kvlx_export kvlx_exports[KVLX_EXPORT_COUNT];

// Assertion lines name the source file without directory and extension
// ("kscatter", "vmalloc_esx", "main").
template <unsigned long N>
struct kvlx_source_name {
  char text[N];
  constexpr kvlx_source_name(const char (&file)[N]) : text{} {
    unsigned long end = N - 1;
    for (unsigned long i = 0; i + 1 < N; i++) {
      if (file[i] == '.') end = i;
    }
    for (unsigned long i = 0; i < end; i++) text[i] = file[i];
  }
};

#ifndef KVLX_ASSERT_FILE
#define KVLX_ASSERT_FILE                                                  \
  ([]() -> const char * {                                                 \
    static constexpr kvlx_source_name<sizeof(__FILE_NAME__)> name_(__FILE_NAME__); \
    return name_.text;                                                    \
  }())
#endif

#define kassert_stats(expr, good, bad)                                            \
  do {                                                                            \
    if (__builtin_expect(!(expr), 0))                                             \
      __kassert_fail(#expr, KVLX_ASSERT_FILE, __LINE__, __func__, (good), (bad)); \
  } while (0)
#define kassert(expr) kassert_stats(expr, 0, 0)
