// The read path: the run is looked up in the metadata map, every mapped
// extent becomes one or two read requests that land in their slice of the
// unit's buffer, unmapped gaps become zero reads that never touch the media,
// and the read proceeds in passes when it runs out of requests or meets a
// frozen erase block.
#include <errno.h>

#include "engine/vlx_request_build.h"
#include "engine/vlx_submit.h"
#include "engine/vortel_channel.h"
#include "frontend/vlx_bio.h"
#include "frontend/vlx_bio_internal.h"
#include "ftl/vlx_cache_client.h"
#include "ftl/vlx_gc.h"
#include "ftl/vlx_mdtree.h"
#include "ftl/vlx_paddr.h"
#include "ftl/vlx_ra_bitmap.h"
#include "platform/kvlx_log.h"
#include "platform/kvlx_time.h"
#include "platform/kvlx_util.h"

namespace {

// The read context, in the private area of the unit's own request, which
// heads the chain of every pass.
struct vlx_read_ctx {
    vlx_wait_chain wait;
    kvlx_bio *bio;
    uint64_t first;
    uint64_t next;
    uint64_t left;
    kelvane_request *chain;  // head of this pass's chain, null until a request is built
    kelvane_request *handed; // the request handed to the pass and not yet used
    vlx_list_node spares;    // requests kept from the previous chain
};
static_assert(sizeof(vlx_read_ctx) <= KVLX_BIO_PRIV_OFFSET, "the read context fits before the unit");

inline vlx_read_ctx *read_ctx_of(kelvane_request *r) { return reinterpret_cast<vlx_read_ctx *>(r->priv); }

// One pass over the map: the context, and whether the read was left
// waiting on a frozen erase block. From then on the block's release may
// resume the read on another thread at once, so the pass touches the
// context no more.
struct vlx_read_pass {
    vlx_read_ctx *ctx;
    bool parked;
};

// Requests that read media carry this mark, so that the completion drops
// their erase block's reader.
constexpr int32_t kReadsMedia = 1;

bool run_pass(vlx_read_ctx *ctx, bool in_engine, vlx_list_node *free_list);
int read_complete(kelvane_request *leader, vlx_list_node *free_list);

void drop_reader(vlx_log *log, uint16_t eb)
{
    if (eb < log->channel->geometry.num_erase_blocks)
        kvlx_atomic_sub(1, &log->states[eb].readers);
}

void free_spares(vlx_read_ctx *ctx)
{
    while (!vlx_list_empty(&ctx->spares)) {
        vlx_list_node *n = ctx->spares.next;
        vlx_list_del_init(n);
        vortel_request_free(kelvane_request_from_group(n));
    }
}

// The chain's members other than its head, unlinked (the head keeps its
// place as the unit's own request).
void detach_members(kelvane_request *head, vlx_list_node *to)
{
    while (!vlx_list_empty(&head->group)) {
        vlx_list_node *n = head->group.next;
        vlx_list_del_init(n);
        vlx_list_add_tail(n, to);
    }
}

kelvane_request *take_request(vlx_read_ctx *ctx)
{
    kvlx_bio *bio = ctx->bio;
    if (ctx->handed != nullptr) {
        kelvane_request *r = ctx->handed;
        ctx->handed = nullptr;
        ctx->chain = r;
        return r;
    }
    kelvane_request *head = ctx->chain;
    if (!vlx_list_empty(&ctx->spares)) {
        vlx_list_node *n = ctx->spares.next;
        vlx_list_del_init(n);
        kelvane_request *r = kelvane_request_from_group(n);
        vortel_request_reset(r);
        vlx_list_add_tail(&r->group, &head->group);
        KVLX_ADD_FETCH(&head->member_count, 1);
        return r;
    }
    return vortel_request_alloc_chained(bio->dev->log.channel, 0, &ctx->chain);
}

int map_slice(vlx_read_ctx *ctx, kelvane_request *r, uint64_t first, uint32_t size)
{
    kvlx_bio *bio = ctx->bio;
    const uint64_t offset = (first - ctx->first) * vlx_dev_sector_size(bio->dev);
    r->sgl = bio->sgl;
    int rc = kvlx_sgl_dma_slice(bio->sgl, r->dma_map, (uint32_t)offset, size);
    if (rc != 0)
        return rc;
    r->mapped = r->dma_map;
    return 0;
}

void advance(vlx_read_ctx *ctx, uint64_t count)
{
    ctx->next += count;
    ctx->left -= count;
}

int build_read(vlx_read_pass *pass, uint16_t eb, uint32_t offset, uint32_t packet, uint64_t first, uint64_t count)
{
    vlx_read_ctx *ctx = pass->ctx;
    kvlx_bio *bio = ctx->bio;
    vlx_device *dev = bio->dev;
    vlx_log *log = &dev->log;
    vlx_leb_state *s = &log->states[eb];
    kvlx_atomic_add(1, &s->readers);
    if (KVLX_LOAD(&s->frozen)) {
        kvlx_atomic_sub(1, &s->readers);
        if (ctx->chain == nullptr) {
            // Nothing of this pass was built: the read waits on the block and
            // its release resumes it; the spares go back to the pool.
            free_spares(ctx);
            vortel_spin_lock_irqsave(&s->freeze_lock);
            const bool still = KVLX_LOAD(&s->frozen) != 0;
            if (still) {
                vlx_list_add_tail(&ctx->wait.link, &s->waiting);
                pass->parked = true;
            }
            vortel_spin_unlock_irqrestore(&s->freeze_lock);
            if (!still) {
                kvlx_atomic_add(1, &s->readers);
                goto thawed;
            }
        }
        return -EAGAIN;
    }
thawed:
    if (log->info.cache_format)
        vlx_eb_valid_noop(log, eb, packet, (uint32_t)count, 0);
    {
        kelvane_request *r = take_request(ctx);
        if (r == nullptr) {
            kvlx_atomic_sub(1, &s->readers);
            return -EAGAIN;
        }
        const uint32_t size = (uint32_t)(count * vlx_dev_sector_size(dev));
        vortel_request_set_read(r);
        vortel_request_set_read_range(r, kelvane_chan_addr(offset, eb, 0), size);
        r->op = KELVANE_OP_PACKETS;
        kvlx_memcpy(r->packet_format, log->actx.packet_format, sizeof(r->packet_format));
        r->packet_count = count;
        r->header_word = first;
        r->header_kind = first > VLX_SYSTEM_SECTOR_BASE - 1 ? VLX_NOTE_OPCODE : VLX_DATA_OPCODE;
        int rc = map_slice(ctx, r, first, size);
        if (rc != 0) {
            kvlx_print("<3>vlxerr %s: failed to map bio buffer to request: %d\n", vlx_device_name(dev), rc);
            kvlx_atomic_sub(1, &s->readers);
            return -1;
        }
        r->cb_value = kReadsMedia;
    }
    advance(ctx, count);
    return 0;
}

int on_mapped(uint64_t first, uint64_t count, void *arg, uint64_t addr, lrbtree_record *)
{
    auto *pass = static_cast<vlx_read_pass *>(arg);
    vlx_read_ctx *ctx = pass->ctx;
    vlx_device *dev = ctx->bio->dev;
    vlx_log *log = &dev->log;
    if (count > vlx_dev_max_request_sectors(dev))
        return -EINVAL;
    const uint16_t eb = vlx_paddr_eb(log, addr);
    const uint32_t packet = vlx_paddr_packet(log, addr);
    if (eb < log->first_eb || eb >= (uint32_t)log->first_eb + log->eb_count)
        return -EINVAL;
    const uint64_t usable = vlx_log_eb_usable_packets(log, eb);
    const uint64_t fits = usable > packet ? usable - packet : 0;
    const uint32_t header = log->data_geom.header_area;
    const uint32_t stride = log->data_geom.packet;
    if (count <= fits)
        return build_read(pass, eb, header + packet * stride, packet, first, count);
    // The extent runs over the erase block's usable end: the rest lies at
    // the start of the next block of the log and must fit there.
    const uint64_t addr2 = vlx_packet_addr_translate(log, addr, fits);
    if (addr2 == VLX_PADDR_NONE)
        return -EINVAL;
    const uint16_t eb2 = vlx_paddr_eb(log, addr2);
    const uint32_t packet2 = vlx_paddr_packet(log, addr2);
    if (eb2 < log->first_eb || eb2 >= (uint32_t)log->first_eb + log->eb_count)
        return -EINVAL;
    const uint64_t usable2 = vlx_log_eb_usable_packets(log, eb2);
    if (count - fits > (usable2 > packet2 ? usable2 - packet2 : 0))
        return -EINVAL;
    if (fits > 0) {
        int rc = build_read(pass, eb, header + packet * stride, packet, first, fits);
        if (rc != 0)
            return rc;
    }
    return build_read(pass, eb2, header + packet2 * stride, packet2, first + fits, count - fits);
}

int on_unmapped(uint64_t first, uint64_t count, void *arg)
{
    vlx_read_ctx *ctx = static_cast<vlx_read_pass *>(arg)->ctx;
    kvlx_bio *bio = ctx->bio;
    vlx_device *dev = bio->dev;
    if (count > vlx_dev_max_request_sectors(dev))
        return -E2BIG;
    if (dev->log.info.cache_format && (bio->flags & KVLX_BIO_F_CACHE_READ)) {
        const auto fill = vlx_cache_hook_enter(vlx_cache_client_table.fill_range);
        if (fill == nullptr)
            return -ENXIO;
        int rc = fill(ctx, first, count);
        vlx_cache_hook_leave();
        if (rc != 0)
            return rc;
        advance(ctx, count);
        return 0;
    }
    kelvane_request *r = take_request(ctx);
    if (r == nullptr)
        return -EAGAIN;
    const uint32_t size = (uint32_t)(count * vlx_dev_sector_size(dev));
    vortel_request_set_read(r);
    vortel_request_set_read_range(r, kelvane_chan_addr(0, VLX_NO_EB, 0), size);
    r->op = KELVANE_OP_ZEROS;
    kvlx_memcpy(r->packet_format, dev->log.actx.packet_format, sizeof(r->packet_format));
    if (map_slice(ctx, r, first, size) != 0) {
        kvlx_print("<3>vlxerr %s: failed to map bio buffer to request\n", vlx_device_name(dev));
        return -1;
    }
    advance(ctx, count);
    return 0;
}

// A reserved mark in the map (no packet behind it) reads as unwritten.
int on_extent(uint64_t first, uint64_t count, void *arg, uint64_t addr, lrbtree_record *rec)
{
    if (addr < VLX_PADDR_RESERVED)
        return on_unmapped(first, count, arg);
    return on_mapped(first, count, arg, addr, rec);
}

const lrbtree_enum_ops kReadOps = {on_extent, on_unmapped, nullptr};

// The caching client is told of a cache read about to be submitted.
void notice_cache_read(kvlx_bio *bio)
{
    const auto notice = vlx_cache_hook_enter(vlx_cache_client_table.read_notice);
    if (notice == nullptr)
        return;
    notice(bio);
    vlx_cache_hook_leave();
}

void drop_chain_readers(vlx_log *log, kelvane_request *head)
{
    for (kelvane_request *m = head; m != nullptr; m = vortel_group_next(head, m))
        if (m->cb_value == kReadsMedia) {
            drop_reader(log, m->addr_eb);
            m->cb_value = 0;
        }
}

void end_read(vlx_read_ctx *ctx, int error, bool in_engine, vlx_list_node *free_list)
{
    kvlx_bio *bio = ctx->bio;
    vlx_device *dev = bio->dev;
    kelvane_request *head = bio->req;
    const uint64_t size = bio->size;
    for (kelvane_request *m = head; m != nullptr; m = vortel_group_next(head, m))
        if (m->flags & KELVANE_RF_BAD_SIZE)
            bio->flags |= KVLX_BIO_F_MARKED;
    free_spares(ctx);
    if (!in_engine || (bio->flags & KVLX_BIO_F_SYNC)) {
        // The engine frees an asynchronous unit's whole group; otherwise the
        // members go now (to the engine's free list from a completion).
        vlx_list_node members;
        vlx_list_init(&members);
        detach_members(head, &members);
        if (in_engine)
            vlx_list_splice_tail(&members, free_list);
        else
            vortel_request_free_list(&members);
        head->member_count = 1;
    }
    if (error == 0 && dev->disk != nullptr)
        kvlx_disk_stat_read_update(dev->disk, size);
    // The books close before the acknowledgement, after which the submitter
    // may take the device down.
    vortel_spin_lock_irqsave(&dev->stats_lock);
    dev->bytes_read += size;
    dev->reads_in_flight--;
    vortel_spin_unlock_irqrestore(&dev->stats_lock);
    if (in_engine)
        vlx_bio_complete_from_engine(bio, size, error);
    else
        kvlx_bio_complete(bio, size, error);
}

// One pass; true when it left the read waiting on a frozen erase block
// (the context is no longer the caller's).
bool run_pass(vlx_read_ctx *ctx, bool in_engine, vlx_list_node *free_list)
{
    kvlx_bio *bio = ctx->bio;
    vlx_device *dev = bio->dev;
    ctx->chain = nullptr;
    ctx->handed = bio->req;
    const uint32_t flags = (bio->flags & KVLX_BIO_F_NOSLEEP) ? (MD_TREE_ENUM_MERGE | MD_TREE_ENUM_CALLER_LOCKED)
                                                             : MD_TREE_ENUM_MERGE;
    if (dev->disk != nullptr)
        kvlx_mark_lock_pending(dev->disk);
    vlx_read_pass pass = {ctx, false};
    int rc = md_tree_enumerate(dev->map, ctx->next, ctx->left, &kReadOps, &pass, flags);
    if (dev->disk != nullptr)
        kvlx_unmark_lock_pending(dev->disk);
    if (pass.parked)
        return true;
    if (rc < 0 && rc != -EAGAIN) {
        kvlx_print("<6>vlxinf %s: unable to complete read (errno = %d)", vlx_device_name(dev), rc);
        // A log that failed may have left its map mid-update: what the map
        // cannot give is an I/O error of the read, not a bad request.
        if (vlx_log_state(&dev->log) == VLX_LOG_UNRECOVERABLE_ERROR)
            rc = -EIO;
        if (ctx->chain != nullptr)
            drop_chain_readers(&dev->log, ctx->chain);
        end_read(ctx, rc, in_engine, free_list);
        return false;
    }
    const bool cache_read = dev->log.info.cache_format && (bio->flags & KVLX_BIO_F_CACHE_READ);
    if (ctx->chain != nullptr) {
        if (cache_read)
            notice_cache_read(bio);
        free_spares(ctx);
        bio->flags &= ~KVLX_BIO_F_NOSLEEP;
        kelvane_request *head = ctx->chain;
        head->callback = read_complete;
        head->cb_arg = ctx;
        head->flags |= KELVANE_RF_SUBMITTER_FREES;
        vortel_request_submit(head);
        return false;
    }
    if (ctx->left > 0)
        return false;
    if (cache_read)
        notice_cache_read(bio);
    end_read(ctx, 0, in_engine, free_list);
    return false;
}

int read_complete(kelvane_request *leader, vlx_list_node *free_list)
{
    vlx_read_ctx *ctx = read_ctx_of(leader);
    vlx_device *dev = ctx->bio->dev;
    drop_chain_readers(&dev->log, leader);
    const int err = leader->group_status != 0 ? leader->group_status : leader->status;
    if (err != 0 || ctx->left == 0) {
        end_read(ctx, vlx_bio_errno(err), true, free_list);
        return 0;
    }
    detach_members(leader, &ctx->spares);
    // The unit's waiter reads the unit and the context meanwhile: the
    // reset leaves both alone.
    vortel_request_reset_keep_priv(leader);
    leader->flags |= KELVANE_RF_SUBMITTER_FREES;
    vortel_request_hold(leader);
    // A pass left waiting may be resumed on another thread at once, with
    // this leader: the engine must not read it after this call.
    return run_pass(ctx, true, free_list) ? KELVANE_CB_HANDED_ON : 0;
}

void resume_read(vlx_wait_chain *w, int code)
{
    vlx_bio_submit_next(w, code);
}

} // namespace

int vlx_read_submit(vlx_device *dev, kvlx_bio *bio)
{
    const uint64_t now = vortel_getmicrotime();
    bio->start_us = now;
    const uint64_t first = vlx_bio_first_sector(bio);
    vlx_read_ctx *ctx = read_ctx_of(bio->req);
    kvlx_memset(ctx, 0, sizeof(*ctx));
    vlx_list_init(&ctx->wait.link);
    ctx->wait.resume = resume_read;
    vlx_list_init(&ctx->spares);
    ctx->bio = bio;
    ctx->first = ctx->next = first;
    ctx->left = bio->size / vlx_dev_sector_size(dev);
    vortel_spin_lock_irqsave(&dev->stats_lock);
    dev->reads_submitted++;
    dev->reads_in_flight++;
    vortel_spin_unlock_irqrestore(&dev->stats_lock);
    vlx_gc_add_pending(&dev->log, bio->size);
    run_pass(ctx, false, nullptr);
    return 0;
}

void vlx_bio_submit_next(vlx_wait_chain *wait, int error)
{
    vlx_read_ctx *ctx = VLX_CONTAINER_OF(wait, vlx_read_ctx, wait);
    kvlx_bio *bio = ctx->bio;
    bio->flags &= ~KVLX_BIO_F_NOSLEEP;
    if (error != 0) {
        end_read(ctx, error, false, nullptr);
        return;
    }
    run_pass(ctx, false, nullptr);
}

int vlx_blk_read_sync(vlx_device *dev, uint64_t first, uint64_t count, void *buffer)
{
    return vlx_bio_sync_io(dev, KVLX_BIO_READ, first, count, buffer);
}
