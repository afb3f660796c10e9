// Binding the back half to a channel's own records and to the engine's
// front half.
#include "engine/vlx_backhalf.h"
#include "engine/vlx_chan_fail.h"
#include "engine/vlx_channel_state.h"
#include "engine/vlx_submit.h"
#include "engine/vortel_channel.h"
#include "standins/engine.h"

static_assert(KELVANE_CFB_STOP == VORTEL_CF_STOP && KELVANE_CFB_STOPPED == VORTEL_CF_WORKER_STOPPED &&
                  KELVANE_CFB_ISSUE_PENDING == VORTEL_CF_ISSUE_PENDING &&
                  KELVANE_CFB_CLOSE_FLUSH == VORTEL_CF_CLOSE_FLUSH &&
                  KELVANE_CFB_APPEND_GROUP == VORTEL_CF_APPEND_GROUP &&
                  KELVANE_CFB_COMPLETION_PENDING == VORTEL_CF_COMPLETION_PENDING &&
                  KELVANE_CFB_MAIN_PREF == VORTEL_CF_MAIN_PREFERENCE &&
                  KELVANE_CFB_FLUSH_DEADLINE == VORTEL_CF_FLUSH_DEADLINE &&
                  KELVANE_CFB_CLIENT_REPORT == VORTEL_CF_CLIENT_REPORT &&
                  KELVANE_CFB_INTR_HOLDOFF == VORTEL_CF_INTR_HOLDOFF &&
                  KELVANE_CFB_WORKER_AWAKE == VORTEL_CF_WORKER_AWAKE,
              "the back half uses the channel's own flag bits");
static_assert(KELVANE_CHAN_RUNNING == VORTEL_CHANNEL_RUNNING && KELVANE_CHAN_BAD == VORTEL_CHANNEL_BAD,
              "channel state values");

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

int kelvane_bh_bind_channel(kelvane_backhalf *bh, vortel_channel *ch, const kelvane_bh_ops *ops)
{
    kelvane_bh_links links{};
    links.flags = &ch->flags;
    links.state = &ch->chan_state;
    links.q = &ch->queues;
    links.res = &ch->res;
    links.client_ops = &ch->client_ops;
    links.client_ctx = &ch->client_ctx;
    links.app_lock = &ch->app_lock;
    links.ap_offset = &ch->ap_offset;
    links.ap_eb = &ch->ap_eb;
    links.ap_gen = &ch->ap_gen;
    links.ecc_count_lock = &ch->ecc_count_lock;
    links.chip_marks = &ch->chip_marks[0][0];
    links.chip_mark_pads = VORTEL_CHIP_MARK_PADS;
    int rc = kelvane_bh_bind(bh, ch, &links, ops, vortel_channel_bus_name(ch), ch->geometry.banks);
    if (rc != 0)
        return rc;
    bh->numa_node = ch->node;
    bh->powercut_flush = ch->powercut_flush != 0;
    if (ch->geometry.ecc_align_unit != 0)
        bh->transfer_unit = ch->geometry.ecc_align_unit;
    return 0;
}
