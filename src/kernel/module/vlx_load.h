// The driver's load sequence: the layers started in dependency order, the
// debug-flag set.
#pragma once

#include <stdint.h>

struct kvlx_info_node;

// Starts the layers that depend on each other, stopping at the first
// failure, then registers the cards' PCI driver: 0 or a negative error
// (also logged).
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

// The module information strings carried with the module ("key=value").
extern const char *const vlx_modinfo[];
extern const unsigned vlx_modinfo_count;
