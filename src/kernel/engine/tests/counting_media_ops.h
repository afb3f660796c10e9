// A media operations record for the engine's tests, whose channels have no
// media layer above them: the media layer's own record, except that the
// channel's quiesce and configuration are counted and stamped in call order,
// configuration answers 0 (or runs a test's function) and quiesce touches
// nothing. Installed through kelvane_set_media_ops.
#pragma once

#include <stdint.h>

#include "engine/kelvane_media_ops.h"
#include "engine/vortel_channel.h"
#include "media/kelvane_media_ops.h"
#include "media/kelvane_pipeline.h"

namespace counting_media {

typedef int (*configure_fn)(vortel_channel *ch);

struct stats {
    uint32_t quiesced;   // quiesce calls
    uint32_t configured; // configure calls
    uint32_t tables_freed;
    uint32_t order;      // running stamp of the calls above, for ordering checks
    uint32_t quiesce_stamp, configure_stamp;
};

inline configure_fn g_configure;
inline stats g_stats;

inline int answers_zero(vortel_channel *) { return 0; }

// Clears the counters; configuration answers 0 again.
inline void reset()
{
    g_configure = answers_zero;
    g_stats = stats{};
}
// Configuration runs fn instead (null: the media layer's configuration and
// quiesce, for a channel over a card).
inline void set_configure(configure_fn fn) { g_configure = fn; }
inline const stats *get() { return &g_stats; }

inline void quiesce(vortel_channel *ch)
{
    g_stats.quiesced++;
    g_stats.quiesce_stamp = ++g_stats.order;
    if (g_configure == nullptr)
        kelvane_channel_quiesce(ch);
}

inline int configure(vortel_channel *ch)
{
    g_stats.configured++;
    g_stats.configure_stamp = ++g_stats.order;
    return g_configure != nullptr ? g_configure(ch) : kelvane_media_layer_ops.channel_configure(ch);
}

inline void free_tables(vortel_channel *ch)
{
    g_stats.tables_freed++;
    kelvane_media_layer_ops.channel_free_tables(ch);
}

// The record to install (after reset()).
inline const kelvane_media_ops *ops()
{
    static const kelvane_media_ops record = [] {
        kelvane_media_ops r = kelvane_media_layer_ops;
        r.channel_quiesce = quiesce;
        r.channel_configure = configure;
        r.channel_free_tables = free_tables;
        return r;
    }();
    return &record;
}

} // namespace counting_media
