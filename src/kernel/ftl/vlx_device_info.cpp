// The data device's and its log's info nodes (see vlx_device_info.h).
#include "ftl/vlx_device_info.h"

#include <errno.h>

#include "engine/vortel_channel.h"
#include "ftl/vlx_device.h"
#include "ftl/vlx_gc.h"
#include "ftl/vlx_groomer_info.h"
#include "ftl/vlx_log.h"
#include "ftl/vlx_log_reader.h"
#include "ftl/vlx_mdtree.h"
#include "ftl/vlx_vsu.h"
#include "media/kelvane_hw.h"
#include "platform/kvlx_lock.h"
#include "platform/kvlx_util.h"
#include "platform/vlx_params.h"

namespace {

// Parent of the device directories. While it is null, vlx_device_info_nodes_create fails with
// -ENOENT.
kvlx_info_node *g_vlx_root = nullptr;

vlx_device *dev_of(void *data) { return static_cast<vlx_device *>(data); }
vlx_log *log_of(void *data) { return static_cast<vlx_log *>(data); }

// The request figures, in the order the nodes print them.
void request_figures(vlx_device *dev, uint64_t out[8])
{
    // Falls back to 512 so that the division below never meets a zero sector size; 1048576 bytes
    // then read as 2048 sectors.
    const uint32_t ss = dev->log.info.sector_size != 0 ? dev->log.info.sector_size : 512;
    // One hold of the lock for all figures, so that they belong to the same moment. Slots 3 and 7
    // are constant zeros that fill up the eight columns.
    vortel_spin_lock_irqsave(&dev->stats_lock);
    out[0] = dev->reads_submitted;
    out[1] = dev->reads_in_flight;
    out[2] = dev->bytes_read / ss;
    out[3] = 0;
    out[4] = dev->writes_issued;
    out[5] = dev->writes_in_flight;
    out[6] = dev->sectors_written;
    out[7] = 0;
    vortel_spin_unlock_irqrestore(&dev->stats_lock);
}

void print_eight(kvlx_info_data_handle *h, const uint64_t v[8])
{
    kvlx_info_printf(h, "%lu %lu %lu %lu   %lu %lu %lu %lu\n", (unsigned long)v[0], (unsigned long)v[1],
                     (unsigned long)v[2], (unsigned long)v[3], (unsigned long)v[4], (unsigned long)v[5],
                     (unsigned long)v[6], (unsigned long)v[7]);
}

int print_request_stats(void *data, uint32_t, kvlx_info_data_handle *h)
{
    uint64_t v[8];
    request_figures(dev_of(data), v);
    print_eight(h, v);
    return 0;
}

int print_interval_stats(void *data, uint32_t, kvlx_info_data_handle *h)
{
    vlx_device *dev = dev_of(data);
    uint64_t v[8], d[8];
    // Takes and drops the statistics lock itself, so it has to run before the lock is taken here.
    request_figures(dev, v);
    // A read measures the report before it fills the caller's buffer: only
    // the filling run keeps the figures for the next read.
    const bool keep = h->buf != nullptr;
    vortel_spin_lock_irqsave(&dev->stats_lock);
    for (int i = 0; i < 8; i++) {
        // The change since the last kept figures: 100 reads then and 130 now print 30. A measuring
        // run computes the same difference but leaves the kept figures alone.
        d[i] = v[i] - dev->interval_stats[i];
        if (keep)
            dev->interval_stats[i] = v[i];
    }
    vortel_spin_unlock_irqrestore(&dev->stats_lock);
    print_eight(h, d);
    return 0;
}

int print_data_device(void *data, uint32_t, kvlx_info_data_handle *h)
{
    kvlx_info_printf(h, "%s\n", vortel_channel_bus_name(dev_of(data)->log.channel));
    return 0;
}

int print_phys_usage(void *data, uint32_t, kvlx_info_data_handle *h)
{
    // Loaded once, so the test and the use see the same pointer; without a map the node prints
    // "Unknown".
    md_tree *map = KVLX_LOAD(&dev_of(data)->map);
    if (map == nullptr)
        kvlx_info_printf(h, "Unknown\n");
    else
        kvlx_info_printf(h, "%lu\n", (unsigned long)vlx_mdtree_mapped_sectors(map));
    return 0;
}

// A counter of the device read under its statistics lock.
template <uint64_t vlx_device::*F> int counter(void *data, uint32_t cmd, kvlx_info_desc *rd, kvlx_info_desc *wr)
{
    vlx_device *dev = dev_of(data);
    vortel_spin_lock_irqsave(&dev->stats_lock);
    // The handler below gets the address of this copy, so it runs outside the lock and cannot
    // change the device's counter.
    uint64_t v = dev->*F;
    vortel_spin_unlock_irqrestore(&dev->stats_lock);
    return kvlx_info_handle_cmd(cmd, rd, wr, &v);
}

int discard_enable(void *, uint32_t cmd, kvlx_info_desc *rd, kvlx_info_desc *wr)
{
    uint32_t v = (uint32_t)enable_discard;
    // Command 256 is passed on with a copy of the setting; every other command ends with -EACCES.
    return cmd == 256 ? kvlx_info_handle_cmd(cmd, rd, wr, &v) : -EACCES;
}

// --- the log's directory --------------------------------------------------------------------

int print_used(void *data, uint32_t, kvlx_info_data_handle *h)
{
    kvlx_info_printf(h, "%d\n", (int)KVLX_LOAD(&log_of(data)->chain_count));
    return 0;
}
int print_free(void *data, uint32_t, kvlx_info_data_handle *h)
{
    kvlx_info_printf(h, "%d\n", (int)KVLX_LOAD(&log_of(data)->free_count));
    return 0;
}
int print_total(void *data, uint32_t, kvlx_info_data_handle *h)
{
    vlx_log *log = log_of(data);
    // Two separate loads, so a block changing sides between them can make the sum differ for one
    // read.
    kvlx_info_printf(h, "%d\n", (int)(KVLX_LOAD(&log->chain_count) + KVLX_LOAD(&log->free_count)));
    return 0;
}

// Prints one line of packet counts and one line of state. The figures are loaded one by one while
// the log runs, so they need not agree exactly, and each difference that could fall below zero is
// held at zero for that reason.
int print_log_stats(void *data, uint32_t, kvlx_info_data_handle *h)
{
    vlx_log *log = log_of(data);
    vortel_channel *ch = log->channel;
    // The 1 only keeps the divisions below from dividing by zero.
    const uint64_t packet = log->data_geom.packet != 0 ? log->data_geom.packet : 1;
    const uint64_t chain = KVLX_LOAD(&log->chain_packets);
    const uint64_t free_packets = KVLX_LOAD(&log->free_packets);
    const uint64_t capacity = chain + free_packets;
    const uint64_t raw = (uint64_t)ch->geometry.num_erase_blocks * ch->geometry.eb_data_bytes / packet;
    // What the erase blocks could hold beyond the log's capacity: 1040 packets raw, with 800 in
    // the chain and 200 free, give an overhead of 40.
    const uint64_t overhead = raw > capacity ? raw - capacity : 0;
    // The append block may change while it is looked at: read it again
    // until it stayed the same.
    uint64_t available = 0;
    // At most eight looks, so a busy log cannot hold the reader here; after the eighth the last
    // value is used.
    for (int tries = 0; tries < 8; tries++) {
        const uint16_t tail = KVLX_LOAD(&log->tail);
        uint64_t room = 0;
        if (tail != VLX_NO_EB) {
            const uint64_t usable = vlx_log_eb_packets(log, tail);
            const uint64_t valid = KVLX_LOAD(&log->states[tail].valid);
            // Room left in the append block: 500 usable packets with 420 valid leave 80. It is
            // added to the free packets; without an append block only those count.
            room = usable > valid ? usable - valid : 0;
        }
        available = free_packets + room;
        if (KVLX_LOAD(&log->tail) == tail)
            break;
    }
    // Multiplied over all blocks before the division, so that parts of a packet add up: 100 blocks
    // with 2048 bytes of header and trailer each make 50 packets of 4096, where dividing per block
    // would give 0.
    const uint64_t format =
        (uint64_t)ch->geometry.num_erase_blocks * (log->data_geom.header_area + log->data_geom.trailer) / packet;
    // A block's counter at closing never reads below its valid count; the
    // sums use the larger of the two without storing it.
    uint64_t valid = 0, larger = 0;
    // The log's blocks start at first_eb, so the index is shifted by it.
    for (uint32_t i = 0; i < log->eb_count; i++) {
        const vlx_leb_state *s = &log->states[log->first_eb + i];
        const uint64_t v = KVLX_LOAD(&s->valid), k = KVLX_LOAD(&s->valid_at_close);
        valid += v;
        // A block with 50 valid packets and 60 at closing adds 60 here and 50 to valid; the 10
        // between them show up in the printed difference.
        larger += v > k ? v : k;
    }
    const uint64_t used = larger + format;
    // After the fixed "0.1" come capacity, overhead, chain, available, format, larger less valid,
    // valid, and the rest of the chain. With 800 packets in the chain, 600 in larger and 30 in
    // format, that rest is 170.
    kvlx_info_printf(h, "%s %lu %lu %lu %lu %lu %lu %lu %lu\n", "0.1", (unsigned long)capacity,
                     (unsigned long)overhead, (unsigned long)chain, (unsigned long)available, (unsigned long)format,
                     (unsigned long)(larger - valid), (unsigned long)valid,
                     (unsigned long)(chain > used ? chain - used : 0));
    // The collector may be absent, in which case VLX_NO_EB is printed as its block.
    vlx_gc *gc = KVLX_LOAD(&log->gc);
    kvlx_info_printf(h, "groomEB %u state %u flags 0x%x.\n",
                     (unsigned)(gc != nullptr ? KVLX_LOAD(&gc->active_groom_eb) : VLX_NO_EB),
                     (unsigned)vlx_log_state(log), (unsigned)KVLX_LOAD(&log->flags));
    return 0;
}

int print_stats_static(void *data, uint32_t, kvlx_info_data_handle *h)
{
    const vlx_log_geometry &g = log_of(data)->data_geom;
    // The third figure is what a packet holds besides its payload: 4112 and 4096 give 16.
    kvlx_info_printf(h, "%u %u %u\n", g.packet, g.payload, g.packet - g.payload);
    return 0;
}

int print_prealloc_unused(void *data, uint32_t, kvlx_info_data_handle *h)
{
    vlx_fpa &pool = log_of(data)->mblk.fpa;
    uint64_t n = 0;
    // The pool's lock is taken only once the pool is set up; before that the node prints 0.
    if (pool.initialised) {
        vortel_spin_lock_irqsave(&pool.lock);
        n = pool.nfree;
        vortel_spin_unlock_irqrestore(&pool.lock);
    }
    kvlx_info_printf(h, "%lu\n", (unsigned long)n);
    return 0;
}

} // namespace

int vlx_info_root_create(void)
{
    // A second call finds the directory in place and succeeds without making another.
    if (g_vlx_root != nullptr)
        return 0;
    const kelvane_device_layer_ops *ops = kelvane_device_layer();
    // The directory hangs below the device layer's own root, so without that layer, its callback
    // or its root there is no place for it and the call ends with -ENOENT.
    kvlx_info_node *root = ops != nullptr && ops->info_root != nullptr ? ops->info_root() : nullptr;
    if (root == nullptr)
        return -ENOENT;
    return kvlx_info_create_dir(root, "vlx", &g_vlx_root);
}

void vlx_info_root_remove(void)
{
    if (g_vlx_root != nullptr)
        kvlx_info_remove_node(&g_vlx_root);
    // Null again, so a later vlx_info_root_create starts afresh.
    g_vlx_root = nullptr;
}

kvlx_info_node *vlx_info_root(void) { return g_vlx_root; }

int vlx_log_info_nodes_create(vlx_log *log, kvlx_info_node *parent)
{
    kvlx_info_node *dir = nullptr;
    // Only the directory decides the result. The nodes inside are made on a best-effort basis, so
    // one that fails is simply absent.
    const int rc = kvlx_info_create_dir(parent, log->name, &dir);
    if (rc != 0)
        return rc;
    log->info_dir = dir;
    (void)kvlx_info_create_text(dir, "used_lebs", 0444, print_used, log);
    (void)kvlx_info_create_text(dir, "free_lebs", 0444, print_free, log);
    (void)kvlx_info_create_text(dir, "total_lebs", 0444, print_total, log);
    (void)kvlx_info_create_text(dir, "stats", 0444, print_log_stats, log);
    (void)kvlx_info_create_text(dir, "stats_static", 0444, print_stats_static, log);
    (void)kvlx_info_create_text(dir, "leb_stats_hdr", 0444, vlx_leb_stats_hdr_show, log);
    (void)kvlx_info_create_seqf(dir, "leb_stats", 0444, vlx_leb_stats_ops(), log);
    (void)kvlx_info_create_seqf(dir, "leb_stats_by_seq", 0444, vlx_leb_stats_by_seq_ops(), log);
    // Only a log with persistent trim gets this node.
    if (log->info.persistent_trim)
        (void)kvlx_info_create_seqf(dir, "ptrim_stats", 0444, vlx_ptrim_stats_ops(), log);
    (void)kvlx_info_create_text(dir, "prealloc_unused", 0444, print_prealloc_unused, log);
    return 0;
}

int vlx_device_info_nodes_create(vlx_device *dev)
{
    if (g_vlx_root == nullptr)
        return -ENOENT;
    kvlx_info_node *dir = nullptr;
    int rc = kvlx_info_create_dir(g_vlx_root, dev->name, &dir);
    if (rc != 0)
        return rc;
    // Kept at once, because vlx_device_info_nodes_remove takes a null info_dir to mean that there
    // is nothing to remove.
    dev->info_dir = dir;
    kvlx_info_node *discard = nullptr;
    // This directory is optional: when it cannot be made, its four nodes are left out and the work
    // goes on.
    if (kvlx_info_create_dir(dir, "discard", &discard) == 0) {
        dev->discard_dir = discard;
        (void)kvlx_info_create_proc(discard, "count", KVLX_INFO_UINT64, 0444, counter<&vlx_device::trims_submitted>,
                                    dev, 8);
        (void)kvlx_info_create_proc(discard, "sectors", KVLX_INFO_UINT64, 0444,
                                    counter<&vlx_device::trimmed_sectors>, dev, 8);
        (void)kvlx_info_create_proc(discard, "enable", KVLX_INFO_UINT32, 0444, discard_enable, dev, 4);
        (void)kvlx_info_create_text(discard, "phys_usage", 0444, print_phys_usage, dev);
    }
    kvlx_info_node *tree = nullptr;
    rc = kvlx_info_create_dir(dir, "lrbtree", &tree);
    // Unlike "discard", a missing "lrbtree" fails the whole call. The device's directory is
    // removed and the pointers are cleared, so a later remove returns at its first test.
    if (rc != 0) {
        kvlx_info_remove_node(&dev->info_dir);
        dev->info_dir = nullptr;
        dev->discard_dir = nullptr;
        return rc;
    }
    dev->lrbtree_dir = tree;
    md_tree *map = KVLX_LOAD(&dev->map);
    // The map's nodes are made only if the map exists by now; the directory stays empty otherwise.
    if (map != nullptr)
        (void)vlx_mdtree_info_create(tree, map);
    vlx_log *log = &dev->log;
    // The groomer's nodes are tried only after the log's directory was made.
    if (vlx_log_info_nodes_create(log, dir) == 0)
        (void)vlx_groomer_info_nodes_create(log);
    vlx_gc *gc = KVLX_LOAD(&log->gc);
    if (gc != nullptr) {
        // The channel is filled in before the scanner's nodes are given these figures.
        gc->scan_figures.channel = log->channel;
        (void)vlx_scanner_info_create(dir, &gc->scan_figures, &dev->scanner_dir);
    }
    (void)kvlx_info_create_text(dir, "data_device", 0444, print_data_device, dev);
    (void)kvlx_info_create_text(dir, "request_stats", 0444, print_request_stats, dev);
    (void)kvlx_info_create_text(dir, "interval_request_stats", 0444, print_interval_stats, dev);
    // The storage units' nodes, on a device with a unit table.
    (void)vlx_vsu_info_create(dev);
    return 0;
}

void vlx_device_info_nodes_remove(vlx_device *dev)
{
    if (dev->info_dir == nullptr)
        return;
    // Everything below the device's directory goes first and the directory itself last. The
    // groomer's nodes go before the log's directory for the same reason.
    vlx_vsu_info_remove(dev);
    vlx_log *log = &dev->log;
    vlx_groomer_info_nodes_remove(log);
    vlx_scanner_info_remove(&dev->scanner_dir);
    // Tested one by one, since creation can succeed without the log's or the "discard" directory.
    if (log->info_dir != nullptr)
        kvlx_info_remove_node(&log->info_dir);
    log->info_dir = nullptr;
    // The map's nodes live in "lrbtree" and go with it.
    if (dev->lrbtree_dir != nullptr)
        kvlx_info_remove_node(&dev->lrbtree_dir);
    dev->lrbtree_dir = nullptr;
    if (dev->discard_dir != nullptr)
        kvlx_info_remove_node(&dev->discard_dir);
    dev->discard_dir = nullptr;
    kvlx_info_remove_node(&dev->info_dir);
    // Makes a second call return at once, and marks the device as showing no nodes.
    dev->info_dir = nullptr;
}
