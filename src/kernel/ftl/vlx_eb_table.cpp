// Per-erase-block metadata of a log.
#include "ftl/vlx_eb_table.h"

#include <errno.h>

#include "engine/vlx_request_build.h"
#include "engine/vlx_submit.h"
#include "engine/vortel_channel.h"
#include "ftl/vlx_paddr.h"
#include "platform/kvlx_util.h"
#include "media/kelvane_eq.h"
#include "media/kelvane_media_ops.h"
#include "media/kelvane_pipeline.h"

namespace {

constexpr uint32_t kValidityBitsPerBlock = 32768;
constexpr uint32_t kCacheMapPacketsPerBlock = 8192;

kelvane_eb_info *info(vortel_channel *ch, uint16_t eb)
{
    return ch->eb_info != nullptr && eb < ch->geometry.num_erase_blocks ? &ch->eb_info[eb] : nullptr;
}

uint32_t max32(uint32_t a, uint32_t b) { return a > b ? a : b; }

// What a metadata-block write's completion needs. A packet write carries no
// inline record, so the request's inline room holds it.
struct mblk_write_ctx {
    vlx_log *log;
    vlx_mblk *blk;
};
static_assert(sizeof(mblk_write_ctx) <= KELVANE_INLINE_BYTES, "fits the request's inline room");

// Completion of a metadata packet: drop the write's own reference to the
// block (the card has read its page), then count each erase block metadata
// writes move into. The write leaves the log's count of writes out last: a
// checkpoint waits for that count, and the log may go as soon as it is 0.
int mblk_written(kelvane_request *r, vlx_list_node *)
{
    mblk_write_ctx wc;
    kvlx_memcpy(&wc, r->inline_payload, sizeof(wc));
    vlx_log *log = wc.log;
    if (log == nullptr)
        return 0;
    if (wc.blk != nullptr)
        vlx_mblk_put(&log->mblk, wc.blk);
    uint32_t eb = r->addr_eb;
    if (r->status == 0 && KVLX_LOAD(&log->mblk_last_eb) != eb) {
        KVLX_STORE(&log->mblk_last_eb, eb);
        KVLX_ADD_FETCH(&log->mblk_ebs_touched, 1u);
        KVLX_STORE(&log->progress_num, KVLX_LOAD(&log->mblk_ebs_touched));
    }
    vortel_spin_lock_irqsave(&log->mblk_writes_lock);
    if (KVLX_SUB_FETCH(&log->mblk_writes_out, 1u) == 0)
        vortel_condvar_broadcast(&log->mblk_writes_done);
    vortel_spin_unlock_irqrestore(&log->mblk_writes_lock);
    return 0;
}

} // namespace

int vlx_eb_table_init(vlx_eb_table *t, vlx_log *log, uint16_t first, uint16_t count)
{
    kvlx_memset(t, 0, sizeof(*t));
    t->log = log;
    t->first = first;
    t->count = count;
    uint32_t packets = log->eb_packets;
    t->vbits_per_eb = (packets + kValidityBitsPerBlock - 1) / kValidityBitsPerBlock * kValidityBitsPerBlock;
    t->vblocks_per_eb = (packets + kValidityBitsPerBlock - 1) / kValidityBitsPerBlock;
    t->cblocks_per_eb =
        log->info.cache_format ? (packets + kCacheMapPacketsPerBlock - 1) / kCacheMapPacketsPerBlock : 0;
    t->rec_size = vlx_eb_record_size(log->info.cache_format);
    t->recs_per_block = vlx_eb_records_per_block(log->info.cache_format);
    uint32_t sector = log->data_geom.payload != 0 ? log->data_geom.payload : 512;
    t->sectors = (t->vbits_per_eb / 8 + sector - 1) / sector + 2;
    if (count == 0)
        return 0;
    uint64_t rfirst = VLX_KEY_EB_RECORDS + first / t->recs_per_block;
    uint64_t rlast = VLX_KEY_EB_RECORDS + (first + count - 1u) / t->recs_per_block;
    int rc = vlx_mblk_prealloc(&log->mblk, 0, rfirst, rlast, VLX_KEY_EB_RECORDS, 0);
    if (rc == 0 && t->vblocks_per_eb != 0)
        rc = vlx_mblk_prealloc(&log->mblk, 1, vlx_eb_table_vblock(t, first, 0),
                               vlx_eb_table_vblock(t, (uint16_t)(first + count - 1), t->vblocks_per_eb - 1),
                               VLX_KEY_VBM, 0);
    if (rc == 0 && t->cblocks_per_eb != 0)
        rc = vlx_mblk_prealloc(&log->mblk, 2, vlx_eb_table_cblock(t, first, 0),
                               vlx_eb_table_cblock(t, (uint16_t)(first + count - 1), t->cblocks_per_eb - 1),
                               VLX_KEY_CACHE_MAP, 0);
    return rc;
}

uint64_t vlx_eb_table_vblock(const vlx_eb_table *t, uint16_t eb, uint32_t i)
{
    return VLX_KEY_VBM + (uint64_t)eb * t->vblocks_per_eb + i;
}

uint64_t vlx_eb_table_cblock(const vlx_eb_table *t, uint16_t eb, uint32_t i)
{
    return VLX_KEY_CACHE_MAP + (uint64_t)eb * t->cblocks_per_eb + i;
}

namespace {

// The metadata block that holds erase block e's record (taken with the
// cache's mode) and the record's byte in it.
int record_block(vlx_log *log, uint32_t e, int cache, int mode, vlx_mblk **blk, uint32_t *offset)
{
    uint64_t number;
    vlx_eb_record_locate(e, cache, &number, offset);
    return vlx_mblk_get(blk, &log->mblk, number, mode);
}

// What is done with erase block e's record: rec is the record's place in
// the metadata block blk, whose reference the walk drops after the call.
typedef int (*record_fn)(vlx_log *log, uint32_t e, int cache, vlx_mblk *blk, uint8_t *rec);

// Calls fn for the record of every erase block of the table, in order, its
// block taken with the cache's mode; the first error ends the walk.
int each_record(vlx_eb_table *t, int mode, record_fn fn)
{
    vlx_log *log = t->log;
    int cache = log->info.cache_format;
    for (uint32_t e = t->first; t->count != 0 && e < (uint32_t)t->first + t->count; e++) {
        uint32_t offset;
        vlx_mblk *blk = nullptr;
        int rc = record_block(log, e, cache, mode, &blk, &offset);
        if (rc != 0)
            return rc;
        rc = fn(log, e, cache, blk, static_cast<uint8_t *>(vlx_mblk_data(blk)) + offset);
        vlx_mblk_put(&log->mblk, blk);
        if (rc != 0)
            return rc;
    }
    return 0;
}

// The erase block's counters and wear into its record.
int save_record(vlx_log *log, uint32_t e, int cache, vlx_mblk *blk, uint8_t *rec)
{
    vlx_leb_state *s = &log->states[e];
    kelvane_eb_info *ei = info(log->channel, (uint16_t)e);
    if (cache)
        vortel_spin_lock_irqsave(&s->bitmap_lock);
    vlx_eb_record r{};
    r.magic = VLX_EB_RECORD_MAGIC;
    uint32_t valid = KVLX_LOAD(&s->valid), closing = KVLX_LOAD(&s->valid_at_close);
    r.valid_max = max32(valid, closing);
    r.valid = valid;
    if (ei != nullptr) {
        r.erase_count = ei->erase_count;
        r.write_time = KVLX_LOAD(&ei->write_time);
        r.scan_word = ei->scan_word;
        for (uint32_t b = 0; b < KELVANE_MAX_BANKS; b++)
            r.plane_counters[b] = KVLX_LOAD(&ei->read_count[b]);
    }
    r.note_addr = KVLX_LOAD(&s->note_addr);
    r.stamp = KVLX_LOAD(&s->stamp);
    if (cache)
        for (uint32_t i = 0; i < VLX_CACHE_AGE_COUNTERS; i++)
            r.cache_age[i] = s->cache_age[i];
    vlx_eb_record_encode(&r, cache, rec);
    if (cache)
        vortel_spin_unlock_irqrestore(&s->bitmap_lock);
    vlx_mblk_mark_dirty(blk);
    return 0;
}

// -EIO for a record that is not one.
int check_record(vlx_log *, uint32_t, int cache, vlx_mblk *, uint8_t *rec)
{
    vlx_eb_record r;
    vlx_eb_record_decode(rec, cache, &r);
    if (r.magic != VLX_EB_RECORD_MAGIC)
        return -EIO;
    return 0;
}

// The record's counters and wear taken into the erase block's state.
int load_record(vlx_log *log, uint32_t e, int cache, vlx_mblk *, uint8_t *rec)
{
    vortel_channel *ch = log->channel;
    vlx_leb_state *s = &log->states[e];
    if (cache)
        vortel_spin_lock_irqsave(&s->bitmap_lock);
    vlx_eb_record r;
    vlx_eb_record_decode(rec, cache, &r);
    if (r.magic != VLX_EB_RECORD_MAGIC) {
        if (cache)
            vortel_spin_unlock_irqrestore(&s->bitmap_lock);
        return -EIO;
    }
    KVLX_STORE(&s->valid_at_close, r.valid_max);
    KVLX_STORE(&s->valid, r.valid);
    kelvane_eb_info *ei = info(ch, (uint16_t)e);
    if (ei != nullptr) {
        ei->erase_count = r.erase_count;
        KVLX_STORE(&ei->write_time, r.write_time);
        ei->scan_word = r.scan_word;
        kelvane_eq_eb_reset(ch, (uint16_t)e);
        for (uint32_t b = 0; b < KELVANE_MAX_BANKS; b++)
            KVLX_ADD_FETCH(&ei->read_count[b], r.plane_counters[b]);
    }
    KVLX_STORE(&s->note_addr, r.note_addr);
    KVLX_STORE(&s->stamp, r.stamp);
    KVLX_STORE(&s->stamp_copy, r.stamp);
    if (cache)
        for (uint32_t i = 0; i < VLX_CACHE_AGE_COUNTERS; i++) {
            s->cache_age[i] += r.cache_age[i];
            KVLX_ADD_FETCH(&log->cache_age_total[i], r.cache_age[i]);
        }
    if (cache)
        vortel_spin_unlock_irqrestore(&s->bitmap_lock);
    return 0;
}

} // namespace

int vlx_eb_records_save(vlx_eb_table *t) { return each_record(t, VLX_MBLK_LOOKUP_OR_CREATE, save_record); }

int vlx_eb_records_load(vlx_eb_table *t)
{
    // Every record is checked before any is taken: a load refused at a
    // later block leaves the counters and the wear as they were.
    int rc = each_record(t, VLX_MBLK_LOOKUP, check_record);
    return rc != 0 ? rc : each_record(t, VLX_MBLK_LOOKUP, load_record);
}

int vlx_eb_table_clear_all(vlx_eb_table *t)
{
    for (uint32_t e = t->first; t->count != 0 && e < (uint32_t)t->first + t->count; e++) {
        int rc = vlx_eb_clear_digest(t->log, (uint16_t)e);
        if (rc != 0)
            return rc;
    }
    return 0;
}

int vlx_mblk_write(vlx_mblk_cache *cache, vlx_mblk *blk, void *)
{
    vlx_log *log = VLX_CONTAINER_OF(cache, vlx_log, mblk);
    vortel_ioctx *io = vortel_request_alloc(log->channel, VORTEL_ALLOC_WAIT);
    if (io == nullptr)
        return vortel_request_alloc_error(log->channel);
    kelvane_request *r = io->request;
    // The card reads the block's page after this returns: the write holds
    // the block itself until its completion, so the caller may drop its
    // reference and the page cannot be released and reused meanwhile.
    vlx_mblk_ref(blk);
    int rc = kvlx_sgl_map_bytes(r->sgl, vlx_mblk_data(blk), VLX_MBLK_SIZE);
    if (rc != 0) {
        vlx_mblk_put(cache, blk);
        vortel_request_free(r);
        return rc;
    }
    vortel_request_set_append(r, 3);
    vortel_request_set_packet_write(r, reinterpret_cast<const uint8_t *>(&log->meta_geom), VLX_PKT_MBLK, 1,
                                    vlx_mblk_number(blk));
    const mblk_write_ctx wc{log, blk};
    kvlx_memcpy(r->inline_payload, &wc, sizeof(wc));
    r->callback = mblk_written;
    r->cb_arg = log;
    // The submit hands the request to its completion even when it refuses
    // it (with the submit's error), so the write is out from here on.
    KVLX_ADD_FETCH(&log->mblk_writes_out, 1u);
    return vortel_request_submit(r);
}

int vlx_mblk_writes_wait(vlx_log *log)
{
    // Woken by the last completion (a failed channel completes what it
    // holds with an error), not polled: a sleep on a host clock moved by
    // hand would wait for whoever moves it. Ten seconds at most.
    vortel_spin_lock_irqsave(&log->mblk_writes_lock);
    for (int i = 0; i < 10000 && KVLX_LOAD(&log->mblk_writes_out) != 0; i++)
        (void)vortel_condvar_timedwait(&log->mblk_writes_done, &log->mblk_writes_lock, 1000);
    const bool out = KVLX_LOAD(&log->mblk_writes_out) != 0;
    vortel_spin_unlock_irqrestore(&log->mblk_writes_lock);
    return out ? -ETIMEDOUT : 0;
}
