// Synchronous I/O of the driver's own sectors (see vlx_sys_io.h).
#include "ftl/vlx_sys_io.h"

#include <errno.h>

#include "engine/kelvane_request.h"
#include "engine/vlx_inline.h"
#include "engine/vlx_request_build.h"
#include "engine/vortel_channel.h"
#include "ftl/vlx_device.h"
#include "ftl/vlx_log.h"
#include "ftl/vlx_log_format.h"
#include "ftl/vlx_media_read.h"
#include "ftl/vlx_mdtree.h"
#include "ftl/vlx_paddr.h"
#include "ftl/vlx_ra_bitmap.h"
#include "ftl/vlx_vmap.h"
#include "platform/kvlx_sgl.h"
#include "platform/kvlx_util.h"

namespace {

// Moves whole sectors between a caller's buffer and the log, waiting for completion, with the
// metadata map linking keys to packet addresses. A read zeroes the buffer and enumerates the map,
// and the callback fills in each mapped run through the shared walk state. A write goes the other
// way: append, learn the address, map it, mark the packets valid. The operations table gives the
// log the same map and read services through function pointers.
struct read_walk {
    vlx_device *dev;
    uint64_t first;
    uint8_t *buf;
    int rc;
};

// Reads one mapped run's packets, erase block by erase block.
int read_run(uint64_t first, uint64_t len, void *arg, uint64_t addr, lrbtree_record *)
{
    read_walk *w = static_cast<read_walk *>(arg);
    vlx_log *log = &w->dev->log;
    const uint32_t payload = log->data_geom.payload;
    // Addresses below the reserved limit are not read, so their sectors keep the zeros set before
    // the walk.
    if (addr < VLX_PADDR_RESERVED)
        return 0;
    uint8_t *out = w->buf + (first - w->first) * payload;
    uint64_t key = first;
    while (len > 0) {
        const uint16_t eb = vlx_paddr_eb(log, addr);
        const uint32_t idx = vlx_paddr_packet(log, addr);
        const uint64_t usable = vlx_log_eb_usable_packets(log, eb);
        // Checked first because usable - idx is unsigned and would wrap for an index past the end.
        if (idx >= usable) {
            w->rc = -EIO;
            return w->rc;
        }
        // A piece ends at the erase block's last usable packet: with 1000 usable, index 990 and 25
        // sectors left, 10 are read here and 15 after the address is translated.
        const uint64_t n = len < usable - idx ? len : usable - idx;
        const uint64_t at = kelvane_chan_addr(log->data_geom.header_area + idx * log->data_geom.packet, eb, 0);
        int rc = vlx_media_read_packets(log->channel, at, log->actx.packet_format, out, n, key, VLX_PKT_NOTE);
        if (rc != 0) {
            w->rc = rc;
            return rc;
        }
        out += n * payload;
        key += n;
        len -= n;
        if (len > 0) {
            addr = vlx_packet_addr_translate(log, addr, n);
            if (addr == VLX_PADDR_NONE) {
                w->rc = -EIO;
                return w->rc;
            }
        }
    }
    return 0;
}

int map_system(vlx_log *log, uint64_t first, uint64_t count, uint64_t paddr)
{
    vlx_release_ctx rctx = {VLX_RELEASE_NOTE, nullptr};
    // The tree call reports its net change here, but it is dropped: this path does no usage
    // accounting.
    int64_t net = 0;
    return vlx_mdtree_add(log->device->map, first, count, paddr, &net, &rctx);
}

int unmap_system(vlx_log *log, uint64_t first, uint64_t count)
{
    vlx_release_ctx rctx = {VLX_RELEASE_NOTE, nullptr};
    int64_t net = 0;
    return vlx_mdtree_update(log->device->map, first, count, 0, LRBTREE_LIMIT_ALL, &net, &rctx);
}

int read_system(vlx_log *log, uint64_t first, uint64_t count, void *buf)
{
    return vlx_sys_read_sync(log->device, first, count, buf);
}

} // namespace

const vlx_log_map_ops vlx_sys_map_ops = {map_system, unmap_system, read_system};

int vlx_sys_read_sync(vlx_device *dev, uint64_t first, uint64_t count, void *buf)
{
    if (dev == nullptr || dev->map == nullptr)
        return -EINVAL;
    kvlx_memset(buf, 0, count * dev->log.data_geom.payload);
    read_walk w = {dev, first, static_cast<uint8_t *>(buf), 0};
    const lrbtree_enum_ops ops = {read_run, nullptr, nullptr};
    const int rc = md_tree_enumerate(dev->map, first, count, &ops, &w, MD_TREE_ENUM_MERGE);
    if (w.rc != 0)
        return w.rc;
    // -ENOENT means nothing was mapped; the zeroed buffer is already the right answer.
    return rc == -ENOENT ? 0 : rc;
}

int vlx_sys_write_sync(vlx_device *dev, uint64_t first, uint64_t count, const void *buf)
{
    if (dev == nullptr || dev->map == nullptr)
        return -EINVAL;
    vlx_log *log = &dev->log;
    vortel_ioctx *io = vortel_request_alloc(log->channel, VORTEL_ALLOC_WAIT);
    if (io == nullptr)
        return vortel_request_alloc_error(log->channel);
    kelvane_request *r = io->request;
    vortel_request_set_append(r, 3);
    vortel_request_set_packet_write(r, log->actx.packet_format, VLX_PKT_NOTE, count, first);
    r->packet_count = count;
    // The length is passed as 32 bits, so count times the payload must stay below 4 GiB.
    int rc = kvlx_sgl_map_bytes(r->sgl, buf, (uint32_t)(count * log->data_geom.payload));
    if (rc != 0) {
        vortel_request_free(r);
        return rc;
    }
    uint64_t where = 0;
    rc = vortel_request_submit_wait(io, &where, nullptr, nullptr);
    if (rc != 0)
        return rc;
    const uint16_t eb = vlx_log_addr_eb(where);
    const uint64_t paddr = vlx_paddr_from_offset(log, eb, vlx_log_addr_offset(where));
    // Mapping waits for the append to succeed, so a failed write leaves the older mapping in
    // place.
    rc = map_system(log, first, count, paddr);
    return rc != 0 ? rc : vlx_vmap_mark_valid(log, eb, vlx_paddr_packet(log, paddr), (uint32_t)count);
}
