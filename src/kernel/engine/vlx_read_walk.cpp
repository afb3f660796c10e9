// Read page walk, ECC events, magic mismatches and error records.
#include "engine/vlx_read_walk.h"

#include "engine/kelvane_dump.h"

#include "engine/kelvane_regs.h"
#include "engine/vlx_chan_fail.h"
#include "engine/vlx_channel_state.h"
#include "engine/vlx_complete.h"
#include "engine/vlx_ebmap_rec.h"
#include "engine/vlx_ecc.h"
#include "engine/vlx_hwio.h"
#include "engine/vlx_nand_cmd.h"
#include "platform/kvlx_lock.h"
#include "platform/kvlx_log.h"
#include "platform/kvlx_sgl.h"
#include "platform/kvlx_time.h"
#include "platform/kvlx_util.h"
#include "platform/kvlx_vmalloc.h"
#include "platform/vlx_params.h"

namespace {

// Status of a read that failed in its data. Where the media place is known, rr_eb, rr_page and
// rr_offset are set along with it. A magic mismatch on an already retried read, and a failed
// command, leave -5 instead.
constexpr int32_t kReadFailed = -1024;
constexpr uint32_t REG_ECC_MODE = 0x1100, REG_ECC_CODE = 0x1104, REG_ECC_CORR = 0x1108, REG_ECC_FIELD = 0x110C;
constexpr uint32_t REG_ECC_POSITION = 0x400;
constexpr uint32_t REG_SNAPSHOT = 0x1410, REG_SNAPSHOT_CTRL = 0x140C;
// In microseconds, like the times it is compared with: 120 seconds.
constexpr uint64_t SNAPSHOT_PERIOD_US = 120000000;

// A request with no contig_head is its own head, so this also works for a read outside a chain.
kelvane_request *chain_head(kelvane_request *r) { return r->contig_head != nullptr ? r->contig_head : r; }

// The member of a read chain that holds host byte `offset` of the chain;
// the offset becomes the member's own.
kelvane_request *chain_member(kelvane_request *r, uint32_t *offset)
{
    // With members of 4096 and 8192 bytes, offset 5000 passes the first and comes back as offset
    // 904 of the second. The last member takes whatever is left without a bound, so the caller has
    // to limit the offset first.
    for (kelvane_request *m = r; m != nullptr; m = m->contig_next) {
        if (*offset < m->size || m->contig_next == nullptr)
            return m;
        *offset -= m->size;
    }
    return r;
}

// The byte at `offset` of the request's host buffer (through its DMA map),
// or null when the map does not reach it or the memory is not ours to touch.
uint8_t *host_byte(kelvane_request *r, uint32_t offset)
{
    const kvlx_dma_map *map = r->dma_map;
    if (map == nullptr || map->first == nullptr)
        return nullptr;
    // skip trims the front of the first vector only and cut trims the end of the last. Two vectors
    // of 4096 with skip 512 and cut 1024 hold 3584 + 3072 bytes, so offset 4000 lands 416 bytes
    // into the second.
    uint32_t skip = map->skip;
    for (kvlx_sgl_vec *v = map->first;; v++) {
        uint32_t len = v->length - skip;
        if (v == map->last)
            len -= map->cut;
        if (offset < len) {
            if (v->page == 0)
                return nullptr;
            return static_cast<uint8_t *>(kvlx_page_address(v->page)) + v->offset + skip + offset;
        }
        offset -= len;
        skip = 0;
        if (v == map->last)
            return nullptr;
    }
}

// Host offset of a media byte of the read, or -1 where the byte was not
// delivered (discarded, a packet header, outside the buffer). `po` is the
// page- or block-relative data offset of the byte.
int64_t host_offset(vortel_channel *ch, kelvane_request *r, uint32_t po)
{
    // A masked read packs its wanted packets together in host memory. With packets of 520 bytes
    // and mask bits 1 and 3 set, data offset 1570 is byte 10 of packet 3; one wanted packet
    // precedes it, so the host offset is 530.
    if (r->type == KELVANE_REQ_MASKED_READ) {
        kelvane_masked_layout l;
        if (!kelvane_masked_read_layout(ch, r, &l) || po >= l.data_end)
            return -1;
        const uint32_t i = po / l.packet;
        if (!kelvane_mask_bit(r->packet_mask, i))
            return -1;
        uint32_t before = 0;
        for (uint32_t j = 0; j < i; j++)
            before += kelvane_mask_bit(r->packet_mask, j) ? 1 : 0;
        return (int64_t)before * l.packet + po % l.packet;
    }
    // Reads start on a chunk boundary, so bytes ahead of the requested offset are fetched but not
    // delivered.
    if (po < r->addr_offset)
        return -1;
    const uint32_t mo = po - r->addr_offset;
    int64_t host;
    const uint32_t payload = kelvane_packet_payload(r->packet_format);
    // Each packet carries 8 header bytes ahead of its payload on the media, and these are not
    // delivered. With a payload of 512 the stride is 520: media offset 1050 is byte 10 of packet
    // 2, which is host byte 2 * 512 + 2 = 1026. With ECC bypassed, or no payload size, offsets map
    // one to one.
    if (r->op == KELVANE_OP_PACKETS && bypass_ecc == 0 && payload != 0) {
        const uint32_t stride = payload + 8;
        const uint32_t within = mo % stride;
        if (within < 8)
            return -1;
        host = (int64_t)(mo / stride) * payload + within - 8;
    } else {
        host = mo;
    }
    // The sum starts at r, so r has to be the chain head for the bytes of the whole chain to count
    // as delivered.
    uint32_t limit = 0;
    for (const kelvane_request *m = r; m != nullptr; m = m->contig_next)
        limit += m->size;
    // A check read is bounded by the alignment unit, whatever the request's size says.
    if (r->op == KELVANE_OP_CHECK_READ)
        limit = ch->geometry.ecc_align_unit != 0 ? ch->geometry.ecc_align_unit : 8;
    return host < limit ? host : -1;
}

// Start (data offset, block-relative) of the first chunk a read fetched.
uint32_t read_start(vortel_channel *ch, kelvane_request *r)
{
    // The masked layout counts from the request's own start, hence the added addr_offset. Without
    // a layout the bare offset is used.
    if (r->type == KELVANE_REQ_MASKED_READ) {
        kelvane_masked_layout l;
        return kelvane_masked_read_layout(ch, r, &l) ? r->addr_offset + l.start : r->addr_offset;
    }
    // Rounds down to the chunk: with units of 512, offset 1300 gives 1024.
    return r->addr_offset - r->addr_offset % kelvane_read_unit(ch);
}

// The request is in flight: the worker reads its flags meanwhile.
void mark_request_failed(kelvane_request *r, int32_t status)
{
    // The atomic OR keeps flag bits that another thread sets at the same moment.
    KVLX_FETCH_OR(&r->flags, (uint64_t)KELVANE_RF_FAILED);
    if (r->status != status)
        r->status = status;
}

} // namespace

uint32_t kelvane_read_unit(vortel_channel *ch)
{
    // Callers divide by this value, so a geometry without a chunk size must still give a non-zero
    // unit.
    return ch->geometry.ecc_chunk_size != 0 ? ch->geometry.ecc_chunk_size : 512;
}

// Walks the raw bytes of the read page by page from start and answers -22 when they run past the
// usable pages of the erase block, else 0. start.offset counts raw bytes. With emit set, each
// page's piece also goes to kelvane_check_read_resources during the walk; with emit 0 the walk
// only tests.
int kelvane_read_span_check(vortel_channel *ch, kelvane_request *req, kelvane_page_addr start, uint32_t bytes,
                            int emit)
{
    const uint32_t ru = kelvane_read_unit(ch);
    const uint32_t raw = ch->geometry.ecc_chunk_size_raw != 0 ? ch->geometry.ecc_chunk_size_raw : ru;
    // Data bytes become raw bytes chunk by chunk, and a partial chunk is dropped. With a unit of
    // 512 and 560 raw, 8192 bytes are 16 chunks or 8960 raw bytes.
    uint32_t left = bytes / ru * raw;
    const uint32_t usable = kelvane_eb_usable_pages(ch, start.eb);
    uint32_t page = start.page, offset = start.offset;
    while (left != 0) {
        // Tested only while bytes are left, so a read that ends exactly at the end of the last
        // usable page passes.
        if (page >= usable) {
            kvlx_print("<3>vlxerr %s: read of %u bytes from %u:%u:%u spans LEBs.\n", vortel_channel_bus_name(ch),
                       (unsigned)bytes, (unsigned)start.eb, (unsigned)start.page, (unsigned)start.offset);
            return -22;
        }
        const uint32_t pr = kelvane_page_raw_bytes(ch, start.eb, (uint16_t)page);
        // A page with no raw bytes beyond the offset adds nothing and is stepped over; the test
        // also keeps pr - offset from wrapping.
        if (pr > offset) {
            const uint32_t f = pr - offset < left ? pr - offset : left;
            if (emit)
                kelvane_check_read_resources(
                    ch, req, kelvane_page_addr_pack(kelvane_page_addr{start.eb, (uint16_t)page, offset}), f);
            left -= f;
        }
        offset = 0;
        page++;
    }
    return 0;
}

// Works out which span a masked read fetches, as offsets from the request's start. Answers false,
// with the layout not filled in, when the format gives no packet size or the request has no mask.
bool kelvane_masked_read_layout(vortel_channel *ch, const kelvane_request *r, kelvane_masked_layout *l)
{
    const uint32_t ru = kelvane_read_unit(ch);
    uint32_t packet = kelvane_packet_media_bytes(r->packet_format);
    if (packet == 0)
        packet = kelvane_packet_payload(r->packet_format);
    if (packet == 0 || r->packet_mask == nullptr)
        return false;
    const uint32_t page = r->media_bytes / ru * ru;
    l->packet = packet;
    // At most 1024 packets are considered, which also bounds the mask bits looked at. Packets are
    // counted within whole read units.
    l->packets = page / packet < 1024 ? page / packet : 1024;
    int32_t first = -1, last = -1;
    uint32_t wanted = 0;
    for (uint32_t i = 0; i < l->packets; i++) {
        if (kelvane_mask_bit(r->packet_mask, i)) {
            if (first < 0)
                first = (int32_t)i;
            last = (int32_t)i;
            wanted++;
        }
    }
    if (first < 0) {
        // Nothing wanted: one read unit is read and discarded.
        l->start = 0;
        l->data_end = l->end = ru < page ? ru : page;
        l->host_bytes = 0;
        return true;
    }
    // The span runs from the unit holding the first wanted packet to the unit holding the end of
    // the last. With packets of 520, units of 512 and bits 2 and 5 set, start is 1024, data_end
    // 3120 and end 3584, while host_bytes is only 1040, since the packets between are discarded.
    l->start = (uint32_t)first * packet / ru * ru;
    l->data_end = (uint32_t)(last + 1) * packet;
    l->end = (l->data_end + ru - 1) / ru * ru;
    if (l->end > page)
        l->end = page;
    l->host_bytes = wanted * packet;
    return true;
}

// ---------------------------------------------------------------------------
// Soft ECC set-up.

uint32_t kelvane_ecc_workspace_layout(kelvane_soft_ecc *e, void *block, uint32_t t)
{
    // Syndromes (2t), three locator rows (t + 1 each), the root logs
    // (t + 1, 32-bit), the positions (t) and the incoming record.
    const uint32_t syn = 2 * t * 2, rows = 3 * (t + 1) * 2, logs = (t + 1) * 4, pos = t * 2;
    // The 16-bit arrays are padded to a multiple of 4 so that the 32-bit root logs are aligned.
    // For t = 40 that is 160 + 246 bytes rounded up to 408, then 164 + 80 + 4, or 656 in all. A
    // null block asks for this size only.
    const uint32_t bytes = ((syn + rows + 3) & ~3u) + logs + pos + 4;
    if (block != nullptr) {
        uint8_t *p = static_cast<uint8_t *>(block);
        e->syn = reinterpret_cast<uint16_t *>(p);
        e->cur = e->syn + 2 * t;
        e->nxt = e->cur + t + 1;
        e->lam = e->nxt + t + 1;
        // Has to use the same rounding as the size above, or the later arrays would run past the
        // block.
        e->logs = reinterpret_cast<int32_t *>(p + ((syn + rows + 3) & ~3u));
        e->positions = reinterpret_cast<uint16_t *>(e->logs + t + 1);
    }
    return bytes;
}

// Frees what is there and skips what is not, so it also cleans up after a set-up that stopped
// halfway, and it may be called again. The sizes handed to kvlx_vfree come from e->t,
// workspace_bytes and checkbytes_bytes, which must still be the values used for the allocation.
void kelvane_channel_free_tables(vortel_channel *ch)
{
    kelvane_backhalf *bh = kelvane_bh(ch);
    if (bh == nullptr)
        return;
    kelvane_soft_ecc *e = &bh->ecc;
    if (e->gf.log != nullptr || e->gf.antilog != nullptr)
        vlx_gf_free(&e->gf);
    if (e->workspace != nullptr)
        kvlx_vfree(e->workspace, e->workspace_bytes);
    if (e->hist != nullptr)
        kvlx_vfree(e->hist, (size_t)33 * e->t * sizeof(uint64_t));
    if (bh->checkbytes != nullptr)
        kvlx_vfree(bh->checkbytes, ch->nand.checkbytes_bytes + 4);
    // Cleared pointers keep a second call from freeing the same memory twice.
    bh->checkbytes = nullptr;
    e->workspace = nullptr;
    e->hist = nullptr;
    kvlx_memset(&e->gf, 0, sizeof(e->gf));
    e->ready = false;
}

// Reads the code parameters from the card and builds the software correction tables for them.
// Answers 0, -22 for a code not in the table of known codes, or -12 when memory runs out. Software
// correction is on only if ready ends up true.
int kelvane_configure_nand_controller(vortel_channel *ch)
{
    kelvane_backhalf *bh = kelvane_bh(ch);
    // Comes before e->t and the sizes are overwritten below, because the old tables are freed by
    // their old sizes.
    kelvane_channel_free_tables(ch);
    kelvane_soft_ecc *e = &bh->ecc;
    const uint32_t mode = kelvane_read_reg(ch, REG_ECC_MODE);
    const uint32_t code = kelvane_read_reg(ch, REG_ECC_CODE);
    const uint32_t corr = kelvane_read_reg(ch, REG_ECC_CORR);
    const uint32_t field = kelvane_read_reg(ch, REG_ECC_FIELD);
    // Each register packs two 16-bit values, for example n in the high half and k in the low half
    // of the code register.
    e->mode = mode & 0xFFFF;
    e->expected_bits = mode >> 16;
    e->n = code >> 16;
    e->k = code & 0xFFFF;
    e->t = corr & 0xFFFF;
    e->hw_correction = corr >> 16;
    e->engine_param = field >> 16;
    // This counts as success with ready left false.
    if (e->t == 0) {
        // ECC bypass: nothing to correct in software.
        ch->nand.checkbytes_bytes = 0;
        return 0;
    }
    const vlx_bch_code *c = vlx_ecc_code_lookup(e->n, e->k, e->t);
    if (c == nullptr)
        return -22;
    uint32_t N = field & 0xFFFF, m = 0;
    // Finds the smallest m with 2^m >= N: 8192 gives 13. 8000 also gives 13 but is no power of
    // two, so the degree is then derived from n instead.
    while (m < 16 && (1u << m) < N)
        m++;
    if (N == 0 || (1u << m) != N || m != vlx_bch_field_degree(e->n))
        m = vlx_bch_field_degree(e->n);
    e->m = m;
    if (vlx_gf_init(&e->gf, c->prim_poly, m) != 0)
        return -12;
    e->layout = vlx_bch_layout_make(e->n, e->k, e->t, c->pad_bits, true);
    // First pass of two: this one asks for the size, and the later call sets the pointers into the
    // zeroed block.
    e->workspace_bytes = kelvane_ecc_workspace_layout(e, nullptr, e->t);
    e->workspace = kvlx_vmalloc(e->workspace_bytes);
    e->hist = static_cast<uint64_t *>(kvlx_vmalloc((size_t)33 * e->t * sizeof(uint64_t)));
    // The t * m check bits are rounded up to whole 32-bit words: t = 40 and m = 14 give 560 bits,
    // 18 words, 72 bytes. The buffer below gets 4 more bytes for the word ahead of them, which
    // holds the chunk tag.
    ch->nand.checkbytes_bytes = (e->t * m + 31) / 32 * 4;
    bh->checkbytes = static_cast<uint8_t *>(kvlx_vmalloc(ch->nand.checkbytes_bytes + 4));
    if (e->workspace == nullptr || e->hist == nullptr || bh->checkbytes == nullptr) {
        kelvane_channel_free_tables(ch);
        return -12;
    }
    kvlx_memset(e->workspace, 0, e->workspace_bytes);
    kvlx_memset(e->hist, 0, (size_t)33 * e->t * sizeof(uint64_t));
    kelvane_ecc_workspace_layout(e, e->workspace, e->t);
    // Set last, since kelvane_ecc_event uses the tables as soon as it sees ready.
    e->ready = true;
    return 0;
}

// ---------------------------------------------------------------------------
// ECC events.

int32_t kelvane_ecc_chien_search(vortel_channel *ch, const uint16_t *locator, uint32_t degree, uint16_t *positions)
{
    kelvane_soft_ecc *e = &kelvane_bh(ch)->ecc;
    (void)degree;
    // The root count is returned as found; kelvane_ecc_event is the one that compares it with the
    // degree.
    return vlx_bch_roots(&e->gf, &e->layout, locator, e->logs, positions, e->t);
}

// Flips the listed bits in host memory and adds up errors by pad. Null positions or a count of 0
// mean the chunk could not be corrected, and the read that holds it is failed instead. Answers
// true when the correction should enter the statistics.
bool kelvane_ecc_apply_corrections(vortel_channel *ch, kelvane_request *r, uint32_t tag, uint32_t count,
                                   const uint16_t *positions, uint32_t *pad_counts)
{
    kelvane_backhalf *bh = kelvane_bh(ch);
    const uint32_t ru = kelvane_read_unit(ch);
    const uint32_t raw = ch->geometry.ecc_chunk_size_raw != 0 ? ch->geometry.ecc_chunk_size_raw : ru;
    // Tags are 24 bits wide and wrap: tag 2 with a first tag of 0xFFFFFE is chunk 4 of the read.
    const uint32_t index = (tag - r->stream_seq[KELVANE_STREAM_CHUNK][0]) & 0xFFFFFF;
    const uint32_t start = read_start(ch, r);
    kelvane_page_addr pa{};
    kelvane_addr_to_physical_page(ch, kelvane_eb_addr_pack(kelvane_eb_addr{start, r->addr_eb}), &pa);
    // The media address moves by raw chunk size, while the data offsets below move by ru. Mixing
    // the two scales would point at the wrong chip or the wrong host byte.
    int rc = kelvane_addr_advance_raw(ch, &pa, index * raw);
    if (rc != 0) {
        kvlx_print("<3>vlxerr %s: Unable to offset address (%d,%d,%d): %d\n", bh->bus_name, (int)pa.eb, (int)pa.page,
                   (int)pa.offset, rc);
        if (positions == nullptr) {
            r->skip_count = 0;
            for (kelvane_request *m = r->contig_next; m != nullptr; m = m->contig_next) {
                mark_request_failed(m, kReadFailed);
                m->rr_eb = m->addr_eb;
                m->rr_offset = m->addr_offset;
                m->rr_page = 0;
            }
        }
        return false;
    }
    if (positions == nullptr || count == 0) {
        // The member of a chain whose bytes the chunk holds fails.
        kelvane_request *m = r;
        // The first chunk may begin ahead of the requested data, so the lookup starts no earlier
        // than addr_offset. If the byte still maps to nothing in the host buffer, r itself takes
        // the failure.
        const int64_t first = host_offset(ch, r, start + index * ru < r->addr_offset ? r->addr_offset : start + index * ru);
        if (first >= 0) {
            uint32_t off = (uint32_t)first;
            m = chain_member(r, &off);
        }
        mark_request_failed(m, kReadFailed);
        m->skip_count += index;
        m->rr_eb = pa.eb;
        m->rr_page = pa.page;
        m->rr_offset = pa.offset;
        return false;
    }
    // Kept at 1 or more because it is a divisor below.
    const uint32_t pads = ch->geometry.total_pads != 0 ? ch->geometry.total_pads : 1;
    const uint32_t subst = 0xFFFFFFFFu;
    const uint64_t chunk_raw = kelvane_page_addr_pack(pa);
    for (uint32_t i = 0; i < count; i++) {
        // Position 8203 is byte 1025, bit 3, counted from the lowest bit.
        const uint32_t bit = positions[i];
        const uint32_t byte = bit / 8;
        uint32_t column = 0;
        const uint32_t chip = kelvane_addr_raw_byte_chip(ch, chunk_raw, byte, subst, &column);
        // Counted ahead of the parity test below, so errors in check bits are charged to their pad
        // too.
        if (chip != KELVANE_NO_CHIP && pad_counts != nullptr)
            pad_counts[chip % pads]++;
        if (byte >= ru)
            continue; // parity: nothing of it reached the host
        const int64_t host = host_offset(ch, r, start + index * ru + byte);
        if (host < 0)
            continue;
        uint32_t off = (uint32_t)host;
        kelvane_request *m = chain_member(r, &off);
        uint8_t *p = host_byte(m, off);
        // XOR inverts the bit, so each position must be applied exactly once; a second pass would
        // bring the error back.
        if (p != nullptr)
            *p ^= (uint8_t)(1u << (bit % 8));
    }
    // Map reads and reads barred from retry are still corrected, but their errors stay out of the
    // counters.
    return (r->flags & (KELVANE_RF_EBMAP_READ | KELVANE_RF_NO_READ_RETRY | KELVANE_RF_NEVER_RETRY)) == 0;
}

// Handles one uncorrected chunk from the record in checkbytes: finds its read by tag, solves for
// the error positions, and passes them to kelvane_ecc_apply_corrections. Failure to solve goes to
// the same function with null positions, which fails the read.
void kelvane_ecc_event(vortel_channel *ch)
{
    kelvane_backhalf *bh = kelvane_bh(ch);
    kelvane_soft_ecc *e = &bh->ecc;
    const uint8_t *rec = bh->checkbytes;
    // The tag is little-endian in bytes 0 to 2: 34 12 01 in hex is 0x011234. The syndromes start
    // at byte 4.
    const uint32_t tag = ((uint32_t)rec[0] | (uint32_t)rec[1] << 8 | (uint32_t)rec[2] << 16);
    e->events++;
    // A chunk the card left for the driver to correct: the channel's "jf"
    // errors, which the state dump reports.
    ch->jf_errors++;
    kelvane_request *r = kelvane_find_chunk_request(ch, tag);
    if (r == nullptr) {
        kvlx_print("<3>vlxerr %s: read not found for ECC event at chunk %u.\n", bh->bus_name, (unsigned)tag);
        kelvane_channel_fail_quiet(ch);
        return;
    }
    // Chunk index and host offsets are counted from the head of the chain, so the member found by
    // tag is not used directly.
    r = chain_head(r);
    // Once the head has failed, further chunks of the chain are not worth correcting.
    if (r->status == kReadFailed)
        return;
    if (!e->ready) {
        kelvane_ecc_apply_corrections(ch, r, tag, 0, nullptr, nullptr);
        return;
    }
    const uint32_t t = e->t;
    vlx_bch_unpack_syndromes(&e->gf, t, rec + 4, e->syn);
    vlx_bch_locator(&e->gf, t, e->syn, e->cur, e->nxt, e->lam);
    uint32_t degree = 0;
    // The degree is the index of the highest non-zero locator coefficient, which is the number of
    // errors the locator claims.
    for (uint32_t j = 0; j <= t; j++)
        if (e->cur[j] != 0)
            degree = j;
    int32_t roots = degree > t ? -1 : kelvane_ecc_chien_search(ch, e->cur, degree, e->positions);
    // A locator is believed only if it has as many roots as its degree. Degree 5 with 3 roots
    // means more errors than the code can place, and flipping those 3 bits would damage good data.
    if (roots <= 0 || (uint32_t)roots != degree) {
        kelvane_ecc_apply_corrections(ch, r, tag, 0, nullptr, nullptr);
        return;
    }
    if (e->mode == 1) {
        for (int32_t i = 0; i < roots; i++) {
            kelvane_hw_write(bh, bh->pkt_block, REG_ECC_POSITION, e->positions[i]);
            for (int k = 0; k < 3; k++)
                kelvane_hw_write(bh, bh->pkt_block, KELVANE_REG_INTR_STATUS, 0);
        }
    }
    uint32_t per_pad[KELVANE_MAX_PADS] = {};
    if (kelvane_ecc_apply_corrections(ch, r, tag, (uint32_t)roots, e->positions, per_pad)) {
        e->bits_corrected += (uint32_t)roots;
        const uint32_t pads = ch->geometry.total_pads < KELVANE_MAX_PADS ? ch->geometry.total_pads : KELVANE_MAX_PADS;
        // hist has 33 rows of t counters: one per pad for pads 0 to 31, then one for the whole
        // chunk, with count c stored at column c - 1. For t = 40, 2 errors on pad 3 go to entry
        // 121 and a chunk total of 5 to entry 1284. The bound keeps pads out of the last row.
        for (uint32_t p = 0; p < pads; p++)
            if (per_pad[p] != 0 && per_pad[p] + p * t - 1 < 32 * t)
                e->hist[per_pad[p] + p * t - 1]++;
        e->hist[(uint32_t)roots + 32 * t - 1]++;
    }
    if (e->mode == 1) {
        // The all-ones word follows the positions only after host memory has been corrected.
        kelvane_hw_write(bh, bh->pkt_block, REG_ECC_POSITION, 0xFFFFFFFFu);
        for (int k = 0; k < 3; k++)
            kelvane_hw_write(bh, bh->pkt_block, KELVANE_REG_INTR_STATUS, 0);
    }
}

// ---------------------------------------------------------------------------
// Magic mismatches.

int kelvane_magic_mismatch(vortel_channel *ch, uint32_t tag, const uint32_t rec[4])
{
    kelvane_backhalf *bh = kelvane_bh(ch);
    kelvane_request *r = kelvane_find_depacketizer_request(ch, tag);
    // 0 tells the caller that no request owns the tag; 1 means the mismatch was dealt with here.
    if (r == nullptr)
        return 0;
    // The first mismatch decides the request's outcome; later ones add nothing.
    if (r->flags & KELVANE_RF_FAILED)
        return 1;
    // A packet of an atomic group keeps bit 3 of its kind on the media; a
    // group that completed is read as ordinary data of the same key.
    if (rec[0] == rec[2] && (rec[1] ^ rec[3]) == 0x08u && (rec[3] & 0x08u) == 0)
        return 1;
    // rec[0] and rec[1] are the received words, rec[2] and rec[3] the expected ones.
    kvlx_print("<3>vlxerr %s: magic mismatch %s %s %u+%u size: %u tags [%u %u) (%u) magic request: %lx expected: "
               "%x:%x received: %x:%x\n",
               bh->bus_name, vortel_request_type_name(r->type), vortel_request_op_name(r->op), (unsigned)r->addr_eb,
               (unsigned)r->addr_offset, (unsigned)r->size, (unsigned)r->stream_seq[KELVANE_STREAM_DEPKT_CMD][0],
               (unsigned)r->stream_seq[KELVANE_STREAM_DEPKT_CMD][1], (unsigned)tag, (unsigned long)r->logical_addr,
               rec[3], rec[2], rec[1], rec[0]);
    kelvane_page_addr pa{};
    kelvane_addr_to_physical_page(ch, kelvane_eb_addr_pack(kelvane_eb_addr{r->addr_offset, r->addr_eb}), &pa);
    kvlx_print("<3>vlxerr %s: addr = %u:%u:%u.\n", bh->bus_name, (unsigned)pa.eb, (unsigned)pa.page,
               (unsigned)pa.offset);
    const vlx_ebmap_rec *m = vlx_ebmap_lookup(ch, r->addr_eb, nullptr);
    for (uint32_t b = 0; b < KELVANE_MAX_BANKS; b++)
        kvlx_print("<3>vlxerr EB%u[%u] valid = 0x%x.\n", (unsigned)r->addr_eb, (unsigned)b,
                   m != nullptr ? (unsigned)m->good_pad_mask[b] : 0u);
    kelvane_request_dump(r, "mismatcher");
    r->flags |= KELVANE_RF_FAILED;
    kvlx_memset(r->completion, 0, sizeof(r->completion));
    r->status = -5;
    kelvane_dump_registers(ch, 0, nullptr, 1);
    // A read that was already retried keeps the -5 set above. A first mismatch goes on to the end,
    // where the status is replaced and the media address stored.
    if (r->flags & KELVANE_RF_RETRIED) {
        // A packet that reads erased after its client's log failed was
        // never programmed: it went with a program the card failed. That
        // is this read's error, not a fault of the engine's books, and the
        // channel goes on serving what its media holds.
        const bool lost = rec[0] == 0xFFFFFFFFu && rec[1] == 0xFFFFFFFFu &&
                          KVLX_LOAD(&ch->client_state.state) == VLX_CLIENT_FAILED;
        if (!lost)
            kelvane_channel_fail_quiet(ch);
        return 1;
    }
    kvlx_print("<3>vlxerr %s: retrying magic mismatch request.\n", bh->bus_name);
    r->status = kReadFailed;
    r->rr_eb = pa.eb;
    r->rr_page = pa.page;
    r->rr_offset = pa.offset;
    return 1;
}

// ---------------------------------------------------------------------------
// Command failure records.

namespace {

// One status byte per pad, padded to a 4-byte boundary: 25 pads take 28 bytes.
uint32_t line_bytes(vortel_channel *ch) { return (ch->geometry.total_pads + 3) & ~3u; }

// Chips whose status in a failure record (word 0, then two lines) is not good.
bool record_chips(vortel_channel *ch, uint32_t bank, const uint8_t *record, uint32_t chips[KELVANE_FAIL_BITMAP_WORDS])
{
    // Bits are only added to chips, so the caller has to clear the bitmap first.
    const uint32_t pads = ch->geometry.total_pads;
    const uint32_t planes = ch->geometry.planes > 1 ? 2 : 1;
    const uint32_t line = line_bytes(ch);
    bool any = false;
    for (uint32_t p = 0; p < planes; p++)
        for (uint32_t pad = 0; pad < pads; pad++) {
            // With 25 pads, the status of plane 1, pad 3 is at byte 4 + 28 + 3 = 35.
            const uint8_t s = record[4 + p * line + pad];
            if (s == 0xC0 || s == 0xE0)
                continue;
            // Chips are numbered by bank, then plane, then pad: bank 2, plane 1, pad 3 with two
            // planes of 25 pads is 100 + 25 + 3 = 128. A number beyond the bitmap is dropped and
            // does not count as a failure found.
            const uint32_t chip = bank * planes * pads + p * pads + pad;
            if (chip / 32 < KELVANE_FAIL_BITMAP_WORDS) {
                chips[chip / 32] |= 1u << (chip % 32);
                any = true;
            }
        }
    return any;
}

// Both lines are counted even with a single plane, so 25 pads always make 60 bytes.
uint32_t record_bytes(vortel_channel *ch) { return 4 + 2 * line_bytes(ch); }

} // namespace

bool kelvane_collect_pad_failures(vortel_channel *ch, kelvane_request *r, uint32_t chips[KELVANE_FAIL_BITMAP_WORDS])
{
    for (uint32_t i = 0; i < KELVANE_FAIL_BITMAP_WORDS; i++)
        chips[i] = 0;
    // Relies on kelvane_error_record_apply having put the bank into byte 3. The range is checked
    // because it feeds the chip number.
    const uint32_t bank = r->completion[3];
    return bank < KELVANE_MAX_BANKS && record_chips(ch, bank, r->completion, chips);
}

uint32_t kelvane_flush_pad_failures(vortel_channel *ch, const kelvane_flush_record *rec, uint32_t *out, uint32_t max)
{
    uint32_t chips[KELVANE_FAIL_BITMAP_WORDS] = {};
    if (!record_chips(ch, rec->bank, rec->info, chips))
        return 0;
    uint32_t n = 0;
    // Chip numbers come out in ascending order and stop at max, so a full list may leave out
    // higher ones.
    for (uint32_t c = 0; c < KELVANE_FAIL_BITMAP_WORDS * 32 && n < max; c++)
        if (chips[c / 32] & (1u << (c % 32)))
            out[n++] = c;
    return n;
}

// Charges a failed program or erase to the request that issued the command and marks the chips
// that reported it. Answers 0 when no ordered request of the bank matches, and then nothing has
// been changed.
int kelvane_error_record_apply(vortel_channel *ch, uint32_t bank, uint32_t command, const uint32_t *record)
{
    kelvane_backhalf *bh = kelvane_bh(ch);
    kelvane_request *r = kelvane_find_ordered_request(ch, bank, command, nullptr);
    if (r == nullptr)
        return 0;
    // The write-failure checks: no failure of a program or erase is expected
    // here, so every one is the request's own.
    uint32_t bytes = record_bytes(ch);
    if (bytes > KELVANE_COMPLETION_BYTES)
        bytes = KELVANE_COMPLETION_BYTES;
    const uint8_t *src = reinterpret_cast<const uint8_t *>(record);
    // A further failure of the same request is merged, not copied, so pads that failed earlier
    // stay recorded. 0xC0 OR 0xE1 gives 0xE1, still bad, while 0xC0 OR 0xE0 gives 0xE0, still
    // good. Word 0 is left out of the merge.
    if (r->flags & KELVANE_RF_FAILED) {
        for (uint32_t b = 4; b < bytes; b++)
            r->completion[b] |= src[b];
    } else {
        r->flags |= KELVANE_RF_FAILED;
        kvlx_memcpy(r->completion, src, bytes);
        r->status = -5;
    }
    // The bank rides in the completion record's top byte of word 0, which
    // the card leaves 0, so the chips can be found again from it.
    r->completion[3] = (uint8_t)bank;
    uint32_t chips[KELVANE_FAIL_BITMAP_WORDS];
    if (kelvane_collect_pad_failures(ch, r, chips)) {
        kelvane_eb_info *info = kelvane_bh_eb_info(ch, r->addr_eb);
        if (info != nullptr) {
            vortel_spin_lock_irqsave(&ch->ecc_count_lock);
            for (uint32_t c = 0; c < KELVANE_FAIL_BITMAP_WORDS * 32; c++)
                if (chips[c / 32] & (1u << (c % 32)))
                    kelvane_mark_chip(bh, info, c, 144);
            vortel_spin_unlock_irqrestore(&ch->ecc_count_lock);
        }
    }
    kelvane_request_note_eb(ch, r, r->addr_eb);
    return 1;
}

// Looks for the command among the outstanding flush records and stores the failure there. Answers
// 1 if one claimed it, else 0.
int kelvane_error_record_orphan(vortel_channel *ch, uint32_t bank, uint32_t command, const uint32_t *record)
{
    kelvane_backhalf *bh = kelvane_bh(ch);
    int claimed = 0;
    vortel_spin_lock_irqsave(&bh->flush_lock);
    // The records form a ring from flush_completed up to, but not including, flush_requested;
    // equal indices mean it is empty.
    for (uint32_t i = bh->flush_completed; i != bh->flush_requested; i = (i + 1) % KELVANE_FLUSH_RECORDS) {
        kelvane_flush_record *rec = &bh->flush[i];
        // Only the low 24 bits of the tag are compared, so differing top bytes do not prevent a
        // match.
        if (rec->bank != bank || rec->completed || ((rec->tag ^ command) & 0xFFFFFF) != 0)
            continue;
        rec->failed = 1;
        uint32_t bytes = record_bytes(ch);
        if (bytes > KELVANE_FLUSH_INFO_BYTES)
            bytes = KELVANE_FLUSH_INFO_BYTES;
        // The status bytes are kept under the lock in the layout that kelvane_flush_pad_failures
        // decodes later.
        kvlx_memcpy(rec->info, record, bytes);
        claimed = 1;
        break;
    }
    vortel_spin_unlock_irqrestore(&bh->flush_lock);
    return claimed;
}

// ---------------------------------------------------------------------------
// Status snapshots.

namespace {

void fill_snapshot(vortel_channel *ch, kelvane_status_snapshot *s, uint64_t now)
{
    s->time_us = now;
    // Reads consecutive 32-bit registers; the thirteenth is at 0x1410 + 48 = 0x1440.
    for (uint32_t i = 0; i < KELVANE_SNAPSHOT_WORDS; i++)
        s->value[i] = kelvane_read_reg(ch, REG_SNAPSHOT + 4 * i);
}

} // namespace

void kelvane_capture_status_snapshot(vortel_channel *ch)
{
    kelvane_backhalf *bh = kelvane_bh(ch);
    kvlx_memset(&bh->ecc.snap_start, 0, sizeof(bh->ecc.snap_start));
    fill_snapshot(ch, &bh->ecc.snap_start, vortel_getmicrotime());
    // Written after the registers are read, so the starting snapshot holds their values from
    // before this write.
    kelvane_hw_write(bh, bh->pkt_block, REG_SNAPSHOT_CTRL, 0x80000000u);
}

void kelvane_status_snapshot_tick(vortel_channel *ch, uint64_t now)
{
    kelvane_backhalf *bh = kelvane_bh(ch);
    kelvane_soft_ecc *e = &bh->ecc;
    // snap_index names the newest snapshot, so this measures the time since the last one taken.
    // now must be in microseconds.
    if (now - e->snap[e->snap_index].time_us <= SNAPSHOT_PERIOD_US)
        return;
    // Stepping before filling overwrites the oldest of the three and keeps the two before it; the
    // index runs 0, 1, 2, 0.
    e->snap_index = (e->snap_index + 1) % 3;
    fill_snapshot(ch, &e->snap[e->snap_index], now);
}
