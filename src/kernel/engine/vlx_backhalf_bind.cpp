// The engine's front-half entries of a back half's operations table.
#include "engine/vlx_backhalf.h"
#include "engine/vlx_chan_fail.h"
#include "engine/vlx_channel_state.h"
#include "engine/vlx_submit.h"
#include "engine/vortel_channel.h"
#include "engine/kelvane_dump.h"
#include "standins/engine.h"

// Fills the table slots that the front half implements, so a back half reaches request validation,
// requeueing, freeing, signalling and channel failure through pointers. It writes these eight
// slots and leaves any others as they were.
void kelvane_bh_front_ops(kelvane_bh_ops *ops)
{
    ops->validate = vortel_request_validate;
    ops->requeue = vortel_request_requeue;
    ops->requeue_released = vortel_request_requeue_released;
    ops->free_list = vortel_request_free_list;
    ops->signal_done = vortel_request_signal_done;
    ops->channel_fail = kelvane_channel_fail;
    ops->request_dump = kelvane_request_dump;
    ops->dma_unmap = vortel_request_dma_unmap;
}
