// TEMPORARY stand-in for the validity-bitmap writer (the bitmap-persistence
// issue replaces it): calls are recorded for the tests and do nothing.
#pragma once

#include <stdint.h>

struct vlx_log;

void vlx_vbm_eb_added(vlx_log *log, uint16_t eb);
void vlx_vbm_write_pass(vlx_log *log);
// An emptied erase block leaves the writer; 1 while a bitmap write of it is
// in flight (never, here); its persisted bitmap removed before the erase
// (0, or the error a test set in erase_fail).
void vlx_vbm_eb_released(vlx_log *log, uint16_t eb);
int vlx_vbm_eb_writing(vlx_log *log, uint16_t eb);
int vlx_vbm_eb_erase(vlx_log *log, uint16_t eb);

// Whether the oldest persisted bitmap position is older than `position`:
// without persistent bitmaps never (a trim note then no longer matters).
int vlx_vbm_older_than(vlx_log *log, uint64_t position);
struct kelvane_request;
// Builds the write of bitmap block `block` into the caller's
// request: 1 when it did; here it only records the call and builds none.
int vlx_vbm_write_one(vlx_log *log, kelvane_request *req, uint32_t block);

struct vlx_vbm_standin {
    uint32_t added;     // vlx_vbm_eb_added calls
    uint16_t last_added;
    uint32_t passes;    // vlx_vbm_write_pass calls
    uint32_t released;  // vlx_vbm_eb_released calls
    uint16_t last_released;
    uint32_t erased;    // vlx_vbm_eb_erase calls
    int erase_fail;
    uint32_t older_asks;   // vlx_vbm_older_than calls
    uint32_t write_ones;   // vlx_vbm_write_one calls
    uint32_t last_block;
};
extern vlx_vbm_standin vlx_vbm_standin_calls;
void vlx_vbm_standin_reset(void);
