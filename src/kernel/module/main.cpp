// Module glue, entry and exit: the platform's early glue creates the module
// heap before anything else runs; the module entry brings the driver's
// layers up in a fixed order; exit and the late glue take them down again.
#include "module/vlx_module.h"

#include "media/kelvane_hw.h"
#include "module/vlx_load.h"
#include "platform/kvlx_log.h"
#include "platform/kvlx_mem.h"
#include "platform/kvlx_module.h"
#include "platform/kvlx_pci.h"
#include "platform/kvlx_scsi.h"
#include "platform/module_params.h"
#include "platform/vlx_params.h"
#include "frontend/vlx_bio.h"
#include "frontend/vlx_dev.h"
#include "frontend/vlx_attach.h"
#include "ftl/vlx_obj.h"
#include "frontend/vlx_scsi_lu.h"

#define VLX_MODULE_NAME "nubrim-mzl"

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
  kvlx_teardown_storage_interface(&kvlx_scsi_frontend);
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

extern "C" int vmk_early_init_module(void) { return kvlx_module_glue_init(); }
extern "C" int vmk_late_cleanup_module(void) { return kvlx_module_glue_cleanup(); }

const kvlx_module_record vlx_module = {
    VLX_MODULE_NAME,   vmk_early_init_module, init_module, cleanup_module, vmk_late_cleanup_module,
    vlx_module_params, vlx_module_nparams,
};

const struct vmk_ModuleInfo *vlx_module_info(void) { return kvlx_module_loader_record(&vlx_module); }
