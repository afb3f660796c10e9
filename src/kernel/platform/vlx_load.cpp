// Layer start-up, the debug-flag set, and the module's platform records.
#include "platform/vlx_load.h"

#include "platform/kvlx_info.h"
#include "platform/kvlx_log.h"
#include "platform/kvlx_pci.h"
#include "platform/kvlx_scsi.h"
#include "platform/vlx_layers.h"
#include "vmk/linux_compat.h"
#include "vmk/pci.h"

struct module __this_module = {};
struct vlx_dbgset _dbgset = {};
struct vlx_codma_record vmklnx_codma = {0xFFFFFFFFull, nullptr, "vmklnx_nubrim_mzl_codma", 0, {}, 0};

void vlx_codma_init(void *module_heap) {
  vmklnx_codma.mask = 0xFFFFFFFFull;
  vmklnx_codma.heap = module_heap;
  vmklnx_codma.own_heap = 0;
  sema_init(&vmklnx_codma.sem, 1);
  vmklnx_codma.ready = 1;
}

void vlx_codma_cleanup(void) {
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
  if (rc == 0) rc = kvlx_init_storage_interface();
  if (rc != 0) {
    int err = rc < 0 ? -rc : rc;
    kvlx_print("<3>vlxerr Failed to load nubrim-mzl error %d: %s\n", -err, ivlx_strerror(-err));
    return -err;
  }
  if (kvlx_pci_register_driver() != 1) {
    kvlx_pci_unregister_driver();
    return -19;
  }
  return 0;
}
