// Atomic writes: a vector of up to 32 writes and trims appended as one
// request chain whose packets carry the atomic bit until the last one, so
// that a rebuild after a power cut finds an unfinished group at the end of
// the log and skips it whole. The completion records the whole vector at
// once, and only when every request of the chain succeeded. A pool of
// contexts bounds the atomic writes outstanding on a device.
#include <errno.h>

#include "engine/vlx_inline.h"
#include "engine/vlx_request_build.h"
#include "engine/vortel_channel.h"
#include "frontend/vlx_bio.h"
#include "frontend/vlx_bio_internal.h"
#include "ftl/vlx_gc.h"
#include "ftl/vlx_log_format.h"
#include "ftl/vlx_paddr.h"
#include "ftl/vlx_ra_bitmap.h"
#include "ftl/vlx_vmap.h"
#include "ftl/vlx_write.h"
#include "platform/kvlx_log.h"
#include "platform/kvlx_mem.h"
#include "platform/kvlx_time.h"
#include "platform/kvlx_util.h"

namespace {

// Turns byte addresses into pages when check_vector counts what a buffer touches: 512 bytes at
// address 4088 end at byte 4599, so they take 4599 / 4096 - 4088 / 4096 + 1 = 2 pages.
constexpr uint64_t kPage = 4096;

// Accepts a half-built context: vlx_atomic_pool_init gets here through vlx_atomic_pool_free after
// a failed allocation, so the four pointers are tested one by one. The condition variable and the
// lock are not tested, so both must be initialised before a context is counted in pool->made.
void ioctx_destroy(vlx_atomic_ioctx *c)
{
    if (c->sgl != nullptr)
        kvlx_sgl_destroy(c->sgl);
    if (c->dma_map != nullptr)
        kvlx_dma_map_free(c->dma_map);
    if (c->vec != nullptr)
        kvlx_free(c->vec, sizeof(vlx_atomic_entry) * VLX_ATOMIC_MAX_ENTRIES);
    if (c->extra != nullptr)
        kvlx_free(c->extra, VLX_ATOMIC_EXTRA_BYTES);
    vortel_condvar_destroy(&c->done_cv);
    vortel_destroy_spin(&c->done_lk);
}

// The chain's completion, once for the whole vector: nothing is recorded
// unless every request was written, so a failed chain leaves none of it
// visible.
int atomic_complete(kelvane_request *leader, vlx_list_node *)
{
    auto *c = static_cast<vlx_atomic_ioctx *>(leader->cb_arg);
    vlx_log *log = c->log;
    vlx_device *dev = log->device;
    // The group's status wins over the leader's own, so a failure elsewhere in the chain stops the
    // recording even when the leader itself succeeded.
    int err = leader->group_status != 0 ? leader->group_status : leader->status;
    uint64_t bytes = 0;
    if (err == 0) {
        uint32_t i = 0;
        // Request i of the chain belongs to vec[i], an order build_chain sets up by allocating in
        // vector order, so r and i must advance together. An entry that fails keeps the first
        // error in err and the walk goes on, so the remaining requests still get their completion.
        for (kelvane_request *r = leader; r != nullptr && i < c->count; r = vortel_group_next(leader, r), i++) {
            const vlx_atomic_entry *e = &c->vec[i];
            if (e->flags & VLX_ATOMIC_WRITE) {
                const int rc = vlx_write_complete_metadata(r);
                if (rc < 0) {
                    kvlx_print("<3>vlxerr %s: Atomic write completion failed with error code %s: %s\n",
                               vlx_device_name(dev), ivlx_strerror_sym(rc), ivlx_strerror(rc));
                    if (err == 0)
                        err = rc;
                    continue;
                }
                bytes += e->length;
            } else {
                const int rc = vlx_trim_complete(r, 0);
                if (rc < 0) {
                    kvlx_print("<3>vlxerr %s: Atomic trim completion failed with error code %s: %s\n",
                               vlx_device_name(dev), ivlx_strerror_sym(rc), ivlx_strerror(rc));
                    if (err == 0)
                        err = rc;
                    continue;
                }
                bytes += r->size;
            }
        }
    }
    // Runs on success and failure alike, and after the loop above, so the chain is still listed as
    // in flight while its metadata is being recorded.
    vlx_inflight_remove_chain(log, leader);
    vlx_log_write_notice(log);
    if (dev->disk != nullptr)
        kvlx_disk_stat_write_update(dev->disk, bytes);
    // Signalled last: the waiter in vlx_atomic_write returns the context to the pool once it sees
    // done, after which another write may take it. The results are stored under the same lock as
    // done, so the waiter reads them complete.
    vortel_spin_lock_irqsave(&c->done_lk);
    c->bytes_done = bytes;
    c->result = vlx_bio_errno(err);
    c->done = 1;
    vortel_condvar_broadcast(&c->done_cv);
    vortel_spin_unlock_irqrestore(&c->done_lk);
    return 0;
}

// Whether an earlier write entry of the vector overlaps entry i's range.
bool covered_by_earlier_write(const vlx_atomic_entry *vec, uint32_t i, uint32_t ss)
{
    // Half-open sector ranges, so touching ends do not overlap. With 512-byte sectors a write of
    // 4096 bytes at 8 covers 8 to 15: a trim starting at 15 is covered, one starting at 16 is not.
    const uint64_t first = vec[i].first, end = first + vec[i].length / ss;
    for (uint32_t j = 0; j < i; j++) {
        if ((vec[j].flags & VLX_ATOMIC_WRITE) == 0)
            continue;
        const uint64_t f = vec[j].first, e = f + vec[j].length / ss;
        if (f < end && first < e)
            return true;
    }
    return false;
}

// Every entry in order; the first bad one refuses the whole vector. The
// packets the vector appends come back in *packets.
int check_vector(vlx_device *dev, const vlx_atomic_entry *vec, uint32_t count, uint64_t *packets)
{
    vlx_log *log = &dev->log;
    const uint64_t ss = vlx_dev_sector_size(dev);
    const uint64_t capacity = log->info.cache_format ? VLX_CACHE_CAPACITY : vlx_dev_capacity(dev);
    uint64_t pages = 0;
    *packets = 0;
    // With 512-byte sectors a write of 4096 bytes adds 8 packets and a trim adds 1, so the pair
    // makes 9. The trim is counted even if it turns out to write nothing, which makes the sum an
    // upper bound for the reservation.
    for (uint32_t i = 0; i < count; i++) {
        const vlx_atomic_entry *e = &vec[i];
        const uint32_t kind = e->flags & (VLX_ATOMIC_WRITE | VLX_ATOMIC_TRIM);
        if ((e->addr & 7) != 0 || e->length == 0 || e->length % ss != 0)
            return -EINVAL;
        const uint64_t n = e->length / ss;
        // The first test catches wrap-around: first = 2^64 - 1 with n = 2 sums to 1, which would
        // pass the capacity test alone.
        if (e->first + n < e->first || e->first + n > capacity)
            return -EINVAL;
        // Exactly one of the two kind bits must be set; other flag bits are ignored.
        if (kind == 0 || kind == (VLX_ATOMIC_WRITE | VLX_ATOMIC_TRIM))
            return -EINVAL;
        if (kind == VLX_ATOMIC_WRITE) {
            if (e->length > VLX_ATOMIC_MAX_WRITE_BYTES)
                return -EINVAL;
            *packets += n;
            pages += (e->addr + e->length - 1) / kPage - e->addr / kPage + 1;
        } else {
            // A trim on a device without persistent trim gets its own answer, not -EINVAL, though
            // a bad entry earlier in the vector is still reported first.
            if (!log->info.persistent_trim)
                return VLX_ATOMIC_UNSUPPORTED;
            *packets += 1;
        }
    }
    if (pages > VLX_ATOMIC_MAX_PAGES) {
        kvlx_print("<6>vlxinf %s: atomic write too large, nr_pages = %lu (max %lu)\n", vlx_device_name(dev),
                   (unsigned long)pages, (unsigned long)VLX_ATOMIC_MAX_PAGES);
        return -EINVAL;
    }
    // A cut-short write is discarded by a note naming at most two erase
    // blocks: a vector that could span three is refused here.
    const uint16_t eb = log->tail != VLX_NO_EB ? log->tail : 0;
    if (*packets > vlx_log_eb_usable_packets(log, eb))
        return -EINVAL;
    return 0;
}

// The chain, one request per entry behind the first. 0 or the error; the
// leader (possibly partial) in *leader for the caller to free on error.
int build_chain(vlx_device *dev, vlx_atomic_ioctx *c, kelvane_request **leader)
{
    vlx_log *log = &dev->log;
    vortel_channel *ch = log->channel;
    const uint32_t ss = vlx_dev_sector_size(dev);
    // Two passes: the first creates the requests and appends their data to the one shared list,
    // noting where each part begins; the second slices the DMA mapping, which needs the whole list
    // mapped first. For writes of 4096 and 512 bytes the offsets are 0 and 4096.
    kelvane_request *reqs[VLX_ATOMIC_MAX_ENTRIES] = {};
    uint32_t offsets[VLX_ATOMIC_MAX_ENTRIES] = {};
    for (uint32_t i = 0; i < c->count; i++) {
        const vlx_atomic_entry *e = &c->vec[i];
        // The first call fills *leader and later ones join its chain, so on an error the caller
        // can free whatever exists through the leader.
        kelvane_request *r = vortel_request_alloc_chained(ch, VORTEL_ALLOC_WAIT, leader);
        if (r == nullptr)
            return -ENOMEM;
        reqs[i] = r;
        r->sgl = c->sgl;
        r->flags |= KELVANE_RF_MIXED_GROUP;
        const uint64_t n = e->length / ss;
        const bool last = i + 1 == c->count;
        if (e->flags & VLX_ATOMIC_WRITE) {
            vlx_write_ctx *w = vlx_write_ctx_of(r);
            kvlx_memset(w, 0, sizeof(*w));
            w->log = log;
            w->first = w->node.first = e->first;
            w->count = w->node.count = n;
            vlx_list_init(&w->node.link);
            vortel_request_set_append(r, 3);
            vortel_request_set_packet_write(r, log->actx.packet_format, VLX_DATA_OPCODE, n, e->first);
            r->packet_count = n;
            offsets[i] = c->sgl->length;
            const int rc = kvlx_sgl_map_bytes(c->sgl, reinterpret_cast<const void *>(e->addr), e->length);
            if (rc != 0) {
                kvlx_print("<6>vlxinf %s: error mapping atomic write data %d, i = %d\n", vlx_device_name(dev), rc,
                           (int)i);
                return rc;
            }
            // The group ends with this write's last packet, written
            // without the atomic bit.
            if (last)
                r->flags |= KELVANE_RF_BIT19;
        } else {
            // The group's last request is always written, even over an
            // unmapped range: its note is what closes the group.
            const int covered = last || covered_by_earlier_write(c->vec, i, ss);
            offsets[i] = c->sgl->length; // the note's record goes into the context's list
            const int rc = vlx_trim_note_setup(log, r, e->first, n, last ? 0 : 1, covered);
            if (rc != 0)
                return rc;
            vortel_request_set_append(r, 3);
        }
    }
    if (c->sgl->num_vecs > 0) {
        const int rc = kvlx_sgl_dma_map(c->sgl, c->dma_map, KVLX_DMA_TO_DEVICE);
        if (rc < 0) {
            kvlx_print("<6>vlxinf %s: kvlx_sgl_dma_map returned 0x%x\n", vlx_device_name(dev), (unsigned)rc);
            return rc;
        }
        for (uint32_t i = 0; i < c->count; i++) {
            kelvane_request *r = reqs[i];
            if (r->size == 0)
                continue; // a trim that writes nothing
            const int src = kvlx_sgl_dma_slice(c->sgl, r->dma_map, offsets[i], r->size);
            if (src != 0)
                return src;
            r->mapped = r->dma_map;
        }
    }
    return 0;
}

} // namespace

int vlx_atomic_pool_init(vlx_device *dev)
{
    vortel_channel *ch = dev->log.channel;
    auto *pool = static_cast<vlx_atomic_pool *>(kvlx_malloc(sizeof(vlx_atomic_pool)));
    if (pool == nullptr)
        return -ENOMEM;
    kvlx_memset(pool, 0, sizeof(*pool));
    vlx_list_init(&pool->free);
    vortel_condvar_init(&pool->cv, "vlx_atomic_ioctx_available_cv");
    vortel_init_spin(&pool->lk, "vlx_atomic_ioctx_available_lk");
    // Set before the contexts are made, because the error paths below call vlx_atomic_pool_free,
    // which finds the pool through the device.
    dev->atomic_pool = pool;
    for (uint32_t i = 0; i < VLX_ATOMIC_POOL_CONTEXTS; i++) {
        vlx_atomic_ioctx *c = &pool->ctx[i];
        vortel_condvar_init(&c->done_cv, "vlx_atomic_req");
        vortel_init_spin(&c->done_lk, "vlx_atomic_req");
        c->log = &dev->log;
        const int rc = kvlx_sgl_alloc_nvec(ch != nullptr ? ch->pcidev : nullptr, ch != nullptr ? ch->node : 0,
                                           &c->sgl, VLX_ATOMIC_MAX_PAGES);
        if (rc != 0) {
            kvlx_print("<6>vlxinf %s: kvlx_sgl_alloc_nvec returned failure 0x%x\n", vlx_device_name(dev),
                       (unsigned)rc);
            // Counts the context whose list allocation failed, so that its condition variable and
            // lock are destroyed too; the pointers not yet assigned are still null from the
            // memset.
            pool->made = i + 1;
            vlx_atomic_pool_free(dev);
            return rc;
        }
        c->dma_map = kvlx_dma_map_alloc(0);
        c->vec = static_cast<vlx_atomic_entry *>(kvlx_malloc(sizeof(vlx_atomic_entry) * VLX_ATOMIC_MAX_ENTRIES));
        c->extra = static_cast<uint8_t *>(kvlx_malloc(VLX_ATOMIC_EXTRA_BYTES));
        vlx_list_add_tail(&c->link, &pool->free);
        pool->free_count = pool->made = i + 1;
        if (c->dma_map == nullptr || c->vec == nullptr || c->extra == nullptr) {
            vlx_atomic_pool_free(dev);
            return -ENOMEM;
        }
    }
    return 0;
}

void vlx_atomic_pool_free(vlx_device *dev)
{
    // A null pool is accepted and the pointer is cleared at the end, so a second call does
    // nothing. The contexts are freed without waiting for users, so all of them must have been
    // returned first.
    vlx_atomic_pool *pool = dev->atomic_pool;
    if (pool == nullptr)
        return;
    for (uint32_t i = 0; i < pool->made; i++)
        ioctx_destroy(&pool->ctx[i]);
    vortel_condvar_destroy(&pool->cv);
    vortel_destroy_spin(&pool->lk);
    kvlx_free(pool, sizeof(*pool));
    dev->atomic_pool = nullptr;
}

vlx_atomic_ioctx *vlx_atomic_ioctx_get(vlx_device *dev)
{
    vlx_atomic_pool *pool = dev->atomic_pool;
    vortel_channel *ch = dev->log.channel;
    // Without a pool, or on a bad channel, the caller gets null at once instead of waiting;
    // vlx_atomic_write turns that into -EIO.
    if (pool == nullptr || (ch != nullptr && vlx_state_in_one_of(&ch->chan_state, 1, VORTEL_CHANNEL_BAD)))
        return nullptr;
    vortel_spin_lock_irqsave(&pool->lk);
    // Waits with no time limit until a context is put back. The loop tests again after waking,
    // since a broadcast wakes all the waiters and one of them may already have taken the context.
    while (vlx_list_empty(&pool->free))
        vortel_condvar_wait(&pool->cv, &pool->lk);
    vlx_list_node *n = pool->free.next;
    vlx_list_del_init(n);
    pool->free_count--;
    vortel_spin_unlock_irqrestore(&pool->lk);
    vlx_atomic_ioctx *c = VLX_CONTAINER_OF(n, vlx_atomic_ioctx, link);
    kvlx_sgl_reset(c->sgl);
    c->count = 0;
    c->done = 0;
    c->result = 0;
    c->bytes_done = 0;
    return c;
}

void vlx_atomic_ioctx_put(vlx_device *dev, vlx_atomic_ioctx *c)
{
    vlx_atomic_pool *pool = dev->atomic_pool;
    vortel_spin_lock_irqsave(&pool->lk);
    vlx_list_add_head(&c->link, &pool->free);
    // Threads start waiting only while the list is empty, so the step from 0 to 1 is the one that
    // needs a wake-up; the broadcast then lets every waiter look again.
    if (pool->free_count++ == 0)
        vortel_condvar_broadcast(&pool->cv);
    vortel_spin_unlock_irqrestore(&pool->lk);
}

int vlx_atomic_write(vlx_device *dev, const void *vec, uint32_t count, uint32_t *bytes_written, uint32_t flags)
{
    vlx_log *log = &dev->log;
    if (bytes_written != nullptr)
        *bytes_written = 0;
    // The control device's request carries user addresses the driver never
    // follows: it is refused before anything is copied.
    if (!log->info.atomic_writes || (flags & VLX_ATOMIC_F_CONTROL))
        return VLX_ATOMIC_UNSUPPORTED;
    if (count == 0)
        return 0;
    if (count > VLX_ATOMIC_MAX_ENTRIES)
        return -EINVAL;
    vlx_atomic_ioctx *c = vlx_atomic_ioctx_get(dev);
    if (c == nullptr)
        return -EIO;
    c->start_us = vortel_getmicrotime();
    c->count = count;
    const size_t bytes = sizeof(vlx_atomic_entry) * count;
    // The vector is copied once, and the checks, the chain and the completion all read that copy,
    // so later changes by the caller have no effect on them.
    if (flags & VLX_ATOMIC_F_USER) {
        if (kvlx_copy_from_user(c->vec, vec, bytes) != 0) {
            vlx_atomic_ioctx_put(dev, c);
            return -EFAULT;
        }
    } else {
        kvlx_memcpy(c->vec, vec, bytes);
    }
    uint64_t packets = 0;
    int rc = check_vector(dev, c->vec, count, &packets);
    if (rc != 0) {
        vlx_atomic_ioctx_put(dev, c);
        return rc;
    }
    // Once this succeeds the reservation must be settled: each exit below calls
    // vlx_write_account_done, with 0 written packets unless the chain succeeded.
    rc = vlx_write_reserve_space(log, packets, 1);
    if (rc != 0) {
        vlx_atomic_ioctx_put(dev, c);
        return rc;
    }
    if (vlx_device_state(dev) == VLX_DEV_UNRECOVERABLE_ERROR) {
        vlx_write_account_done(log, packets, 0);
        vlx_atomic_ioctx_put(dev, c);
        return -EIO;
    }
    kelvane_request *leader = nullptr;
    rc = build_chain(dev, c, &leader);
    // The chain may be partial. The list is unmapped only if a mapping was made, and leader is
    // null if the first allocation failed. The context goes back last, because the list belongs to
    // it.
    if (rc != 0) {
        if (c->sgl->num_mapped > 0)
            kvlx_sgl_dma_unmap(c->sgl);
        if (leader != nullptr)
            vortel_request_free(leader);
        vlx_write_account_done(log, packets, 0);
        vlx_atomic_ioctx_put(dev, c);
        return rc;
    }
    const uint32_t payload = vlx_dev_sector_size(dev);
    leader->callback = atomic_complete;
    leader->cb_arg = c;
    vlx_gc_add_pending(log, packets * payload);
    vlx_inflight_insert_chain_and_submit(log, leader);
    // The loop covers both a completion that came before this lock was taken and a wake-up without
    // done set.
    vortel_spin_lock_irqsave(&c->done_lk);
    while (!c->done)
        vortel_condvar_wait(&c->done_cv, &c->done_lk);
    vortel_spin_unlock_irqrestore(&c->done_lk);
    rc = c->result;
    if (rc != 0)
        kvlx_print("<6>vlxinf %s: request chain failed with %d\n", vlx_device_name(dev), rc);
    if (c->sgl->num_mapped > 0)
        kvlx_sgl_dma_unmap(c->sgl);
    vlx_write_account_done(log, packets, rc == 0 ? packets : 0);
    // Trims are left out, so this can differ from bytes_done: a 4096-byte write with a trim
    // reports 4096. A failed chain reports 0.
    uint64_t written = 0;
    for (uint32_t i = 0; i < count; i++)
        if (c->vec[i].flags & VLX_ATOMIC_WRITE)
            written += c->vec[i].length;
    vlx_atomic_ioctx_put(dev, c);
    if (bytes_written != nullptr)
        *bytes_written = rc == 0 ? (uint32_t)written : 0;
    return rc;
}

int vlx_atomic_write_ioctl(vlx_device *dev, void *user_record)
{
    if (dev == nullptr)
        return -ENODEV;
    // The record holds the count at 0, the bytes written at 4 and the entries from 8. Because of
    // the control flag vlx_atomic_write answers VLX_ATOMIC_UNSUPPORTED without reading the
    // entries, and the 0 it stored is still copied back at 4.
    uint32_t count = 0;
    if (kvlx_copy_from_user(&count, user_record, sizeof(count)) != 0)
        return -EFAULT;
    uint32_t written = 0;
    // The vector starts at 8; the request's flags say it and its buffers
    // are the caller's, from the control side.
    const int rc = vlx_atomic_write(dev, static_cast<uint8_t *>(user_record) + 8, count, &written,
                                    VLX_ATOMIC_F_USER | VLX_ATOMIC_F_CONTROL);
    if (kvlx_copy_to_user(static_cast<uint8_t *>(user_record) + 4, &written, sizeof(written)) != 0)
        return -EFAULT;
    return rc;
}

int kvlx_handle_atomic(vlx_device *dev, const vlx_atomic_kentry *vec, uint32_t count, uint32_t *bytes_written,
                       uint32_t flags)
{
    // Too long a vector is passed on without its entries: vlx_atomic_write refuses the count
    // before it looks at the pointer, and sets the byte count to 0.
    if (count > VLX_ATOMIC_MAX_ENTRIES)
        return vlx_atomic_write(dev, nullptr, count, bytes_written, flags);
    auto *copy = static_cast<vlx_atomic_entry *>(kvlx_malloc(sizeof(vlx_atomic_entry) * (count != 0 ? count : 1)));
    if (copy == nullptr)
        return -ENOMEM;
    int rc = 0;
    for (uint32_t i = 0; i < count && rc == 0; i++) {
        // The length is tested before it is narrowed to 32 bits: 0x100000200 would otherwise
        // become 0x200 and pass as a small write.
        const uint32_t kind = vec[i].flags & 3;
        if (kind == 0 || kind == 3 || vec[i].length > 0xFFFFFFFFull)
            rc = -EINVAL;
        copy[i].addr = vec[i].addr;
        copy[i].length = (uint32_t)vec[i].length;
        copy[i].flags = kind;
        copy[i].first = vec[i].first;
    }
    if (rc == 0)
        rc = vlx_atomic_write(dev, copy, count, bytes_written, flags);
    else if (bytes_written != nullptr)
        *bytes_written = 0;
    kvlx_free(copy, sizeof(vlx_atomic_entry) * (count != 0 ? count : 1));
    return rc;
}

int vlx_attach_discard_partial_atomic(vlx_log *log)
{
    int rc = 0;
    // Stops at the first failure, so the notes after it are not appended; the buffer is released
    // either way.
    for (uint32_t i = 0; rc == 0 && i < log->atomic_note_count; i++) {
        const uint8_t *note = log->atomic_notes + (size_t)i * VLX_ATOMIC_NOTE_BYTES;
        vlx_append_result res = {};
        rc = vlx_log_append_note_sync(&log->actx, note, VLX_ATOMIC_NOTE_BYTES, 0, &res, nullptr);
        if (rc == 0) {
            // Kept valid, so the groomer carries it while what it names
            // is still on the media.
            const uint64_t paddr = vlx_paddr_from_offset(log, res.eb, res.offset);
            rc = vlx_vmap_mark_valid(log, res.eb, vlx_paddr_packet(log, paddr), 1);
        }
    }
    if (log->atomic_notes != nullptr) {
        // The size passed here is worked out from the count, so the count is cleared after the
        // free.
        kvlx_free(log->atomic_notes, (size_t)log->atomic_note_count * VLX_ATOMIC_NOTE_BYTES);
        log->atomic_notes = nullptr;
        log->atomic_note_count = 0;
    }
    return rc;
}
