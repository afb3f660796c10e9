// The module's platform side: its platform record, the early and late glue
// (module heap and memory pool, registration with the compatibility layer),
// the coherent-DMA record and the loader's view of the module record.
#include "platform/kvlx_module.h"

#include <stddef.h>

#include "platform/kvlx_codma.h"
#include "platform/kvlx_mem.h"
#include "platform/kvlx_log.h"
#include "platform/kvlx_pci.h"
#include "platform/module_params.h"
#include "vmk/linux_compat.h"
#include "vmk/mem.h"
#include "vmk/pci.h"
#include "vmk/vmkapi.h"

// Brings the module up before its entry runs and takes it down afterwards: host registration,
// memory pool, heap, compatibility layer and coherent-DMA record. kvlx_module_glue_init works in
// order of dependence, since the heap draws on the pool and the DMA record stores the heap. The
// results are shared through __this_module, vmklnx_nubrim_mzl_HeapID and vmklnx_codma, whose
// semaphore serialises mask changes. The assertions pin the module record to the loader's layout,
// which is what lets kvlx_module_loader_record cast instead of copy.
static_assert(sizeof(kvlx_module_record) == sizeof(vmk_ModuleInfo), "module record");
static_assert(offsetof(kvlx_module_record, early_init) == offsetof(vmk_ModuleInfo, early_init), "module record");
static_assert(offsetof(kvlx_module_record, init) == offsetof(vmk_ModuleInfo, init), "module record");
static_assert(offsetof(kvlx_module_record, cleanup) == offsetof(vmk_ModuleInfo, cleanup), "module record");
static_assert(offsetof(kvlx_module_record, late_cleanup) == offsetof(vmk_ModuleInfo, late_cleanup),
              "module record");
static_assert(offsetof(kvlx_module_record, params) == offsetof(vmk_ModuleInfo, params), "module record");
static_assert(offsetof(kvlx_module_record, nparams) == offsetof(vmk_ModuleInfo, nparams), "module record");

// The result is the same object as rec, so it is valid only as long as rec is.
const vmk_ModuleInfo *kvlx_module_loader_record(const kvlx_module_record *rec) {
  return reinterpret_cast<const vmk_ModuleInfo *>(rec);
}

struct module __this_module = {};
// The last field, ready, starts at 0, which keeps the other functions off the semaphore until
// vlx_codma_init has set it up.
struct vlx_codma_record vmklnx_codma = {0xFFFFFFFFull, nullptr, "vmklnx_nubrim_mzl_codma", 0, {}, 0};

void vlx_codma_init(void *module_heap) {
  vmklnx_codma.mask = 0xFFFFFFFFull;
  vmklnx_codma.heap = module_heap;
  vmklnx_codma.own_heap = 0;
  sema_init(&vmklnx_codma.sem, 1);
  // Set last: a nonzero ready promises an initialised semaphore.
  vmklnx_codma.ready = 1;
}

void vlx_codma_cleanup(void) {
  // If the early glue never got this far, the semaphore was not initialised and down() must not be
  // reached.
  if (!vmklnx_codma.ready) return;
  down(&vmklnx_codma.sem);
  // Coherent buffers come from the host's DMA service in every case, so the
  // record's own heap is a mark only.
  if (vmklnx_codma.mask != 0xFFFFFFFFull && vmklnx_codma.own_heap) {
    vmklnx_codma.own_heap = 0;
    vmklnx_codma.heap = nullptr;
    vmklnx_codma.mask = 0xFFFFFFFFull;
  }
  up(&vmklnx_codma.sem);
}

int vlx_codma_set_mask(struct pci_dev *dev, uint64_t mask) {
  // Before the early glue there is no record to keep in step: the
  // platform's answer alone.
  if (!vmklnx_codma.ready) return pci_set_dma_mask(dev, mask);
  down(&vmklnx_codma.sem);
  // The device call and the record update share one hold of the semaphore, so two callers cannot
  // leave the record with one mask and the device with the other. A refused mask leaves the record
  // unchanged.
  int rc = pci_set_dma_mask(dev, mask);
  if (rc == 0) {
    vmklnx_codma.mask = mask;
    // Coherent buffers come from the host's DMA service, which serves any
    // mask; the record keeps the mask and notes that it left 32 bits.
    if (mask != 0xFFFFFFFFull) vmklnx_codma.own_heap = 1;
  }
  up(&vmklnx_codma.sem);
  return rc;
}

#define VLX_HEAP_NAME "vmklnx_nubrim_mzl"
#define VLX_PAGE_BYTES 4096
// Heap bytes added for every SCSI path the host may present.
#define VLX_HEAP_BYTES_PER_PATH 1336

// Rounds up to whole pages: 4096 bytes give 1 page, 4097 give 2. Zero and negative sizes give 0.
static uint64_t pages_for(int64_t bytes) {
  return bytes <= 0 ? 0 : static_cast<uint64_t>((bytes + VLX_PAGE_BYTES - 1) / VLX_PAGE_BYTES);
}

static VMK_ReturnStatus vmklnx_module_mempool_cleanup(void) {
  VMK_ReturnStatus st = VMK_OK;
  // The handle is also invalid when pool creation failed, and it is reset below, so a second call
  // does nothing.
  if (__this_module.mempool != VMK_MEMPOOL_INVALID) {
    st = vmk_MemPoolDestroy(__this_module.mempool);
    __this_module.mempool = VMK_MEMPOOL_INVALID;
  }
  return st;
}

// The heap goes before the pool it was created on. Both steps run even if the first fails, and the
// heap's error takes precedence in the result.
static VMK_ReturnStatus vmklnx_module_heap_cleanup(void) {
  VMK_ReturnStatus st = VMK_OK;
  if (__this_module.heap != VMK_INVALID_HEAP_ID) {
    st = vmk_HeapDestroy(__this_module.heap);
    __this_module.heap = VMK_INVALID_HEAP_ID;
    vmklnx_nubrim_mzl_HeapID = nullptr;
  }
  VMK_ReturnStatus pst = vmklnx_module_mempool_cleanup();
  return st != VMK_OK ? st : pst;
}

int kvlx_module_glue_init(void) {
  vmk_ModuleID id = VMK_INVALID_MODULE_ID;
  VMK_ReturnStatus st = vmk_ModuleRegister(&id, VMK_MODULE_API_VERSION);
  if (st != VMK_OK) {
    vmk_LogNoLevel(VMK_LOG_ERROR, "Registration failed (%#x): %s\n", static_cast<unsigned>(st),
                   vmk_StatusToString(st));
    return st;
  }
  kvlx_module_id = id;
  __this_module.moduleID = id;
  vmk_MA max_addr = vmk_MachMemMaxAddr();
  vmk_ScsiSystemLimits limits = {};
  vmk_ScsiGetSystemLimits(&limits);

  // Sized in 64-bit arithmetic: a large heap_max parameter must not wrap.
  int64_t grown = static_cast<int64_t>(heap_max) + int64_t{VLX_HEAP_BYTES_PER_PATH} * limits.maxPaths;
  heap_max = grown > INT32_MAX ? INT32_MAX : static_cast<int>(grown);
  // The initial size may not exceed the maximum; it is lowered here, before the pool reservation
  // and the heap are sized from it.
  if (heap_max < heap_initial) {
    heap_initial = heap_max;
    vmk_LogNoLevel(VMK_LOG_INFO, "module heap: Initial heap size > max. Limiting to max!!!\n");
  }
  vmk_LogNoLevel(VMK_LOG_INFO, "module heap: Initial heap size: %d, max heap size: %d\n", heap_initial, heap_max);
  vmk_LogNoLevel(VMK_LOG_INFO, "%s: Mempool max %d being used for module: %d\n\n", "vmklnx_module_mempool_init",
                 heap_max, id);

  char modname[33];
  if (vmk_ModuleGetName(id, modname, sizeof modname) != VMK_OK) modname[0] = '\0';
  // The longest module name is 32 characters; with the 7-character prefix and the terminator it
  // needs 40 bytes, so it is not cut.
  char poolname[48];
  vmk_Snprintf(poolname, sizeof poolname, "vmklnx_%s", modname);
  __this_module.parentPool = vmklnx_parent_mempool();
  uint64_t reserve = pages_for(heap_initial);
  vmk_MemPool pool = VMK_MEMPOOL_INVALID;
  st = vmk_MemPoolCreate(poolname, __this_module.parentPool, reserve, pages_for(heap_max), &pool);
  if (st == VMK_OK) {
    vmk_LogNoLevel(VMK_LOG_INFO, "vmk_MemPoolCreate passed for %d pages\n\n", static_cast<int>(reserve));
  } else {
    vmk_LogNoLevel(VMK_LOG_ERROR, "vmk_MemPoolCreate failed  0x%x.\n", static_cast<unsigned>(st));
    // A failed pool does not end the load here. The invalid handle goes on to vmk_HeapCreate,
    // whose status decides.
    pool = VMK_MEMPOOL_INVALID;
  }
  __this_module.mempool = pool;

  // The type depends on whether machine memory reaches past 32 bits: a highest address of
  // 0xFFFFFFFF still gives 0, 0x100000000 gives 2.
  __this_module.memType = max_addr > 0xFFFFFFFFull ? 2 : 0;
  vmk_LogNoLevel(VMK_LOG_INFO, "module heap: using memType %d\n", __this_module.memType);

  vmk_HeapID heap = VMK_INVALID_HEAP_ID;
  st = vmk_HeapCreate(VLX_HEAP_NAME, static_cast<size_t>(heap_initial), static_cast<size_t>(heap_max),
                      __this_module.memType, pool, &heap);
  if (st != VMK_OK) {
    vmk_LogNoLevel(VMK_LOG_ERROR, "module heap %s: creation failed - %s\n", VLX_HEAP_NAME, vmk_StatusToString(st));
    // No heap exists yet, so only the pool is undone.
    vmklnx_module_mempool_cleanup();
    return -1;
  }
  vmk_LogNoLevel(VMK_LOG_INFO, "module heap %s: creation succeeded. id = %p\n", VLX_HEAP_NAME,
                 static_cast<void *>(heap));
  __this_module.heap = heap;
  // From here on kvlx_malloc and its relatives have a heap to draw from.
  vmklnx_nubrim_mzl_HeapID = heap;
  vmk_ModuleSetHeapID(id, heap);

  st = vmklnx_register_module(&__this_module, id);
  if (st != VMK_OK) {
    vmk_LogNoLevel(VMK_LOG_ERROR, "Registration at vmklinux failed (%#x): %s\n", static_cast<unsigned>(st),
                   vmk_StatusToString(st));
    // Destroys the heap and the pool together and clears the global heap id.
    vmklnx_module_heap_cleanup();
    return -1;
  }
  // Needs the finished heap, and must come before any probe sets a DMA mask.
  vlx_codma_init(heap);
  vmklnx_rcu_init();
  return 0;
}

// Every step runs even when an earlier one fails, and failures of the heap or of unregistering are
// merged into -1. The DMA record is handled before the heap because it holds the heap's handle.
int kvlx_module_glue_cleanup(void) {
  vmklnx_rcu_cleanup();
  vlx_codma_cleanup();
  VMK_ReturnStatus heap_st = vmklnx_module_heap_cleanup();
  int unreg = vmklnx_unregister_module(&__this_module);
  kvlx_module_id = VMK_INVALID_MODULE_ID;
  return (heap_st != VMK_OK || unreg != 0) ? -1 : 0;
}

