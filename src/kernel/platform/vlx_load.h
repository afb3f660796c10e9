// Module load and unload: the layer start-up sequence, the debug-flag set,
// the module's platform record and the coherent-DMA record.
#pragma once

#include <stdint.h>

#include "vmk/linux_compat.h"

struct module;
struct kvlx_info_node;
struct pci_dev;

// Starts the layers that depend on each other, stopping at the first
// failure: 0 or a negative error (also logged).
int vlx_do_init(void);
int kvlx_checkstructs(void);  // always 0

// The debug-flag set: its directory node (never created) and flag words.
struct vlx_dbgset {
  struct kvlx_info_node *dir;
  uint32_t flags[4];
};
extern struct vlx_dbgset _dbgset;
int dbgs_create_flags_dir(struct vlx_dbgset *set);  // always 0
int dbgs_delete_flags_dir(struct vlx_dbgset *set);  // 0

// The module's platform record.
extern struct module __this_module;

// Coherent-DMA record of the compatibility layer. Probes of several cards
// may set masks at once: the semaphore (count one, with its own wait queue)
// keeps the mask and the heap choice of the record consistent.
struct vlx_codma_record {
  uint64_t mask;  // 0xFFFFFFFF at load
  void *heap;     // the module heap, or a heap of its own once the mask grew
  const char *name;
  int own_heap;
  struct semaphore sem;
  int ready;  // the semaphore is initialised (set by the early glue)
};
extern struct vlx_codma_record vmklnx_codma;
// Mask 0xFFFFFFFF, the module heap, the semaphore: before any probe runs.
void vlx_codma_init(void *module_heap);
// Late cleanup: drops the record's own heap when the mask left 32 bits.
void vlx_codma_cleanup(void);
// Sets the device's DMA mask and records it, serialised on the record:
// the platform's status (0 on success).
int vlx_codma_set_mask(struct pci_dev *dev, uint64_t mask);

// The module information strings carried with the module ("key=value").
extern const char *const vlx_modinfo[];
extern const unsigned vlx_modinfo_count;
