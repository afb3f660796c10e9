// The operations the engine reaches media management through: the channel's
// quiesce and configuration, the LEB map and its event log, the equaliser,
// the register dump's media parts and the board monitor's alarms.
#include "media/kelvane_media_ops.h"

#include "engine/kelvane_dump.h"
#include "engine/vlx_read_walk.h"
#include "engine/vortel_channel.h"
#include "media/kelvane_chan_config.h"
#include "media/kelvane_device.h"
#include "media/kelvane_eq.h"
#include "media/kelvane_hw.h"
#include "media/kelvane_nand.h"
#include "media/kelvane_nv.h"
#include "media/kelvane_pipeline.h"
#include "media/kelvane_thermal.h"
#include "media/vlx_ebmap.h"
#include "platform/kvlx_util.h"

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

const struct kelvane_media_ops kelvane_media_layer_ops = {
    // Channel bring-up, restart and failure.
    .channel_quiesce = kelvane_channel_quiesce,
    .channel_configure = kelvane_channel_configure,
    .channel_free_tables = kelvane_channel_free_tables,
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
