// The write path: the write mode admits the write, the write core reserves
// log space and fills the write context, the unit's request becomes one
// append of the run, and its completion records the new mapping before the
// unit completes.
#include <errno.h>

#include "engine/vlx_request_build.h"
#include "engine/vortel_channel.h"
#include "frontend/vlx_bio.h"
#include "frontend/vlx_bio_internal.h"
#include "ftl/vlx_gc.h"
#include "ftl/vlx_ra_bitmap.h"
#include "ftl/vlx_write.h"
#include "platform/kvlx_log.h"
#include "platform/kvlx_time.h"
#include "platform/kvlx_util.h"

namespace {

int fail_now(kvlx_bio *bio, int rc)
{
    kvlx_bio_complete(bio, 0, rc);
    return rc;
}

} // namespace

int vlx_write_submit(vlx_device *dev, kvlx_bio *bio)
{
    vlx_log *log = &dev->log;
    vortel_channel *ch = log->channel;
    const uint64_t first = vlx_bio_first_sector(bio);
    const uint64_t count = bio->size / vlx_dev_sector_size(dev);
    const uint64_t now = vortel_getmicrotime();
    if (count > vlx_dev_max_request_sectors(dev))
        return fail_now(bio, -E2BIG);
    if (kvlx_test_bit(VLX_DEV_F_READ_ONLY, &dev->flags) ||
        KVLX_LOAD(&dev->write_mode) == VLX_WRITE_MODE_READONLY)
        return fail_now(bio, -EROFS);
    bio->start_us = now;
    if (KVLX_LOAD(&dev->write_mode) == VLX_WRITE_MODE_REDUCED) {
        if ((bio->flags & KVLX_BIO_F_NOSLEEP) == 0) {
            kvlx_msleep(1);
        } else if (now - KVLX_LOAD(&dev->reduced_write_time_us) < 1000) {
            bio->result = -EBUSY;
            return -EBUSY;
        }
        KVLX_STORE(&dev->reduced_write_time_us, vortel_getmicrotime());
    }
    if (count > VLX_MAX_IO_SECTORS) {
        kvlx_print("<3>vlxerr %s: Invalid request size: %lu\n", vlx_device_name(dev), (unsigned long)count);
        return fail_now(bio, -EINVAL);
    }
    kelvane_request *r = bio->req;
    if (dev->disk != nullptr)
        kvlx_mark_lock_pending(dev->disk);
    int rc = vlx_write_prepare(&r, log, first, count, (bio->flags & KVLX_BIO_F_NOSLEEP) ? 0 : 1);
    if (dev->disk != nullptr)
        kvlx_unmark_lock_pending(dev->disk);
    if (rc == -ENOSPC) {
        bio->result = -ENOSPC;
        return -ENOSPC;
    }
    if (rc != 0)
        return fail_now(bio, -EIO);

    vlx_write_ctx *ctx = vlx_write_ctx_of(r);
    if (log->info.cache_format) {
        if (bio->flags & KVLX_BIO_F_CACHE_DIRTY)
            ctx->cache_state = VLX_RELEASE_WRITE_DIRTY;
        else
            ctx->cache_state = first < VLX_CACHE_CAPACITY ? VLX_RELEASE_WRITE_CLEAN : VLX_RELEASE_NOTE;
    }
    r->sgl = bio->sgl;
    r->dma_map = bio->dma_map;
    if (bio->sgl != nullptr && bio->sgl->num_mapped > 0)
        r->mapped = bio->dma_map;
    const bool priority = ch->priority_append && (bio->flags & KVLX_BIO_F_PRIORITY) && !ch->ordering;
    vortel_request_set_append(r, priority ? 1 : 3);
    vortel_request_set_packet_write(r, log->actx.packet_format,
                                    first < VLX_SYSTEM_SECTOR_BASE ? VLX_DATA_OPCODE : VLX_NOTE_OPCODE, count, first);
    r->packet_count = count;
    r->callback = vlx_txn_complete_write_request;
    r->cb_arg = bio;
    vlx_gc_add_pending(log, bio->size);
    vlx_inflight_insert_and_submit(log, r);
    return 0;
}

int vlx_txn_complete_write_request(kelvane_request *leader, vlx_list_node *)
{
    kvlx_bio *bio = kvlx_bio_of(leader);
    vlx_write_ctx *ctx = vlx_write_ctx_of(leader);
    vlx_log *log = ctx->log;
    vlx_device *dev = bio->dev;
    if (leader->flags & KELVANE_RF_BAD_SIZE)
        bio->flags |= KVLX_BIO_F_MARKED;
    int err = leader->group_status != 0 ? leader->group_status : leader->status;
    if (err == 0) {
        const int rc = vlx_write_complete_metadata(leader);
        if (rc < 0) {
            kvlx_print("<3>vlxerr %s: vlx_txn_complete_write_request failed with error code %s: %s\n",
                       vlx_device_name(dev), ivlx_strerror_sym(rc), ivlx_strerror(rc));
            err = rc;
        }
    }
    // A durability error: whoever flushes next is told, whichever unit it
    // waited for.
    if (err != 0)
        kvlx_set_bit(VLX_DEV_F_WRITE_LOST, &dev->flags);
    const uint64_t count = ctx->count;
    const uint64_t size = bio->size;
    void *disk = dev->disk;
    vlx_inflight_remove(log, &ctx->node);
    // The device's books close before the acknowledgement: a submitter that
    // sees its write done finds it neither in flight nor holding its
    // reservation, so the space is there for the write it issues next.
    vlx_write_account_done(log, count, err == 0 ? count : 0);
    if (disk != nullptr)
        kvlx_disk_stat_write_update(disk, size);
    // The bitmap writer's pass runs before the acknowledgement too: once the
    // submitter sees its write done it may detach and free the log.
    vlx_log_write_notice(log);
    vlx_bio_complete_from_engine(bio, size, err);
    return 0;
}

int vlx_blk_write_sync(vlx_device *dev, uint64_t first, uint64_t count, const void *buffer)
{
    return vlx_bio_sync_io(dev, KVLX_BIO_WRITE, first, count, const_cast<void *>(buffer));
}
