// TEMPORARY: see standin_engine.h.
#include "engine/standin_engine.h"

#include "engine/vortel_channel.h"
#include "platform/kvlx.h"

namespace {

// Replaces dump and channel bring-up steps with versions that only print, count calls or run an
// installed function. Quiesce and configure take stamps from one shared counter, so the lower
// stamp belongs to the earlier call.
standin_configure_fn g_configure;
standin_stats g_stats;

} // namespace

void standin_engine_reset(void)
{
    g_configure = nullptr;
    kvlx_memset(&g_stats, 0, sizeof(g_stats));
}

void standin_set_configure(standin_configure_fn fn) { g_configure = fn; }
const standin_stats *standin_get_stats(void) { return &g_stats; }

void kelvane_request_dump(const kelvane_request *req, const char *prefix) { vortel_request_print(req, prefix, 0); }

void kelvane_dump_registers(vortel_channel *ch, const char *reason)
{
    kvlx_print("<3>vlxerr %s: %s\n", vortel_channel_bus_name(ch), reason);
}

void kelvane_channel_quiesce(vortel_channel *ch)
{
    (void)ch;
    g_stats.quiesced++;
    // The first stamp after a reset is 1, so 0 means not called.
    g_stats.quiesce_stamp = ++g_stats.order;
}

int kelvane_channel_configure(vortel_channel *ch)
{
    g_stats.configured++;
    g_stats.configure_stamp = ++g_stats.order;
    // Configuration succeeds unless a test installs a function.
    return g_configure != nullptr ? g_configure(ch) : 0;
}

void kelvane_channel_free_tables(vortel_channel *ch)
{
    (void)ch;
    g_stats.tables_freed++;
}
