// TEMPORARY stand-in for the validity map (the flash translation layer's
// validity-map issue replaces it): every call answers 0 and is recorded for
// the tests.
#pragma once

#include <stdint.h>

struct vlx_log;

int vlx_vmap_clear_eb(vlx_log *log, uint16_t eb);
int vlx_vmap_mark_valid(vlx_log *log, uint64_t paddr, uint32_t count);
int vlx_vmap_invalidate(vlx_log *log, uint64_t paddr, uint32_t count);

struct vlx_vmap_standin {
    uint32_t cleared;      // vlx_vmap_clear_eb calls
    uint16_t last_cleared; // its last erase block
    uint32_t marked;       // vlx_vmap_mark_valid calls
    uint64_t last_marked;
    uint32_t invalidated;  // vlx_vmap_invalidate calls
    uint64_t last_invalidated;
    int clear_result;      // what vlx_vmap_clear_eb answers (0)
    int mark_result;       // what vlx_vmap_mark_valid answers (0)
};
extern vlx_vmap_standin vlx_vmap_standin_calls;
void vlx_vmap_standin_reset(void);
