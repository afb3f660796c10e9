// Module load and unload: the layer start-up sequence, the debug-flag set,
// the module's platform record and the coherent-DMA record.
#pragma once

#include <stdint.h>

struct module;
struct kvlx_info_node;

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

// Coherent-DMA record of the compatibility layer.
struct vlx_codma_record {
  uint64_t mask;  // 0xFFFFFFFF at load
  void *heap;     // the module heap, or a heap of its own once the mask grew
  const char *name;
  int own_heap;
};
extern struct vlx_codma_record vmklnx_codma;
void vlx_codma_init(void *module_heap);
void vlx_codma_set_mask(uint64_t mask);

// The module information strings carried with the module ("key=value").
extern const char *const vlx_modinfo[];
extern const unsigned vlx_modinfo_count;
