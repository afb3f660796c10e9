// I/O units: allocation from the channel's request pool, submission with
// its dispatch by kind, completion and waiting.
#include <errno.h>

#include "frontend/vlx_bio.h"

#include "engine/vortel_channel.h"
#include "frontend/vlx_bio_internal.h"
#include "platform/kvlx_log.h"
#include "platform/kvlx_time.h"
#include "platform/kvlx_util.h"

namespace {

kvlx_bio *bio_alloc(vlx_device *dev, uint32_t flags)
{
    if (dev == nullptr || dev->log.channel == nullptr)
        return nullptr;
    vortel_ioctx *io = vortel_request_alloc(dev->log.channel, flags);
    if (io == nullptr)
        return nullptr;
    kelvane_request *r = io->request;
    kvlx_bio *bio = kvlx_bio_of(r);
    kvlx_memset(bio, 0, sizeof(*bio));
    bio->dev = dev;
    bio->req = r;
    bio->sgl = r->sgl;
    bio->dma_map = r->dma_map;
    bio->first_sector = KVLX_BIO_SECTOR_NONE;
    bio->cpu = -1;
    bio->magic = KVLX_BIO_MAGIC;
    return bio;
}

} // namespace

kvlx_bio *kvlx_bio_alloc(vlx_device *dev) { return bio_alloc(dev, VORTEL_ALLOC_WAIT); }
kvlx_bio *kvlx_bio_try_alloc(vlx_device *dev) { return bio_alloc(dev, 0); }

void kvlx_bio_free(kvlx_bio *bio)
{
    if (bio == nullptr || bio->req == nullptr)
        return;
    kelvane_request *r = bio->req;
    bio->magic = 0;
    bio->req = nullptr;
    vortel_request_free(r);
}

uint32_t vlx_dev_sector_size(vlx_device *dev)
{
    const uint32_t s = dev->log.data_geom.payload;
    return s != 0 ? s : 512;
}

uint64_t vlx_dev_capacity(vlx_device *dev)
{
    if (dev->log.info.cache_format)
        return VLX_CACHE_CAPACITY;
    return dev->log.info.sector_count;
}

uint64_t vlx_dev_max_request_sectors(vlx_device *dev)
{
    const uint32_t x = dev->log.channel != nullptr ? dev->log.channel->eb_index_interval : 0;
    if (x == 0)
        return ~0ull;
    return (uint64_t)vlx_dev_sector_size(dev) * VLX_MAX_IO_SECTORS / x;
}

uint64_t vlx_bio_first_sector(kvlx_bio *bio)
{
    if (bio->first_sector == KVLX_BIO_SECTOR_NONE)
        bio->first_sector = bio->offset / vlx_dev_sector_size(bio->dev);
    return bio->first_sector;
}

int kvlx_bio_should_fail_requests(kvlx_bio *bio)
{
    vortel_channel *ch = bio->dev->log.channel;
    return ch != nullptr && vlx_state_in_one_of(&ch->chan_state, 1, VORTEL_CHANNEL_BAD);
}

void kvlx_dump_fbio(kvlx_bio *bio)
{
    kvlx_print("<3>vlxerr %s: bio - cmd: %d, flags: 0x%x, size: %lu, offset: %lu, cpu: %d\n",
               vlx_device_name(bio->dev), (int)bio->kind, bio->flags, (unsigned long)bio->size,
               (unsigned long)bio->offset, bio->cpu);
}

void kvlx_bio_complete(kvlx_bio *bio, uint64_t bytes, int error)
{
    bio->result = error;
    if (bio->callback != nullptr)
        bio->callback(bio, bytes, error);
    if (bio->flags & KVLX_BIO_F_SYNC)
        vortel_request_signal_done(bio->req->ioctx);
    else
        kvlx_bio_free(bio);
}

void vlx_bio_complete_from_engine(kvlx_bio *bio, uint64_t bytes, int error)
{
    kelvane_request *r = bio->req;
    bio->result = error;
    if (bio->callback != nullptr)
        bio->callback(bio, bytes, error);
    // The engine reads the leader after this callback: a synchronous waiter
    // is woken by the engine once it is done with it, an asynchronous unit's
    // group is freed by the engine.
    if (bio->flags & KVLX_BIO_F_SYNC) {
        r->flags |= KELVANE_RF_SUBMITTER_FREES | KELVANE_RF_SIGNAL_IOCTX;
    } else {
        r->flags &= ~(KELVANE_RF_SUBMITTER_FREES | KELVANE_RF_SIGNAL_IOCTX);
        bio->magic = 0;
        bio->req = nullptr;
    }
}

int kvlx_bio_wait(kvlx_bio *bio)
{
    vortel_request_wait(bio->req->ioctx);
    return bio->result;
}

int kvlx_bio_submit_handle_retryable(kvlx_bio *bio)
{
    vlx_device *dev = bio->dev;
    // A failed log takes no more writes, trims or flushes; what it holds
    // stays readable until the device is detached.
    if (vlx_log_state(&dev->log) == VLX_LOG_UNRECOVERABLE_ERROR && bio->kind != KVLX_BIO_READ) {
        kvlx_bio_complete(bio, 0, -EIO);
        return -EIO;
    }
    if (bio->size != 0) {
        switch (bio->kind) {
        case KVLX_BIO_WRITE:
            return vlx_write_submit(dev, bio);
        case KVLX_BIO_DISCARD:
            return vlx_handle_discard_bio(dev, bio);
        case KVLX_BIO_READ:
            return vlx_read_submit(dev, bio);
        default:
            break;
        }
    } else {
        if (bio->kind >= KVLX_BIO_READ && bio->kind <= KVLX_BIO_DISCARD) {
            kvlx_bio_complete(bio, 0, 0);
            return -EIO;
        }
        if (bio->kind == KVLX_BIO_FLUSH)
            return vlx_flush_submit(dev, bio);
    }
    kvlx_print("<3>vlxerr %s: Unknown bio\n", vlx_device_name(dev));
    kvlx_dump_fbio(bio);
    kvlx_bio_complete(bio, 0, -EINVAL);
    return -EINVAL;
}

int kvlx_bio_submit(kvlx_bio *bio)
{
    const int rc = kvlx_bio_submit_handle_retryable(bio);
    if (rc == -EBUSY || rc == -ENOSPC)
        kvlx_bio_complete(bio, 0, bio->result);
    return rc;
}

int vlx_bio_sync_io(vlx_device *dev, uint8_t kind, uint64_t first, uint64_t count, void *buffer)
{
    kvlx_bio *bio = kvlx_bio_alloc(dev);
    if (bio == nullptr)
        return -ENOMEM;
    const uint64_t bytes = count * vlx_dev_sector_size(dev);
    const int dir = kind == KVLX_BIO_READ ? KVLX_DMA_FROM_DEVICE : KVLX_DMA_TO_DEVICE;
    bool mapped = false;
    int rc = 0;
    if (bytes > 0xFFFFFFFFull || kvlx_sgl_map_bytes(bio->sgl, buffer, (uint32_t)bytes) != 0)
        rc = -EINVAL;
    else if (kvlx_sgl_dma_map(bio->sgl, bio->dma_map, dir) < 0)
        rc = -EIO;
    else
        mapped = true;
    if (rc != 0) {
        kvlx_bio_free(bio);
        return rc;
    }
    bio->kind = kind;
    bio->flags = KVLX_BIO_F_SYNC;
    bio->size = bytes;
    bio->first_sector = first;
    bio->offset = first * vlx_dev_sector_size(dev);
    kvlx_bio_submit(bio);
    rc = kvlx_bio_wait(bio);
    if (mapped)
        kvlx_sgl_dma_unmap(bio->sgl);
    kvlx_bio_free(bio);
    return rc;
}
