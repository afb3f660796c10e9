// Log lines, the error-code table and the assertion path.
#include "platform/kvlx_log.h"

#include "platform/kvlx_lock.h"
#include "platform/kvlx_module.h"
#include "platform/kvlx_time.h"
#include "platform/module_params.h"
#include "vmk/linux_compat.h"
#include "vmk/vmkapi.h"

// Writes the driver's log lines, turns negative status codes into names and texts, and ends or
// reports a failed assertion. Formatted output runs from kvlx_print to kvlx_vprint and on to the
// VMkernel log; the error lookup and the assertion path report through it too. The error table is
// a compile-time constant, so lookups need no set-up call and take no lock. The module id declared
// here starts at -1 and is what the assertion path hands to the panic call.
int32_t kvlx_module_id = -1;

// Walks the arguments twice, once to measure and once to log, so the caller must not read ap again
// afterwards. The result is the length of the formatted text.
int kvlx_vprint(const char *fmt, va_list ap) {
  va_list measure;
  // Measuring consumes the list it is given; without the copy, the logging call below would read
  // past the arguments.
  va_copy(measure, ap);
  int len = vmk_Vsnprintf(nullptr, 0, fmt, measure);
  va_end(measure);
  // Every line goes out at the info level; a prefix such as <3> in the format stays in the text
  // and selects nothing here.
  vmk_vLogNoLevel(VMK_LOG_INFO, fmt, ap);
  return len;
}

int kvlx_print(const char *fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  int len = kvlx_vprint(fmt, ap);
  va_end(ap);
  return len;
}

void kvlx_dump_stack(void) { vmk_LogBacktraceMessage(); }

// ---------------------------------------------------------------------------
// Error table: row N holds code N for every listed code; unlisted codes below
// the terminator have empty rows that never match.
#define VLX_ERRNO_TABLE(X)                                        \
  X(0, "ENONE", "No error")                                       \
  X(1, "EPERM", "Operation not permitted")                        \
  X(2, "ENOENT", "No such file or directory")                     \
  X(3, "ESRCH", "No such process")                                \
  X(4, "EINTR", "Interrupted system call")                        \
  X(5, "EIO", "I/O error")                                        \
  X(6, "ENXIO", "No such device or address")                      \
  X(7, "E2BIG", "Argument list too long")                         \
  X(8, "ENOEXEC", "Exec format error")                            \
  X(9, "EBADF", "Bad file number")                                \
  X(10, "ECHILD", "No child processes")                           \
  X(11, "EAGAIN", "Try again")                                    \
  X(12, "ENOMEM", "Out of memory")                                \
  X(13, "EACCES", "Permission denied")                            \
  X(14, "EFAULT", "Bad address")                                  \
  X(16, "EBUSY", "Device or resource busy")                       \
  X(17, "EEXIST", "File exists")                                  \
  X(18, "EXDEV", "Cross-device link")                             \
  X(19, "ENODEV", "No such device")                               \
  X(20, "ENOTDIR", "Not a directory")                             \
  X(21, "EISDIR", "Is a directory")                               \
  X(22, "EINVAL", "Invalid argument")                             \
  X(23, "ENFILE", "File table overflow")                          \
  X(24, "EMFILE", "Too many open files")                          \
  X(25, "ENOTTY", "Not a typewriter")                             \
  X(27, "EFBIG", "File too large")                                \
  X(28, "ENOSPC", "No space left on device")                      \
  X(29, "ESPIPE", "Illegal seek")                                 \
  X(30, "EROFS", "Read-only file system")                         \
  X(31, "EMLINK", "Too many links")                               \
  X(32, "EPIPE", "Broken pipe")                                   \
  X(33, "EDOM", "Math argument out of domain of func")            \
  X(34, "ERANGE", "Math result not representable")                \
  X(1024, "EUNCORRECTABLEECC", "Uncorrectable ECC error")         \
  X(1025, "EUECC_BMOK", "Uncorrectable ECC error")                \
  X(1027, "EECC_VALIDATION_FAIL", "ECC validation failure")

// Must stay above the largest listed code, now 1027: the terminator is written last and would
// overwrite a code with the same number.
#define VLX_ERRNO_TERMINATOR_ROW 1028

// Wraps the array because a function cannot return a bare one.
struct vlx_strerror_table {
  struct vlx_strerror_entry rows[VLX_ERRNO_TERMINATOR_ROW + 1];
};

static constexpr vlx_strerror_table vlx_build_strerror_table() {
  // Zeroes every row first, so gaps such as 15 and 26 keep a null sym.
  vlx_strerror_table t{};
#define VLX_ERRNO_ROW(code, sym, text) t.rows[code] = vlx_strerror_entry{code, sym, text};
  VLX_ERRNO_TABLE(VLX_ERRNO_ROW)
#undef VLX_ERRNO_ROW
  t.rows[VLX_ERRNO_TERMINATOR_ROW] = vlx_strerror_entry{-1, "EUNKNOWN", "Unknown error"};
  return t;
}

static constexpr vlx_strerror_table vlx_strerror_rows = vlx_build_strerror_table();
static_assert(VLX_ERRNO_TERMINATOR_ROW + 1 == VLX_STRERROR_ROWS, "row count");
const struct vlx_strerror_entry *const vlx_strerror_entries = vlx_strerror_rows.rows;

// Scans up from row 1. For -22, want is 22 and row 22 gives EINVAL; for -26, row 26 is empty, so
// the scan runs on to row 1028 and returns EUNKNOWN. The result is never null.
static const struct vlx_strerror_entry *vlx_strerror_lookup(int code) {
  // Widened before negation, since negating the smallest int would overflow.
  int64_t want = -static_cast<int64_t>(code);
  // Zero and positive codes all read as "No error".
  if (want <= 0) return &vlx_strerror_rows.rows[0];
  for (int i = 1;; i++) {
    const struct vlx_strerror_entry *e = &vlx_strerror_rows.rows[i];
    // This test is what ends the loop, which has no bound of its own.
    if (e->code == -1) {
      kvlx_print("<3>vlxerr Unable to find translation for errno %d\n", static_cast<int>(want));
      return e;
    }
    if (e->sym != nullptr && e->code == want) return e;
  }
}

const char *ivlx_strerror(int code) { return vlx_strerror_lookup(code)->text; }
const char *ivlx_strerror_sym(int code) { return vlx_strerror_lookup(code)->sym; }

// ---------------------------------------------------------------------------
void __kassert_fail(const char *expr, const char *file, int line, const char *func, int good, int bad) {
  kvlx_print("<3>vlxerr kelvane: assertion failed %s:%d:%s: %s", file, line, func, expr);
  // In nonfatal mode the caller carries on past the failed check.
  if (make_assert_nonfatal) {
    kvlx_print("<3>vlxerr ASSERT STATISTICS: %d bad, %d good\n", bad, good);
    kvlx_dump_stack();
    return;
  }
  // The place named here is fixed text; the real file, line and expression are in the line logged
  // first.
  printk("BUG: failure at %s:%d/%s()! (%s)\n", "vmkdrivers/src_9/drivers/scsi/esxi5/devkit/driver/main", 111,
         "__kassert_fail", "inside vmklinux");
  vmk_PanicWithModuleID(kvlx_module_id, "BUG: vmkdrivers/src_9/drivers/scsi/esxi5/devkit/driver/main:111");
}

// ---------------------------------------------------------------------------
// Export table. The addresses are only handed on, never called through this
// type.
#define KVLX_EXPORT_ROW_(fn) {#fn, reinterpret_cast<void (*)(void)>(&fn)},
// Name and address come from the same list entry, so they cannot drift apart. Too many entries
// fail to compile, while too few would leave zeroed rows at the end.
const struct kvlx_export kvlx_exports[KVLX_EXPORT_COUNT] = {KVLX_EXPORTED_FUNCTIONS(KVLX_EXPORT_ROW_)};
#undef KVLX_EXPORT_ROW_
