// The log scan: one pass, the entry loop with its dispatch, the run reader,
// the header-area read, the index scan and the bitmap staging.
#include "ftl/vlx_scan.h"

#include <errno.h>

#include "engine/kelvane_addr.h"
#include "engine/vlx_channel_state.h"
#include "engine/vlx_ebmap_rec.h"
#include "engine/vlx_inline.h"
#include "engine/vlx_packetizer.h"
#include "engine/vortel_channel.h"
#include "ftl/vlx_eb_headers.h"
#include "ftl/vlx_media_read.h"
#include "ftl/vlx_paddr.h"
#include "media/vlx_ebmap.h"
#include "platform/kvlx_log.h"
#include "platform/kvlx_util.h"
#include "platform/kvlx_vmalloc.h"
#include "platform/vlx_params.h"
#include "ftl/vlx_vmap.h"

namespace {

const char *name_of(vlx_scan *sc) { return vlx_log_dev_name(sc->reader->log); }

bool in(uint64_t k, uint64_t lo, uint64_t hi) { return k >= lo && k <= hi; }

// Dispatch classes of a note's key, in the order they are tried.
enum note_class { NOTE_ERASE_COUNT, NOTE_SYSTEM_DATA, NOTE_VBM, NOTE_ATOMIC, NOTE_TRIM, NOTE_ERASE, NOTE_OTHER };

note_class classify(uint64_t key)
{
    if (in(key, VLX_KEY_ERASE_COUNT, VLX_KEY_ERASE_COUNT + 0x1FFFF))
        return NOTE_ERASE_COUNT;
    if (in(key, VLX_KEY_PPS_FIRST, VLX_KEY_PPS_LAST) || in(key, VLX_KEY_VSU_FIRST, VLX_KEY_VSU_LAST))
        return NOTE_SYSTEM_DATA;
    if (in(key, VLX_KEY_VBM, VLX_KEY_PPS_FIRST - 0x10001))
        return NOTE_VBM;
    if (vlx_key_is_discard(key))
        return NOTE_ATOMIC;
    if (vlx_key_is_trim(key))
        return NOTE_TRIM;
    if (in(key, VLX_KEY_RETIRE, VLX_KEY_RETIRE + 0xF))
        return NOTE_ERASE;
    return NOTE_OTHER;
}

// The space opcodes and unknown ones end the pass with a reader error.
int abort_entry(vlx_scan *sc, bool space, uint8_t op, uint64_t addr)
{
    const int eb = (int)vlx_log_addr_eb(addr), off = (int)vlx_log_addr_offset(addr);
    if (space)
        kvlx_print("<3>vlxerr %s: Space opcode %d @ %d:%d returned by vlx_log_get_next_entry -- aborting\n",
                   name_of(sc), (int)op, eb, off);
    else
        kvlx_print("<3>vlxerr %s: Unknown opcode %d @ %d:%d\n", name_of(sc), (int)op, eb, off);
    sc->reader->errors++;
    return -EINVAL;
}

int skip_packet(vlx_scan *sc) { return vlx_log_file_skip(sc->reader, sc->reader->log->data_geom.packet); }

// Copies the entry's first n bytes into the payload buffer and skips the
// whole packet.
int ensure_payload(vlx_scan *sc)
{
    if (sc->payload != nullptr)
        return 0;
    sc->payload_bytes = sc->reader->log->data_geom.packet;
    sc->payload = sc->payload_bytes != 0 ? static_cast<uint8_t *>(kvlx_vmalloc(sc->payload_bytes)) : nullptr;
    return sc->payload != nullptr ? 0 : -ENOMEM;
}

int read_packet(vlx_scan *sc, uint32_t n)
{
    int rc = ensure_payload(sc);
    if (rc != 0)
        return rc;
    if (n > sc->payload_bytes)
        n = sc->payload_bytes;
    rc = vlx_log_file_copy_out(sc->reader, sc->payload, n);
    return rc != 0 ? rc : skip_packet(sc);
}

bool interrupted(vlx_scan *sc)
{
    vlx_log *log = sc->reader->log;
    return vlx_log_state(log) != VLX_LOG_SCANNING ||
           vlx_state_in_one_of(&log->channel->client_state, 1, VLX_CLIENT_ABORT_ATTACH);
}

// The entry's first eight bytes (its header) to a handler of entries.
int header_to(vlx_scan *sc, int (*handler)(vlx_scan *, const uint8_t *))
{
    uint8_t h[8];
    int rc = vlx_log_file_copy_out(sc->reader, h, 8);
    return rc != 0 ? rc : handler(sc, h);
}

// The next entry of the pass; -EINTR (logged) once the scan is interrupted.
int next_entry(vlx_scan *sc, uint8_t *op, uint64_t *addr)
{
    if (interrupted(sc)) {
        kvlx_print("<6>vlxinf %s: interrupted scan\n", name_of(sc));
        return -EINTR;
    }
    return vlx_log_get_next_entry(sc->reader, op, addr);
}

// Byte `off` of erase block eb lies in the range the scan skips.
bool skipped(const vlx_scan *sc, uint16_t eb, uint32_t off)
{
    return sc->skip.eb == eb && off >= sc->skip.first_byte && off < sc->skip.end_byte;
}

int dispatch_note(vlx_scan *sc, uint64_t addr)
{
    const vlx_scan_ops *o = sc->ops;
    const uint32_t packet = sc->reader->log->data_geom.packet;
    const uint64_t key = vlx_scan_entry_key(sc->reader);
    int rc;
    switch (classify(key)) {
    case NOTE_ERASE_COUNT:
        if (o->erase_count_note == nullptr)
            break;
        rc = read_packet(sc, packet);
        return rc != 0 ? rc : o->erase_count_note(sc, sc->payload, packet, addr);
    case NOTE_SYSTEM_DATA:
        if (o->data == nullptr)
            break;
        return header_to(sc, o->data);
    case NOTE_VBM:
        if (o->vbm_block == nullptr)
            break;
        return header_to(sc, o->vbm_block);
    case NOTE_ATOMIC:
        if (o->atomic_note == nullptr)
            break;
        rc = read_packet(sc, 64);
        return rc != 0 ? rc : o->atomic_note(sc, sc->payload, addr);
    case NOTE_TRIM:
        if (o->trim_note == nullptr)
            break;
        rc = read_packet(sc, packet);
        return rc != 0 ? rc : o->trim_note(sc, sc->payload, packet);
    case NOTE_ERASE:
        if (o->erase_note == nullptr)
            break;
        rc = read_packet(sc, packet);
        return rc != 0 ? rc : o->erase_note(sc, sc->payload, packet);
    case NOTE_OTHER:
        break;
    }
    return skip_packet(sc);
}

} // namespace

int vlx_scan_dispatch(vlx_scan *sc, uint8_t op, uint64_t addr)
{
    const vlx_scan_ops *o = sc->ops;
    vlx_log_file *f = sc->reader;
    vlx_log *log = f->log;
    uint8_t note[40];
    int rc;
    sc->entry_addr = addr;
    switch (op) {
    case VLX_PKT_EB_HEADER:
        kvlx_print("<3>vlxerr %s: Found EB opener at wrong offset: %d+%d\n", name_of(sc), (int)vlx_log_addr_eb(addr),
                   (int)vlx_log_addr_offset(addr));
        return -EINVAL;
    case VLX_PKT_EB_TRAILER:
        return vlx_log_file_skip(f, log->data_geom.trailer);
    case VLX_PKT_CKPT_START:
        if (o->ckpt_start == nullptr)
            return vlx_log_file_skip(f, 40);
        rc = vlx_log_file_copy_out(f, note, 40);
        if (rc == 0)
            rc = vlx_log_file_skip(f, 40);
        return rc != 0 ? rc : o->ckpt_start(sc, note);
    case VLX_PKT_CKPT_WRITTEN:
        if (o->ckpt_written == nullptr)
            return vlx_log_file_skip(f, 40);
        rc = vlx_log_file_copy_out(f, note, 40);
        if (rc != 0) {
            kvlx_print("<6>vlxinf %s: scan metadata header failed\n", name_of(sc));
            return rc;
        }
        rc = vlx_log_file_skip(f, 40);
        return rc != 0 ? rc : o->ckpt_written(sc, note, addr);
    case VLX_PKT_MBLK:
        if (o->mblk == nullptr)
            return vlx_log_file_skip(f, log->meta_geom.packet);
        return header_to(sc, o->mblk);
    case VLX_PKT_CKPT_END:
        return vlx_log_file_skip(f, 48);
    case VLX_PKT_FORMAT_STAMP:
    case VLX_PKT_DATA_SIZED:
    case VLX_PKT_SCAN_ONLY:
        return skip_packet(sc);
    case VLX_PKT_DATA:
        if (o->data == nullptr)
            return skip_packet(sc);
        return header_to(sc, o->data);
    case VLX_PKT_NOTE:
        return dispatch_note(sc, addr);
    case VLX_PKT_FILL_F3:
    case VLX_PKT_FILL_F7:
    case VLX_PKT_ERASED:
        return abort_entry(sc, true, op, addr);
    default:
        return abort_entry(sc, false, op, addr);
    }
}

namespace {

// The erase block's first usable or erased block whose validity slot a
// staged bitmap may borrow.
uint16_t staging_block(vlx_log *log)
{
    const uint32_t first = log->first_eb, end = log->eb_count != 0 ? first + log->eb_count : first;
    for (uint32_t e = first; e < end; e++) {
        if (!vlx_ebmap_eb_is_good(log->channel, e) || log->states[e].func.state == VLX_LEB_FUNC_ERASED)
            return (uint16_t)e;
    }
    return VLX_NO_EB;
}

// The key range a run of `key` may extend to; 0 for a key outside every
// range (logged).
uint64_t run_limit(vlx_log_file *f, uint8_t cls, uint64_t key)
{
    if (cls == VLX_PKT_DATA)
        return 1ull << 48;
    if (in(key, VLX_KEY_VBM, VLX_KEY_PPS_FIRST - 1))
        return VLX_KEY_PPS_FIRST;
    if (in(key, VLX_KEY_PPS_FIRST, VLX_KEY_PPS_LAST))
        return VLX_KEY_EB_RECORDS;
    if (in(key, VLX_KEY_VSU_FIRST, VLX_KEY_VSU_LAST))
        return VLX_KEY_EB_TRAILER;
    kvlx_print("<3>vlxerr %s: unknown system LBA %lx\n", vlx_log_dev_name(f->log), (unsigned long)key);
    return 0;
}

} // namespace

void vlx_scan_init(vlx_scan *sc, vlx_log_file *reader, const vlx_scan_ops *ops)
{
    uint8_t *payload = sc->payload;
    uint32_t bytes = sc->payload_bytes;
    kvlx_memset(sc, 0, sizeof(*sc));
    sc->reader = reader;
    sc->ops = ops;
    sc->staging_eb = sc->staged_eb = sc->last_eb = VLX_NO_EB;
    sc->skip.eb = VLX_NO_EB;
    reader->skip = &sc->skip;
    sc->payload = payload;
    sc->payload_bytes = bytes;
}

void vlx_scan_destroy(vlx_scan *sc)
{
    if (sc->payload != nullptr)
        kvlx_vfree(sc->payload, sc->payload_bytes);
    sc->payload = nullptr;
    sc->payload_bytes = 0;
}

uint64_t vlx_scan_entry_key(vlx_log_file *f)
{
    uint8_t h[8];
    if (vlx_log_file_copy_out(f, h, 8) != 0)
        return ~0ull;
    return vlx_pkt_header_key(h);
}

int vlx_scan_locate_entry(vortel_channel *ch, uint8_t *buf, uint16_t eb, uint8_t **entry, int flags)
{
    const uint32_t prefix = ch->geometry.ecc_chunk_size;
    *entry = buf + prefix;
    uint32_t status = 0;
    const vlx_ebmap_rec *e = vlx_ebmap_lookup(ch, eb, &status);
    if (e == nullptr || (e->flags & 1) != 0)
        return VLX_ERR_READ_RETRY;
    if ((flags & VLX_LOCATE_NO_EBMAP) == 0 && e->seed == 0 && bypass_ecc == 0) {
        buf[prefix] = VLX_PKT_ERASED;
        return 0;
    }
    const uint64_t extra = (flags & VLX_LOCATE_RETRY) ? 0 : KELVANE_RF_NO_READ_RETRY;
    return vlx_media_read_raw(ch, kelvane_chan_addr(0, eb, 0), buf, vlx_header_area_bytes(ch), extra);
}

int vlx_scan_vbm_stage(vlx_scan *sc, uint16_t eb)
{
    vlx_log *log = sc->reader->log;
    if (eb == sc->staged_eb)
        return 0;
    sc->staged_eb = VLX_NO_EB;
    sc->loaded = 0;
    if (!log->info.persistent_trim || sc->staging_eb == VLX_NO_EB || eb >= log->channel->geometry.num_erase_blocks ||
        log->states[eb].vbm_holder == VLX_NO_EB || log->map_ops == nullptr || log->vmap == nullptr)
        return 0;
    // The block's persisted bitmap goes into the validity slot of the
    // staging block, whose own bits are unused (it is erased or unusable).
    const uint32_t payload = log->data_geom.payload, leaves = vlx_vmap_leaves_per_eb(log);
    const uint32_t packets = log->eb_table.sectors > 0 ? log->eb_table.sectors - 1 : 0;
    const uint32_t bytes = packets * payload;
    uint8_t *buf = bytes != 0 ? static_cast<uint8_t *>(kvlx_vmalloc(bytes)) : nullptr;
    if (buf == nullptr)
        return -ENOMEM;
    int rc = log->map_ops->read_system(log, VLX_KEY_VBM + (uint64_t)eb * log->eb_table.sectors, packets, buf);
    for (uint32_t j = 0; rc == 0 && j < leaves; j++) {
        uint32_t *word = nullptr;
        rc = vlx_vmap_eb_word(log, sc->staging_eb, j, &word);
        if (rc != 0)
            kvlx_print("<3>vlxerr %s: unable to get bitmap data block %d, error %d\n", name_of(sc), (int)j, rc);
        else
            kvlx_memcpy(word, buf + payload + j * 4096, 4096);
    }
    kvlx_vfree(buf, bytes);
    if (rc != 0)
        return rc;
    // The snapshot is the append point when the bitmap was taken: the
    // packets before it were written (and their bits set) by then. One in a
    // later block speaks for all of eb, one in an earlier incarnation of eb
    // for none of it.
    const uint64_t snapshot = log->states[eb].vbm_persisted;
    const uint64_t snap_seq = snapshot >> 24, eb_seq = log->states[eb].seq & 0xFFFFFFFFFFull;
    sc->staged_end = snap_seq > eb_seq ? ~0u : snap_seq == eb_seq ? (uint32_t)(snapshot & 0xFFFFFF) : 0;
    sc->staged_eb = eb;
    sc->loaded = 1;
    return 0;
}

bool vlx_scan_vbm_covers(const vlx_scan *sc, uint16_t eb, uint32_t packet)
{
    return sc->loaded && eb == sc->staged_eb && packet < sc->staged_end;
}

void vlx_scan_load_skip(vlx_scan *sc, uint16_t eb)
{
    vlx_log *log = sc->reader->log;
    if (eb >= log->channel->geometry.num_erase_blocks)
        return;
    const vlx_leb_state *s = &log->states[eb];
    if (s->scan_end_byte <= s->scan_start_byte)
        return;
    sc->skip.eb = eb;
    sc->skip.first_byte = s->scan_start_byte;
    sc->skip.end_byte = s->scan_end_byte;
    sc->skip.first_packet = s->scan_start;
    sc->skip.end_packet = s->scan_end;
}

int vlx_scan_vbm_test(vlx_scan *sc, uint64_t addr, uint64_t key)
{
    (void)key;
    vlx_log *log = sc->reader->log;
    if (!sc->loaded || vlx_log_addr_eb(addr) != sc->staged_eb)
        return 1;
    const uint64_t paddr = vlx_paddr_from_offset(log, sc->staged_eb, vlx_log_addr_offset(addr));
    const uint32_t packet = vlx_paddr_packet(log, paddr);
    if (!vlx_scan_vbm_covers(sc, sc->staged_eb, packet))
        return 1;
    return vlx_vmap_test(log, sc->staging_eb, packet) ? 1 : 0;
}

int vlx_scan_read_run(vlx_log_file *f, uint32_t *count, uint8_t first[8])
{
    vlx_log *log = f->log;
    *count = 0;
    uint8_t op = 0;
    int rc = vlx_log_file_peek(f, &op);
    if (rc != 0)
        return rc;
    rc = vlx_log_file_copy_out(f, first, 8);
    if (rc != 0)
        return rc;
    if (op == VLX_PKT_MBLK) {
        *count = 1;
        return vlx_log_file_skip(f, log->meta_geom.packet);
    }
    if (op != VLX_PKT_DATA && op != VLX_PKT_NOTE) {
        kvlx_print("<3>vlxerr %s: unknown packet type %2.2x\n", vlx_log_dev_name(log), (unsigned)op);
        return -EINVAL;
    }
    uint64_t key = vlx_pkt_header_key(first);
    const uint64_t limit = run_limit(f, op, key);
    if (limit == 0)
        return -EINVAL;
    uint64_t max = limit > key && limit - key < VLX_SCAN_MAX_RUN ? limit - key : VLX_SCAN_MAX_RUN;
    const uint16_t eb = f->slot[f->cur].eb;
    // A skip range ahead in this erase block: the run stops before it.
    const uint32_t here = vlx_log_file_eb_offset(f);
    if (f->skip != nullptr && f->skip->eb == eb && f->skip->first_byte >= here && log->data_geom.packet != 0) {
        const uint64_t before = (f->skip->first_byte - here + log->data_geom.packet - 1) / log->data_geom.packet;
        if (before < max)
            max = before != 0 ? before : 1;
    }
    uint32_t n = 1;
    for (;;) {
        const uint16_t page_before = f->slot[f->cur].page;
        rc = vlx_log_file_skip(f, log->data_geom.packet);
        if (rc != 0)
            break;
        // The packet just passed is checked for an erased end even when it
        // is the run's last: a read of what follows it that fails then does
        // not fail the run.
        const bool last = n >= max;
        uint8_t next_op = 0;
        rc = vlx_log_file_peek(f, &next_op);
        if (rc != 0) {
            if (last)
                rc = 0;
            break;
        }
        if (f->slot[f->cur].eb != eb)
            break;
        // Erased flash in a new page: when the bytes of the packet already
        // in this page are erased too, that packet began in the last
        // programmed page and was never written whole (the cut took the
        // page holding its end): it is not part of the run, or its erased
        // end would be served as data. When they hold data the page was
        // programmed with the packet's end, so the packet counts and the
        // run goes on to the checks below (an erased header ends it there).
        if (next_op == VLX_PKT_ERASED && f->slot[f->cur].page != page_before) {
            const uint32_t k = f->offset;
            if (k > 0 && k < log->data_geom.packet) {
                if (vlx_log_file_back(f, k) != 0) {
                    kvlx_print("<3>vlxerr %s: cannot rewind %u bytes.\n", vlx_log_dev_name(log), k);
                } else {
                    bool all_ff = true;
                    const uint8_t *p = vlx_log_file_pointer(f);
                    for (uint32_t i = 0; p != nullptr && i < k; i++)
                        if (p[i] != VLX_PKT_ERASED) {
                            all_ff = false;
                            break;
                        }
                    vlx_log_file_skip(f, k);
                    if (all_ff) {
                        n--;
                        break;
                    }
                }
            }
        }
        if (last || next_op != op)
            break;
        uint8_t h[8];
        rc = vlx_log_file_copy_out(f, h, 8);
        if (rc != 0)
            break;
        if (vlx_pkt_header_key(h) != key + 1)
            break;
        key++;
        n++;
    }
    *count = n;
    if (rc != 0 && rc != -ENOENT) {
        kvlx_print("<3>vlxerr %s: error %d in reading packet stream\n", vlx_log_dev_name(log), rc);
        return rc;
    }
    return 0;
}

namespace {

// The entry loop. With stop_eb set, the loop ends with 1 once the next entry
// lies in another erase block (the reader is left at that entry).
int entry_loop(vlx_scan *sc, uint64_t end, uint16_t stop_eb)
{
    vlx_log_file *f = sc->reader;
    vlx_log *log = f->log;
    for (;;) {
        uint8_t op = 0;
        uint64_t addr = 0;
        int rc = next_entry(sc, &op, &addr);
        if (rc != 0)
            return rc;
        if (end != VLX_LOG_ADDR_NONE && vlx_log_addr_eb(addr) == vlx_log_addr_eb(end) &&
            vlx_log_addr_offset(addr) == vlx_log_addr_offset(end))
            return 0;
        const uint16_t eb = vlx_log_addr_eb(addr);
        if (stop_eb != VLX_NO_EB && eb != stop_eb)
            return 1;
        if (eb != sc->last_eb) {
            if (sc->last_eb != VLX_NO_EB)
                KVLX_STORE(&log->progress_num, KVLX_LOAD(&log->progress_num) + 1);
            sc->last_eb = eb;
            vlx_scan_load_skip(sc, eb);
            rc = vlx_scan_vbm_stage(sc, eb);
            if (rc != 0)
                return rc;
        }
        const uint32_t off = vlx_log_addr_offset(addr);
        if (skipped(sc, eb, off)) {
            rc = vlx_log_file_skip(f, sc->skip.end_byte - off);
            if (rc != 0)
                return rc;
            continue;
        }
        rc = vlx_scan_dispatch(sc, op, addr);
        if (rc != 0)
            return rc;
    }
}

// The erase-block index: the trailer's fixed part, then the page extents.
constexpr uint32_t kIndexBytes = 10016;
constexpr uint32_t kIndexMaxExtents = 32;
constexpr uint32_t kIndexPageHead = 40;

struct index_bufs {
    uint8_t *trailer;
    uint8_t *pages;
    uint32_t page_bytes; // one page
    uint32_t pages_bytes;
};

// The trailer checked: the number of index pages and the packets of one
// page, or false when the index is not to be trusted.
bool index_accepted(const uint8_t *t, uint16_t eb, uint32_t *pages, uint32_t *per_page)
{
    if (t[0] != VLX_PKT_EB_TRAILER || vlx_get32(t + 4) != (uint32_t)(VLX_KEY_EB_TRAILER + eb) ||
        vlx_get32(t + 8) != 0 || vlx_get16(t + 16) != 0 || vlx_get16(t + 22) > kIndexMaxExtents ||
        (t[12] & 1) != 0 || vlx_get16(t + 20) == 0)
        return false;
    *pages = vlx_get16(t + 18);
    *per_page = vlx_get16(t + 20);
    // Extents are kept in 32 places; more pages than that cannot be found.
    return *pages <= kIndexMaxExtents;
}

// Reads the index pages of erase block eb into b->pages: 0, or 1 when the
// index must not be used (a read error, a packet that is not an index
// page, a page whose number is not its place).
int index_pages_read(vlx_scan *sc, uint16_t eb, index_bufs *b, uint32_t pages, uint32_t per_page)
{
    vlx_log_file *f = sc->reader;
    vlx_log *log = f->log;
    const uint32_t payload = log->data_geom.payload, hdr = log->data_geom.packet - payload;
    const uint64_t page_bytes = (uint64_t)per_page * payload;
    const uint64_t need = page_bytes * pages;
    if (page_bytes < kIndexPageHead || need > 0xFFFFFFFFull)
        return 1;
    if (need > b->pages_bytes) {
        if (b->pages != nullptr)
            kvlx_vfree(b->pages, b->pages_bytes);
        b->pages_bytes = 0;
        b->pages = static_cast<uint8_t *>(kvlx_vmalloc((uint32_t)need));
        if (b->pages == nullptr)
            return 1;
        b->pages_bytes = (uint32_t)need;
    }
    b->page_bytes = (uint32_t)page_bytes;
    if (need != 0)
        kvlx_memset(b->pages, 0, (uint32_t)need);
    for (uint32_t i = 0; i < pages; i++) {
        const uint8_t *x = b->trailer + 24 + 8 * i;
        const uint32_t count = vlx_get16(x + 2), offset = vlx_get32(x + 4);
        if (offset == 0)
            continue;
        if (vlx_get16(x) != i || count > per_page)
            return 1;
        if (vlx_log_file_begin(f, vlx_log_addr_make(offset, eb, 0), VLX_LOGF_FORWARD) != 0)
            return 1;
        uint8_t *dst = b->pages + (uint64_t)i * page_bytes;
        for (uint32_t k = 0; k < count; k++) {
            uint8_t h[8];
            if (vlx_log_file_copy_out(f, h, 8) != 0 || vlx_log_file_eb_offset(f) != offset + k * log->data_geom.packet)
                return 1;
            const uint64_t key = vlx_pkt_header_key(h);
            if (vlx_pkt_fold_opcode(h[0]) != VLX_PKT_NOTE || key < VLX_KEY_INDEX_FIRST || key > VLX_KEY_INDEX_LAST)
                return 1;
            if (vlx_log_file_skip(f, hdr) != 0 || vlx_log_file_copy_out(f, dst + (uint64_t)k * payload, payload) != 0 ||
                vlx_log_file_skip(f, payload) != 0)
                return 1;
        }
        if (vlx_get16(dst + 32) != i)
            return 1;
    }
    return 0;
}

// One run the index names: the entries from byte `from` of erase block eb
// up to `to` reach the callbacks as the entry loop hands them on. *done is
// where the reader stands after the last one handed on, so a run the
// callbacks already read on their own is not passed on twice.
int index_run(vlx_scan *sc, uint16_t eb, uint32_t from, uint32_t to, uint32_t *done)
{
    vlx_log_file *f = sc->reader;
    if (from < *done)
        from = *done;
    if (from >= to)
        return 0;
    if (f->slot[f->cur].eb != eb || vlx_log_file_eb_offset(f) != from) {
        int rc = vlx_log_file_begin(f, vlx_log_addr_make(from, eb, 0), VLX_LOGF_FORWARD);
        if (rc != 0)
            return rc;
    }
    for (;;) {
        uint8_t op = 0;
        uint64_t addr = 0;
        int rc = next_entry(sc, &op, &addr);
        if (rc == -ENOENT)
            return 0;
        if (rc != 0)
            return rc;
        const uint32_t off = vlx_log_addr_offset(addr);
        if (vlx_log_addr_eb(addr) != eb || off >= to) {
            *done = to;
            return 0;
        }
        if (skipped(sc, eb, off))
            rc = vlx_log_file_skip(f, sc->skip.end_byte - off);
        else
            rc = vlx_scan_dispatch(sc, op, addr);
        if (rc != 0)
            return rc;
        *done = vlx_log_file_eb_offset(f);
        if (f->slot[f->cur].eb != eb || *done >= to)
            return 0;
    }
}

// The items of the index pages of erase block eb, each run handed on.
int index_walk(vlx_scan *sc, uint16_t eb, const index_bufs *b, uint32_t pages, uint32_t limit)
{
    uint32_t done = 0;
    for (uint32_t i = 0; i < pages; i++) {
        const uint8_t *pg = b->pages + (uint64_t)i * b->page_bytes;
        if (vlx_get32(b->trailer + 24 + 8 * i + 4) == 0)
            continue;
        const uint32_t items = vlx_get32(pg + 12), stride = vlx_get32(pg + 16);
        const uint32_t fit = (b->page_bytes - kIndexPageHead) / 8;
        uint32_t cur = vlx_get32(pg + 20);
        for (uint32_t n = 0; n < items && n < fit; n++) {
            const uint64_t item = vlx_get64(pg + kIndexPageHead + 8 * n);
            const uint32_t top = (uint32_t)(item >> 56);
            if (top == 0x8C) {
                cur = (uint32_t)item;
                continue;
            }
            // 1..0x7F: a run of top + 1 data packets; otherwise one packet.
            const uint64_t len = top >= 1 && top <= 0x7F ? top + 1 : 1;
            const uint64_t end = cur + len * stride;
            if (cur < limit) {
                int rc = index_run(sc, eb, cur, end < limit ? (uint32_t)end : limit, &done);
                if (rc != 0)
                    return rc;
            }
            cur = end < 0xFFFFFFFFull ? (uint32_t)end : 0xFFFFFFFFu;
        }
    }
    return 0;
}

// The erase block's index, when it is there and sound: 0 after its runs
// went to the callbacks, 1 for the entry loop instead, or a callback's
// error.
int index_scan_eb(vlx_scan *sc, uint16_t eb, index_bufs *b, int flags)
{
    vlx_log *log = sc->reader->log;
    vortel_channel *ch = log->channel;
    const uint32_t limit = kelvane_footer_offset(ch, eb);
    const uint64_t extra = (flags & VLX_LOCATE_RETRY) ? 0 : KELVANE_RF_NO_READ_RETRY;
    if (limit == 0 || vlx_media_read_raw(ch, kelvane_chan_addr(limit, eb, 0), b->trailer, kIndexBytes, extra) != 0)
        return 1;
    uint32_t pages = 0, per_page = 0;
    if (!index_accepted(b->trailer, eb, &pages, &per_page))
        return 1;
    if (index_pages_read(sc, eb, b, pages, per_page) != 0)
        return 1;
    if (ch->eb_info != nullptr)
        ch->eb_info[eb].scan_word = pages * per_page;
    return index_walk(sc, eb, b, pages, limit);
}

} // namespace

int vlx_scan_entries(vlx_scan *sc, uint64_t end) { return entry_loop(sc, end, VLX_NO_EB); }

int vlx_scan_index(vlx_scan *sc, uint16_t first_eb, uint64_t end, int flags)
{
    vlx_log_file *f = sc->reader;
    vlx_log *log = f->log;
    const uint16_t end_eb = end != VLX_LOG_ADDR_NONE ? vlx_log_addr_eb(end) : log->tail;
    index_bufs b{};
    b.trailer = static_cast<uint8_t *>(kvlx_vmalloc(kIndexBytes));
    if (b.trailer == nullptr)
        return -ENOMEM;
    int rc = 0;
    uint32_t hops = 0;
    for (uint16_t eb = first_eb; eb != VLX_NO_EB; eb = log->states[eb].next) {
        if (interrupted(sc)) {
            kvlx_print("<6>vlxinf %s: interrupted scan\n", name_of(sc));
            rc = -EINTR;
            break;
        }
        if (eb != first_eb)
            KVLX_STORE(&log->progress_num, KVLX_LOAD(&log->progress_num) + 1);
        sc->last_eb = eb;
        vlx_scan_load_skip(sc, eb);
        rc = vlx_scan_vbm_stage(sc, eb);
        if (rc != 0)
            break;
        // The open erase block has no index yet, and the end position's is
        // read only up to that position.
        const int r = eb == end_eb || eb == log->tail ? 1 : index_scan_eb(sc, eb, &b, flags);
        if (r == 1) {
            rc = vlx_log_file_begin(f, vlx_log_addr_make(log->data_geom.header_area, eb, 0), VLX_LOGF_FORWARD);
            if (rc == 0)
                rc = entry_loop(sc, end, eb == end_eb ? VLX_NO_EB : eb);
            if (rc == 1)
                rc = 0;
        } else {
            rc = r;
        }
        if (rc != 0 || eb == end_eb || ++hops > log->eb_count)
            break;
    }
    if (b.pages != nullptr)
        kvlx_vfree(b.pages, b.pages_bytes);
    kvlx_vfree(b.trailer, kIndexBytes);
    return rc;
}

int vlx_log_scan(vlx_scan *sc, uint64_t start, uint64_t end, int index_allowed)
{
    vlx_log_file *f = sc->reader;
    vlx_log *log = f->log;
    if (ensure_payload(sc) != 0)
        return -ENOMEM;
    // 1. Staging.
    sc->staged_eb = VLX_NO_EB;
    sc->loaded = 0;
    sc->last_eb = VLX_NO_EB;
    sc->staging_eb = log->info.persistent_trim ? staging_block(log) : VLX_NO_EB;
    // 2. The index or the entries.
    int rc;
    if (index_allowed && log->info.index_type == 1 && !log->info.persistent_trim) {
        uint16_t eb = start == VLX_LOG_ADDR_NONE ? log->head : vlx_log_addr_eb(start);
        rc = vlx_scan_index(sc, eb, end, 0);
    } else {
        rc = vlx_log_file_begin(f, start, VLX_LOGF_FORWARD);
        if (rc != 0)
            kvlx_print("<3>vlxerr %s: vlx_log_file_begin failed with result %d\n", name_of(sc), rc);
        else
            rc = vlx_scan_entries(sc, end);
    }
    // 3. The staging slot goes back.
    if (sc->staging_eb != VLX_NO_EB)
        vlx_vmap_clear_eb(log, sc->staging_eb);
    // 4. - 5.
    if (rc == -ENOENT)
        rc = 0;
    if (f->errors > 0 || (log->corrupt_count > 0 && !sc->corrupt_ok))
        rc = -EINVAL;
    if (rc < 0)
        kvlx_print("<6>vlxinf %s: scan log failed with error %d\n", name_of(sc), rc);
    if (rc >= 0 && f->last_op == VLX_PKT_FILL_F3) {
        kvlx_set_bit(VLX_LOG_F_POWERCUT, &log->flags);
        kvlx_print("<6>vlxinf %s: Powercut detected\n", name_of(sc));
    }
    return rc;
}
