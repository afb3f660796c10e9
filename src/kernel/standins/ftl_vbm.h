// TEMPORARY stand-in for the validity-bitmap writer (the bitmap-persistence
// issue replaces it): calls are recorded for the tests and do nothing.
#pragma once

#include <stdint.h>

struct vlx_log;

void vlx_vbm_eb_added(vlx_log *log, uint16_t eb);
void vlx_vbm_write_pass(vlx_log *log);

struct vlx_vbm_standin {
    uint32_t added;     // vlx_vbm_eb_added calls
    uint16_t last_added;
    uint32_t passes;    // vlx_vbm_write_pass calls
};
extern vlx_vbm_standin vlx_vbm_standin_calls;
void vlx_vbm_standin_reset(void);
