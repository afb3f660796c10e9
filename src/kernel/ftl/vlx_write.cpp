// Write reservation and completion, the replacement callback and the
// queries over the metadata map.
#include "ftl/vlx_write.h"

#include <errno.h>

#include "engine/vlx_channel_client_ops.h"
#include "engine/vortel_channel.h"
#include "ftl/vlx_device.h"
#include "ftl/vlx_log.h"
#include "ftl/vlx_mdtree.h"
#include "ftl/vlx_paddr.h"
#include "ftl/vlx_ra_bitmap.h"
#include "ftl/vlx_vmap.h"
#include "platform/kvlx_lock.h"
#include "platform/kvlx_log.h"
#include "platform/kvlx_util.h"
#include "ftl/vlx_groomer.h"
#include "ftl/vlx_vsu.h"

namespace {

// What a write needs beyond its own sectors and those in flight.
uint64_t headroom(vlx_log *log, uint32_t ebs)
{
    return (uint64_t)ebs * log->eb_packets + vlx_mblk_resident(&log->mblk) * log->mblk.sectors_per_block;
}

void gauge(vlx_device *dev, uint64_t in_flight)
{
    if (dev->disk != nullptr)
        kvlx_set_gd_in_flight(dev->disk, (int)in_flight);
}

void fail_log(vlx_log *log, uint64_t a, uint64_t b)
{
    if (vlx_log_state(log) != VLX_LOG_UNRECOVERABLE_ERROR)
        vlx_log_fail(log, VLX_LOG_FAIL_METADATA, a, b);
}

int next_eb(vlx_log *log, uint16_t *eb)
{
    const vlx_channel_client_ops *ops = KVLX_LOAD(&log->channel->client_ops);
    if (ops == nullptr || ops->next_append_eb == nullptr)
        return -ENOTTY;
    return ops->next_append_eb(log->channel, eb, nullptr);
}

} // namespace

int vlx_write_reserve_space(vlx_log *log, uint64_t sectors, int may_wait)
{
    vlx_device *dev = log->device;
    if (dev == nullptr)
        return -EIO;
    vortel_spin_lock_irqsave(&dev->stats_lock);
    uint64_t need = sectors + dev->sectors_in_flight + headroom(log, VLX_WRITE_HEADROOM_EBS);
    bool admit = need < KVLX_LOAD(&log->free_packets);
    int rc = 0;
    while (!admit) {
        const uint64_t free_packets = KVLX_LOAD(&log->free_packets);
        if (KVLX_LOAD(&dev->write_mode) != VLX_WRITE_MODE_NORMAL &&
            sectors + dev->sectors_in_flight + (uint64_t)VLX_WRITE_REDUCED_HEADROOM_EBS * log->eb_packets <
                free_packets) {
            admit = true;
            break;
        }
        const int32_t state = vlx_log_state(log);
        if (state == VLX_LOG_UNRECOVERABLE_ERROR) {
            rc = -EIO;
            break;
        }
        if (state == VLX_LOG_AGENTS_QUIESCING || state == VLX_LOG_AGENTS_STOPPED) {
            if (KVLX_LOAD(&log->free_count) > 2)
                admit = true;
            else
                rc = -EIO;
            break;
        }
        if (!may_wait) {
            rc = -ENOSPC;
            break;
        }
        vortel_condvar_timedwait(&log->space_cv, &dev->stats_lock, VLX_WRITE_SPACE_WAIT_US);
        need = sectors + dev->sectors_in_flight + headroom(log, VLX_WRITE_HEADROOM_EBS);
        admit = need < KVLX_LOAD(&log->free_packets);
    }
    uint64_t in_flight = 0;
    if (admit) {
        dev->writes_issued++;
        dev->writes_in_flight++;
        dev->sectors_in_flight += sectors;
        in_flight = dev->writes_in_flight;
    }
    vortel_spin_unlock_irqrestore(&dev->stats_lock);
    if (admit)
        gauge(dev, in_flight);
    return rc;
}

void vlx_write_account_done(vlx_log *log, uint64_t reserved, uint64_t completed)
{
    vlx_device *dev = log->device;
    if (dev == nullptr)
        return;
    vortel_spin_lock_irqsave(&dev->stats_lock);
    dev->sectors_in_flight -= reserved;
    if (completed == 0)
        dev->writes_issued--;
    else
        dev->sectors_written += completed;
    dev->writes_in_flight--;
    const uint64_t in_flight = dev->writes_in_flight;
    vortel_spin_unlock_irqrestore(&dev->stats_lock);
    gauge(dev, in_flight);
}

int vlx_write_prepare(kelvane_request **slot, vlx_log *log, uint64_t first, uint64_t count, int may_wait)
{
    int rc = vlx_write_reserve_space(log, count, may_wait);
    if (rc != 0)
        return rc;
    if (vlx_device_state(log->device) == VLX_DEV_UNRECOVERABLE_ERROR) {
        vlx_write_account_done(log, count, 0);
        return -EIO;
    }
    if (*slot == nullptr &&
        vortel_request_alloc_chained(log->channel, may_wait ? VORTEL_ALLOC_WAIT : 0, slot) == nullptr) {
        vlx_write_account_done(log, count, 0);
        return -ENOMEM;
    }
    vlx_write_ctx *ctx = vlx_write_ctx_of(*slot);
    kvlx_memset(ctx, 0, sizeof(*ctx));
    ctx->log = log;
    ctx->first = first;
    ctx->count = count;
    ctx->node.first = first;
    ctx->node.count = count;
    vlx_list_init(&ctx->node.link);
    return 0;
}

int vlx_write_complete_metadata(kelvane_request *req)
{
    vlx_write_ctx *ctx = vlx_write_ctx_of(req);
    vlx_log *log = ctx->log;
    vlx_device *dev = log->device;
    const uint16_t eb = req->addr_eb;
    const uint32_t offset = req->addr_offset;
    const uint64_t paddr = vlx_paddr_from_offset(log, eb, offset);
    const uint32_t packet = vlx_paddr_packet(log, paddr);
    uint64_t note[VLX_CACHE_AGE_COUNTERS] = {};
    vlx_release_ctx rctx = {ctx->cache_state, note};
    int64_t net = 0;

    if (dev->disk != nullptr)
        kvlx_mark_lock_pending(dev->disk);
    int rc = vlx_mdtree_add(dev->map, ctx->first, ctx->count, paddr, &net, &rctx);
    if (dev->disk != nullptr)
        kvlx_unmark_lock_pending(dev->disk);
    if (rc != 0) {
        kvlx_print("<3>vlxerr %s: Failed to record sectors in LRBTree nv_addr: %d+%d\n", vlx_device_name(dev), (int)eb,
                   (int)offset);
        vortel_request_print(req, "LRBTFAIL: ", 0);
        fail_log(log, eb, offset);
        return rc;
    }

    // A storage-unit accounting error is reported, but the packets are
    // marked valid all the same: mapped packets left invalid would be
    // erased by the groomer.
    int vsu_rc = vlx_vsu_account_range(dev, ctx->first, ctx->count, net, 0);
    if (vsu_rc < 0 && vsu_rc != -ENXIO)
        kvlx_print("<3>vlxerr %s: write failed to update VSU accounting: %d\n", vlx_device_name(dev), vsu_rc);
    else
        vsu_rc = 0;

    rc = vlx_vmap_mark_valid(log, eb, packet, (uint32_t)ctx->count);
    if (rc != 0) {
        kvlx_print("<3>vlxerr %s: Failed to record packets in validity map %u+%u %u,%u %lu-%lu\n",
                   vlx_device_name(dev), (unsigned)eb, (unsigned)offset, (unsigned)eb, (unsigned)packet,
                   (unsigned long)ctx->first, (unsigned long)(ctx->first + ctx->count));
        fail_log(log, eb, offset);
        return rc;
    }

    if (!log->info.cache_format)
        return vsu_rc;
    rc = vlx_cstate_record_write(log, eb, packet, (uint32_t)ctx->count, ctx->cache_state);
    if (rc != 0) {
        kvlx_print("<3>vlxerr %s: Failed to record cache information %u+%u %u,%u %lu-%lu\n", vlx_device_name(dev),
                   (unsigned)eb, (unsigned)offset, (unsigned)eb, (unsigned)packet, (unsigned long)ctx->first,
                   (unsigned long)(ctx->first + ctx->count));
        fail_log(log, eb, offset);
        kvlx_print("<3>vlxerr %s: Failed to record sectors in digest nv_addr: %d+%d\n", vlx_device_name(dev),
                   (int)eb, (int)offset);
        vortel_request_print(req, "DGSTFAIL: ", 0);
        return rc;
    }
    return vsu_rc;
}

int vlx_write_on_replace(lrbtree *, void *arg, uint64_t first, uint64_t addr, uint32_t len, void *ctx)
{
    auto *dev = static_cast<vlx_device *>(arg);
    vlx_log *log = &dev->log;
    if (addr < VLX_PADDR_RESERVED || len == 0)
        return 0;
    uint16_t eb = vlx_paddr_eb(log, addr);
    uint32_t idx = vlx_paddr_packet(log, addr);
    uint32_t left = len;
    for (;;) {
        const uint64_t usable = vlx_log_eb_usable_packets(log, eb);
        const uint32_t room = usable > idx ? (uint32_t)(usable - idx) : 0;
        const uint32_t n = left < room ? left : room;
        int rc = 0;
        if (n > 0) {
            vlx_groomer *g = nullptr;
            const bool grooming = vlx_groomer_lock_if_grooming(log, &g, eb);
            if (log->info.cache_format) {
                vlx_leb_state *s = &log->states[eb];
                vortel_spin_lock_irqsave(&s->bitmap_lock);
                rc = vlx_vmap_invalidate(log, eb, idx, n);
                if (rc == 0 && first < (1ull << 48))
                    rc = vlx_cstate_release(log, eb, idx, n, static_cast<const vlx_release_ctx *>(ctx));
                vortel_spin_unlock_irqrestore(&s->bitmap_lock);
            } else {
                rc = vlx_vmap_invalidate(log, eb, idx, n);
            }
            if (grooming) {
                vlx_groomer_mark_stale(g, idx, n);
                vlx_groomer_unlock(&g);
            }
        }
        if (rc != 0)
            return rc;
        left -= n;
        if (left == 0)
            return 0;
        rc = next_eb(log, &eb);
        if (rc != 0)
            return rc;
        idx = 0;
        first += n;
    }
}

// --- queries ---------------------------------------------------------------------------------

uint64_t vlx_log_data_bytes(vlx_device *dev) { return vlx_mblk_resident(&dev->log.mblk) * 4096ull; }

namespace {

int add_run(uint64_t, uint64_t len, void *arg, uint64_t, lrbtree_record *)
{
    *static_cast<uint64_t *>(arg) += len;
    return 0;
}

int store_addr(uint64_t, uint64_t, void *arg, uint64_t addr, lrbtree_record *)
{
    *static_cast<uint64_t *>(arg) = addr;
    return 0;
}

struct ranges_walk {
    vlx_vsu_ranges *r;
    bool started;
    // The end of the last run seen, kept past the array's capacity so that
    // the runs that did not fit are counted as runs, not as pieces.
    uint64_t last_end;
};

int collect_range(uint64_t first, uint64_t len, void *arg, uint64_t, lrbtree_record *)
{
    auto *w = static_cast<ranges_walk *>(arg);
    vlx_vsu_ranges *r = w->r;
    const bool joins = w->started && w->last_end == first;
    w->last_end = first + len;
    if (joins) {
        if (r->overflow == 0)
            r->ranges[r->returned - 1].length += len;
        return 0;
    }
    w->started = true;
    if (r->returned >= r->capacity) {
        r->overflow++;
        return 0;
    }
    r->ranges[r->returned].start = first;
    r->ranges[r->returned].length = len;
    r->returned++;
    return 0;
}

} // namespace

int vlx_count_sectors_inuse(vlx_device *dev, uint64_t first, uint64_t count, uint64_t *total)
{
    *total = 0;
    const lrbtree_enum_ops ops = {add_run, nullptr, nullptr};
    int rc = md_tree_enumerate(dev->map, first, count, &ops, total, MD_TREE_ENUM_MERGE);
    return rc == -ENOENT ? 0 : rc;
}

int vlx_locate_sector(vlx_device *dev, uint64_t sector, uint16_t *eb, uint32_t *offset)
{
    uint64_t addr = 0;
    const lrbtree_enum_ops ops = {store_addr, nullptr, nullptr};
    int rc = md_tree_enumerate(dev->map, sector, 1, &ops, &addr, 0);
    if (rc == 0 && addr < VLX_PADDR_RESERVED)
        rc = -ENOENT;
    if (rc != 0)
        return rc;
    vlx_log *log = &dev->log;
    const uint16_t e = vlx_paddr_eb(log, addr);
    if ((addr - VLX_PADDR_RESERVED) / log->stride > 0xFFFF || !vlx_log_eb_in_range(log, e)) {
        kvlx_print("<3>vlxerr %s: LRBTree points to an erase block outside of log: %d\n", vlx_device_name(dev),
                   (int)((addr - VLX_PADDR_RESERVED) / log->stride));
        return -EINVAL;
    }
    *eb = e;
    *offset = vlx_paddr_packet(log, addr) * log->data_geom.packet + log->data_geom.header_area;
    return 0;
}

int vlx_vsu_get_ranges(vlx_device *dev, vlx_vsu_ranges *r)
{
    uint64_t base = 0;
    bool unit = false;
    if (r->vsu_id != VLX_VSU_NONE) {
        int rc = vlx_vsu_base_sector(dev, r->vsu_id, &base);
        if (rc == 0)
            unit = true;
        else if (rc != -ENXIO)
            return rc;
    }
    r->returned = 0;
    r->overflow = 0;
    ranges_walk w = {r, false, 0};
    const lrbtree_enum_ops ops = {collect_range, nullptr, nullptr};
    int rc = md_tree_enumerate(dev->map, r->first + base, r->count, &ops, &w, 0);
    if (rc == -EAGAIN || rc == -ENOENT)
        rc = 0;
    if (unit)
        for (uint32_t i = 0; i < r->returned; i++)
            r->ranges[i].start -= base;
    return rc;
}
