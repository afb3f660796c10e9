// TEMPORARY stand-ins of media layers not built yet, the bring-up's test
// script and the media operations record (see the header).
#include "standins/media.h"

#include "engine/kelvane_dump.h"
#include "engine/vlx_read_walk.h"
#include "engine/vortel_channel.h"
#include "media/kelvane_chan_config.h"
#include "media/kelvane_device.h"
#include "media/kelvane_eq.h"
#include "media/kelvane_hw.h"
#include "media/kelvane_nand.h"
#include "media/kelvane_thermal.h"
#include "media/vlx_ebmap.h"
#include "media/kelvane_nv.h"
#include "platform/kvlx_util.h"

struct kelvane_standin_script kelvane_standin_script;

// --- Media management --------------------------------------------------------

namespace {

standin_configure_fn g_configure;
standin_stats g_stats;

} // namespace

static int configure_answers_zero(vortel_channel *) { return 0; }

void standin_engine_reset(void)
{
    g_configure = configure_answers_zero;
    kvlx_memset(&g_stats, 0, sizeof(g_stats));
}

void standin_set_configure(standin_configure_fn fn) { g_configure = fn; }
const standin_stats *standin_get_stats(void) { return &g_stats; }

// The real quiesce, unless the engine's tests (whose channels have no card)
// asked for counting only.
static void channel_quiesce(vortel_channel *ch)
{
    g_stats.quiesced++;
    g_stats.quiesce_stamp = ++g_stats.order;
    if (g_configure == nullptr)
        kelvane_channel_quiesce(ch);
}

// The real configuration, unless the engine's tests (whose channels have
// no card) replaced it.
static int channel_configure(vortel_channel *ch)
{
    g_stats.configured++;
    g_stats.configure_stamp = ++g_stats.order;
    return g_configure != nullptr ? g_configure(ch) : kelvane_channel_configure(ch);
}

// The register dump's parts that media management holds: the timing lines
// of a channel that is a device's (a bare channel has no NAND configuration
// to print), and the walk of the device list.
static void nand_timing_dump(vortel_channel *ch, uint32_t bus_width)
{
    for (vortel_nand_device *d = kelvane_device_list_first(); d != nullptr; d = d->list_next)
        if (&d->channel == ch) {
            kelvane_dump_nand_timing(ch, bus_width);
            return;
        }
}

static void channel_walk(void (*fn)(void *device, vortel_channel *ch, void *arg), void *arg)
{
    for (vortel_nand_device *d = kelvane_device_list_first(); d != nullptr; d = d->list_next)
        fn(d, &d->channel, arg);
}

static void channel_free_tables(vortel_channel *ch)
{
    g_stats.tables_freed++;
    kelvane_channel_free_tables(ch);
}



// An alarm event from the card: every alarm is verified against the readings.
static void sysmon_alert_event(vortel_channel *ch, uint32_t status)
{
    kelvane_sysmon_alert(kelvane_channel_device(ch), status, 1);
}

namespace {
void eq_eb_reset(vortel_channel *ch, uint16_t eb, int full)
{
    if (full)
        kelvane_eq_eb_reset_full(ch, eb);
    else
        kelvane_eq_eb_reset(ch, eb);
}
} // namespace

const struct kelvane_media_ops kelvane_standin_media_ops = {
    .channel_quiesce = channel_quiesce,
    .channel_configure = channel_configure,
    .channel_free_tables = channel_free_tables,
    // The LEB map and its media event log.
    .ebmap_lookup = vlx_ebmap_ops_lookup,
    .mel_record = vlx_mel_record_hook,
    .ebmap_read_check = vlx_ebmap_read_check,
    // The equaliser and the scrambling of erase blocks.
    .eq_prepare = kelvane_eq_prepare_request,
    .eq_setup = kelvane_eq_setup_request,
    .eq_complete = kelvane_eq_complete_request,
    .eq_flush_page = kelvane_eq_flush_page,
    .eq_read_page = kelvane_eq_read_page,
    .eq_set_eb = kelvane_eq_set_eb,
    .eq_clear_eb = kelvane_eq_clear_eb,
    .eq_eb_reset = eq_eb_reset,
    .eq_read_levels = kelvane_eq_levels_for_read,
    // The register dump's NAND bus timing lines and the device list.
    .nand_timing_dump = nand_timing_dump,
    .channel_walk = channel_walk,
    // The board monitor's alarm and power-alert entries.
    .sysmon_alert = sysmon_alert_event,
    .power_alert_latch = kelvane_power_alert_latch,
};
