// How the engine reaches media management, the layer above it: one record
// of operations that the media layer registers when the hardware layer
// starts (kelvane_set_media_ops) and withdraws when it stops. Any entry,
// or the whole record, may be missing; the engine then takes the fallback
// each entry documents.
#pragma once

#include <stdint.h>

#include "engine/vlx_ebmap_rec.h"

struct vortel_channel;
struct kelvane_request;
struct kelvane_flush_record;

struct kelvane_media_ops {
    // Channel bring-up and failure: stops the channel's engines and pipes
    // (fallback: nothing to stop).
    void (*channel_quiesce)(vortel_channel *ch);
    // Configures the channel again after a quiesce: 0, or a negative errno
    // that fails the channel (fallback: 0).
    int (*channel_configure)(vortel_channel *ch);
    // Releases the channel's configuration tables (fallback: none held).
    void (*channel_free_tables)(vortel_channel *ch);

    // LEB map: the entry of an erase block (see vlx_ebmap_rec.h; fallback:
    // no map, every block absent).
    vlx_ebmap_lookup_fn ebmap_lookup;

    // Media event log: an erase block's pads were marked (marked 1) or a
    // mark was asked for and refused (fallback: nothing is logged).
    void (*mel_record)(vortel_channel *ch, uint16_t eb, int marked);
    // LEB map: 0 when a read of the map itself is good (fallback: good).
    int (*ebmap_read_check)(vortel_channel *ch, kelvane_request *req);

    // Equaliser. prepare: 1 when the failed read is taken for equalised
    // retries; setup: 1 when another retry was set up; complete: the
    // equalised read finished; flush_page: a flushed page is noted for the
    // equaliser (fallback: no equalisation).
    int (*eq_prepare)(vortel_channel *ch, kelvane_request *req);
    int (*eq_setup)(vortel_channel *ch, kelvane_request *req);
    void (*eq_complete)(vortel_channel *ch, kelvane_request *req);
    void (*eq_flush_page)(vortel_channel *ch, const kelvane_flush_record *rec);
    // A page read of `bytes` data bytes at the erase-block data offset
    // `offset`: the scrambling seeds of the transfer go to the command ring
    // ahead of the read (fallback: none).
    void (*eq_read_page)(vortel_channel *ch, uint16_t eb, uint32_t offset, uint32_t bytes, uint16_t page);
    // Scrambling and equalisation of an erase block: its seed and requested
    // mode (the granted mode; fallback: 0, nothing kept), the seed cleared,
    // its learned levels reset (full: to the default correction; fallback:
    // nothing kept), and the read levels a read of (erase block, bank) takes,
    // [pad][level] into `out`: the byte count when the bank must be
    // programmed with them, 0 when it holds them already (fallback: 0).
    int (*eq_set_eb)(vortel_channel *ch, uint32_t eb, uint16_t seed, uint32_t mode);
    void (*eq_clear_eb)(vortel_channel *ch, uint32_t eb);
    void (*eq_eb_reset)(vortel_channel *ch, uint16_t eb, int full);
    uint32_t (*eq_read_levels)(vortel_channel *ch, kelvane_request *req, uint16_t eb, uint32_t bank, int8_t *out);

    // Register dump: the NAND bus timing lines of the channel for a bus of
    // `bus_width` pads (fallback: no timing lines), and a walk of every
    // card of the driver's device list in its order, calling `fn` with the
    // card's device object and its channel (fallback: no cards).
    void (*nand_timing_dump)(vortel_channel *ch, uint32_t bus_width);
    void (*channel_walk)(void (*fn)(void *device, vortel_channel *ch, void *arg), void *arg);
    // Board monitor: the system monitor's alarm event with its status word,
    // and the power monitor's alert latch (fallback: nothing happens).
    void (*sysmon_alert)(vortel_channel *ch, uint32_t status);
    void (*power_alert_latch)(vortel_channel *ch);
};

// Registers the record (null withdraws it).
void kelvane_set_media_ops(const kelvane_media_ops *ops);
// The registered record, or null.
const kelvane_media_ops *kelvane_media_ops_get(void);
// The registered record, or one whose entries are all missing: callers
// test the entry they need.
const kelvane_media_ops *kelvane_media(void);
