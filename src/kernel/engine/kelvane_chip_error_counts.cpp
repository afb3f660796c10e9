// Raw page access and chip error counts: surface test and media-scan
// accounting.
#include "engine/kelvane_chip_error_counts.h"

#include "engine/kelvane_addr.h"
#include "engine/kelvane_media_ops.h"
#include "engine/vlx_ebmap_rec.h"
#include "engine/vlx_inline.h"
#include "engine/vlx_mac.h"
#include "engine/vlx_request_build.h"
#include "engine/vortel_channel.h"
#include "platform/kvlx_lock.h"
#include "platform/kvlx_log.h"
#include "platform/kvlx_mem.h"
#include "platform/kvlx_time.h"
#include "platform/kvlx_util.h"

namespace {

// The status kelvane_surface_read_check answers when it has marked a chip bad and the caller asked
// it to stop there.
constexpr int k_eagain = -11;
constexpr int k_enomem = -12;
// Read status that the surface test and the scan statistics both take as an uncorrectable read, so
// it leads to further accounting instead of ending the check as other errors do.
constexpr int k_read_failed = -1024;
constexpr uint32_t k_alloc_attempts = 10;
constexpr uint8_t k_chip_mark = 160;
constexpr uint32_t k_charge_sgl_bytes = 8;

// These helpers turn a geometry field of zero into 1 and limit the planes to two, so the divisions
// and modulos by them below cannot divide by zero.
uint32_t planes_of(const vortel_channel *ch) { return ch->geometry.planes > 1 ? 2 : 1; }
uint32_t pads_of(const vortel_channel *ch) { return ch->geometry.total_pads ? ch->geometry.total_pads : 1; }
uint32_t banks_of(const vortel_channel *ch) { return ch->geometry.banks ? ch->geometry.banks : 1; }
// Clipped to the length of the per-chip count tables, so that loops bounded by it stay inside them
// on a larger geometry.
uint32_t chips_of(const vortel_channel *ch)
{
    uint32_t n = banks_of(ch) * planes_of(ch) * pads_of(ch);
    return n < KELVANE_ERROR_COUNT_CHIPS ? n : KELVANE_ERROR_COUNT_CHIPS;
}
// With 2 planes and 8 pads, bank 1, plane 1, pad 3 is (1 * 2 + 1) * 8 + 3 = 27. The result is not
// clipped, so callers compare it with the table size before they index.
uint32_t chip_number(const vortel_channel *ch, uint32_t bank, uint32_t plane, uint32_t pad)
{
    return (bank * planes_of(ch) + plane) * pads_of(ch) + pad;
}

// The lookup status is dropped: callers see a missing hook and a failed lookup alike as a null
// record and must test for it.
const vlx_ebmap_rec *map_entry(vortel_channel *ch, uint16_t eb)
{
    uint32_t status = 0;
    vlx_ebmap_lookup_fn fn = kelvane_media()->ebmap_lookup;
    return fn != nullptr ? fn(ch, eb, &status) : nullptr;
}

// VLX_EBMAP_NO_PAD stands for a missing record as well as for a bank outside the map, so callers
// need no separate error path.
uint32_t parity_pad_of(vortel_channel *ch, uint16_t eb, uint32_t bank)
{
    const vlx_ebmap_rec *r = map_entry(ch, eb);
    return r != nullptr && bank < KELVANE_MAX_BANKS ? r->parity_pad[bank] : VLX_EBMAP_NO_PAD;
}

// A mask of 0 means no record or a bank out of range. Callers take its bit count as a divisor and
// have to rule out zero first.
uint32_t data_mask_of(vortel_channel *ch, uint16_t eb, uint32_t bank)
{
    const vlx_ebmap_rec *r = map_entry(ch, eb);
    return r != nullptr && bank < KELVANE_MAX_BANKS ? r->data_pad_mask[bank] : 0;
}

// Index of the n-th set bit, counted from 0: for mask 1101 (binary) and n = 1, pad 0 uses up the
// count and pad 2 is the answer. VLX_EBMAP_NO_PAD when the mask has n bits or fewer.
uint32_t nth_pad(uint32_t mask, uint32_t n)
{
    for (uint32_t p = 0; p < 32; p++)
        if ((mask >> p) & 1u) {
            if (n == 0)
                return p;
            n--;
        }
    return VLX_EBMAP_NO_PAD;
}

kelvane_eb_info *eb_info_of(vortel_channel *ch, uint16_t eb)
{
    return ch->eb_info != nullptr && eb < (uint16_t)ch->geometry.num_erase_blocks ? &ch->eb_info[eb] : nullptr;
}

// Marks a chip of an erase block under the channel's per-erase-block lock:
// its byte in the block's chip table goes to 160 (and its marked bit is
// set) unless it is there already; the channel's counter of the chip's bank
// and pad counts the mark either way, saturating at 255.
void mark_chip(vortel_channel *ch, uint16_t eb, uint32_t chip)
{
    kelvane_eb_info *ei = eb_info_of(ch, eb);
    if (ei == nullptr || chip >= KELVANE_MAX_CHIPS)
        return;
    vortel_spin_lock_irqsave(&ch->ecc_count_lock);
    if (ei->chip_status[chip] < k_chip_mark) {
        ei->chip_status[chip] = k_chip_mark;
        ei->chip_marked[chip / 32] |= 1u << (chip % 32);
    }
    // Both planes of a bank share one counter per pad: with 2 planes and 8 pads, chips 19 and 27
    // both count for bank 1, pad 3.
    const uint32_t bank = chip / (pads_of(ch) * planes_of(ch));
    const uint32_t pad = chip % pads_of(ch);
    if (bank < KELVANE_MAX_BANKS && pad < VORTEL_CHIP_MARK_PADS && ch->chip_marks[bank][pad] < 255)
        ch->chip_marks[bank][pad]++;
    vortel_spin_unlock_irqrestore(&ch->ecc_count_lock);
}

// Sets a request up as a check read of `bytes` data bytes at a page address.
void build_check_read(kelvane_request *req, uint64_t page_addr, uint32_t bytes, kelvane_read_result *result,
                      uint32_t sgl_bytes)
{
    // The flags are added to those already set, and a null result leaves the request's present
    // record in place. The result may be the request's own record, as in kelvane_scan_read_charge,
    // because the owner is saved before the clearing.
    vortel_channel *ch = req->channel;
    req->type = KELVANE_REQ_READ;
    vortel_request_set_read_range(req, kelvane_addr_unpack(ch, page_addr, nullptr, nullptr), bytes);
    req->op = KELVANE_OP_CHECK_READ;
    req->flags |= KELVANE_RF_READ_RESULT | KELVANE_RF_NO_RETRY;
    req->callback = nullptr;
    if (result != nullptr) {
        // Cleared, except for the scan statistics the record belongs to.
        void *owner = result->owner;
        kvlx_memset(result, 0, sizeof(*result));
        result->owner = owner;
        req->read_result = result;
    }
    // The data is not transferred: the list maps a small area of the request.
    if (req->sgl != nullptr) {
        // The area comes out of inline_payload, so the length is cut to KELVANE_INLINE_BYTES
        // before mapping.
        if (sgl_bytes > KELVANE_INLINE_BYTES)
            sgl_bytes = KELVANE_INLINE_BYTES;
        (void)kvlx_sgl_map_bytes(req->sgl, req->inline_payload, sgl_bytes);
    }
}

// Bytes each packet adds to its data: a stride of 528 with 512 data bytes gives 16. The comparison
// keeps the unsigned subtraction from wrapping; without any overhead the answer is 8, so the
// mapped area is never empty.
uint32_t packet_overhead(const vortel_channel *ch)
{
    const kelvane_format_geometry &f = ch->format_geometry;
    const uint32_t o = f.packet_stride > f.packet_bytes ? f.packet_stride - f.packet_bytes : 0;
    return o != 0 ? o : k_charge_sgl_bytes;
}

// Puts the same pad in the entry of every bank, so the caller need not know which bank the read
// falls in.
void substitute_all(kelvane_request *req, uint32_t pad)
{
    req->flags |= KELVANE_RF_PADS_SUBSTITUTED;
    for (int32_t &s : req->subst_pad)
        s = (int32_t)pad;
}

// Carries results from the completion callback to the surface test. kelvane_surface_read_check
// keeps it on its stack, surface_read resets it for each attempt and hands it over through cb_arg,
// and kelvane_surface_read_done fills it in.
struct surface_ctx {
    uint32_t max_count;
    uint32_t max_chip;
    // Running totals per chip, owned by the caller and added to, never cleared here. May be null
    // when no counts are wanted.
    int32_t *counts;
    int substituted;
    vortel_channel *ch;
    uint16_t eb;
};

} // namespace

// --- Surface test -----------------------------------------------------------------
int kelvane_bank_under_test(vortel_channel *ch, uint16_t, uint32_t bank, const uint32_t *chips)
{
    const uint32_t per_bank = pads_of(ch) * planes_of(ch);
    for (uint32_t c = bank * per_bank; c < (bank + 1) * per_bank && c < KELVANE_MAX_CHIPS; c++)
        if (kelvane_chip_test(chips, c))
            return 1;
    return 0;
}

// Looks for a selected chip on the bank's parity pad, in either plane. The answer becomes the
// parity_test argument of kelvane_surface_read_check and so decides whether the second,
// substituted read is made.
int kelvane_bank_parity_under_test(vortel_channel *ch, uint16_t eb, uint32_t bank, const uint32_t *chips)
{
    const uint32_t parity = parity_pad_of(ch, eb, bank);
    if (parity == VLX_EBMAP_NO_PAD)
        return 0;
    const uint32_t per_bank = pads_of(ch) * planes_of(ch);
    for (uint32_t c = bank * per_bank; c < (bank + 1) * per_bank && c < KELVANE_MAX_CHIPS; c++)
        if (kelvane_chip_test(chips, c) && c % pads_of(ch) == parity)
            return 1;
    return 0;
}

// Runs as the completion callback of surface_read. It copies what the caller needs out of the
// result record, because surface_read frees that record before its caller looks at the outcome.
int kelvane_surface_read_done(kelvane_request *leader, vlx_list_node *)
{
    surface_ctx *c = static_cast<surface_ctx *>(leader->cb_arg);
    const kelvane_read_result *rr = leader->read_result;
    if (c == nullptr || rr == nullptr)
        return 0;
    c->max_count = rr->max_first;
    c->max_chip = rr->max_chip;
    if (c->counts == nullptr)
        return 0;
    const uint32_t n = chips_of(c->ch);
    for (uint32_t chip = 0; chip < n; chip++) {
        // The direct read before this one has already counted the data pads, so a substituted read
        // adds the parity pad's chips alone; otherwise the data pads would be counted twice.
        if (c->substituted) {
            const uint32_t bank = chip / (pads_of(c->ch) * planes_of(c->ch));
            if (chip % pads_of(c->ch) != parity_pad_of(c->ch, c->eb, bank))
                continue;
        }
        c->counts[chip] += (int32_t)rr->total[chip];
    }
    return 0;
}

namespace {

// One read of a span for the surface test: 0, the read's status, or -ENOMEM
// when no record or request could be had in 10 attempts 1 ms apart.
int surface_read(vortel_channel *ch, void *buffer, uint64_t page_addr, uint32_t length, uint32_t subst,
                 surface_ctx *ctx)
{
    // Each attempt starts with a new record and a new request. The request is asked for once the
    // record exists, so a failed attempt has at most the record to give back before it sleeps.
    for (uint32_t attempt = 0; attempt < k_alloc_attempts; attempt++) {
        kelvane_read_result *rec = static_cast<kelvane_read_result *>(kvlx_malloc(sizeof(kelvane_read_result)));
        vortel_ioctx *io = rec != nullptr ? vortel_request_alloc(ch, VORTEL_ALLOC_WAIT) : nullptr;
        if (io == nullptr) {
            if (rec != nullptr)
                kvlx_free(rec, sizeof(*rec));
            kvlx_msleep(1);
            continue;
        }
        kvlx_memset(rec, 0, sizeof(*rec));
        kelvane_request *r = io->request;
        r->type = KELVANE_REQ_READ;
        vortel_request_set_read_range(r, kelvane_addr_unpack(ch, page_addr, nullptr, nullptr), length);
        r->flags |= KELVANE_RF_READ_RESULT | KELVANE_RF_NO_RETRY;
        r->read_result = rec;
        if (subst != VLX_EBMAP_NO_PAD)
            substitute_all(r, subst);
        // Nothing has been submitted yet at this point, so both the request and the record are
        // released here; -14 is -EFAULT.
        if (kvlx_sgl_map_bytes(r->sgl, buffer, length) != 0) {
            vortel_request_free(r);
            kvlx_free(rec, sizeof(*rec));
            return -14;
        }
        // Cleared for each attempt, so that a read whose callback stores nothing cannot be judged
        // by the maximum of an earlier one.
        ctx->max_count = 0;
        ctx->max_chip = KELVANE_NO_CHIP;
        ctx->substituted = subst != VLX_EBMAP_NO_PAD;
        r->cb_arg = ctx;
        int rc = vortel_request_submit_wait(io, nullptr, nullptr, kelvane_surface_read_done);
        kvlx_free(rec, sizeof(*rec));
        // Running out of memory during submission is retried like a failed allocation. Other
        // statuses, success and uncorrectable reads included, go back to the caller.
        if (rc != k_enomem)
            return rc;
        kvlx_msleep(1);
    }
    return k_enomem;
}

// Step 4 of the check: an uncorrectable read compared byte by byte with the
// expected value, the differing bits charged per chip and per pad of each
// chunk; a chunk whose bits exceed the expected budget marks its worst pads
// bad. Answers whether a chip was marked.
bool compare_span(vortel_channel *ch, const uint8_t *data, uint64_t page_addr, uint32_t length, uint8_t expected,
                  uint32_t subst, int32_t *counts, uint32_t *bad)
{
    const kelvane_page_addr pa = kelvane_page_addr_unpack(page_addr);
    const uint32_t bank = pa.page % banks_of(ch);
    const uint32_t parity = parity_pad_of(ch, pa.eb, bank);
    // Number of data pads in the bank, which is also the number of consecutive data bytes that
    // share one parity byte. Zero without a map record, which turns the group handling below off.
    const uint32_t a = (uint32_t)__builtin_popcount(data_mask_of(ch, pa.eb, bank));
    // Without a chunk size the whole span counts as one chunk, which also avoids a modulo by zero.
    const uint32_t chunk = ch->geometry.ecc_chunk_size ? ch->geometry.ecc_chunk_size : length;
    const uint32_t budget = ch->geometry.ecc_expected_bits;
    const uint32_t total_pads = pads_of(ch);
    uint32_t pad_bits[VORTEL_CHIP_MARK_PADS] = {};
    uint32_t chunk_total = 0, chunk_bank_plane = 0;
    uint8_t group_err = 0;
    bool marked = false;
    // Blames as few pads as will explain the excess. With a budget of 8 and pads holding 10, 3 and
    // 2 bits, the total of 15 is too high; the pad with 10 is marked and taken out, and the 5 bits
    // left end the loop. Equal pads are taken lowest number first.
    auto end_chunk = [&]() {
        while (chunk_total > budget) {
            uint32_t worst = 0;
            for (uint32_t p = 1; p < VORTEL_CHIP_MARK_PADS; p++)
                if (pad_bits[p] > pad_bits[worst])
                    worst = p;
            if (pad_bits[worst] == 0)
                break;
            kelvane_chip_set(bad, chunk_bank_plane * total_pads + worst);
            marked = true;
            pad_bits[worst] = 0;
            chunk_total = 0;
            for (uint32_t p = 0; p < VORTEL_CHIP_MARK_PADS; p++)
                chunk_total += pad_bits[p];
        }
        kvlx_memset(pad_bits, 0, sizeof(pad_bits));
        chunk_total = 0;
    };
    for (uint32_t i = 0; i < length; i++) {
        const uint32_t off = pa.offset + i;
        // Chunks are cut by the offset in the page, not by the index in the buffer: with 2048-byte
        // chunks and a span starting at 1024, the first chunk closes after 1024 bytes. It has to
        // close before chunk_bank_plane moves on, since the marks use that value.
        if (i > 0 && off % chunk == 0)
            end_chunk();
        kelvane_page_addr byte_addr{pa.eb, pa.page, off};
        const uint64_t raw = kelvane_addr_logical_to_physical(ch, kelvane_page_addr_pack(byte_addr), nullptr);
        const uint32_t chip = kelvane_addr_raw_byte_chip(ch, raw, 0, subst, nullptr);
        if (chip == KELVANE_NO_CHIP || chip >= KELVANE_ERROR_COUNT_CHIPS)
            continue;
        const uint32_t pad = chip % total_pads;
        chunk_bank_plane = chip / total_pads;
        uint8_t err = (uint8_t)(data[i] ^ expected);
        if (subst != VLX_EBMAP_NO_PAD && a != 0) {
            // A rebuilt byte is the parity pad's byte XOR the other data
            // pads' bytes: the parity pad carries the whole group's error.
            const uint32_t start = off - off % a;
            // The group's error is worked out once, at its first byte, and only for a group that
            // lies within one chunk and within the span, so the reads of data stay in bounds.
            // Errors of 01, 00, 01 and 04 (hex) in a group of four give 04, as the two equal ones
            // cancel.
            if (off == start && start / chunk == (start + a - 1) / chunk && start + a <= pa.offset + length) {
                group_err = 0;
                for (uint32_t k = 0; k < a; k++)
                    group_err ^= (uint8_t)(data[start - pa.offset + k] ^ expected);
            }
            if (pad != parity)
                continue;
            err = group_err;
        }
        if (err == 0)
            continue;
        const uint32_t bits = (uint32_t)__builtin_popcount(err);
        // The totals take in every differing bit, including those of chips already marked bad.
        if (counts != nullptr)
            counts[chip] += (int32_t)bits;
        // Chips already marked bad do not use up the chunk's budget; otherwise their bits could
        // get healthy pads of the same chunk marked as well.
        if (!kelvane_chip_test(bad, chip) && pad < VORTEL_CHIP_MARK_PADS) {
            pad_bits[pad] += bits;
            chunk_total += bits;
        }
    }
    // The loop closes a chunk when the next one begins, so the last chunk of the span is judged
    // here.
    end_chunk();
    return marked;
}

} // namespace

// Reads the span once directly and, for a parity test, once more with a pad substituted. An
// uncorrectable read is not an error for the caller: it becomes marks in bad. The answer is 0 when
// the reads are done, -EAGAIN when stop is set and a chip was marked, or the status of a read that
// failed in another way. Without stop, 0 does not mean that no chip was marked.
int kelvane_surface_read_check(vortel_channel *ch, void *buffer, uint64_t page_addr, uint32_t length, int parity_test,
                               uint8_t expected, int32_t *counts, uint32_t *bad, int stop)
{
    const kelvane_page_addr pa = kelvane_page_addr_unpack(page_addr);
    surface_ctx ctx{0, KELVANE_NO_CHIP, counts, 0, ch, pa.eb};
    uint32_t subst = VLX_EBMAP_NO_PAD;
    for (;;) {
        int rc = surface_read(ch, buffer, page_addr, length, subst, &ctx);
        if (rc != 0 && rc != k_read_failed)
            return rc;
        if (rc == 0) {
            // Even a corrected read can condemn a chip: the worst one is marked if it needed more
            // bits than expected. The range test also filters out KELVANE_NO_CHIP.
            if (ctx.max_count > ch->geometry.ecc_expected_bits && ctx.max_chip < KELVANE_MAX_CHIPS) {
                kelvane_chip_set(bad, ctx.max_chip);
                if (stop)
                    return k_eagain;
            }
        } else if (compare_span(ch, static_cast<const uint8_t *>(buffer), page_addr, length, expected, subst, counts,
                                bad) &&
                   stop) {
            return k_eagain;
        }
        // A pad already substituted means this was the second round, so the loop runs at most
        // twice.
        if (!parity_test || subst != VLX_EBMAP_NO_PAD || ch->geometry.parity_pads == 0)
            return 0;
        // Once more with the page's first data pad rebuilt through the
        // parity pad, so that the parity pad's own bits are checked.
        subst = kelvane_page_first_data_pad(ch, page_addr);
        // Without a valid pad number there is nothing to rebuild, and the check ends with the
        // direct read.
        if (subst >= 32)
            return 0;
    }
}

namespace {

// Plane p of a bank's page: its first data offset and its data bytes.
void plane_span(vortel_channel *ch, uint16_t eb, uint32_t bank, uint32_t plane, uint32_t *offset, uint32_t *bytes)
{
    // Plane 1 gets what plane 0 leaves: of 16384 bytes with 8192 in plane 0, it starts at 8192 and
    // has 8192. With one plane, plane 0 takes the whole page.
    const uint32_t all = kelvane_bank_page_bytes(ch, eb, bank);
    const uint32_t p0 = planes_of(ch) > 1 ? kelvane_bank_plane0_data_bytes(ch, eb, bank) : all;
    *offset = plane == 0 ? 0 : p0;
    *bytes = plane == 0 ? p0 : all - p0;
}

} // namespace

// Expects 0xFF in the pages of each bank under test. Ends at the first chip marked, with -EAGAIN,
// or at the first read error; 0 means that all the reads passed. The marks and counts gathered up
// to then stay in the caller's tables.
int kelvane_format_eb_check_erased(vortel_channel *ch, void *buffer, uint16_t eb, const uint32_t *chips,
                                   int32_t *counts, uint32_t *bad)
{
    const uint32_t pages = kelvane_eb_usable_pages(ch, eb);
    const uint32_t chunk = ch->geometry.ecc_chunk_size;
    for (uint32_t page = 0; page < pages; page++) {
        const uint32_t bank = page % banks_of(ch);
        if (!kelvane_bank_under_test(ch, eb, bank, chips))
            continue;
        const int parity = kelvane_bank_parity_under_test(ch, eb, bank, chips);
        for (uint32_t plane = 0; plane < planes_of(ch); plane++) {
            uint32_t off = 0, bytes = 0;
            plane_span(ch, eb, bank, plane, &off, &bytes);
            if (bytes == 0)
                continue;
            // The plane's first chunk is read by itself and the rest in a second read: 8192 bytes
            // with 1024-byte chunks become 1024 and 7168. Both reads land at the start of the
            // buffer, so it has to hold the larger one. Without a usable chunk size, one read
            // covers the plane.
            const uint32_t first = chunk != 0 && chunk < bytes ? chunk : bytes;
            const kelvane_page_addr a{eb, (uint16_t)page, off};
            int rc = kelvane_surface_read_check(ch, buffer, kelvane_page_addr_pack(a), first, parity, 0xFF, counts,
                                                bad, 1);
            if (rc == 0 && bytes > first) {
                const kelvane_page_addr b{eb, (uint16_t)page, off + first};
                rc = kelvane_surface_read_check(ch, buffer, kelvane_page_addr_pack(b), bytes - first, parity, 0xFF,
                                                counts, bad, 1);
            }
            if (rc != 0)
                return rc;
        }
    }
    return 0;
}

// Fills each tested page with zeros and reads it back before going on to the next. The one buffer
// serves as source and then as destination, so it must hold a page's data bytes and is set to zero
// again for every page.
int kelvane_format_eb_program_verify(vortel_channel *ch, void *buffer, uint16_t eb, const uint32_t *chips,
                                     int32_t *counts, uint32_t *bad)
{
    const uint32_t pages = kelvane_eb_usable_pages(ch, eb);
    for (uint32_t page = 0; page < pages; page++) {
        const uint32_t bank = page % banks_of(ch);
        if (!kelvane_bank_under_test(ch, eb, bank, chips))
            continue;
        const int parity = kelvane_bank_parity_under_test(ch, eb, bank, chips);
        const uint32_t bytes = kelvane_page_unit_count(ch, eb, (uint16_t)page);
        // A fresh seed for every page: the keystream generator of the MAC
        // header started from the microsecond clock.
        const uint16_t seed = (uint16_t)vlx_mac_keystream((uint16_t)vortel_getmicrotime());
        // The hook is optional. The seed is set before the program and stays in place until after
        // the read back, so both run under the same setting.
        if (kelvane_media()->eq_set_eb)
            kelvane_media()->eq_set_eb(ch, eb, seed, 2);
        kvlx_memset(buffer, 0, bytes);
        const kelvane_page_addr a{eb, (uint16_t)page, 0};
        const uint64_t page_addr = kelvane_page_addr_pack(a);
        int rc = kelvane_page_program_sync(ch, kelvane_addr_unpack(ch, page_addr, nullptr, nullptr), buffer, bytes,
                                           nullptr);
        if (rc == 0)
            rc = kelvane_surface_read_check(ch, buffer, page_addr, bytes, parity, 0x00, counts, bad, 1);
        // Cleared before the status is looked at, so that an early return does not leave the
        // setting on the erase block.
        if (kelvane_media()->eq_clear_eb)
            kelvane_media()->eq_clear_eb(ch, eb);
        if (rc != 0)
            return rc;
    }
    return 0;
}

// --- Raw access ---------------------------------------------------------------------
int kelvane_read_eb_first_pages(vortel_channel *ch, uint16_t eb, void *buffer, uint32_t *chips)
{
    uint8_t *out = static_cast<uint8_t *>(buffer);
    const uint32_t per_bank = pads_of(ch) * planes_of(ch);
    int result = 0;
    for (uint32_t b = 0; b < banks_of(ch); b++) {
        const uint32_t bytes = kelvane_bank_page_bytes(ch, eb, b);
        const kelvane_page_addr a{eb, (uint16_t)b, 0};
        const uint64_t addr = kelvane_addr_unpack(ch, kelvane_page_addr_pack(a), nullptr, nullptr);
        // A bank without data bytes counts as failed, with -5 (-EIO), and no read is made.
        const int rc = bytes != 0 ? kelvane_raw_read_sync(ch, addr, out, bytes, 0x40020) : -5;
        if (rc != 0) {
            for (uint32_t c = b * per_bank; c < (b + 1) * per_bank && c < KELVANE_MAX_CHIPS; c++)
                kelvane_chip_set(chips, c);
            if (result == 0)
                result = rc;
        }
        // Advances after a failure too, so each bank's data stays at the same place in the buffer.
        out += bytes;
    }
    return result;
}

// The hook is called even when the erase block has no record.
void kelvane_eb_reset_counters(vortel_channel *ch, uint16_t eb)
{
    kelvane_eb_info *ei = eb_info_of(ch, eb);
    if (ei != nullptr)
        ei->scan_word = 0;
    if (kelvane_media()->eq_eb_reset)
        kelvane_media()->eq_eb_reset(ch, eb, 1);
}

// --- Media scan ---------------------------------------------------------------------
void kelvane_scan_build_read(kelvane_request *req, uint64_t page_addr, uint32_t chunks, kelvane_read_result *result)
{
    build_check_read(req, page_addr, chunks * req->channel->geometry.ecc_chunk_size, result,
                     packet_overhead(req->channel));
}

// Reads one chunk with the page's first data pad substituted. Only the entry of the page's own
// bank is set, unlike substitute_all, and a bank without an entry is left out.
void kelvane_scan_build_read_span(kelvane_request *req, uint64_t page_addr, kelvane_read_result *result)
{
    vortel_channel *ch = req->channel;
    build_check_read(req, page_addr, ch->geometry.ecc_chunk_size, result, packet_overhead(ch));
    const kelvane_page_addr pa = kelvane_page_addr_unpack(page_addr);
    const uint32_t bank = pa.page % banks_of(ch);
    req->flags |= KELVANE_RF_PADS_SUBSTITUTED;
    if (bank < 8)
        req->subst_pad[bank] = (int32_t)kelvane_page_first_data_pad(ch, page_addr);
}

// Sets up the read of one chunk and charges the bits it will read to the chips that hold them.
// kelvane_chip_error_counts_apply adds the corrected bits later, and kelvane_eb_scan_verdict
// divides the two. The request must already carry its result record, whose owner is the
// statistics.
void kelvane_scan_read_charge(vortel_channel *ch, kelvane_request *req, uint64_t page_addr, uint32_t span,
                              int substitute)
{
    const uint32_t c = ch->geometry.ecc_chunk_size;
    const uint32_t rc = ch->geometry.ecc_chunk_size_raw;
    if (c == 0 || rc == 0)
        return;
    kelvane_page_addr pa = kelvane_page_addr_unpack(page_addr);
    const uint32_t per_span = span / c ? span / c : 1;
    // The page number picks the chunk, so consecutive pages sample different parts of the span.
    // With a span of 8192 and chunks of 2048, page 6 takes chunk 6 mod 4 = 2 and moves the offset
    // on by 4096.
    pa.offset += (pa.page % per_span) * c;
    const uint64_t chunk_addr = kelvane_page_addr_pack(pa);
    build_check_read(req, chunk_addr, c, req->read_result, k_charge_sgl_bytes);
    const uint32_t bank = pa.page % banks_of(ch);
    const uint32_t subst = substitute ? kelvane_page_first_data_pad(ch, chunk_addr) : VLX_EBMAP_NO_PAD;
    if (substitute && subst < 32)
        substitute_all(req, subst);

    kelvane_scan_stats *st = req->read_result != nullptr ? static_cast<kelvane_scan_stats *>(req->read_result->owner)
                                                         : nullptr;
    const uint32_t mask = data_mask_of(ch, pa.eb, bank);
    const uint32_t a = (uint32_t)__builtin_popcount(mask);
    // The request is complete by now; without statistics or data pads only the accounting is left
    // out.
    if (st == nullptr || a == 0)
        return;
    const uint64_t raw = kelvane_addr_logical_to_physical(ch, chunk_addr, nullptr);
    const uint32_t x0 = (uint32_t)(raw >> 32);
    const uint32_t page_raw = kelvane_page_raw_bytes(ch, pa.eb, pa.page);
    // Each plane holds an equal share of the page's raw bytes: with 2 planes and 16896 raw bytes,
    // offset 9000 gives 18000 / 16896 = 1.
    const uint32_t plane = page_raw != 0 ? x0 * planes_of(ch) / page_raw : 0;
    // The chunk's raw bytes go round the bank's data pads: pad index k
    // (among the data pads) holds those raw bytes i with i mod A = k.
    const uint32_t first = x0 % a, last = (x0 + rc - 1) % a;
    const uint32_t parity = parity_pad_of(ch, pa.eb, bank);
    for (uint32_t k = 0; k < a; k++) {
        // Full rounds between the partial first and last one; the two tests below add those. With
        // 8 data pads, x0 = 2100 and 2100 raw bytes, first is 4, last is 7 and there are 2088 / 8
        // = 261 full rounds. Indexes 0 to 3 get 262 bytes and 4 to 7 get 263, which add up to
        // 2100.
        uint32_t bits = ((rc + first - a - last - 1) / a) * 8;
        if (k >= first)
            bits += 8;
        if (k <= last)
            bits += 8;
        uint32_t pad = nth_pad(mask, k);
        // The parity pad is read in place of the substituted one, so it takes over that pad's
        // bits.
        if (pad == subst && parity != VLX_EBMAP_NO_PAD)
            pad = parity;
        const uint32_t chip = chip_number(ch, bank, plane, pad);
        if (chip >= KELVANE_ERROR_COUNT_CHIPS)
            continue;
        st->chip[chip].bits_read += bits;
        st->bits_read += st->chip[chip].bits_read;
    }
}

// Called once the read has completed, as it uses the request's status and the totals in its
// record. Answers the corrected bits it accepted, or 0 without statistics to add them to.
uint32_t kelvane_chip_error_counts_apply(kelvane_request *req)
{
    vortel_channel *ch = req->channel;
    kelvane_read_result *rr = req->read_result;
    kelvane_scan_stats *st = rr != nullptr ? static_cast<kelvane_scan_stats *>(rr->owner) : nullptr;
    if (st == nullptr)
        return 0;
    if (req->status == k_read_failed)
        st->uncorrectable++;
    if (rr->max_first > st->max_chunk)
        st->max_chunk = rr->max_first;
    kelvane_page_addr pa;
    // The request holds an erase-block offset, which has to become a page address again before
    // bank and plane can be told.
    kelvane_addr_to_page(ch, kelvane_chan_addr(req->addr_offset, req->addr_eb, 0), &pa);
    const uint32_t bank = pa.page % banks_of(ch);
    const uint32_t plane =
        planes_of(ch) > 1 && pa.offset >= kelvane_bank_plane0_data_bytes(ch, pa.eb, bank) ? 1 : 0;
    const bool substituted = (req->flags & KELVANE_RF_PADS_SUBSTITUTED) != 0;
    const uint32_t parity = parity_pad_of(ch, pa.eb, bank);
    uint32_t total = 0;
    for (uint32_t pad = 0; pad < pads_of(ch); pad++) {
        if (substituted && pad != parity)
            continue;
        const uint32_t chip = chip_number(ch, bank, plane, pad);
        if (chip >= KELVANE_ERROR_COUNT_CHIPS)
            break;
        const uint32_t c = rr->total[chip];
        // No chunk can have more corrected bits than the code can correct, so such a count is
        // logged and kept out of all the sums.
        if (c > ch->geometry.ecc_correctable) {
            kvlx_print("<3>vlxerr %s: Ignoring invalid error count: chip %d count %d\n", vortel_channel_bus_name(ch),
                       (int)chip, (int)c);
            continue;
        }
        // Sum, sum of squares and number of reads are what suspect needs to compare the spread
        // with the mean, without keeping each count.
        st->chip[chip].sum += c;
        st->chip[chip].sum_sq += c * c;
        st->chip[chip].count++;
        total += c;
    }
    st->sum += total;
    st->sum_sq += total * total;
    st->reads++;
    return total;
}

namespace {

// A chip whose corrected bits spread far more than their mean.
bool suspect(const kelvane_scan_chip &c)
{
    const uint64_t sum = c.sum;
    return c.bits_read != 0 && sum >= c.count / 4 && 2 * sum * sum < (uint64_t)c.count * c.sum_sq;
}

// Corrected bits per million bits read: 50 in 2000000 give 25. The caller must rule out bits_read
// of 0 first.
uint64_t rate_of(const kelvane_scan_chip &c) { return (uint64_t)c.sum * 1000000ull / c.bits_read; }

} // namespace

// Answers 1 when the scan found cause to act on the erase block, otherwise 0. Young blocks have
// their chips marked; for old ones the block is flagged for refresh instead and no chip is blamed.
// With check_only no chip is marked, and the first finding on a young block returns 1.
int kelvane_eb_scan_verdict(vortel_channel *ch, uint16_t eb, kelvane_scan_stats *st, uint32_t age_limit,
                            int check_only)
{
    kelvane_eb_info *ei = eb_info_of(ch, eb);
    const uint64_t now = kvlx_get_seconds();
    const uint64_t erased = ei != nullptr ? ei->write_time : 0;
    // A write time ahead of the clock gives age 0 instead of wrapping. Without a record the write
    // time is 0, so the age is the whole clock value.
    const uint64_t age = now > erased ? now - erased : 0;
    const bool old = age >= age_limit;
    if (check_only && old)
        return 0;
    if (st->uncorrectable != 0)
        return 1;
    if (st->bits_read == 0)
        return 0;

    const uint32_t n = chips_of(ch);
    bool any_suspect = false;
    for (uint32_t chip = 0; chip < n; chip++) {
        kelvane_scan_chip &c = st->chip[chip];
        if (!suspect(c))
            continue;
        any_suspect = true;
        if (!old) {
            if (check_only)
                return 1;
            mark_chip(ch, eb, chip);
            // Takes the chip out of the rate comparison below and out of later suspect tests until
            // new bits are charged to it.
            c.bits_read = 0;
            c.marks++;
        }
    }
    if (any_suspect) {
        if (ei != nullptr)
            ei->flags |= KELVANE_EB_REFRESH;
        return 1;
    }

    bool marked = false;
    const uint32_t lower = ch->geometry.rber_scan_lower, upper = ch->geometry.rber_scan_upper;
    for (uint32_t bank = 0; bank < banks_of(ch); bank++) {
        for (uint32_t plane = 0; plane < planes_of(ch); plane++) {
            // Marks the worst chip and averages again until the rest are within the lower limit.
            // With a limit of 20 and rates of 10, 10 and 100, the average of 40 marks the third
            // chip and the next one, 10, ends the loop. Each round removes one chip, so it must
            // end.
            for (;;) {
                uint64_t sum = 0, best = 0;
                uint32_t with_bits = 0, best_chip = KELVANE_NO_CHIP;
                for (uint32_t pad = 0; pad < pads_of(ch); pad++) {
                    const uint32_t chip = chip_number(ch, bank, plane, pad);
                    if (chip >= n || st->chip[chip].bits_read == 0)
                        continue;
                    const uint64_t r = rate_of(st->chip[chip]);
                    sum += r;
                    with_bits++;
                    if (best_chip == KELVANE_NO_CHIP || r > best)
                        best = r, best_chip = chip;
                }
                // No chip with bits read: no verdict for this bank and plane.
                if (with_bits == 0)
                    break;
                const uint64_t average = sum / with_bits;
                if (old) {
                    // An old block is held to the upper limit and judged by one average per bank
                    // and plane, with no chip taken out.
                    if (average > upper) {
                        if (ei != nullptr) {
                            ei->flags |= KELVANE_EB_REFRESH;
                            ei->scan_word = 0;
                        }
                        return 1;
                    }
                    break;
                }
                if (average <= lower)
                    break;
                if (check_only)
                    return 1;
                mark_chip(ch, eb, best_chip);
                st->chip[best_chip].bits_read = 0;
                marked = true;
            }
        }
    }
    if (ei != nullptr)
        ei->scan_word = 0;
    return marked ? 1 : 0;
}

// Prints one line per bank and plane with the values in pad order. The table is indexed by chip
// number, so it needs an entry for each chip up to KELVANE_ERROR_COUNT_CHIPS that the geometry
// has.
void kelvane_print_chip_table(vortel_channel *ch, const int32_t *values)
{
    const uint32_t total = pads_of(ch);
    for (uint32_t b = 0; b < banks_of(ch); b++)
        for (uint32_t p = 0; p < planes_of(ch); p++) {
            char line[211];
            size_t len = 0;
            line[0] = 0;
            for (uint32_t pad = 0; pad < total; pad++) {
                const uint32_t chip = chip_number(ch, b, p, pad);
                if (chip >= KELVANE_ERROR_COUNT_CHIPS)
                    break;
                char item[16];
                const int n = kvlx_snprintf(item, sizeof(item), " %d", (int)values[chip]);
                // Stops before a value that would not fit together with its terminating zero; the
                // remaining pads of that line are not printed.
                if (n <= 0 || len + (size_t)n >= sizeof(line))
                    break;
                // The terminating zero is copied along, so the line is a complete string whenever
                // the loop ends.
                kvlx_memcpy(line + len, item, (size_t)n + 1);
                len += (size_t)n;
            }
            kvlx_print("<6>vlxinf %s: b: %d p: %d %s\n", vortel_channel_bus_name(ch), (int)b, (int)p, line);
        }
}
