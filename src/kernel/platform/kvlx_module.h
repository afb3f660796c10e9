// The module as the platform knows it: its identity, its platform record,
// the early and late glue around the module entry, and the record the
// host's loader reads.
#pragma once

#include <stddef.h>
#include <stdint.h>

struct module;
struct pci_dev;
struct vmk_ModuleParam;
struct vmk_ModuleInfo;

// Set by the entry glue; -1 until the module is registered.
extern int32_t kvlx_module_id;

// The module's platform record.
extern struct module __this_module;

// Early glue: registers the module with the host, creates its memory pool
// and heap (sized from heap_initial and heap_max), registers it with the
// compatibility layer and readies the coherent-DMA record. 0, or nonzero
// when the module cannot load (everything made so far is undone).
int kvlx_module_glue_init(void);
// Late glue: undoes the early glue; 0, or -1 when a step failed.
int kvlx_module_glue_cleanup(void);

// Coherent-DMA record of the compatibility layer (platform/kvlx_codma.h).
// Mask 0xFFFFFFFF, the module heap, the semaphore: before any probe runs.
void vlx_codma_init(void *module_heap);
// Late cleanup: drops the record's own heap when the mask left 32 bits.
void vlx_codma_cleanup(void);
// Sets the device's DMA mask and records it, serialised on the record:
// the platform's status (0 on success).
int vlx_codma_set_mask(struct pci_dev *dev, uint64_t mask);

// The module's description for the host's loader: its name, glue, entry,
// exit and parameter table. Laid out as the loader's own record, which
// kvlx_module_loader_record hands out.
struct kvlx_module_record {
  const char *name;
  int (*early_init)(void);
  int (*init)(void);
  void (*cleanup)(void);
  int (*late_cleanup)(void);
  const struct vmk_ModuleParam *params;
  size_t nparams;
};
const struct vmk_ModuleInfo *kvlx_module_loader_record(const struct kvlx_module_record *rec);
