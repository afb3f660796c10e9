// Reader of the per-type statistics.
#include "engine/vlx_type_stats.h"

#include "engine/vlx_backhalf.h"
#include "engine/vortel_channel.h"
#include "platform/kvlx_util.h"

void kelvane_type_stats_read(const vortel_channel *ch, uint64_t out[KELVANE_REQ_TYPE_COUNT][KELVANE_STAT_WORDS])
{
    kvlx_memset(out, 0, sizeof(uint64_t) * KELVANE_REQ_TYPE_COUNT * KELVANE_STAT_WORDS);
    for (int t = 0; t < KELVANE_REQ_TYPE_COUNT; ++t) {
        out[t][KELVANE_STAT_SUBMITTED] = KVLX_LOAD_RELAXED(&ch->queues.submissions[t]);
        const kelvane_backhalf *bh = ch->backhalf;
        if (bh == nullptr)
            continue;
        const uint64_t *st = bh->type_stats[t];
        out[t][KELVANE_STAT_LATENCY_SUM] = KVLX_LOAD_RELAXED(&st[KELVANE_TS_LATENCY]);
        out[t][KELVANE_STAT_COMPLETED] = KVLX_LOAD_RELAXED(&st[KELVANE_TS_COMPLETIONS]);
        out[t][KELVANE_STAT_BYTES] = KVLX_LOAD_RELAXED(&st[KELVANE_TS_BYTES]);
        out[t][KELVANE_STAT_BG_BYTES] = KVLX_LOAD_RELAXED(&st[KELVANE_TS_BG_BYTES]);
        out[t][KELVANE_STAT_FG_BYTES] = KVLX_LOAD_RELAXED(&st[KELVANE_TS_FG_BYTES]);
    }
}
