// TEMPORARY stand-in for the resubmission of I/O chains that wait on an
// erase block (the block-layer issue replaces it): each chain handed over is
// counted with its code and left alone.
#pragma once

#include <stdint.h>

#include "engine/vlx_list.h"

// A chain of I/O waiting on an erase block, linked into the block's list.
struct vlx_wait_chain {
    vlx_list_node link;
    int code; // set by the resubmission
};

void vlx_io_chain_resubmit(vlx_wait_chain *chain, int code);

struct vlx_resubmit_standin {
    uint32_t resubmitted;
    int last_code;
};
extern vlx_resubmit_standin vlx_resubmit_standin_calls;
void vlx_resubmit_standin_reset(void);
