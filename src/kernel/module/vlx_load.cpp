// Layer start-up and the debug-flag set.
#include "module/vlx_load.h"

#include "media/kelvane_hw.h"
#include "media/kelvane_pci.h"
#include "platform/kvlx_info.h"
#include "platform/kvlx_log.h"
#include "platform/kvlx_pci.h"
#include "platform/kvlx_scsi.h"
#include "frontend/vlx_bio.h"
#include "ftl/vlx_obj.h"
#include "frontend/vlx_scsi_lu.h"

struct vlx_dbgset _dbgset = {};

int kvlx_checkstructs(void) { return 0; }

int dbgs_create_flags_dir(struct vlx_dbgset *) { return 0; }

int dbgs_delete_flags_dir(struct vlx_dbgset *set) {
  if (set && set->dir) kvlx_info_remove_node(&set->dir);
  return 0;
}

int vlx_do_init(void) {
  int rc = init_vlx_kelvane();
  if (rc == 0) rc = init_vlx_obj();
  if (rc == 0) rc = init_vlx_blk();
  if (rc == 0) rc = kvlx_init_storage_interface(&kvlx_scsi_frontend);
  if (rc != 0) {
    int err = rc < 0 ? -rc : rc;
    kvlx_print("<3>vlxerr Failed to load nubrim-mzl error %d: %s\n", -err, ivlx_strerror(-err));
    return -err;
  }
  if (kvlx_pci_register_driver(&kelvane_pci_driver) != 1) {
    kvlx_pci_unregister_driver();
    return -19;
  }
  return 0;
}
