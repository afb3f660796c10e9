// The simulated host's kernel interface: status codes, module registration,
// the kernel log, panics, machine limits and busy delays.
//
// Memory pools, heaps and DMA live in vmk/mem.h and vmk/dma.h; the Linux
// compatibility calls (locks, wait queues, threads, time) in
// vmk/linux_compat.h; the test and control interface in vmk/sim.h.
#pragma once

#include <stdarg.h>
#include <stddef.h>
#include <stdint.h>

typedef uint8_t vmk_uint8;
typedef uint16_t vmk_uint16;
typedef uint32_t vmk_uint32;
typedef uint64_t vmk_uint64;
typedef int8_t vmk_int8;
typedef int16_t vmk_int16;
typedef int32_t vmk_int32;
typedef int64_t vmk_int64;
typedef int vmk_Bool;
typedef uint64_t vmk_MA;  // machine (physical) address
typedef uint64_t vmk_VA;  // virtual address

#define VMK_TRUE 1
#define VMK_FALSE 0

// ---------------------------------------------------------------------------
// Status codes.
typedef int VMK_ReturnStatus;

#define VMK_STATUS_TABLE(X)                                   \
  X(VMK_OK, 0, "Success")                                     \
  X(VMK_FAILURE, 0x1001, "Failure")                           \
  X(VMK_WOULD_BLOCK, 0x1002, "Would block")                   \
  X(VMK_NOT_FOUND, 0x1003, "Not found")                       \
  X(VMK_BUSY, 0x1004, "Busy")                                 \
  X(VMK_EXISTS, 0x1005, "Already exists")                     \
  X(VMK_LIMIT_EXCEEDED, 0x1006, "Limit exceeded")             \
  X(VMK_BAD_PARAM, 0x1007, "Bad parameter")                   \
  X(VMK_NO_MEMORY, 0x1008, "Out of memory")                   \
  X(VMK_NO_RESOURCES, 0x1009, "Out of resources")             \
  X(VMK_TIMEOUT, 0x100a, "Timeout")                           \
  X(VMK_NOT_SUPPORTED, 0x100b, "Not supported")               \
  X(VMK_NOT_INITIALIZED, 0x100c, "Not initialized")           \
  X(VMK_NO_MODULE_HEAP, 0x100d, "Module has no heap")         \
  X(VMK_INVALID_HANDLE, 0x100e, "Invalid handle")             \
  X(VMK_NO_SPACE, 0x100f, "No space left")                    \
  X(VMK_IO_ERROR, 0x1010, "I/O error")                        \
  X(VMK_WAIT_INTERRUPTED, 0x1011, "Wait interrupted")

enum {
#define VMK_STATUS_ENUM(name, value, text) name = value,
  VMK_STATUS_TABLE(VMK_STATUS_ENUM)
#undef VMK_STATUS_ENUM
};

// Text of a status; unknown values give "Unknown status".
const char *vmk_StatusToString(VMK_ReturnStatus status);

// ---------------------------------------------------------------------------
// Opaque handles shared by the loader and the memory services (vmk/mem.h).
typedef int32_t vmk_ModuleID;
#define VMK_INVALID_MODULE_ID ((vmk_ModuleID)-1)

typedef struct vmk_HeapInt *vmk_HeapID;
#define VMK_INVALID_HEAP_ID ((vmk_HeapID)0)

typedef struct vmk_MemPoolInt *vmk_MemPool;
#define VMK_MEMPOOL_INVALID ((vmk_MemPool)0)

// ---------------------------------------------------------------------------
// Modules.
//
// A module is described to the loader by a vmk_ModuleInfo: its name, its
// four entry points and its parameter table. The loader sets the parameters
// from "name=value" texts, then runs early glue, module entry; at unload
// module exit, then late glue.

#define VMK_MODULE_API_VERSION 0x2000000u

enum vmk_ModuleParamType {
  VMK_PARAM_INT = 1,     // int
  VMK_PARAM_UINT = 2,    // unsigned int
  VMK_PARAM_LONG = 3,    // long
  VMK_PARAM_STRING = 4,  // char array of `size` bytes, NUL-terminated
  VMK_PARAM_CHARP = 5,   // const char * pointing at loader-owned text
};

typedef struct vmk_ModuleParam {
  const char *name;
  int type;      // vmk_ModuleParamType
  void *addr;    // the module's variable
  size_t size;   // bytes of the variable (array size for VMK_PARAM_STRING)
  const char *description;
} vmk_ModuleParam;

typedef struct vmk_ModuleInfo {
  const char *name;
  int (*early_init)(void);     // before the module entry; nonzero = no load
  int (*init)(void);           // module entry; nonzero = load failed
  void (*cleanup)(void);       // module exit
  int (*late_cleanup)(void);   // after the module exit
  const vmk_ModuleParam *params;
  size_t nparams;
} vmk_ModuleInfo;

// Registers the module that is being loaded and gives it an id. Only valid
// while the loader runs that module's glue or entry.
VMK_ReturnStatus vmk_ModuleRegister(vmk_ModuleID *id, vmk_uint32 apiVersion);
VMK_ReturnStatus vmk_ModuleUnregister(vmk_ModuleID id);
// Copies the module's name (NUL-terminated, cut to len - 1 characters).
VMK_ReturnStatus vmk_ModuleGetName(vmk_ModuleID id, char *name, vmk_uint32 len);
VMK_ReturnStatus vmk_ModuleSetHeapID(vmk_ModuleID id, vmk_HeapID heap);
vmk_HeapID vmk_ModuleGetHeapID(vmk_ModuleID id);

// ---------------------------------------------------------------------------
// Machine limits.
typedef struct vmk_ScsiSystemLimits {
  vmk_uint32 maxDevices;
  vmk_uint32 maxPaths;
} vmk_ScsiSystemLimits;

vmk_MA vmk_MachMemMaxAddr(void);
void vmk_ScsiGetSystemLimits(vmk_ScsiSystemLimits *limits);

// ---------------------------------------------------------------------------
// Kernel log. Every call is one log record, kept exactly as formatted.
#define VMK_LOG_INFO 1
#define VMK_LOG_ERROR 2

void vmk_LogNoLevel(int level, const char *fmt, ...) __attribute__((format(printf, 2, 3)));
void vmk_vLogNoLevel(int level, const char *fmt, va_list ap) __attribute__((format(printf, 2, 0)));
// One record with the calling thread's backtrace.
void vmk_LogBacktraceMessage(void);
int vmk_Vsnprintf(char *buf, size_t size, const char *fmt, va_list ap) __attribute__((format(printf, 3, 0)));
int vmk_Snprintf(char *buf, size_t size, const char *fmt, ...) __attribute__((format(printf, 3, 4)));

// Stops the host: the message is logged, the captured log is written to
// stderr and the process aborts.
[[noreturn]] void vmk_PanicWithModuleID(vmk_ModuleID id, const char *fmt, ...)
    __attribute__((format(printf, 2, 3)));

// ---------------------------------------------------------------------------
// Time.
// Busy wait. The time passes on the host clock: in manual clock mode the
// clock is advanced by the delay, otherwise the caller spins until it passed.
void vmk_DelayUsecs(vmk_uint32 usecs);

typedef struct vmk_TimeVal {
  vmk_int64 sec;
  vmk_int64 usec;
} vmk_TimeVal;
// Wall clock: the host's start time plus the host clock's elapsed time.
void vmk_GetTimeOfDay(vmk_TimeVal *tv);
// Host clock since start, in microseconds.
vmk_uint64 vmk_GetUptimeUsecs(void);
