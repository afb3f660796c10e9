// Trim and flush. A trim removes the mapping of a run of sectors; with the
// persistent-trim feature it is first written to the log as a trim note, so
// that a rebuild after an unclean stop replays it. A flush carries no data
// and completes when the engine has taken it in turn.
#include <errno.h>

#include "engine/vlx_inline.h"
#include "engine/vlx_request_build.h"
#include "engine/vlx_submit.h"
#include "engine/vortel_channel.h"
#include "frontend/vlx_bio.h"
#include "frontend/vlx_bio_internal.h"
#include "ftl/vlx_mdtree.h"
#include "ftl/vlx_paddr.h"
#include "ftl/vlx_ra_bitmap.h"
#include "ftl/vlx_vmap.h"
#include "ftl/vlx_write.h"
#include "platform/kvlx_log.h"
#include "platform/kvlx_util.h"
#include "standins/ftl_vsu.h"

namespace {

inline vlx_trim_ctx *trim_ctx_of(kelvane_request *r) { return reinterpret_cast<vlx_trim_ctx *>(r->priv); }

int stop_at_mapped(uint64_t, uint64_t, void *arg, uint64_t addr, lrbtree_record *)
{
    if (addr < VLX_PADDR_RESERVED)
        return 0;
    *static_cast<int *>(arg) = 1;
    return -EAGAIN;
}

// Whether the map holds a mapped sector in the range (a walk error counts as
// mapped, so that the note is written).
bool any_mapped(md_tree *map, uint64_t first, uint64_t count)
{
    int found = 0;
    const lrbtree_enum_ops ops = {stop_at_mapped, nullptr, nullptr};
    const int rc = md_tree_enumerate(map, first, count, &ops, &found, 0);
    if (found)
        return true;
    return rc != 0 && rc != -ENOENT;
}

void make_noop(kelvane_request *req)
{
    req->type = KELVANE_REQ_NOOP;
    vortel_request_set_priority(req, 3);
}

int discard_complete(kelvane_request *leader, vlx_list_node *)
{
    kvlx_bio *bio = kvlx_bio_of(leader);
    vlx_trim_ctx *ctx = trim_ctx_of(leader);
    if (leader->flags & KELVANE_RF_BAD_SIZE)
        bio->flags |= KVLX_BIO_F_MARKED;
    const int err = leader->group_status != 0 ? leader->group_status : leader->status;
    const int rc = vlx_trim_complete(leader, err);
    vlx_inflight_remove(ctx->log, &ctx->node);
    vlx_bio_complete_from_engine(bio, bio->size, rc);
    return 0;
}

int flush_complete(kelvane_request *leader, vlx_list_node *)
{
    kvlx_bio *bio = kvlx_bio_of(leader);
    if (leader->flags & KELVANE_RF_BAD_SIZE)
        bio->flags |= KVLX_BIO_F_MARKED;
    // A barrier the engine failed is not reported as a completed flush.
    const int err = leader->group_status != 0 ? leader->group_status : leader->status;
    vlx_bio_complete_from_engine(bio, 0, vlx_bio_errno(err));
    return 0;
}

} // namespace

int vlx_trim_note_setup(vlx_log *log, kelvane_request *req, uint64_t first, uint64_t count, int atomic,
                        int covered)
{
    vlx_trim_ctx *ctx = trim_ctx_of(req);
    kvlx_memset(ctx, 0, sizeof(*ctx));
    ctx->log = log;
    ctx->first = first;
    ctx->count = count;
    ctx->node.first = first;
    ctx->node.count = count;
    vlx_list_init(&ctx->node.link);
    if (!log->info.persistent_trim) {
        make_noop(req);
        return 0;
    }
    if (!covered) {
        uint64_t off = 0;
        if (count == 0 || (!any_mapped(log->device->map, first, count) &&
                           vlx_inflight_find_overlap(&log->inflight, first, count, &off) == 0)) {
            ctx->count = 0;
            make_noop(req);
            return 0;
        }
    }
    uint8_t *n = ctx->note;
    kvlx_memset(n, 0, VLX_TRIM_NOTE_BYTES);
    n[0] = atomic ? 0xA8 : VLX_NOTE_OPCODE;
    // Bytes 1-7 hold the key 0xFF_FFFF_FFFF_79E0.
    n[1] = 0xFF;
    n[2] = 0xFF;
    n[3] = 0xFF;
    const uint32_t word = 0xFFFF79E0u;
    kvlx_memcpy(n + 4, &word, 4);
    const uint16_t entries = 1;
    kvlx_memcpy(n + 10, &entries, 2);
    kvlx_memcpy(n + 16, &count, 8);
    kvlx_memcpy(n + 24, &first, 8);
    ctx->wrote_note = 1;
    return vortel_request_set_note(req, &log->actx, n, VLX_TRIM_NOTE_BYTES, 0);
}

int vlx_trim_complete(kelvane_request *req, int error)
{
    if (error != 0)
        return error;
    vlx_trim_ctx *ctx = trim_ctx_of(req);
    vlx_log *log = ctx->log;
    vlx_device *dev = log->device;
    if (ctx->count == 0)
        return 0;
    int64_t net = 0;
    vlx_release_ctx rctx = {VLX_RELEASE_TRIM, nullptr};
    if (dev->disk != nullptr)
        kvlx_mark_lock_pending(dev->disk);
    int rc = vlx_mdtree_update(dev->map, ctx->first, ctx->count, 0, LRBTREE_LIMIT_ALL, &net, &rctx);
    if (dev->disk != nullptr)
        kvlx_unmark_lock_pending(dev->disk);
    if (rc < 0) {
        kvlx_print("<3>vlxerr %s: Failed to trim sectors from metadata. Failing\n", vlx_device_name(dev));
        vlx_log_fail(log, VLX_LOG_FAIL_METADATA, ctx->first, ctx->count);
        return rc;
    }
    if (ctx->wrote_note) {
        if (net == 0)
            return 0;
        const uint64_t paddr = vlx_paddr_from_offset(log, req->addr_eb, req->addr_offset);
        rc = vlx_vmap_mark_valid(log, req->addr_eb, vlx_paddr_packet(log, paddr), 1);
        if (rc < 0) {
            kvlx_print("<3>vlxerr %s: Failed to record trim note in validity map.  Failing\n",
                       vlx_device_name(dev));
            vlx_log_fail(log, VLX_LOG_FAIL_METADATA, ctx->first, ctx->count);
            return rc;
        }
    }
    if (net != 0) {
        rc = vlx_vsu_account_range(dev, ctx->first, ctx->count, net, 0);
        if (rc < 0 && rc != -ENXIO) {
            kvlx_print("<3>vlxerr %s: Discard failed to update VSU accounting: %d\n", vlx_device_name(dev), rc);
            return rc;
        }
    }
    return 0;
}

int vlx_handle_discard_bio(vlx_device *dev, kvlx_bio *bio)
{
    const uint64_t first = vlx_bio_first_sector(bio);
    const uint64_t count = bio->size / vlx_dev_sector_size(dev);
    int rc = 0;
    if (kvlx_test_bit(VLX_DEV_F_READ_ONLY, &dev->flags))
        rc = -EROFS;
    else if (vlx_device_state(dev) == VLX_DEV_UNRECOVERABLE_ERROR)
        rc = -EIO;
    if (rc != 0) {
        kvlx_bio_complete(bio, 0, rc);
        return rc;
    }
    kelvane_request *r = bio->req;
    rc = vlx_trim_note_setup(&dev->log, r, first, count, 0, 0);
    if (rc != 0) {
        kvlx_bio_complete(bio, 0, -EIO);
        return -EIO;
    }
    r->callback = discard_complete;
    r->cb_arg = bio;
    vortel_spin_lock_irqsave(&dev->stats_lock);
    dev->trims_submitted++;
    dev->trimmed_sectors += count;
    vortel_spin_unlock_irqrestore(&dev->stats_lock);
    vlx_inflight_insert_and_submit(&dev->log, r);
    return 0;
}

int vlx_trim_range(vlx_device *dev, kvlx_bio *bio, uint64_t first, uint64_t count, int wait)
{
    if (bio == nullptr)
        bio = kvlx_bio_alloc(dev);
    if (bio == nullptr)
        return -ENOMEM;
    bio->kind = KVLX_BIO_DISCARD;
    bio->first_sector = first;
    bio->offset = first * vlx_dev_sector_size(dev);
    bio->size = count * vlx_dev_sector_size(dev);
    if (!wait) {
        kvlx_bio_submit(bio);
        return 0;
    }
    bio->flags |= KVLX_BIO_F_SYNC;
    kvlx_bio_submit(bio);
    const int rc = kvlx_bio_wait(bio);
    kvlx_bio_free(bio);
    return rc;
}

int vlx_trim_ioctl(vlx_device *dev, void *user_record)
{
    struct {
        uint64_t first;
        uint64_t count;
        uint8_t wait;
        uint8_t pad[7];
    } arg;
    static_assert(sizeof(arg) == 24, "trim record layout");
    if (kvlx_copy_from_user(&arg, user_record, sizeof(arg)) != 0)
        return -EFAULT;
    if (kvlx_test_bit(VLX_DEV_F_READ_ONLY, &dev->flags))
        return -EROFS;
    if (vlx_device_state(dev) == VLX_DEV_UNRECOVERABLE_ERROR)
        return -EIO;
    // The range must lie inside the exported sectors: no wrap, nothing of
    // the system key space, and a byte count that fits.
    const uint64_t ss = vlx_dev_sector_size(dev);
    if (arg.first + arg.count < arg.first || arg.first + arg.count > vlx_dev_capacity(dev) ||
        (arg.count != 0 && arg.count > ~0ull / ss))
        return -EINVAL;
    return vlx_trim_range(dev, nullptr, arg.first, arg.count, arg.wait != 0);
}

int vlx_flush_submit(vlx_device *dev, kvlx_bio *bio)
{
    kelvane_request *r = bio->req;
    vortel_channel *ch = dev->log.channel;
    r->type = KELVANE_REQ_BARRIER;
    if ((bio->flags & KVLX_BIO_F_PRIORITY) && !ch->ordering)
        vortel_request_set_priority(r, 2);
    r->callback = flush_complete;
    r->cb_arg = bio;
    vortel_request_submit(r);
    return 0;
}
