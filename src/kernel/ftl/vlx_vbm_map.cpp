// The reload of the persisted bitmaps' holders and positions at attach,
// from the metadata map (see vlx_vbm.h).
#include <errno.h>

#include "engine/vortel_channel.h"
#include "ftl/vlx_device.h"
#include "ftl/vlx_log.h"
#include "ftl/vlx_log_format.h"
#include "ftl/vlx_mdtree.h"
#include "ftl/vlx_paddr.h"
#include "ftl/vlx_sys_io.h"
#include "ftl/vlx_vbm.h"
#include "platform/kvlx_lock.h"
#include "platform/kvlx_log.h"
#include "platform/kvlx_util.h"
#include "platform/kvlx_vmalloc.h"

namespace {

constexpr uint64_t kVbmKeys = 0x1000000;

// A bitmap being joined from the map's runs.
struct bitmap_walk {
    vlx_log *log;
    uint64_t key;      // the next key expected
    uint64_t addr;     // the packet address expected for it
    uint32_t have;     // keys joined so far
    uint16_t eb;       // the block it belongs to
    uint16_t holder;   // the block of its first packet
    uint64_t first_addr;
    uint8_t *found;    // per block: any key of its bitmap mapped
    int rc;
};

void finish_if_whole(bitmap_walk *w)
{
    vlx_log *log = w->log;
    if (w->eb == VLX_NO_EB || w->have != vlx_vbm_packets(log))
        return;
    vlx_leb_state *s = &log->states[w->eb];
    if (KVLX_LOAD(&s->func.state) == VLX_LEB_FUNC_CLOSED && log->states[w->holder].seq >= s->seq) {
        s->vbm_holder = w->holder;
        const uint32_t packet = vlx_paddr_packet(log, w->first_addr);
        s->vbm_offset = log->data_geom.header_area + packet * log->data_geom.packet;
    }
    w->eb = VLX_NO_EB;
}

// Runs of the map's bitmap keys, in key order: a piece continues the
// bitmap under way when its key and packet address follow on, in the block
// after the one the bitmap reached; anything else drops it. Only a run
// starting at a block's first key begins a bitmap.
int bitmap_run(uint64_t first, uint64_t len, void *arg, uint64_t addr, lrbtree_record *)
{
    bitmap_walk *w = static_cast<bitmap_walk *>(arg);
    vlx_log *log = w->log;
    const uint32_t k = log->eb_table.sectors;
    if (k < 2 || addr < VLX_PADDR_RESERVED)
        return 0;
    const uint64_t rel = first - VLX_KEY_VBM;
    if (rel / k >= log->channel->geometry.num_erase_blocks) {
        w->rc = -EINVAL;
        return -EINVAL;
    }
    w->found[rel / k] = 1;
    uint64_t at = first, a = addr, left = len;
    while (left > 0) {
        const uint64_t in_block = k - (at - VLX_KEY_VBM) % k;
        const uint64_t n = left < in_block ? left : in_block;
        // The address expected was advanced along the chain, so a bitmap
        // continued in the next block of the log joins too.
        const bool joined = w->eb != VLX_NO_EB && at == w->key && a == w->addr;
        if (!joined) {
            w->eb = VLX_NO_EB;
            if ((at - VLX_KEY_VBM) % k == 0) {
                w->eb = (uint16_t)((at - VLX_KEY_VBM) / k);
                w->holder = vlx_paddr_eb(log, a);
                w->first_addr = a;
                w->have = 0;
            }
        }
        if (w->eb != VLX_NO_EB) {
            w->have += (uint32_t)n;
            w->key = at + n;
            w->addr = vlx_packet_addr_translate(log, a, n);
            finish_if_whole(w);
        }
        at += n;
        left -= n;
        if (left > 0)
            a = vlx_packet_addr_translate(log, a, n);
    }
    return 0;
}

// An unmapped gap ends any bitmap under way.
int bitmap_gap(uint64_t, uint64_t, void *arg)
{
    static_cast<bitmap_walk *>(arg)->eb = VLX_NO_EB;
    return 0;
}

} // namespace

int vlx_vbm_positions_load(vlx_log *log, int skip_media)
{
    if (!log->info.persistent_trim)
        return 0;
    vlx_device *dev = log->device;
    vortel_channel *ch = log->channel;
    const uint32_t ebs = ch->geometry.num_erase_blocks;
    if (dev == nullptr || dev->map == nullptr || log->eb_table.sectors < 2)
        return 0;
    uint8_t *found = static_cast<uint8_t *>(kvlx_vmalloc(ebs));
    if (found == nullptr)
        return -ENOMEM;
    kvlx_memset(found, 0, ebs);
    for (uint32_t e = 0; e < ebs; e++) {
        log->states[e].vbm_holder = VLX_NO_EB;
        log->states[e].vbm_offset = 0;
    }
    // 1. The complete bitmaps.
    bitmap_walk w = {log, 0, VLX_PADDR_NONE, 0, VLX_NO_EB, VLX_NO_EB, 0, found, 0};
    const lrbtree_enum_ops ops = {bitmap_run, bitmap_gap, nullptr};
    int rc = md_tree_enumerate(dev->map, VLX_KEY_VBM, kVbmKeys, &ops, &w, MD_TREE_ENUM_MERGE);
    if (w.rc != 0)
        rc = w.rc;
    else if (rc == -ENOENT)
        rc = 0;
    // 2. What is left of an incomplete one goes from the map.
    for (uint32_t e = 0; rc == 0 && e < ebs; e++)
        if (found[e] && log->states[e].vbm_holder == VLX_NO_EB && log->map_ops != nullptr)
            rc = log->map_ops->unmap_system(log, vlx_vbm_key(log, (uint16_t)e), vlx_vbm_packets(log));
    kvlx_vfree(found, ebs);
    if (rc != 0)
        return rc;
    // 3. The positions, from the bitmaps' headers.
    if (!skip_media) {
        uint8_t *sector = static_cast<uint8_t *>(kvlx_vmalloc(log->data_geom.payload));
        if (sector == nullptr)
            return -ENOMEM;
        uint32_t n = 0;
        for (uint16_t eb = log->head; rc == 0 && eb != VLX_NO_EB && n <= log->eb_count;
             eb = log->states[eb].next, n++) {
            vlx_leb_state *s = &log->states[eb];
            if (s->vbm_holder == VLX_NO_EB) {
                vlx_vbm_eb_reset(log, eb);
                continue;
            }
            rc = vlx_sys_read_sync(dev, vlx_vbm_key(log, eb), 1, sector);
            if (rc == 0)
                s->vbm_persisted = s->vbm_inflight = vlx_get64(sector + 8);
        }
        kvlx_vfree(sector, log->data_geom.payload);
        if (rc != 0)
            return rc;
    }
    // 4. The pending list in persisted order.
    vlx_vbm_sort_pending(log);
    return 0;
}
