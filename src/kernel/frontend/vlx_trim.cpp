// The discard of an I/O unit and the trim request, and the flush. A trim
// removes the mapping of a run of sectors; with the persistent-trim feature
// it is first written to the log as a trim note (its set-up and completion
// are the flash translation layer's), so that a rebuild after an unclean
// stop replays it. A flush carries no data and completes when the engine has
// taken it in turn.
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
#include "ftl/vlx_vsu.h"

namespace {


int discard_complete(kelvane_request *leader, vlx_list_node *)
{
    kvlx_bio *bio = kvlx_bio_of(leader);
    vlx_trim_ctx *ctx = vlx_trim_ctx_of(leader);
    if (leader->flags & KELVANE_RF_BAD_SIZE)
        bio->flags |= KVLX_BIO_F_MARKED;
    const int err = leader->group_status != 0 ? leader->group_status : leader->status;
    const int rc = vlx_trim_complete(leader, err);
    vlx_log *log = ctx->log;
    vlx_inflight_remove(log, &ctx->node);
    // Nothing of the log is touched after the acknowledgement, after which
    // the submitter may detach it.
    vlx_log_write_notice(log);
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
    // A write that failed since the last flush fails this one: nothing
    // may take the flush as the promise that every write before it is kept.
    if (kvlx_test_and_clear_bit(VLX_DEV_F_WRITE_LOST, &dev->flags)) {
        kvlx_bio_complete(bio, 0, -EIO);
        return -EIO;
    }
    kelvane_request *r = bio->req;
    vortel_channel *ch = dev->log.channel;
    r->type = KELVANE_REQ_BARRIER;
    // A flush must leave every earlier write on the media when it completes:
    // on a card without power-cut flush the barrier goes urgent, which makes
    // the engine program the open page; with the flush the card's hold-up
    // power keeps what it buffered.
    uint32_t cls = kelvane_append_priority(&dev->log.actx, VLX_APPEND_POWERCUT);
    if ((bio->flags & KVLX_BIO_F_PRIORITY) && !ch->ordering)
        cls = 2;
    vortel_request_set_priority(r, cls);
    r->callback = flush_complete;
    r->cb_arg = bio;
    vortel_request_submit(r);
    return 0;
}
