// The low-level format: geometry, start, the thread and its hook table,
// preparing, erasing and scrubbing erase blocks, and the recovery of the
// old erase counts.
#include "ftl/vlx_format.h"

#include <errno.h>

#include "engine/kelvane_addr.h"
#include "engine/kelvane_chip_error_counts.h"
#include "engine/vlx_backhalf.h"
#include "engine/vlx_channel_client_ops.h"
#include "engine/vlx_channel_state.h"
#include "engine/vlx_ebmap_rec.h"
#include "engine/vlx_inline.h"
#include "engine/vlx_list.h"
#include "engine/vlx_read_walk.h"
#include "engine/vlx_request_build.h"
#include "engine/vlx_submit.h"
#include "engine/vlx_worker.h"
#include "engine/vortel_channel.h"
#include "ftl/vlx_eb_headers.h"
#include "ftl/vlx_log.h"
#include "ftl/vlx_log_format.h"
#include "ftl/vlx_log_reader.h"
#include "ftl/vlx_paddr.h"
#include "ftl/vlx_scan.h"
#include "media/kelvane_device.h"
#include "media/kelvane_eq.h"
#include "media/kelvane_nv.h"
#include "media/vlx_ebmap.h"
#include "platform/kvlx_lock.h"
#include "platform/kvlx_log.h"
#include "platform/kvlx_time.h"
#include "platform/kvlx_util.h"
#include "platform/kvlx_vmalloc.h"

namespace {

constexpr uint32_t kChipWords = KELVANE_FAIL_BITMAP_WORDS;
constexpr uint32_t kCounters = 480; // the scrub's error counters, 1920 bytes

// State of one erase block during the format. done is set once this format has erased it, header
// once it holds part of the new log; a block with either mark gets no erase announcement. chips
// collects the chips suspected after the erase, and scrubbing ends early when that set becomes
// empty.
struct format_eb {
    uint8_t done;
    uint8_t header;
    uint8_t scrub; // 0, 1 to program, 2 to verify, 3 finished
    uint32_t chips[kChipWords];
};

// One running format. vlx_format_start frees it if the start fails; once the thread runs,
// format_finish does. Other contexts reach it through the list under g_fmt.lock or through the
// channel's client hooks, which are drained before the free.
struct vlx_format_rec {
    vlx_list_node link;
    uint32_t remaining; // atomic: the progress hook reads it
    uint32_t id;
    uint32_t abort;
    uint32_t headers;
    // cur is the block that took the latest header, next is a prepared block waiting for the
    // header hook, and cursor is where the search for the one after it resumes. VLX_NO_EB means
    // none.
    uint16_t cur, next, cursor;
    uint64_t seq;
    vortel_channel *ch;
    vlx_log_geometry geom;
    vlx_log_append_context actx;
    uint32_t generation;
    uint8_t req[VLX_FORMAT_ARG_BYTES];
    vlx_format_request r;
    uint32_t sector_size;
    format_eb *ebs;
    uint32_t eb_count;
    int32_t counts[kCounters];
    uint8_t *page;
    uint32_t page_bytes;
    // Changed under g_fmt.lock; keeps the record from being unlinked twice when a cancel has
    // already taken it off the list.
    uint8_t on_list;
};

// The list of formats, through which a cancel finds a channel's record. lock guards list and
// counter; ready gates starting, cancelling and cleanup.
struct format_layer {
    uint8_t ready;
    vortel_spinlock lock; // "formatters_lock"
    vlx_list_node list;
    uint32_t counter;
};
format_layer g_fmt;

const char *name_of(vortel_channel *ch) { return vortel_channel_bus_name(ch); }

// Little-endian read of n bytes, n at most 8, independent of host byte order and alignment: bytes
// 00 02 00 00 give 0x200, or 512.
uint64_t get(const uint8_t *p, uint32_t n)
{
    uint64_t v = 0;
    for (uint32_t i = 0; i < n; i++)
        v |= (uint64_t)p[i] << (8 * i);
    return v;
}

// The counterpart of get; bits of v above the n bytes are dropped.
void put(uint8_t *p, uint32_t n, uint64_t v)
{
    for (uint32_t i = 0; i < n; i++)
        p[i] = (uint8_t)(v >> (8 * i));
}

// The card's device record, for a channel that belongs to one.
vortel_nand_device *device_of(vortel_channel *ch)
{
    return ch->pcidev != nullptr ? kelvane_channel_device(ch) : nullptr;
}

bool usable(vortel_channel *ch, uint32_t eb) { return vlx_ebmap_eb_is_good(ch, eb) != 0; }

// Chips are numbered bank by bank, with total_pads * planes in each: 8 pads and 2 planes give 16,
// so chip 37 is bank 2, pad 5. The result is at least 1 because mark_chip divides by it.
uint32_t pads_per_bank(vortel_channel *ch)
{
    uint32_t p = ch->geometry.total_pads * (ch->geometry.planes != 0 ? ch->geometry.planes : 1);
    return p != 0 ? p : 1;
}

// The table of default capacities.
constexpr uint64_t kCapacities[] = {80000000000ull, 160000000000ull, 320000000000ull, 640000000000ull,
                                    1280000000000ull};

// Maximum capacity for a default capacity c. The order of the tests decides: board settings win
// over the fixed capacity pairs, and the last branch adds 8 percent, so 160 GB gives 172.8 GB.
// Board kinds 4 and 5 add 15.2 percent, alt_capacity 12.5 percent except for its two fixed sizes.
// The result is never below c.
uint64_t max_capacity_rule(vortel_channel *ch, uint64_t c)
{
    uint64_t m;
    if (ch->board_model == 1 && c == 320000000000ull)
        m = 353000000000ull;
    else if (ch->board_kind == 4 || ch->board_kind == 5)
        m = c * 1152 / 8 / 125;
    else if (ch->alt_capacity)
        m = (c == 353000000000ull || c == 720000000000ull) ? c : c * 1125 / 1000;
    else if (c == 365000000000ull)
        m = 395000000000ull;
    else if (c == 600000000000ull)
        m = 645000000000ull;
    else if (c == 785000000000ull)
        m = 845000000000ull;
    else if (c == 1205000000000ull || c == 1294000000000ull)
        m = 1294000000000ull;
    else if (c == 1300000000000ull)
        m = c;
    else
        m = c * 108 / 4 / 25;
    return m < c ? c : m;
}

// --- chip marks and scrub ----------------------------------------------------------

// Marks a chip failed in the erase block's record (a higher status stays)
// and counts it in the channel's failure counters.
void mark_chip(vortel_channel *ch, uint16_t eb, uint32_t chip, uint8_t mark, uint8_t limit)
{
    if (ch->eb_info == nullptr || chip >= KELVANE_MAX_CHIPS)
        return;
    // The chip marks of the per-erase-block record are the map's, read and
    // cleared under this lock.
    vortel_spin_lock_irqsave(&ch->ecc_count_lock);
    kelvane_eb_info *ei = &ch->eb_info[eb];
    // limit is one below mark in the calls here, so a status equal to or above the new mark stays:
    // a chip at 0x92 can rise to 0xA0, but a chip at 0xA0 is not lowered to 0x92.
    if (ei->chip_status[chip] <= limit) {
        ei->chip_status[chip] = mark;
        ei->chip_marked[chip / 32] |= 1u << (chip % 32);
    }
    const uint32_t per = pads_per_bank(ch);
    const uint32_t bank = chip / per, pad = chip % per;
    // Counts the chip even when its status was left alone, and stops at 255 so that the counter
    // cannot wrap.
    if (bank < KELVANE_MAX_BANKS && pad < VORTEL_CHIP_MARK_PADS && ch->chip_marks[bank][pad] < 255)
        ch->chip_marks[bank][pad]++;
    vortel_spin_unlock_irqrestore(&ch->ecc_count_lock);
}

void mark_mask(vortel_channel *ch, uint16_t eb, uint32_t *mask, uint8_t mark, uint8_t limit)
{
    for (uint32_t c = 0; c < kChipWords * 32; c++)
        if (kelvane_chip_test(mask, c))
            mark_chip(ch, eb, c, mark, limit);
}

bool clean(const uint32_t *mask)
{
    for (uint32_t i = 0; i < kChipWords; i++)
        if (mask[i] != 0)
            return false;
    return true;
}

// An erase whose per-pad failures land in the mask.
int erase_collect(vortel_channel *ch, uint16_t eb, uint32_t *mask)
{
    vortel_ioctx *io = vortel_request_alloc(ch, VORTEL_ALLOC_WAIT);
    if (io == nullptr)
        return -ENOMEM;
    kelvane_request *r = io->request;
    // The submitter keeps ownership of the request, since its status and group are read after the
    // wait; that is why this function frees both the group members and the request.
    r->flags |= KELVANE_RF_QUEUE_HEAD | KELVANE_RF_BACKGROUND | KELVANE_RF_SIGNAL_IOCTX | KELVANE_RF_SUBMITTER_FREES;
    r->type = KELVANE_REQ_ERASE;
    vortel_request_set_address(r, kelvane_chan_addr(0, eb, 0));
    r->size = 0;
    r->callback = nullptr;
    vortel_request_submit(r);
    vortel_request_wait(io);
    const int status = r->status;
    // The completion names failed pads only when the erase failed.
    uint32_t chips[kChipWords] = {};
    if (status != 0 && kelvane_collect_pad_failures(ch, r, chips))
        for (uint32_t i = 0; i < kChipWords; i++)
            mask[i] |= chips[i];
    // Each member is unlinked before it is freed, so the list head stays valid. r goes last
    // because that head lives inside it.
    while (!vlx_list_empty(&r->group)) {
        vlx_list_node *n = r->group.next;
        vlx_list_del_init(n);
        vortel_request_free(kelvane_request_from_group(n));
    }
    vortel_request_free(r);
    // A failed erase that named no pad fails every pad of the block.
    if (status != 0 && clean(mask)) {
        const uint32_t chips_all = ch->geometry.banks * pads_per_bank(ch);
        // Bounded by the mask's size as well as the channel's chip count, so a large geometry
        // cannot write past the mask.
        for (uint32_t c = 0; c < chips_all && c < kChipWords * 32; c++)
            kelvane_chip_set(mask, c);
    }
    return status;
}

// Erases an erase block; a clean one is finished, another one is to be
// scrubbed (-1).
int erase_eb(vlx_format_rec *f, uint16_t eb)
{
    vortel_channel *ch = f->ch;
    format_eb *e = &f->ebs[eb];
    vlx_ebmap_eb_summary(ch, eb);
    vlx_ebmap_rec *m = vlx_ebmap_entry(ch, eb);
    if (m != nullptr)
        m->flags &= (uint8_t)~1u;
    erase_collect(ch, eb, e->chips);
    // Only a block whose erase named no chip gets this extra read, and a quick format skips it.
    // Failures found here land in the same mask and send the block to scrubbing.
    if (clean(e->chips) && !f->r.quick && f->page != nullptr)
        kelvane_read_eb_first_pages(ch, eb, f->page, e->chips);
    e->done = 1;
    if (clean(e->chips)) {
        e->scrub = 3;
        // A clean block leaves the count here, and a block to be scrubbed leaves it when scrub
        // reaches 3, so neither is subtracted twice.
        kvlx_atomic_sub(1, reinterpret_cast<kvlx_atomic_t *>(&f->remaining));
        return 0;
    }
    e->scrub = 1;
    return -1;
}

// One scrub step of the erase block: 1 finished, 0 or -EAGAIN as the test
// gave it, -ENOENT when the block is no longer usable.
int scrub_step(vlx_format_rec *f, uint16_t eb)
{
    vortel_channel *ch = f->ch;
    format_eb *e = &f->ebs[eb];
    int test = 0;
    // A quick format does not test: the suspected chips are marked at once, the emptied mask then
    // reads as clean and the step returns 1, unless the block is no longer usable.
    if (f->r.quick) {
        mark_mask(ch, eb, e->chips, 0x92, 0x91);
        kvlx_memset(e->chips, 0, sizeof(e->chips));
    } else {
        kvlx_memset(f->counts, 0, sizeof(f->counts));
        uint32_t bad[kChipWords] = {};
        // Step 1 programs and verifies; step 2 erases again and then checks for the erased state.
        // If that erase fails, the check is skipped and the error is judged below.
        if (e->scrub == 1) {
            test = kelvane_format_eb_program_verify(ch, f->page, eb, e->chips, f->counts, bad);
        } else {
            test = kelvane_erase_sync(ch, eb, nullptr, 0);
            if (test == 0)
                test = kelvane_format_eb_check_erased(ch, f->page, eb, e->chips, f->counts, bad);
        }
        // Chips the test proved bad are marked 0xA0 and leave the suspect mask, so what stays in
        // it is still open. After any other error the remaining suspects are all marked 0x92 and
        // the mask is emptied; such an error therefore does not reach the caller.
        if (test == 0 || test == -EAGAIN) {
            for (uint32_t c = 0; c < kChipWords * 32; c++)
                if (kelvane_chip_test(bad, c)) {
                    mark_chip(ch, eb, c, 0xA0, 0x9F);
                    e->chips[c / 32] &= ~(1u << (c % 32));
                }
        } else {
            mark_mask(ch, eb, e->chips, 0x92, 0x91);
            kvlx_memset(e->chips, 0, sizeof(e->chips));
        }
    }
    // The usability test has to follow the new marks, since they can be what retires the block.
    // With no suspect left the step returns 1; otherwise the test's 0 tells the caller to advance
    // and -EAGAIN to repeat.
    vlx_ebmap_commit(ch, eb);
    vlx_ebmap_eb_summary(ch, eb);
    if (!usable(ch, eb))
        return -ENOENT;
    return clean(e->chips) ? 1 : test;
}

// First usable block at or after from, or VLX_NO_EB. A from past the last block is allowed, so
// callers can pass eb + 1 without a check.
uint16_t next_usable(vortel_channel *ch, uint32_t from)
{
    for (uint32_t e = from; e < ch->geometry.num_erase_blocks; e++)
        if (usable(ch, e))
            return (uint16_t)e;
    return VLX_NO_EB;
}

int no_good_ebs(vortel_channel *ch)
{
    kvlx_print("<3>vlxerr %s: Not enough good EBs to format.\n", name_of(ch));
    return -ENOSPC;
}

// Prepares the erase block at the cursor: erased and, when it needs it,
// scrubbed. The cursor moves on to the next usable block.
int prepare_eb(vlx_format_rec *f, uint16_t *out)
{
    vortel_channel *ch = f->ch;
    for (;;) {
        const uint16_t eb = f->cursor;
        if (eb == VLX_NO_EB || eb >= f->eb_count || !usable(ch, eb))
            return no_good_ebs(ch);
        format_eb *e = &f->ebs[eb];
        bool acceptable = true;
        // The erase pass may have erased this block already; then only scrubbing that is still
        // open remains to be done.
        if (!e->done)
            erase_eb(f, eb);
        // The block is about to take log data, so it is scrubbed to the end here instead of
        // waiting for the later passes. From step 1, a result of 0 leads to 2 and then to 3,
        // -EAGAIN repeats the same step, and 1 finishes at once. A block that became unusable is
        // rejected.
        while (e->scrub != 3) {
            int r = scrub_step(f, eb);
            if (r == 0) {
                e->scrub++;
            } else if (r == -EAGAIN) {
                continue;
            } else {
                e->scrub = 3;
                if (r != 1)
                    acceptable = false;
            }
            if (e->scrub == 3)
                kvlx_atomic_sub(1, reinterpret_cast<kvlx_atomic_t *>(&f->remaining));
        }
        // The cursor moves before the verdict, so a rejected block is not tried again and an
        // accepted one is not handed out twice.
        f->cursor = next_usable(ch, (uint32_t)eb + 1);
        if (acceptable && usable(ch, eb)) {
            *out = eb;
            return 0;
        }
        if (f->cursor == VLX_NO_EB)
            return no_good_ebs(ch);
    }
}

// Preparing a block waits for erases and tests, so the format thread does it ahead of an append
// and the header hook only takes the result. Nothing happens while a prepared block is still
// waiting; a failure leaves next unset.
int ensure_next(vlx_format_rec *f)
{
    if (f->next != VLX_NO_EB)
        return 0;
    uint16_t eb = VLX_NO_EB;
    int rc = prepare_eb(f, &eb);
    if (rc == 0)
        f->next = eb;
    return rc;
}

// --- headers and hooks -----------------------------------------------------------------

int build_header(vlx_format_rec *f, uint16_t eb, uint8_t *area, int first)
{
    vortel_channel *ch = f->ch;
    vlx_eb_header h;
    int rc = vlx_eb_header_start(ch, eb, &f->geom, area, &h);
    if (rc != 0)
        return rc;
    h.index_type = f->r.rescan_level;
    h.features = (uint16_t)((f->r.persistent_trim ? VLX_FEATURE_PERSISTENT_TRIM : 0) |
                            (f->r.atomic_writes ? VLX_FEATURE_ATOMIC_WRITES : 0));
    h.generation = f->generation;
    kvlx_memcpy(h.uuid, f->r.uuid, 16);
    h.sector_count = f->r.sectors;
    h.pps_sectors = f->r.pps_sectors;
    h.format_flags = (uint8_t)((f->r.target == 2 ? VLX_FORMAT_CACHE : 0) | (f->r.sparse == 2 ? VLX_FORMAT_SPARSE : 0));
    h.log_id = VLX_LOG_ID;
    // Each header takes the next sequence number, starting at 1, which lets the log's blocks be
    // chained in the order they were opened.
    h.sequence = f->seq++;
    h.retiring_eb = 0xFFFF;
    h.reserved152 = 0;
    kelvane_eb_info *ei = ch->eb_info != nullptr ? &ch->eb_info[eb] : nullptr;
    // The in-memory write time follows the header, so both give the same time for this block.
    if (ei != nullptr)
        KVLX_STORE(&ei->write_time, h.write_time);
    vlx_eb_header_finish(ch, &f->geom, area, &h, first);
    f->headers++;
    return 0;
}

vlx_format_rec *format_of(vortel_channel *ch) { return static_cast<vlx_format_rec *>(KVLX_LOAD(&ch->client_ctx)); }

// Supplies the block in which the log continues, with its header. next is cleared before the
// header is built, so a failed build does not offer the same block again. Without a prepared block
// the result is -ENOSPC, which is why the thread calls ensure_next first.
int hook_next_eb_header(vortel_channel *ch, uint16_t *eb, void *header, uint32_t *header_len)
{
    vlx_format_rec *f = format_of(ch);
    if (f == nullptr || f->next == VLX_NO_EB)
        return -ENOSPC;
    const uint16_t n = f->next;
    f->cur = n;
    // Marks the block as part of the new log, so the erase pass does not announce an erase for it.
    f->ebs[n].header = 1;
    f->next = VLX_NO_EB;
    int rc = build_header(f, n, static_cast<uint8_t *>(header), 0);
    if (rc != 0)
        return -EIO;
    *eb = n;
    *header_len = f->geom.header_area;
    return 0;
}

void hook_eb_notice(vortel_channel *, uint16_t) {}
void hook_eb_event(vortel_channel *, uint16_t, int) {}

// Reports finished erase blocks out of all of them. With 1000 blocks and 250 remaining it yields
// 750 of 1000 and returns 75. Without a format on the channel both outputs are 0 and the result is
// -1.
int hook_progress(vortel_channel *ch, uint32_t *num, uint32_t *den)
{
    if (num != nullptr)
        *num = 0;
    if (den != nullptr)
        *den = 0;
    vlx_format_rec *f = format_of(ch);
    if (f == nullptr || f->eb_count == 0)
        return -1;
    const uint64_t rem = (uint32_t)kvlx_atomic_read(reinterpret_cast<const kvlx_atomic_t *>(&f->remaining));
    // Erase blocks done of the format's blocks.
    if (num != nullptr)
        *num = uint32_t(f->eb_count - rem);
    if (den != nullptr)
        *den = f->eb_count;
    return (int)(100 - rem * 100 / f->eb_count);
}

// Only the header supply and the progress report do work; the two notice hooks are empty and the
// other slots are null.
const vlx_channel_client_ops kFormatOps = {
    nullptr, hook_next_eb_header, nullptr, hook_eb_notice, hook_eb_event, nullptr,
    nullptr, hook_progress,       nullptr, nullptr,        nullptr,
    nullptr,
};

// --- recovery of the old erase counts ---------------------------------------------------

int erase_count_note_seen(vlx_scan *sc, const uint8_t *payload, uint32_t, uint64_t)
{
    vlx_log *log = sc->reader->log;
    vortel_channel *ch = log->channel;
    const uint64_t key = vlx_pkt_header_key(payload);
    // The low 16 bits of the key name the erase block the note is about.
    const uint16_t eb = (uint16_t)(uint32_t)key;
    if (eb >= ch->geometry.num_erase_blocks)
        return -EINVAL;
    // Only erased and corrupt blocks, whose counts were forgotten just before the scan, take one
    // from a note; a written block keeps what it has. The scan runs forward, so a later note for
    // the same block replaces an earlier one.
    const int32_t fs = log->states[eb].func.state;
    if (fs != VLX_LEB_FUNC_ERASED && fs != VLX_LEB_FUNC_CORRUPT)
        return 0;
    if (ch->eb_info != nullptr) {
        KVLX_STORE(&ch->eb_info[eb].erase_count, (uint32_t)get(payload + 8, 4));
        KVLX_STORE(&ch->eb_info[eb].write_time, (uint32_t)get(payload + 12, 4));
    }
    kelvane_eq_eb_reset(ch, eb);
    return 0;
}

const vlx_scan_ops kRecoverOps = {nullptr, nullptr, nullptr, erase_count_note_seen, nullptr,
                                  nullptr, nullptr, nullptr, nullptr};

// Everything needed to open the old log for a short time, held in one allocation instead of on the
// thread's stack.
struct recovery {
    vlx_leb_state *states;
    vlx_log_info table[4];
    vlx_log log;
    vlx_log_file reader;
    vlx_scan scan;
};

// Rebuilds the old log just far enough to scan its erase-count notes, then takes it down again.
// -ENOENT means there is no log to take counts from, which format_run accepts; other errors stop a
// format without force. The generation is handed out as soon as the headers are read, so it
// survives a later failure.
int recover_erase_counts(vlx_format_rec *f, uint32_t *generation)
{
    vortel_channel *ch = f->ch;
    *generation = 0;
    recovery *rv = static_cast<recovery *>(kvlx_vmalloc(sizeof(recovery)));
    if (rv == nullptr)
        return -ENOMEM;
    kvlx_memset(rv, 0, sizeof(*rv));
    int rc = vlx_leb_states_alloc(ch, &rv->states);
    bool log_up = false, reader_up = false;
    if (rc == 0)
        rc = vlx_read_eb_headers(ch, rv->states, rv->table, 4, 1);
    if (rc == 0) {
        *generation = rv->table[0].generation;
        if (ch->format_unsupported)
            kvlx_print("<6>vlxinf %s: Unsupported features or interrupted format detected.\n", name_of(ch));
        if (rv->table[0].index_type != 1 && rv->table[0].index_type != 2)
            rc = -ENOENT;
    }
    if (rc == 0) {
        // The channel takes the old log's index type and sector size for this scan; format_run
        // sets the new ones afterwards.
        vortel_channel_set_eb_index(ch, rv->table[0].index_type, rv->table[0].sector_size);
        rc = vlx_log_init(&rv->log, "data", ch, rv->states, &rv->table[0], nullptr);
        log_up = rc == 0;
    }
    if (rc == 0) {
        // Lenient linking goes past corrupt blocks and blocks of another generation, so counts can
        // still be recovered from a damaged chain. One that cannot be linked even so is treated as
        // no log.
        rc = vlx_relink_leb_headers(&rv->log, 1);
        if (rc == -EINVAL)
            rc = -ENOENT;
    }
    if (rc == 0) {
        vlx_transition_state(&rv->log.state, VLX_LOG_SCANNING, 0);
        rc = vlx_log_file_init(&rv->reader, &rv->log);
        reader_up = rc == 0;
    }
    if (rc == 0) {
        // Has to come before the scan: it makes the counts of erased and corrupt blocks unknown,
        // and the notes then refill them. Blocks without a note stay unknown until
        // vlx_fill_unknown_erase_counts gives them the average.
        vlx_forget_erased_erase_counts(&rv->log);
        vlx_scan_init(&rv->scan, &rv->reader, &kRecoverOps);
        if (rv->log.head != VLX_NO_EB) {
            rc = vlx_log_file_begin(&rv->reader, VLX_LOG_ADDR_NONE, VLX_LOGF_FORWARD);
            if (rc == 0)
                rc = vlx_scan_entries(&rv->scan, VLX_LOG_ADDR_NONE);
            if (rc == -ENOENT)
                rc = 0;
        }
        vlx_scan_destroy(&rv->scan);
    }
    // Torn down in reverse order of setup, as far as each part was built: the reader works on the
    // log and the log on the states, so the states go after both.
    if (reader_up)
        vlx_log_file_free(&rv->reader);
    if (log_up)
        vlx_log_teardown(&rv->log);
    if (rv->states != nullptr)
        vlx_leb_states_free(ch, rv->states);
    kvlx_vfree(rv, sizeof(recovery));
    return rc;
}

// --- the thread ------------------------------------------------------------------------

void unlink_record(vlx_format_rec *f)
{
    vortel_spin_lock_irqsave(&g_fmt.lock);
    // Tested under the lock, because a cancel or an earlier call may have unlinked the record.
    if (f->on_list) {
        vlx_list_del_init(&f->link);
        f->on_list = 0;
    }
    vortel_spin_unlock_irqrestore(&g_fmt.lock);
}

// Also works on a partly built record, whose zeroed pointers tell what was not allocated. The
// sizes must match those in vlx_format_start, including the minimum of one entry for ebs.
void free_record(vlx_format_rec *f)
{
    unlink_record(f);
    if (f->page != nullptr)
        kvlx_vfree(f->page, f->page_bytes);
    if (f->ebs != nullptr)
        kvlx_vfree(f->ebs, (size_t)(f->eb_count ? f->eb_count : 1) * sizeof(format_eb));
    kvlx_vfree(f, sizeof(*f));
}

// The format itself, run in its thread. An early return needs no cleanup of the channel's client
// state or the record, since format_finish does both. Within this function an abort is tested only
// in the scrub passes, so a cancel that arrives earlier takes effect there.
int format_run(vlx_format_rec *f)
{
    vortel_channel *ch = f->ch;
    const char *name = name_of(ch);
    // 2. The old erase counts and generation.
    uint32_t old_gen = 0;
    if (!ch->ebmap_upgrade_pending) {
        int rc = recover_erase_counts(f, &old_gen);
        if (rc != 0 && rc != -ENOENT) {
            if (!f->r.force) {
                kvlx_print("<3>vlxerr %s: cannot recover existing LEB records.\n", name);
                return rc;
            }
            kvlx_print("<6>vlxinf %s: WARNING: existing leb records could not be recovered, format proceeding anyway "
                       "due to --force flag.\n",
                       name);
        }
        // One above the old log's generation, so blocks left over from it can be told from new
        // ones. If no generation could be read, old_gen is 0 and the new log gets 1.
        f->generation = old_gen + 1;
    } else {
        f->generation = 0;
        if (f->r.quick) {
            kvlx_print("<6>vlxinf %s: WARNING: Upgrade is pending, disallowing quick format, forcing scrub mode.\n",
                       name);
            f->r.quick = 0;
        }
    }
    // 3. Unknown counts, the client and its hooks.
    vlx_fill_unknown_erase_counts(ch);
    vlx_transition_state(&ch->client_state, VLX_CLIENT_ATTACHED, 1, VLX_CLIENT_ATTACHING);
    // A progress query calls the hooks holding the hook lock.
    vortel_spin_lock_irqsave(&ch->client_hook_lock);
    // The record is stored before the hook table, since a hook finds its record through
    // client_ctx. format_finish clears the two in the opposite order.
    KVLX_STORE(&ch->client_ctx, static_cast<void *>(f));
    KVLX_STORE(&ch->client_ops, &kFormatOps);
    vortel_spin_unlock_irqrestore(&ch->client_hook_lock);
    ch->client_magic = VLX_FORMAT_MAGIC;
    ch->format_id = f->id;
    // 4. Geometry.
    f->geom = vlx_log_geometry_make(ch->geometry.ecc_chunk_size, VLX_PKT_HEADER_BYTES, f->sector_size);
    kelvane_set_format_geometry(ch, f->geom.header_area, f->geom.trailer, f->geom.payload, f->geom.packet);
    vlx_log_append_context_init(&f->actx, ch, &f->geom);
    // Erase blocks per batch: the number of packets in a header area, at least 1, and held to 64
    // by the members array below. A header area of 32768 bytes with packets of 4096 bytes would
    // give 8.
    const uint32_t batch = f->geom.packet != 0 && f->geom.header_area / f->geom.packet != 0
                               ? f->geom.header_area / f->geom.packet
                               : 1;
    vortel_channel_set_eb_index(ch, f->r.rescan_level, f->sector_size);
    // 5. The first header.
    f->cursor = next_usable(ch, 0);
    uint16_t first = VLX_NO_EB;
    int rc = prepare_eb(f, &first);
    if (rc != 0)
        return rc;
    f->cur = first;
    f->ebs[first].header = 1;
    // The first header is written by hand: the append point goes to the start of the block and the
    // header area goes out raw. Later headers are supplied by hook_next_eb_header.
    rc = kelvane_set_append_point_sync(ch, kelvane_chan_addr(0, first, 0), nullptr);
    uint8_t *area = rc == 0 ? static_cast<uint8_t *>(kvlx_vmalloc(f->geom.header_area)) : nullptr;
    if (rc == 0 && area == nullptr)
        rc = -ENOMEM;
    if (rc == 0)
        rc = build_header(f, first, area, 1);
    if (rc == 0) {
        uint64_t where = 0;
        rc = kelvane_write_raw_sync(ch, f->actx.packet_format, &where, area, f->geom.header_area, 3);
    }
    if (area != nullptr)
        kvlx_vfree(area, f->geom.header_area);
    if (rc != 0) {
        kvlx_print("<3>vlxerr %s: Format was unable to save the EBO to EB %d (error %d)\n", name, (int)first, rc);
        return rc;
    }
    // 6. An erase-count note per usable erase block.
    for (uint32_t eb = 0; eb < f->eb_count; eb++) {
        // A note may need a new erase block to go into, so a prepared one has to be waiting before
        // each append.
        rc = ensure_next(f);
        if (rc != 0)
            return rc;
        if (!usable(ch, eb))
            continue;
        // These notes put the erase counts into the new log before the erase pass removes the old
        // headers that held them.
        rc = vlx_leb_erase_note(&f->actx, (uint16_t)eb, 0, VLX_APPEND_HEAD);
        if (rc != 0) {
            kvlx_print("<3>vlxerr %s: Format failed to save record for LEB %d\n", name, (int)eb);
            return rc;
        }
    }
    // 7. The erase pass: each batch announced, made durable, then erased.
    uint32_t eb = next_usable(ch, 0);
    while (eb != VLX_NO_EB) {
        uint16_t members[64];
        uint32_t n = 0;
        while (eb != VLX_NO_EB && n < batch && n < 64) {
            members[n++] = (uint16_t)eb;
            eb = next_usable(ch, eb + 1);
        }
        for (uint32_t i = 0; i < n; i++) {
            const uint16_t m = members[i];
            // Only an erase that is about to happen is announced: a block
            // prepared for the append point was erased already.
            if (f->ebs[m].header || f->ebs[m].done)
                continue;
            // This can itself erase and scrub a block of the current batch. Its done mark is then
            // set, which is why the erase loop below tests done again.
            rc = ensure_next(f);
            if (rc != 0)
                return rc;
            if (ch->eb_info != nullptr)
                KVLX_STORE(&ch->eb_info[m].write_time, (uint32_t)vortel_getwallclocktime());
            rc = vlx_leb_erase_note(&f->actx, m, 1, VLX_APPEND_HEAD);
            if (rc != 0) {
                kvlx_print("<3>vlxerr %s: Format failed to save record for LEB %d\n", name, (int)m);
                return rc;
            }
        }
        // An ordering barrier alone would let the erases below run while
        // the announcements still sit in the card's write buffer; a cut
        // would then lose the wear of every block of the batch.
        rc = kelvane_barrier_sync(&f->actx, VLX_APPEND_POWERCUT);
        if (rc != 0)
            return rc;
        for (uint32_t i = 0; i < n; i++) {
            const uint16_t m = members[i];
            if (!f->ebs[m].done)
                erase_eb(f, m);
        }
    }
    // 8. Scrub passes under the map's write hold.
    vlx_ebmap_hold_writes(ch, 1);
    rc = 0;
    // Pass 1 programs, pass 2 verifies. A block that returns 0 in pass 1 moves to step 2 and waits
    // for the second pass, while -EAGAIN leaves its step unchanged and asks for another sweep of
    // the same pass. A block that turns unusable is finished without failing the format.
    for (uint8_t pass = 1; pass <= 2 && rc == 0; pass++) {
        bool again = true;
        while (again && rc == 0) {
            again = false;
            for (uint32_t e = 0; e < f->eb_count && rc == 0; e++) {
                if (KVLX_LOAD(&f->abort)) {
                    // Leaves through rc instead of returning, so the write hold is still released
                    // below.
                    rc = -EINTR;
                    break;
                }
                format_eb *s = &f->ebs[e];
                if (s->scrub != pass)
                    continue;
                int r = scrub_step(f, (uint16_t)e);
                if (r == 0) {
                    s->scrub++;
                } else if (r == -EAGAIN) {
                    again = true;
                } else {
                    s->scrub = 3;
                }
                if (s->scrub == 3)
                    kvlx_atomic_sub(1, reinterpret_cast<kvlx_atomic_t *>(&f->remaining));
            }
        }
    }
    vlx_ebmap_hold_writes(ch, 0);
    if (rc != 0)
        return rc;
    // 9. The stamp.
    uint8_t stamp[8];
    vlx_pkt_header_encode(stamp, VLX_PKT_FORMAT_STAMP, 0);
    // The stamp comes last: an earlier return leaves the new log without it, so its presence tells
    // that the steps before it succeeded.
    rc = vlx_log_append_note_sync(&f->actx, stamp, sizeof(stamp), VLX_APPEND_HEAD, nullptr, nullptr);
    if (rc != 0) {
        kvlx_print("<3>vlxerr %s: Unable to stamp format.\n", name);
        return rc;
    }
    // 10.
    kvlx_print("<6>vlxinf %s: Nubrim format complete.\n", name);
    kvlx_print("<6>vlxinf %s:   %lu bytes, %lu sectors, %u bytes per sector\n", name,
               (unsigned long)(f->r.sectors * f->sector_size), (unsigned long)f->r.sectors, f->sector_size);
    vortel_nand_device *dev = device_of(ch);
    if (ch->ebmap_upgrade_pending) {
        kvlx_print("<6>vlxinf %s: Upgrade: successfully completed.\n", name);
        // Cleared only after the stamp is written; a failed format keeps the pending marks, and
        // the next attempt takes the same path.
        ch->ebmap_upgrade_pending = 0;
    }
    if (ch->split_pending) {
        kvlx_print("<6>vlxinf %s: Virtual controller conversion successfully completed.  Attach enabled.\n", name);
        ch->split_pending = 0;
        if (dev != nullptr)
            dev->attach_disabled = 0;
    }
    kvlx_print("<6>vlxinf %s: Format thread exiting\n", name);
    return 0;
}

// The thread's one way out, after success, failure and cancel alike. It takes back what the start
// and the run put on the channel and frees the record. f must not be touched after the free, nor
// ch after the final state change.
void format_finish(vlx_format_rec *f, int rc)
{
    vortel_channel *ch = f->ch;
    ch->client_magic = VLX_FORMAT_MAGIC;
    ch->format_id = f->id;
    ch->format_result = rc;
    // Control requests read it without a lock.
    KVLX_STORE(&ch->ll_result, rc);
    // A format that ended leaves no unfinished one on the media.
    if (rc == 0)
        KVLX_STORE(&ch->format_unsupported, 0u);
    if (ch->backhalf != nullptr)
        kelvane_set_append_point_sync(ch, VLX_LOG_ADDR_NONE, nullptr);
    // The record goes below: a progress query reads it holding the hook
    // lock, and a hook the worker loaded before the clear is waited out.
    if (KVLX_LOAD(&ch->client_ops) == &kFormatOps) {
        vortel_spin_lock_irqsave(&ch->client_hook_lock);
        KVLX_STORE(&ch->client_ops, static_cast<const vlx_channel_client_ops *>(nullptr));
        vortel_spin_unlock_irqrestore(&ch->client_hook_lock);
        // With the hook table cleared no new call can pick it up, and the drain waits for those
        // already running. Only then may client_ctx and the record go.
        kelvane_client_calls_drain(ch);
        KVLX_STORE(&ch->client_ctx, static_cast<void *>(nullptr));
    }
    KVLX_STORE_RELEASE(&ch->client_kind, 0u);
    ch->op_name = nullptr;
    vortel_mutex_lock(&ch->coarse_lock);
    // Another start can now pass its busy test, but client_state is not yet DETACHED, so it fails
    // if it reaches its own state change before the last line here.
    ch->format_busy = 0;
    ch->format_record = nullptr;
    vortel_mutex_unlock(&ch->coarse_lock);
    unlink_record(f);
    free_record(f);
    // Last: a waiter for DETACHED may free the channel once it is woken.
    vlx_transition_state(&ch->client_state, VLX_CLIENT_DETACHED, 0);
}

// An abort set before the thread ran skips the work but still goes through format_finish, which
// frees the record and wakes a waiting cancel.
int format_thread(void *arg)
{
    vlx_format_rec *f = static_cast<vlx_format_rec *>(arg);
    int rc = -EINTR;
    if (!KVLX_LOAD(&f->abort)) {
        kvlx_print("<6>vlxinf %s: Format thread starting\n", name_of(f->ch));
        rc = format_run(f);
    }
    format_finish(f, rc);
    return 0;
}

bool ebmap_unstored(vortel_channel *ch)
{
    // A map reset or invalidated in memory that was not written since.
    return ch->ebmap != nullptr && ch->ebmap_dirty != 0;
}

} // namespace

// Unpacks the little-endian request record without judging it; vlx_format_start checks the sector
// count, the size of the parameter store and the feature combination.
void vlx_format_request_decode(const uint8_t rec[VLX_FORMAT_ARG_BYTES], vlx_format_request *r)
{
    kvlx_memset(r, 0, sizeof(*r));
    r->sector_size = (uint32_t)get(rec + 0, 4);
    r->target = (uint32_t)get(rec + 4, 4);
    r->pps_sectors = (uint32_t)get(rec + 8, 4);
    r->limit_enable = rec[9];
    r->sectors = get(rec + 16, 8);
    kvlx_memcpy(r->uuid, rec + 24, 16);
    r->quick = rec[40];
    r->rescan_level = rec[41];
    r->force = rec[42];
    r->sparse = rec[45];
    r->persistent_trim = rec[46];
    r->atomic_writes = rec[47];
    r->format_id = (uint32_t)get(rec + 52, 4);
}

// Completes the record in place. Sector size and limit are written back first, then the default
// capacity at byte 40 and the maximum at byte 24, so after -EINVAL the record has already been
// partly changed.
int vlx_format_compute_geometry(vortel_channel *ch, uint8_t rec[VLX_FORMAT_ARG_BYTES])
{
    // 1. Sector size.
    uint32_t ss = (uint32_t)get(rec, 4);
    if (ss == 0)
        ss = ch->default_sector_size;
    put(rec, 4, ss);
    put(rec + 32, 8, (uint64_t)ss << 48);
    // 2. The limit.
    uint64_t limit = get(rec + 16, 8);
    // With the enable byte set, a limit of 0 becomes 0x80000 and other values are kept between
    // 0x10000 and the sector size times 0x20000, which is 0x4000000 for 512-byte sectors. Without
    // it the limit is dropped.
    if (rec[9] != 0) {
        if (limit == 0)
            limit = 0x80000;
        else if (limit <= 0xFFFF)
            limit = 0x10000;
        else if (limit > (uint64_t)ss * 0x20000)
            limit = (uint64_t)ss * 0x20000;
    } else {
        limit = 0;
    }
    put(rec + 16, 8, limit);
    // 3. Default capacity.
    uint64_t c = 0;
    if (ch->capacity_override_mb != 0) {
        c = (uint64_t)ch->capacity_override_mb * 1000000ull;
    } else {
        const uint64_t raw = (uint64_t)ch->geometry.page_slots * ch->geometry.num_erase_blocks *
                             ch->geometry.row_data_bytes;
        // Picks the largest table entry strictly below the raw size: 170 GB raw gives 160 GB, and
        // exactly 160 GB raw gives 80 GB. The last entry serves only as an upper bound, so a raw
        // size of 80 GB or less, or above 1280 GB, is unknown.
        for (uint32_t i = 0; i + 1 < sizeof(kCapacities) / sizeof(kCapacities[0]); i++)
            if (kCapacities[i] < raw && raw <= kCapacities[i + 1]) {
                c = kCapacities[i];
                break;
            }
        if (c == 0) {
            kvlx_print("<3>vlxerr %s: Unknown device capacity.\n", name_of(ch));
            return -EINVAL;
        }
    }
    put(rec + 40, 8, c);
    // 4. Maximum capacity.
    uint64_t m = ch->max_capacity_override_mb != 0 ? (uint64_t)ch->max_capacity_override_mb * 1000000ull
                                                    : max_capacity_rule(ch, c);
    // An override may lie below the default capacity; the maximum is then raised to it.
    if (m < c)
        m = c;
    put(rec + 24, 8, m);
    rec[48] = 0;
    return 0;
}

// Counts the whole packets that fit into the usable erase blocks. Each block is rounded down by
// itself, because a packet is not counted across two blocks: 1,000,000 bytes of room with packets
// of 4112 bytes give 243.
uint64_t vlx_format_estimate_capacity(vortel_channel *ch, uint32_t sector_size)
{
    const uint32_t ss = sector_size != 0 ? sector_size : ch->default_sector_size;
    const vlx_log_geometry g = vlx_log_geometry_make(ch->geometry.ecc_chunk_size, VLX_PKT_HEADER_BYTES, ss);
    if (g.packet == 0)
        return 0;
    uint64_t total = 0;
    for (uint32_t eb = 0; eb < ch->geometry.num_erase_blocks; eb++) {
        if (!usable(ch, eb))
            continue;
        // Signed, so a block smaller than its header area and trailer gives a negative room and is
        // skipped instead of wrapping to a huge count.
        const int64_t room = (int64_t)kelvane_eb_capacity(ch, (uint16_t)eb) - g.header_area - g.trailer;
        if (room > 0)
            total += (uint64_t)room / g.packet;
    }
    return total;
}

// Checks the request, claims the channel and hands the work to a thread. 0 means only that the
// thread was created; the outcome of the format arrives later in format_result. The new id is
// written back at byte 52 of rec, even when a later check fails.
int vlx_format_start(vortel_channel *ch, uint8_t rec[VLX_FORMAT_ARG_BYTES])
{
    const char *name = name_of(ch);
    if (!g_fmt.ready)
        return -EINVAL;
    // 1. The record, its id and buffers.
    vlx_format_rec *f = static_cast<vlx_format_rec *>(kvlx_vmalloc(sizeof(vlx_format_rec)));
    if (f == nullptr)
        return -ENOMEM;
    kvlx_memset(f, 0, sizeof(*f));
    vlx_list_init(&f->link);
    f->ch = ch;
    f->eb_count = ch->geometry.num_erase_blocks;
    f->cur = f->next = f->cursor = VLX_NO_EB;
    f->seq = 1;
    vortel_spin_lock_irqsave(&g_fmt.lock);
    f->id = ++g_fmt.counter;
    vlx_list_add_tail(&f->link, &g_fmt.list);
    f->on_list = 1;
    vortel_spin_unlock_irqrestore(&g_fmt.lock);
    put(rec + 52, 4, f->id);
    // One row across all banks, the buffer shared by the read, program and erased-state tests.
    f->page_bytes = ch->geometry.row_data_bytes * (ch->geometry.banks != 0 ? ch->geometry.banks : 1);
    if (f->page_bytes == 0)
        f->page_bytes = KVLX_PAGE_SIZE;
    f->page = static_cast<uint8_t *>(kvlx_vmalloc(f->page_bytes));
    f->ebs = static_cast<format_eb *>(kvlx_vmalloc((size_t)(f->eb_count ? f->eb_count : 1) * sizeof(format_eb)));
    if (f->page == nullptr || f->ebs == nullptr) {
        free_record(f);
        return -ENOMEM;
    }
    kvlx_memset(f->ebs, 0, (size_t)(f->eb_count ? f->eb_count : 1) * sizeof(format_eb));
    kvlx_memcpy(f->req, rec, VLX_FORMAT_ARG_BYTES);
    vlx_format_request_decode(rec, &f->r);
    // 2. Geometry for the sector size alone, and the capacity.
    uint8_t g[VLX_FORMAT_ARG_BYTES] = {};
    put(g, 4, f->r.sector_size);
    if (vlx_format_compute_geometry(ch, g) != 0) {
        kvlx_print("<3>vlxerr %s: Invalid geometry limits!\n", name);
        free_record(f);
        return -EINVAL;
    }
    f->sector_size = (uint32_t)get(g, 4);
    const uint64_t max_bytes = get(g + 24, 8);
    // A maximum of 172.8 GB with 512-byte sectors allows 337,500,000 sectors. A sector size of 0
    // allows none, so the test below refuses the request before the later division by the sector
    // size.
    const uint64_t max_sectors = f->sector_size != 0 ? max_bytes / f->sector_size : 0;
    if (f->r.sectors == 0 || f->r.sectors > max_sectors) {
        kvlx_print("<3>vlxerr %s: Unsupported physical capacity (%lu), OS max %lu bytes\n", name,
                   (unsigned long)(f->r.sectors * f->sector_size), (unsigned long)(max_sectors * f->sector_size));
        free_record(f);
        return -EINVAL;
    }
    // The parameter store's region is stored in every header and read back
    // as log keys: it must stay below the keys of the scan's notes, and a
    // store needs room for its two table copies.
    if (f->r.pps_sectors != 0) {
        // Sectors in one 16384-byte table copy, rounded up: 32 at 512 bytes per sector, which
        // makes 64 the smallest accepted store, and 4 at 4096 bytes, which makes it 8.
        const uint32_t per_copy = (f->sector_size + 16383) / f->sector_size;
        if (f->r.pps_sectors > VLX_FORMAT_MAX_PPS_SECTORS || f->r.pps_sectors < 2 * per_copy) {
            kvlx_print("<3>vlxerr %s: Unsupported parameter store size (%u sectors)\n", name, f->r.pps_sectors);
            free_record(f);
            return -EINVAL;
        }
    }
    // 3. Features the fast-rescan level must support.
    if (f->r.rescan_level == 0 && f->r.atomic_writes) {
        kvlx_print("<3>vlxerr %s: Atomic writes are not supported at requested fast rescan support level.\n", name);
        free_record(f);
        return -EINVAL;
    }
    if (f->r.rescan_level == 0 && f->r.persistent_trim) {
        kvlx_print("<3>vlxerr %s: Persistent trim is not supported at requested fast rescan support level.\n", name);
        free_record(f);
        return -EINVAL;
    }
    // 4. One client at a time.
    vortel_mutex_lock(&ch->coarse_lock);
    // Testing and claiming under one lock lets only one of two concurrent starts through. From
    // here on a failure sets rc instead of returning, because the common exit has to clear
    // format_busy.
    if (ch->client_device != nullptr || ch->format_busy || vlx_channel_log(ch) != nullptr) {
        vortel_mutex_unlock(&ch->coarse_lock);
        free_record(f);
        return -EBUSY;
    }
    ch->format_busy = 1;
    vortel_mutex_unlock(&ch->coarse_lock);
    int rc = 0;
    vortel_nand_device *dev = device_of(ch);
    // 5. An upgraded map waiting to be written.
    if (ch->ebmap_upgrade_pending && ch->ebmap != nullptr) {
        // Done before the thread exists, so a failed map write stops the format before any block
        // is erased.
        int w = vlx_ebmap_write_locked(ch, 1);
        if (w != 0) {
            kvlx_print("<3>vlxerr %s: Upgrade: Error %d writing new LEB map\n", name, w);
            rc = -EIO;
        } else if (dev != nullptr && dev->attach_disabled) {
            dev->attach_disabled = 0;
            kvlx_print("<6>vlxinf %s: Upgrade: Wrote new LEB map, attach enabled\n", name);
        } else {
            kvlx_print("<6>vlxinf %s: Upgrade: Wrote new LEB map\n", name);
        }
    }
    // 6. A map reset in memory and not stored.
    if (rc == 0 && ebmap_unstored(ch))
        rc = -EAGAIN;
    // 7. The client state, the record on the channel, the thread.
    if (rc == 0 && !vlx_transition_state(&ch->client_state, VLX_CLIENT_ATTACHING, 1, VLX_CLIENT_DETACHED))
        rc = -EINVAL;
    if (rc == 0) {
        // Set before the thread is created, since the thread subtracts from it and the progress
        // hook reads it.
        f->remaining = f->eb_count;
        KVLX_STORE_RELEASE(&ch->client_kind, uint32_t(VLX_CLIENT_KIND_FORMAT));
        ch->op_name = "format";
        vortel_mutex_lock(&ch->coarse_lock);
        ch->format_record = f;
        ch->client_magic = VLX_FORMAT_MAGIC;
        ch->format_id = f->id;
        vortel_mutex_unlock(&ch->coarse_lock);
        vortel_kthread *t = vortel_create_kthread(format_thread, f, ch->pcidev, "vlx-fmt-%s", name);
        // Takes back only what this block set; the common exit below clears format_busy and frees
        // the record.
        if (t == nullptr || vortel_kthread_failed(t)) {
            // No thread: nothing was started, everything is undone.
            vortel_mutex_lock(&ch->coarse_lock);
            ch->format_record = nullptr;
            vortel_mutex_unlock(&ch->coarse_lock);
            KVLX_STORE_RELEASE(&ch->client_kind, 0u);
            ch->op_name = nullptr;
            vlx_transition_state(&ch->client_state, VLX_CLIENT_DETACHED, 0);
            rc = -ENOMEM;
        }
    }
    if (rc != 0) {
        vortel_mutex_lock(&ch->coarse_lock);
        ch->format_busy = 0;
        vortel_mutex_unlock(&ch->coarse_lock);
        free_record(f);
        return rc;
    }
    // The thread owns f now and may already have freed it.
    return 0;
}

// Asks the channel's format to stop and waits until format_finish has detached the channel.
// Returns at once when no format of this channel is on the list.
int vlx_format_cancel(vortel_channel *ch)
{
    if (!g_fmt.ready)
        return 0;
    bool found = false;
    vortel_spin_lock_irqsave(&g_fmt.lock);
    for (vlx_list_node *n = g_fmt.list.next; n != &g_fmt.list; n = n->next) {
        vlx_format_rec *f = VLX_CONTAINER_OF(n, vlx_format_rec, link);
        if (f->ch == ch) {
            KVLX_STORE(&f->abort, 1u);
            // Unlinking here lets vlx_format_layer_cleanup move on to the next record, and the
            // cleared on_list tells the thread that it is done.
            vlx_list_del_init(&f->link);
            f->on_list = 0;
            found = true;
            break;
        }
    }
    vortel_spin_unlock_irqrestore(&g_fmt.lock);
    // The wait is outside the lock because the finishing thread needs that lock in unlink_record.
    // The record is not used from here on, since the thread may free it at any time.
    if (found)
        vlx_wait_on_states(&ch->client_state, VLX_CLIENT_DETACHED);
    return 0;
}

int vlx_format_layer_init(void)
{
    if (g_fmt.ready)
        return 0;
    vortel_init_spin(&g_fmt.lock, "formatters_lock");
    vlx_list_init(&g_fmt.list);
    // The counter is raised before use, so the first format gets id 101.
    g_fmt.counter = 100;
    g_fmt.ready = 1;
    return 0;
}

void vlx_format_layer_cleanup(void)
{
    if (!g_fmt.ready)
        return;
    // Takes the channel of the first record under the lock and cancels it without the lock; each
    // cancel removes that record, so the loop ends. ready stays set until then, because
    // vlx_format_cancel does nothing without it.
    for (;;) {
        vortel_channel *ch = nullptr;
        vortel_spin_lock_irqsave(&g_fmt.lock);
        if (!vlx_list_empty(&g_fmt.list))
            ch = VLX_CONTAINER_OF(g_fmt.list.next, vlx_format_rec, link)->ch;
        vortel_spin_unlock_irqrestore(&g_fmt.lock);
        if (ch == nullptr)
            break;
        vlx_format_cancel(ch);
    }
    vortel_destroy_spin(&g_fmt.lock);
    g_fmt.ready = 0;
}
