// Module glue, entry and exit: the platform's early glue creates the module
// heap before anything else runs; the module entry brings the driver's
// layers up in a fixed order; exit and the late glue take them down again.
#include "platform/kvlx_info.h"
#include "platform/kvlx_log.h"
#include "platform/kvlx_mem.h"
#include "platform/kvlx_module.h"
#include "platform/kvlx_pci.h"
#include "platform/kvlx_scsi.h"
#include "platform/module_params.h"
#include "platform/vlx_layers.h"
#include "platform/vlx_load.h"
#include "platform/vlx_params.h"
#include "platform/vlx_module.h"
#include "vmk/linux_compat.h"
#include "vmk/mem.h"

#define VLX_MODULE_NAME "nubrim-mzl"
#define VLX_HEAP_NAME "vmklnx_nubrim_mzl"
#define VLX_PAGE_BYTES 4096
// Heap bytes added for every SCSI path the host may present.
#define VLX_HEAP_BYTES_PER_PATH 1336

static uint64_t pages_for(int64_t bytes) {
  return bytes <= 0 ? 0 : static_cast<uint64_t>((bytes + VLX_PAGE_BYTES - 1) / VLX_PAGE_BYTES);
}

static VMK_ReturnStatus vmklnx_module_mempool_cleanup(void) {
  VMK_ReturnStatus st = VMK_OK;
  if (__this_module.mempool != VMK_MEMPOOL_INVALID) {
    st = vmk_MemPoolDestroy(__this_module.mempool);
    __this_module.mempool = VMK_MEMPOOL_INVALID;
  }
  return st;
}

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

extern "C" int vmk_early_init_module(void) {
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
  if (heap_max < heap_initial) {
    heap_initial = heap_max;
    vmk_LogNoLevel(VMK_LOG_INFO, "module heap: Initial heap size > max. Limiting to max!!!\n");
  }
  vmk_LogNoLevel(VMK_LOG_INFO, "module heap: Initial heap size: %d, max heap size: %d\n", heap_initial, heap_max);
  vmk_LogNoLevel(VMK_LOG_INFO, "%s: Mempool max %d being used for module: %d\n\n", "vmklnx_module_mempool_init",
                 heap_max, id);

  char modname[33];
  if (vmk_ModuleGetName(id, modname, sizeof modname) != VMK_OK) modname[0] = '\0';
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
    pool = VMK_MEMPOOL_INVALID;
  }
  __this_module.mempool = pool;

  __this_module.memType = max_addr > 0xFFFFFFFFull ? 2 : 0;
  vmk_LogNoLevel(VMK_LOG_INFO, "module heap: using memType %d\n", __this_module.memType);

  vmk_HeapID heap = VMK_INVALID_HEAP_ID;
  st = vmk_HeapCreate(VLX_HEAP_NAME, static_cast<size_t>(heap_initial), static_cast<size_t>(heap_max),
                      __this_module.memType, pool, &heap);
  if (st != VMK_OK) {
    vmk_LogNoLevel(VMK_LOG_ERROR, "module heap %s: creation failed - %s\n", VLX_HEAP_NAME, vmk_StatusToString(st));
    vmklnx_module_mempool_cleanup();
    return -1;
  }
  vmk_LogNoLevel(VMK_LOG_INFO, "module heap %s: creation succeeded. id = %p\n", VLX_HEAP_NAME,
                 static_cast<void *>(heap));
  __this_module.heap = heap;
  vmklnx_nubrim_mzl_HeapID = heap;
  vmk_ModuleSetHeapID(id, heap);

  st = vmklnx_register_module(&__this_module, id);
  if (st != VMK_OK) {
    vmk_LogNoLevel(VMK_LOG_ERROR, "Registration at vmklinux failed (%#x): %s\n", static_cast<unsigned>(st),
                   vmk_StatusToString(st));
    vmklnx_module_heap_cleanup();
    return -1;
  }
  vlx_codma_init(heap);
  vmklnx_rcu_init();
  return 0;
}

extern "C" int vmk_late_cleanup_module(void) {
  vmklnx_rcu_cleanup();
  vlx_codma_cleanup();
  VMK_ReturnStatus heap_st = vmklnx_module_heap_cleanup();
  int unreg = vmklnx_unregister_module(&__this_module);
  kvlx_module_id = VMK_INVALID_MODULE_ID;
  return (heap_st != VMK_OK || unreg != 0) ? -1 : 0;
}

extern "C" int init_module(void) {
  if (use_workqueue == 3) kvlx_print("<6>vlxinf Using Linux I/O Scheduler\n");
  if (kelvane_load_eb_map == 0) auto_attach = 0;
  int rc = ivlx_init_memory();
  if (rc != 0) return rc;
  kvlx_checkstructs();
  init_vlx_dev();
  (void)vlx_do_init();  // a layer failure is reported there; the module stays
  if (background_attach == 0) {
    kvlx_print("<6>vlxinf Background-attach disabled; waiting for all devices...\n");
    vlx_auto_attach_wait();
  }
  rc = dbgs_create_flags_dir(&_dbgset);
  if (rc != 0) {
    kvlx_print("<3>vlxerr Failed to create debug flags directory %d: %s\n", rc, ivlx_strerror(rc));
    return rc;
  }
  return 0;
}

extern "C" void cleanup_module(void) {
  dbgs_delete_flags_dir(&_dbgset);
  cleanup_vlx_blk();
  cleanup_vlx_obj();
  kvlx_teardown_storage_interface();
  kvlx_pci_unregister_driver();
  cleanup_vlx_kelvane();
  cleanup_vlx_dev();
  ivlx_cleanup_memory();
}

// Module information carried with the module: identity, namespaces, and a
// "param_desc_<name>=<text>" entry for every parameter registered with a
// description (the tools that list a module's parameters read them here).
#define VLX_MODINFO_DESC_PARAM_INT(name, desc) "param_desc_" #name "=" desc,
#define VLX_MODINFO_DESC_PARAM_STR(name, desc) "param_desc_" #name "=" desc,
#define VLX_MODINFO_DESC_VAR_INT(name, desc)
#define VLX_MODINFO_DESC_VAR_STR(name, desc)
#define VLX_MODINFO_DESC_CONST_INT(name, desc)
#define VLX_MODINFO_DESC_CONST_STR(name, desc)
#define VLX_MODINFO_DESC(KEY, name, type, def, mn, mx, access, backing, desc) \
  VLX_MODINFO_DESC_##backing##_##type(name, desc)
#define VLX_MODINFO_EXTRA_DESC(name, desc) "param_desc_" #name "=" desc,
#define VLX_MODINFO_EXTRA_NODESC(name, desc)
#define VLX_MODINFO_EXTRA(name, def, has, desc) VLX_MODINFO_EXTRA_##has(name, desc)

const char *const vlx_modinfo[] = {
    "version=Version 3.2.14.1675, Build: 472560, Interface: 9.2 Built on: Apr 13 2016",
    "license=proprietary",
    "nsRequired=com.vmware.vmkapi#v2_0_0_0",
    "nsRequired=com.vmware.driverAPI#9.2.0.0",
    "nsProvided=com.vlx.nubrim_mzl#9.2.0.0",
    VLX_CONFIG_TABLE(VLX_MODINFO_DESC) VLX_EXTRA_PARAMS(VLX_MODINFO_EXTRA)};
const unsigned vlx_modinfo_count = sizeof vlx_modinfo / sizeof vlx_modinfo[0];

const vmk_ModuleInfo vlx_module_info = {
    VLX_MODULE_NAME,   vmk_early_init_module, init_module, cleanup_module, vmk_late_cleanup_module,
    vlx_module_params, vlx_module_nparams,
};
