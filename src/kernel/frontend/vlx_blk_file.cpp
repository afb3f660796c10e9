// Block files: sequential files laid over sector ranges of a data device for
// in-kernel clients, with a staging buffer that gathers writes into whole
// 16 KiB pieces.
#include <errno.h>

#include "engine/vortel_channel.h"
#include "frontend/vlx_bio.h"
#include "ftl/vlx_mdtree.h"
#include "platform/kvlx_log.h"
#include "platform/kvlx_util.h"
#include "platform/kvlx_vmalloc.h"

namespace {

inline vlx_blk_file *file_of(vlx_list_node *n) { return VLX_CONTAINER_OF(n, vlx_blk_file, link); }

struct open_walk {
    vlx_blk_file *file;
};

int first_extent(uint64_t first, uint64_t len, void *arg, uint64_t, lrbtree_record *)
{
    vlx_blk_file *f = static_cast<open_walk *>(arg)->file;
    if (first == f->first && f->high_water == 0)
        f->high_water = len;
    return 0;
}

// Writes the whole staged sectors back; the high-water follows the position.
int write_back(vlx_blk_file *f)
{
    const uint32_t ss = vlx_dev_sector_size(f->dev);
    const uint32_t sectors = f->staged / ss;
    if (sectors > 0) {
        int rc = vlx_blk_write_sync(f->dev, f->first + f->position, sectors, f->stage);
        if (rc != 0) {
            kvlx_print("<3>vlxerr %s: Failed to write blocks for a vlx_blk_file\n", vlx_device_name(f->dev));
            return rc;
        }
        f->position += sectors;
        f->staged = 0;
    }
    if (f->position > f->high_water)
        f->high_water = f->position;
    return 0;
}

void free_file(vlx_blk_file *f)
{
    vortel_mutex_destroy(&f->lock);
    kvlx_vfree(f, sizeof(*f));
}

} // namespace

int vlx_blk_files_init(vlx_device *dev)
{
    if (dev->block_files != nullptr)
        return 0;
    auto *l = static_cast<vlx_blk_file_list *>(kvlx_malloc(sizeof(vlx_blk_file_list)));
    if (l == nullptr) {
        kvlx_print("<3>vlxerr %s: Out of memory\n", vlx_device_name(dev));
        return -ENOMEM;
    }
    vlx_list_init(&l->head);
    l->count = 0;
    vortel_mutex_init(&l->lock, "vlx_blk_file_list_access_mutex");
    dev->block_files = l;
    return 0;
}

void vlx_blk_files_free(vlx_device *dev)
{
    vlx_blk_file_list *l = dev->block_files;
    if (l == nullptr)
        return;
    vortel_mutex_lock(&l->lock);
    while (!vlx_list_empty(&l->head)) {
        vlx_list_node *n = l->head.next;
        vlx_list_del_init(n);
        free_file(file_of(n));
    }
    l->count = 0;
    vortel_mutex_unlock(&l->lock);
    vortel_mutex_destroy(&l->lock);
    kvlx_free(l, sizeof(*l));
    dev->block_files = nullptr;
}

int vlx_blk_file_open(vlx_device *dev, vlx_blk_file **out, uint32_t *sector_size, uint64_t first, uint64_t count)
{
    if (out == nullptr || sector_size == nullptr || dev == nullptr || dev->log.channel == nullptr ||
        vlx_state_in_one_of(&dev->log.channel->chan_state, 1, VORTEL_CHANNEL_BAD) || count == 0 ||
        dev->block_files == nullptr)
        return -EINVAL;
    vlx_blk_file_list *l = dev->block_files;
    vortel_mutex_lock(&l->lock);
    int rc = 0;
    vlx_blk_file *f = nullptr;
    if (l->count >= VLX_BLK_FILES_MAX) {
        kvlx_print("<3>vlxerr %s: Too many open vlx_blk_files\n", vlx_device_name(dev));
        rc = -EMFILE;
    }
    for (vlx_list_node *n = l->head.next; rc == 0 && n != &l->head; n = n->next) {
        vlx_blk_file *o = file_of(n);
        if (first < o->first + o->count && o->first < first + count) {
            kvlx_print("<3>vlxerr %s: LBA Ranges overlap for request vlx_blk_file\n", vlx_device_name(dev));
            rc = -EINVAL;
        }
    }
    if (rc == 0) {
        f = static_cast<vlx_blk_file *>(kvlx_vmalloc(sizeof(vlx_blk_file)));
        if (f == nullptr) {
            kvlx_print("<3>vlxerr %s: Out of memory\n", vlx_device_name(dev));
            rc = -ENOMEM;
        }
    }
    if (rc == 0) {
        kvlx_memset(f, 0, sizeof(*f));
        f->first = first;
        f->count = count;
        f->dev = dev;
        vlx_list_init(&f->link);
        vortel_mutex_init(&f->lock, "vlx_blk_file_access_mutex");
        open_walk w = {f};
        const lrbtree_enum_ops ops = {first_extent, nullptr, nullptr};
        rc = md_tree_enumerate(dev->map, first, count, &ops, &w, MD_TREE_ENUM_MERGE);
        if (rc == -ENOENT)
            rc = 0;
        if (rc != 0) {
            kvlx_print("<3>vlxerr %s: Failed to md_tree_enumerate the new vlx_blk_file\n", vlx_device_name(dev));
            free_file(f);
        } else {
            vlx_list_add_tail(&f->link, &l->head);
            l->count++;
            *out = f;
            *sector_size = vlx_dev_sector_size(dev);
        }
    }
    vortel_mutex_unlock(&l->lock);
    return rc;
}

int vlx_blk_file_write(vlx_blk_file *f, const void *buffer, uint64_t bytes, uint64_t *done, int flush)
{
    if (f == nullptr)
        return -EINVAL;
    const uint32_t ss = vlx_dev_sector_size(f->dev);
    vortel_mutex_lock(&f->lock);
    int rc = 0;
    if (done != nullptr)
        *done = 0;
    if (bytes % ss != 0) {
        kvlx_print("<3>vlxerr %s: vlx_blk_file writes must be multiples of the block_size\n",
                   vlx_device_name(f->dev));
        vortel_mutex_unlock(&f->lock);
        return -EINVAL;
    }
    const uint64_t room = (f->count - f->position) * ss - f->staged;
    if (bytes > room)
        bytes = room;
    const auto *src = static_cast<const uint8_t *>(buffer);
    uint64_t taken = 0;
    while (taken < bytes) {
        uint64_t n = VLX_BLK_FILE_STAGE - f->staged;
        if (n > bytes - taken)
            n = bytes - taken;
        kvlx_memcpy(f->stage + f->staged, src + taken, n);
        f->staged += (uint32_t)n;
        taken += n;
        if (f->staged == VLX_BLK_FILE_STAGE) {
            rc = vlx_blk_write_sync(f->dev, f->first + f->position, VLX_BLK_FILE_STAGE / ss, f->stage);
            if (rc != 0) {
                kvlx_print("<3>vlxerr %s: Failed to write blocks for a vlx_blk_file\n", vlx_device_name(f->dev));
                vortel_mutex_unlock(&f->lock);
                return rc;
            }
            f->position += VLX_BLK_FILE_STAGE / ss;
            f->staged = 0;
        }
    }
    if (flush)
        rc = write_back(f);
    if (f->position > f->high_water)
        f->high_water = f->position;
    if (rc == 0 && done != nullptr)
        *done = taken;
    vortel_mutex_unlock(&f->lock);
    return rc;
}

int vlx_blk_file_read(vlx_blk_file *f, void *buffer, uint64_t bytes, uint64_t *done)
{
    if (f == nullptr)
        return -EINVAL;
    const uint32_t ss = vlx_dev_sector_size(f->dev);
    vortel_mutex_lock(&f->lock);
    if (done != nullptr)
        *done = 0;
    if (bytes % ss != 0) {
        kvlx_print("<3>vlxerr %s: vlx_blk_file reads must be multiples of the block_size\n", vlx_device_name(f->dev));
        vortel_mutex_unlock(&f->lock);
        return -EINVAL;
    }
    int rc = write_back(f);
    if (rc == 0) {
        uint64_t want = f->high_water > f->position ? f->high_water - f->position : 0;
        if (want > bytes / ss)
            want = bytes / ss;
        auto *dst = static_cast<uint8_t *>(buffer);
        uint64_t got = 0;
        while (got < want) {
            uint64_t n = want - got;
            if (n > VLX_MAX_IO_SECTORS)
                n = VLX_MAX_IO_SECTORS;
            rc = vlx_blk_read_sync(f->dev, f->first + f->position, n, dst + got * ss);
            if (rc != 0) {
                kvlx_print("<3>vlxerr %s: Failed to read blocks for a vlx_blk_file\n", vlx_device_name(f->dev));
                break;
            }
            f->position += n;
            got += n;
        }
        // After a failed piece the output still tells what the earlier
        // pieces read: the position has moved by them.
        if (done != nullptr)
            *done = got * ss;
    }
    vortel_mutex_unlock(&f->lock);
    return rc;
}

int vlx_blk_file_seek(vlx_blk_file *f, uint64_t offset)
{
    if (f == nullptr)
        return -EINVAL;
    const uint32_t ss = vlx_dev_sector_size(f->dev);
    vortel_mutex_lock(&f->lock);
    if (offset % ss != 0) {
        kvlx_print("<3>vlxerr %s: vlx_blk_file must seek to multiples of the block_size\n", vlx_device_name(f->dev));
        vortel_mutex_unlock(&f->lock);
        return -EINVAL;
    }
    int rc = write_back(f);
    if (rc == 0)
        f->position = offset / ss < f->high_water ? offset / ss : f->high_water;
    vortel_mutex_unlock(&f->lock);
    return rc;
}

int vlx_blk_file_flush(vlx_blk_file *f)
{
    if (f == nullptr)
        return -EINVAL;
    vortel_mutex_lock(&f->lock);
    int rc = write_back(f);
    vortel_mutex_unlock(&f->lock);
    return rc;
}

int vlx_blk_file_close(vlx_blk_file *f)
{
    if (f == nullptr)
        return -EINVAL;
    vortel_mutex_lock(&f->lock);
    int rc = write_back(f);
    vortel_mutex_unlock(&f->lock);
    if (rc != 0)
        return rc;
    vlx_blk_file_list *l = f->dev->block_files;
    vortel_mutex_lock(&l->lock);
    vlx_list_del_init(&f->link);
    l->count--;
    vortel_mutex_unlock(&l->lock);
    free_file(f);
    return 0;
}

int vlx_blk_file_size(vlx_blk_file *f, uint64_t *bytes)
{
    if (f == nullptr || bytes == nullptr)
        return -EINVAL;
    vortel_mutex_lock(&f->lock);
    *bytes = f->high_water * vlx_dev_sector_size(f->dev) + f->staged;
    vortel_mutex_unlock(&f->lock);
    return 0;
}

int vlx_blk_file_tell(vlx_blk_file *f, uint64_t *bytes)
{
    if (f == nullptr || bytes == nullptr)
        return -EINVAL;
    vortel_mutex_lock(&f->lock);
    *bytes = f->position * vlx_dev_sector_size(f->dev) + f->staged;
    vortel_mutex_unlock(&f->lock);
    return 0;
}
