// The rebuild of a data device's metadata from its log.
#include "ftl/vlx_rebuild.h"
#include "ftl/vlx_rescan.h"

#include <errno.h>

#include "engine/kelvane_addr.h"
#include "engine/vlx_channel_state.h"
#include "engine/vortel_channel.h"
#include "ftl/vlx_checkpoint.h"
#include "ftl/vlx_device.h"
#include "ftl/vlx_eb_headers.h"
#include "ftl/vlx_eb_table.h"
#include "ftl/vlx_log_format.h"
#include "ftl/vlx_mdtree.h"
#include "ftl/vlx_paddr.h"
#include "ftl/vlx_ra_bitmap.h"
#include "ftl/vlx_vmap.h"
#include "media/kelvane_eq.h"
#include "media/vlx_ebmap.h"
#include "platform/kvlx_log.h"
#include "platform/kvlx_mem.h"
#include "platform/kvlx_util.h"
#include "platform/kvlx_vmalloc.h"
#include "ftl/vlx_vbm.h"
#include "ftl/vlx_vsu.h"
#include "ftl/vlx_write.h"

namespace {

const char *name_of(vlx_log *log) { return vlx_log_dev_name(log); }

vlx_device *device_of(vlx_scan *sc) { return static_cast<vlx_device *>(sc->arg); }

uint32_t le32(const uint8_t *p)
{
    return (uint32_t)p[0] | ((uint32_t)p[1] << 8) | ((uint32_t)p[2] << 16) | ((uint32_t)p[3] << 24);
}

// Whether one sub-range of the map holds [first, first + count).
bool map_holds(const md_tree *map, uint64_t first, uint64_t count)
{
    for (uint32_t i = 0; i < map->count; i++)
        if (first >= map->ranges[i].start && first + count <= map->ranges[i].end)
            return true;
    return false;
}

// How many sectors of a run from `key` lie on the device: all of a system
// key's, and of a user run those below the sector limit. The lower
// sub-ranges span more than a device of fewer sectors holds; a packet
// mapped past its end could never be read, trimmed or checked against its
// bit, yet would stay valid for good.
uint32_t on_device(const md_tree *map, uint64_t key, uint32_t count)
{
    if (key >= VLX_MDTREE_SYS_START)
        return count;
    if (key >= map->lbalimit)
        return 0;
    return map->lbalimit - key < count ? (uint32_t)(map->lbalimit - key) : count;
}

const vlx_rebuild_observer *g_observer = nullptr;

// The packet an entry of the log is, from its byte offset: false when the
// offset lies off the packets' boundaries. The engine pads an entry shorter
// than a packet up to the next boundary, so the log's writers put every
// packet and note on one, and a packet address names the packet that starts
// there. An entry elsewhere (a header written right behind a checkpoint
// note's 40 bytes) has no packet address: rounded down, it would name the
// packet whose boundary lies before it, whatever that one holds.
bool packet_at(vlx_log *log, uint64_t at, uint32_t *packet)
{
    const vlx_log_geometry *g = &log->data_geom;
    const uint32_t off = vlx_log_addr_offset(at);
    if (g->packet == 0 || off < g->header_area || (off - g->header_area) % g->packet != 0) {
        kvlx_print("<3>vlxerr %s: rebuild found an entry off its packet boundary @ %d:%d\n", name_of(log),
                   (int)vlx_log_addr_eb(at), (int)off);
        return false;
    }
    *packet = (off - g->header_area) / g->packet;
    return true;
}

// A failure to map a run is the rebuild's failure. The scan takes -ENOENT
// for the end of the log: a map whose replacement callback answered it
// (a cache state the log's blocks do not hold) ended the scan as if the log
// were read whole, and the attach came up over a tree left in error.
int not_the_log_end(int rc) { return rc == -ENOENT ? -EIO : rc; }

// A run of consecutive data packets, mapped in the tree (replacing what an
// older packet of a sector held, whose bit the replacement callback clears)
// and marked valid.
int apply_run(vlx_device *dev, vlx_log *log, uint16_t eb, uint32_t packet, uint64_t key, uint32_t count)
{
    // Keys outside the map's sub-ranges belong to no one here, nor do
    // sectors past the device's end (a key the media got wrong): those
    // packets are neither mapped nor valid.
    count = on_device(dev->map, key, count);
    if (count == 0 || !map_holds(dev->map, key, count))
        return 0;
    if (g_observer != nullptr)
        g_observer->run(g_observer->arg, key, count, eb, packet);
    // User data goes to the collector while one is active; its packets are
    // marked valid when the trees are built from it.
    int taken = vlx_rescan_data(dev, key, count, eb, packet);
    if (taken != 0)
        return taken < 0 ? taken : 0;
    const uint64_t paddr = vlx_paddr_make(log, eb, packet);
    vlx_release_ctx rctx = {key < (1ull << 48) ? (uint32_t)VLX_RELEASE_RESCAN : (uint32_t)VLX_RELEASE_UNCOUNTED,
                            nullptr};
    int64_t net = 0;
    int rc = vlx_mdtree_add(dev->map, key, count, paddr, &net, &rctx);
    if (rc != 0) {
        kvlx_print("<3>vlxerr %s: rebuild failed to map sectors %lu+%u at %u+%u: %d\n", name_of(log),
                   (unsigned long)key, (unsigned)count, (unsigned)eb, (unsigned)packet, rc);
        return not_the_log_end(rc);
    }
    rc = vlx_vsu_account_range(dev, key, count, net, 0);
    if (rc < 0 && rc != -ENXIO) {
        kvlx_print("<3>vlxerr %s: rebuild failed to update VSU accounting: %d\n", name_of(log), rc);
        return not_the_log_end(rc);
    }
    rc = vlx_vmap_mark_valid(log, eb, packet, count);
    if (rc != 0)
        kvlx_print("<3>vlxerr %s: rebuild failed to mark packets %u+%u valid: %d\n", name_of(log), (unsigned)eb,
                   (unsigned)packet, rc);
    return not_the_log_end(rc);
}

// A run as the scan hands it: with the block's persisted bitmap staged,
// only the packets still valid in it are applied (the others were replaced
// or trimmed before the bitmap was written). Packets written after the
// bitmap's snapshot are applied whatever it says: it never saw them, and
// dropping them would let an older copy of their sectors win.
int rebuild_data(vlx_scan *sc, const uint8_t *)
{
    vlx_log_file *f = sc->reader;
    vlx_log *log = f->log;
    vlx_device *dev = device_of(sc);
    const uint64_t at = vlx_log_file_addr(f);
    uint32_t packet = 0;
    if (!packet_at(log, at, &packet))
        return -EINVAL;
    uint32_t count = 0;
    uint8_t first[8];
    int rc = vlx_scan_read_run(f, &count, first);
    if (rc != 0 || count == 0)
        return rc;
    const uint64_t key = vlx_pkt_header_key(first);
    const uint16_t eb = vlx_log_addr_eb(at);
    if (!sc->loaded || sc->staged_eb != eb)
        return apply_run(dev, log, eb, packet, key, count);
    const auto keep = [&](uint32_t k) {
        return !vlx_scan_vbm_covers(sc, eb, packet + k) || vlx_vmap_test(log, sc->staging_eb, packet + k);
    };
    for (uint32_t i = 0; i < count;) {
        if (!keep(i)) {
            i++;
            continue;
        }
        uint32_t n = 1;
        while (i + n < count && keep(i + n))
            n++;
        rc = apply_run(dev, log, eb, packet + i, key + i, n);
        if (rc != 0)
            return rc;
        i += n;
    }
    return 0;
}

// An erase-count note: the newest one of an erased erase block gives its
// wear back and stays valid; notes of other erase blocks are history.
int rebuild_erase_count_note(vlx_scan *sc, const uint8_t *payload, uint32_t len, uint64_t addr)
{
    vlx_log *log = sc->reader->log;
    vortel_channel *ch = log->channel;
    uint32_t packet = 0;
    if (!packet_at(log, addr, &packet))
        return -EINVAL;
    if (len < 16 || !vlx_scan_vbm_test(sc, addr, vlx_pkt_header_key(payload)))
        return 0;
    const uint16_t eb = (uint16_t)(vlx_pkt_header_key(payload) & 0xFFFF);
    if (eb >= ch->geometry.num_erase_blocks)
        return -EINVAL;
    const int32_t func = log->states[eb].func.state;
    switch (func) {
    case VLX_LEB_FUNC_ERASED: {
        int rc = vlx_leb_erase_note_landed(log, eb, vlx_paddr_make(log, vlx_log_addr_eb(addr), packet));
        if (rc != 0)
            return rc;
        if (ch->eb_info != nullptr) {
            KVLX_STORE(&ch->eb_info[eb].erase_count, le32(payload + 8));
            KVLX_STORE(&ch->eb_info[eb].write_time, le32(payload + 12));
            kelvane_eq_eb_reset(ch, eb);
        }
        return 0;
    }
    case VLX_LEB_FUNC_CLOSED:
    case VLX_LEB_FUNC_CORRUPT:
    case VLX_LEB_FUNC_RETIRED:
    case VLX_LEB_FUNC_USELESS:
        return 0;
    default:
        kvlx_print("<6>vlxinf %s: strange state %s for EB on reading EB note\n", name_of(log),
                   vlx_leb_func_name(func));
        return 0;
    }
}

// A trim note: each entry removes the mappings of its range older than its
// limit (0: the note's own position). Entries whose limit is not newer than
// the oldest persisted bitmap are already reflected there, and so are all
// later ones; without persistent trim nothing is replayed.
int rebuild_trim_note(vlx_scan *sc, const uint8_t *payload, uint32_t len)
{
    vlx_log *log = sc->reader->log;
    vlx_device *dev = device_of(sc);
    const uint64_t at = sc->entry_addr;
    const uint16_t eb = vlx_log_addr_eb(at);
    uint32_t packet = 0;
    if (!packet_at(log, at, &packet))
        return -EINVAL;
    const uint64_t paddr = vlx_paddr_make(log, eb, packet);
    if (!vlx_scan_vbm_test(sc, at, vlx_pkt_header_key(payload)))
        return 0;
    const uint32_t entries = vlx_get16(payload + 10);
    const uint64_t own = vlx_packet_addr_position(log, paddr);
    bool accounted = false;
    for (uint32_t i = 0; i < entries && 16 + 24 * (i + 1) <= len; i++) {
        const uint8_t *e = payload + 16 + 24 * i;
        const uint64_t count = vlx_get64(e), first = vlx_get64(e + 8);
        const uint64_t limit = vlx_get64(e + 16) != 0 ? vlx_get64(e + 16) : own;
        if (!log->info.persistent_trim || !vlx_vbm_older_than(log, limit))
            break;
        if (count == 0 || !map_holds(dev->map, first, count))
            continue;
        const bool has_limit = vlx_get64(e + 16) != 0;
        if (g_observer != nullptr)
            g_observer->trim(g_observer->arg, first, count, limit, has_limit, eb, packet);
        const int rc = vlx_rebuild_apply_trim(dev, first, count, limit, has_limit, eb, packet, &accounted);
        if (rc != 0)
            return rc;
    }
    // A note that still removes something survives grooming.
    if (accounted)
        return vlx_vmap_mark_valid(log, eb, packet, 1);
    return 0;
}

// An erase note written before an erase names a block whose erase the cut
// tore (the pre-scan marked it corrupt): it is erased again and its wear
// and plane words come back from the note.
int rebuild_erase_note(vlx_scan *sc, const uint8_t *payload, uint32_t len)
{
    vlx_log *log = sc->reader->log;
    vortel_channel *ch = log->channel;
    if (len < VLX_LEB_NOTE_BYTES)
        return 0;
    vlx_retire_note n{};
    if (vlx_retire_note_decode(payload, &n) != 0 || n.planes != 1)
        return 0;
    const uint16_t eb = n.eb;
    if (eb >= ch->geometry.num_erase_blocks || KVLX_LOAD(&log->states[eb].func.state) != VLX_LEB_FUNC_CORRUPT)
        return 0;
    kvlx_print("<6>vlxinf %s: re-erasing partially erased EB %d\n", name_of(log), (int)eb);
    if (ch->eb_info != nullptr) {
        KVLX_STORE(&ch->eb_info[eb].erase_count, n.erase_count);
        KVLX_STORE(&ch->eb_info[eb].write_time, n.write_time);
    }
    kelvane_eq_eb_reset(ch, eb);
    vlx_ebmap_rec *e = vlx_ebmap_entry(ch, eb);
    if (e != nullptr) {
        for (uint32_t b = 0; b < ch->geometry.banks && b < 8; b++) {
            for (uint32_t p = 0; p < 2 && p < KELVANE_MAX_PLANES; p++)
                e->plane_pad_mask[b][p] = n.plane_masks[b][p];
            vlx_ebmap_bank_capacity_compute(ch, e, eb, b);
            vlx_ebmap_plane_status(ch, b, eb);
        }
    }
    uint8_t completion[KELVANE_COMPLETION_BYTES];
    const int rc = kelvane_erase_sync(ch, eb, completion, 0);
    if (rc != 0) {
        kvlx_print("<3>vlxerr %s: re-erase of EB %d failed (%d)\n", name_of(log), (int)eb, rc);
        return rc;
    }
    if (log->corrupt_count > 0)
        log->corrupt_count--;
    vlx_transition_state(&log->states[eb].func, VLX_LEB_FUNC_ERASED, 0);
    if (ch->eb_info != nullptr) {
        kvlx_clear_bit(0, &ch->eb_info[eb].flags);
        kelvane_eb_capacity_reset(ch, eb);
    }
    vlx_ebmap_eb_summary(ch, eb);
    // The block was left out of the pool when the log was linked; without
    // this it would stay unused until the next attach.
    vlx_free_pool_add(log, eb);
    return 0;
}

void print_box(vlx_log *log, const char *const lines[4])
{
    for (int i = 0; i < 4; i++)
        kvlx_print("<6>vlxinf %s: %s\n", name_of(log), lines[i]);
}

const char *const kForcedBox[4] = {
    "***************************************************", "*** user requested a forced re-scan of log.     ***",
    "*** this may take several minutes.              ***", "***************************************************"};
const char *const kUncleanBox[4] = {
    "***************************************************", "*** unclean shutdown detected, re-scanning log. ***",
    "*** this may take several minutes.              ***", "***************************************************"};
const char *const kPossibleBox[4] = {"************************************************************",
                                     "*** possible unclean shutdown detected, re-scanning log. ***",
                                     "*** this may take several minutes.                       ***",
                                     "************************************************************"};

// A log that holds neither the format stamp nor data nor a checkpoint, in a
// chain opened by the format alone (the log's own allocation numbers its
// blocks from 64 on), is a format that never finished.
bool interrupted_format(vlx_log *log, int cls)
{
    if (cls != VLX_TAIL_NOTHING && cls != VLX_TAIL_NOTES)
        return false;
    if (log->tail == VLX_NO_EB || log->states[log->tail].seq >= VLX_SEQ_STEP)
        return false;
    uint32_t n = 0;
    for (uint16_t eb = log->head; eb != VLX_NO_EB && n <= log->eb_count; eb = log->states[eb].next, n++)
        if (log->states[eb].seq >= VLX_SEQ_STEP)
            return false;
    return true;
}

} // namespace

const vlx_scan_ops vlx_rebuild_main_ops = {
    rebuild_trim_note,        // trim notes
    nullptr,                  // start note: nothing to do
    rebuild_data,             // data
    rebuild_erase_count_note, // erase-count note
    nullptr,                  // written note
    nullptr,                  // metadata block: skipped
    nullptr,                  // atomic range note: applied by the pre-scan
    nullptr,                  // bitmap block
    rebuild_erase_note,       // erase note
};

namespace {

// Pre-scan: the range note of an atomic write cut short sets the skip
// windows of the erase blocks it names.
int prescan_atomic_note(vlx_scan *sc, const uint8_t *note, uint64_t)
{
    vlx_log *log = sc->reader->log;
    if (log->info.atomic_writes)
        vlx_rebuild_set_eb_info(log, note);
    return 0;
}

// Pre-scan: the persisted bitmaps' packets are read past (their positions
// are loaded from the map afterwards); with persistent trim they are mapped
// like data so that load finds them.
int prescan_vbm_block(vlx_scan *sc, const uint8_t *header)
{
    vlx_log *log = sc->reader->log;
    if (log->info.persistent_trim)
        return rebuild_data(sc, header);
    uint32_t count = 0;
    uint8_t first[8];
    return vlx_scan_read_run(sc->reader, &count, first);
}

bool is_data_class(uint8_t raw) { return raw >= 0x90 && raw <= 0xAF; }
bool is_checkpoint_entry(uint8_t op)
{
    return op == VLX_PKT_CKPT_START || op == VLX_PKT_CKPT_WRITTEN || op == VLX_PKT_MBLK || op == VLX_PKT_CKPT_END;
}

// The packets of an atomic write that never completed: data packets with
// bit 3 of the opcode at the very end of the log. From the newest erase
// block backwards, each block is read from its start; the atomic packets
// after its last ordinary data packet (or checkpoint entry, or range note
// of an earlier recovery) belong to the trailing run, and a block holding
// such an end ends the walk. *oldest / *newest: packet addresses, or
// VLX_PADDR_NONE when no such run exists.
int find_unfinished_atomic(vlx_log_file *f, uint16_t newest_eb, uint64_t *oldest, uint64_t *newest)
{
    vlx_log *log = f->log;
    *oldest = *newest = VLX_PADDR_NONE;
    uint32_t hops = 0;
    for (uint16_t eb = newest_eb; eb != VLX_NO_EB && hops <= log->eb_count; eb = log->states[eb].prev, hops++) {
        uint64_t run_first = VLX_PADDR_NONE, run_last = VLX_PADDR_NONE;
        bool ended = false;
        int rc = vlx_log_file_begin(f, vlx_log_addr_make(log->data_geom.header_area, eb, 0), VLX_LOGF_FORWARD);
        if (rc != 0) {
            kvlx_print("<3>vlxerr %s: vlx_log_file_begin failed with result %d\n", name_of(log), rc);
            return rc;
        }
        for (;;) {
            uint8_t op = 0;
            uint64_t addr = 0;
            rc = vlx_log_get_next_entry(f, &op, &addr);
            if (rc == -ENOENT)
                break;
            if (rc != 0) {
                kvlx_print("<3>vlxerr %s: error %d in reading packet stream.\n", name_of(log), rc);
                return rc;
            }
            if (vlx_log_addr_eb(addr) != eb)
                break;
            const uint8_t *p = vlx_log_file_pointer(f);
            const uint8_t raw = p != nullptr ? p[0] : op;
            uint32_t len = 0;
            if (is_data_class(raw)) {
                uint8_t h[8];
                rc = vlx_log_file_copy_out(f, h, 8);
                if (rc != 0) {
                    kvlx_print("<3>vlxerr %s: error %d in copying packet.\n", name_of(log), rc);
                    return rc;
                }
                const uint64_t key = vlx_pkt_header_key(h);
                len = log->data_geom.packet;
                const bool note = op == VLX_PKT_NOTE;
                if (note && key >= VLX_KEY_INDEX_FIRST && key <= VLX_KEY_INDEX_LAST) {
                    // index pages are passed over
                } else if (note && vlx_key_is_discard(key)) {
                    run_first = run_last = VLX_PADDR_NONE;
                    ended = true;
                } else if ((raw & 0x08) != 0) {
                    const uint64_t a = vlx_paddr_from_offset(log, eb, vlx_log_addr_offset(addr));
                    if (run_first == VLX_PADDR_NONE)
                        run_first = a;
                    run_last = a;
                } else {
                    run_first = run_last = VLX_PADDR_NONE;
                    ended = true;
                }
            } else if (is_checkpoint_entry(op)) {
                run_first = run_last = VLX_PADDR_NONE;
                ended = true;
            }
            rc = len != 0 ? vlx_log_file_skip(f, len)
                          : op == VLX_PKT_MBLK ? vlx_log_file_skip(f, log->meta_geom.packet)
                                               : vlx_log_file_skip_entry(f, op);
            if (rc == -ENOENT)
                break;
            if (rc != 0) {
                kvlx_print("<3>vlxerr %s: error %d in reading packet stream.\n", name_of(log), rc);
                return rc;
            }
        }
        if (run_first != VLX_PADDR_NONE) {
            if (*newest == VLX_PADDR_NONE)
                *newest = run_last;
            *oldest = run_first;
        } else if (*newest != VLX_PADDR_NONE) {
            // The run reached this block's start; nothing here continues it.
            break;
        }
        if (ended)
            break;
    }
    return 0;
}

} // namespace

int vlx_rebuild_init_range(vlx_log *log, uint64_t oldest, uint64_t newest)
{
    if (log->atomic_notes != nullptr) {
        kvlx_free(log->atomic_notes, (size_t)log->atomic_note_count * VLX_ATOMIC_NOTE_BYTES);
        log->atomic_notes = nullptr;
        log->atomic_note_count = 0;
    }
    const uint16_t first_eb = oldest != VLX_PADDR_NONE ? vlx_paddr_eb(log, oldest) : VLX_NO_EB;
    const uint16_t last_eb = newest != VLX_PADDR_NONE ? vlx_paddr_eb(log, newest) : VLX_NO_EB;
    // The erase blocks the write spans, along the chain.
    uint32_t blocks = 0;
    if (first_eb != VLX_NO_EB && last_eb != VLX_NO_EB) {
        for (uint16_t eb = first_eb; eb != VLX_NO_EB && blocks <= log->eb_count; eb = log->states[eb].next) {
            blocks++;
            if (eb == last_eb)
                break;
        }
    }
    const uint32_t notes = blocks == 0 ? 1 : (blocks + VLX_ATOMIC_NOTE_ENTRIES - 1) / VLX_ATOMIC_NOTE_ENTRIES;
    uint8_t *buf = static_cast<uint8_t *>(kvlx_malloc((size_t)notes * VLX_ATOMIC_NOTE_BYTES));
    if (buf == nullptr)
        return -ENOMEM;
    kvlx_memset(buf, 0, (size_t)notes * VLX_ATOMIC_NOTE_BYTES);
    for (uint32_t i = 0; i < notes; i++)
        vlx_pkt_header_encode(buf + i * VLX_ATOMIC_NOTE_BYTES, VLX_PKT_NOTE, VLX_KEY_ATOMIC);
    uint32_t n = 0;
    for (uint16_t eb = first_eb; n < blocks; eb = log->states[eb].next, n++) {
        uint8_t *note = buf + (n / VLX_ATOMIC_NOTE_ENTRIES) * VLX_ATOMIC_NOTE_BYTES;
        uint8_t *e = note + 16 + 24 * (n % VLX_ATOMIC_NOTE_ENTRIES);
        const uint64_t usable = vlx_log_eb_usable_packets(log, eb);
        vlx_put64(e, log->states[eb].seq);
        vlx_put32(e + 8, eb == first_eb ? vlx_paddr_packet(log, oldest) : 0);
        vlx_put32(e + 12, eb == last_eb ? vlx_paddr_packet(log, newest) : (uint32_t)(usable > 0 ? usable - 1 : 0));
        vlx_put16(e + 16, eb);
        vlx_put16(note + 10, (uint16_t)(vlx_get16(note + 10) + 1));
    }
    log->atomic_notes = buf;
    log->atomic_note_count = notes;
    return 0;
}

int vlx_rebuild_set_eb_info(vlx_log *log, const uint8_t *note)
{
    vortel_channel *ch = log->channel;
    const uint32_t entries = vlx_get16(note + 10);
    const uint32_t packet = log->data_geom.packet, head = log->data_geom.header_area;
    int applied = 0;
    for (uint32_t i = 0; i < entries && i < VLX_ATOMIC_NOTE_ENTRIES; i++) {
        const uint8_t *e = note + 16 + 24 * i;
        const uint16_t eb = vlx_get16(e + 16);
        if (eb >= ch->geometry.num_erase_blocks)
            continue;
        vlx_leb_state *s = &log->states[eb];
        const int32_t func = KVLX_LOAD(&s->func.state);
        if (s->seq != vlx_get64(e) || (func != VLX_LEB_FUNC_WRITING && func != VLX_LEB_FUNC_CLOSED))
            continue;
        const uint32_t first = vlx_get32(e + 8), last = vlx_get32(e + 12);
        if (last < first)
            continue;
        s->scan_start = first;
        s->scan_end = last + 1;
        s->scan_start_byte = first * packet + head;
        s->scan_end_byte = (last + 1) * packet + head;
        applied++;
    }
    return applied;
}

const vlx_scan_ops vlx_rebuild_prescan_ops = {
    nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, prescan_atomic_note, prescan_vbm_block, nullptr,
};

int vlx_rebuild_prescan(vlx_scan *sc, uint64_t start, uint64_t end)
{
    vlx_log_file *f = sc->reader;
    vlx_log *log = f->log;
    vortel_channel *ch = log->channel;
    (void)start;
    const uint16_t newest = end != VLX_LOG_ADDR_NONE ? vlx_log_addr_eb(end) : log->tail;
    // 1. The newest header names the block being erased when it was opened.
    uint16_t suspect = VLX_NO_EB;
    bool walk = newest != VLX_NO_EB;
    if (newest != VLX_NO_EB) {
        const uint32_t bytes = vlx_header_area_bytes(ch);
        uint8_t *buf = bytes != 0 ? static_cast<uint8_t *>(kvlx_vmalloc(bytes)) : nullptr;
        if (buf == nullptr)
            return -ENOMEM;
        uint8_t *hdr = nullptr;
        const int r = vlx_scan_locate_entry(ch, buf, newest, &hdr, VLX_LOCATE_RETRY);
        if (r != 0)
            kvlx_print("<3>vlxerr %s: unable to read last EB opener during scan initialization (%d)\n",
                       name_of(log), r);
        if (r < 0) {
            kvlx_vfree(buf, bytes);
            kvlx_print("<3>vlxerr %s: pre-scan log failed with error %d\n", name_of(log), r);
            return r;
        }
        if (r == 0 && hdr[0] == VLX_PKT_EB_HEADER) {
            vlx_eb_header h;
            vlx_eb_header_decode(hdr, &h);
            suspect = (uint16_t)(h.retiring_eb & 0xFFFF);
        }
        walk = r == 0;
        kvlx_vfree(buf, bytes);
    }
    // 2. Erase notes after it: one written before an erase names the block,
    // one written after clears it.
    if (walk) {
        int rc = vlx_log_file_begin(f, vlx_log_addr_make(log->data_geom.header_area, newest, 0), VLX_LOGF_FORWARD);
        while (rc == 0) {
            uint8_t op = 0;
            uint64_t addr = 0;
            rc = vlx_log_get_next_entry(f, &op, &addr);
            if (rc != 0)
                break;
            if (op == VLX_PKT_NOTE && vlx_scan_entry_key(f) >= VLX_KEY_RETIRE &&
                vlx_scan_entry_key(f) <= VLX_KEY_RETIRE + 0xF) {
                uint8_t note[VLX_LEB_NOTE_BYTES];
                rc = vlx_log_file_copy_out(f, note, VLX_LEB_NOTE_BYTES);
                vlx_retire_note n{};
                if (rc == 0 && vlx_retire_note_decode(note, &n) == 0)
                    suspect = n.planes == 1 ? n.eb : VLX_NO_EB;
                if (rc == 0)
                    rc = vlx_log_file_skip(f, log->data_geom.packet);
                continue;
            }
            rc = op == VLX_PKT_MBLK ? vlx_log_file_skip(f, log->meta_geom.packet)
                 : (op == VLX_PKT_DATA || op == VLX_PKT_NOTE) ? vlx_log_file_skip(f, log->data_geom.packet)
                                                             : vlx_log_file_skip_entry(f, op);
            if (rc != 0 && rc != -ENOENT) {
                const uint64_t here = vlx_log_file_addr(f);
                kvlx_print("<3>vlxerr %s: failed to advance offset: opcode: %d addr: %d+%d logf addr: %d+%d\n",
                           name_of(log), (int)op, (int)vlx_log_addr_eb(addr), (int)vlx_log_addr_offset(addr),
                           (int)vlx_log_addr_eb(here), (int)vlx_log_addr_offset(here));
                kvlx_print("<3>vlxerr %s: pre-scan log failed with error %d\n", name_of(log), -EIO);
                return -EIO;
            }
        }
    }
    // 3. Corrupt erase blocks: only the one being erased may be.
    if (suspect != VLX_NO_EB && suspect >= ch->geometry.num_erase_blocks)
        suspect = VLX_NO_EB;
    const int32_t sfunc = suspect != VLX_NO_EB ? KVLX_LOAD(&log->states[suspect].func.state) : 0;
    if (suspect == VLX_NO_EB || sfunc == VLX_LEB_FUNC_RETIRED) {
        if (log->corrupt_count != 0) {
            kvlx_print("<3>vlxerr %s: too many corrupt ebs\n", name_of(log));
            kvlx_print("<3>vlxerr %s: pre-scan log failed with error %d\n", name_of(log), -EIO);
            return -EIO;
        }
    } else {
        if (sfunc == VLX_LEB_FUNC_CLOSED) {
            vlx_vbm_eb_released(log, suspect, 0);
            vlx_log_unlink_eb(log, suspect);
        }
        // An erase the cut let finish left the block erased, and the link
        // step put it in the free pool: it leaves the pool while it is
        // corrupt, or the erase again would add it a second time and the
        // pool would give it out twice.
        if (sfunc == VLX_LEB_FUNC_ERASED)
            vlx_free_pool_remove(log, suspect);
        if (KVLX_LOAD(&log->states[suspect].func.state) != VLX_LEB_FUNC_CORRUPT) {
            if (++log->corrupt_count > 1) {
                kvlx_print("<3>vlxerr %s: too many corrupt ebs\n", name_of(log));
                kvlx_print("<3>vlxerr %s: pre-scan log failed with error %d\n", name_of(log), -EIO);
                return -EIO;
            }
            vlx_transition_state(&log->states[suspect].func, VLX_LEB_FUNC_CORRUPT, 0);
        }
    }
    // 4. Range notes and persisted bitmaps.
    if (!log->info.persistent_trim && !log->info.atomic_writes)
        return 0;
    // The log took neither feature without an index (vlx_log_init).
    if (log->info.index_type == 0)
        return 0;
    // The block being erased is still corrupt until the main scan meets its
    // erase note: this pass does not count it against the log.
    const vlx_scan_ops *ops = sc->ops;
    sc->ops = &vlx_rebuild_prescan_ops;
    sc->corrupt_ok = 1;
    int rc = vlx_log_scan(sc, start, end, 1);
    sc->corrupt_ok = 0;
    sc->ops = ops;
    if (rc == 0 || rc == -ENOENT)
        rc = vlx_vbm_positions_load(log, 0);
    return rc;
}

void vlx_rebuild_observe(const vlx_rebuild_observer *observer) { g_observer = observer; }

int vlx_rebuild_apply_run(vlx_device *dev, uint16_t eb, uint32_t packet, uint64_t key, uint32_t count)
{
    return apply_run(dev, &dev->log, eb, packet, key, count);
}

int vlx_rebuild_apply_trim(vlx_device *dev, uint64_t first, uint64_t count, uint64_t limit, bool has_limit,
                           uint16_t eb, uint32_t packet, bool *accounted)
{
    vlx_log *log = &dev->log;
    bool changed = false;
    const int taken = vlx_rescan_trim(dev, first, count, limit, has_limit, eb, packet, &changed);
    if (taken < 0)
        return taken;
    if (taken != 0) {
        if (!changed)
            return 0;
        const int arc = vlx_vsu_account_range(dev, first, count, 0, 0);
        if (arc < 0 && arc != -ENXIO) {
            kvlx_print("<3>vlxerr %s: Failed to update VSU accounting: %d\n", name_of(log), arc);
            return arc;
        }
        *accounted = true;
        return 0;
    }
    vlx_release_ctx rctx = {VLX_RELEASE_TRIM_REBUILD, nullptr};
    int64_t net = 0;
    int rc = vlx_mdtree_update(dev->map, first, count, 0, limit, &net, &rctx);
    if (rc != 0) {
        kvlx_print("<3>vlxerr %s: Failed to remove sectors for trim note: %d\n", name_of(log), rc);
        return rc;
    }
    if (net == 0)
        return 0;
    rc = vlx_vsu_account_range(dev, first, count, net, 0);
    if (rc < 0 && rc != -ENXIO) {
        kvlx_print("<3>vlxerr %s: Failed to update VSU accounting: %d\n", name_of(log), rc);
        return rc;
    }
    *accounted = true;
    return 0;
}

namespace {

// What the per-erase-block records of a checkpoint restore, kept so that a
// checkpoint refused after its records were taken leaves them as they were.
struct held_eb {
    uint32_t valid, valid_at_close;
    uint64_t note_addr, stamp, stamp_copy;
    uint32_t erase_count, write_time, scan_word;
};

void hold_ebs(vlx_log *log, held_eb *h, bool back)
{
    vortel_channel *ch = log->channel;
    for (uint32_t e = 0; e < ch->geometry.num_erase_blocks; e++) {
        vlx_leb_state *s = &log->states[e];
        kelvane_eb_info *ei = ch->eb_info != nullptr ? &ch->eb_info[e] : nullptr;
        if (!back) {
            h[e] = held_eb{s->valid, s->valid_at_close, s->note_addr, s->stamp, s->stamp_copy,
                           ei != nullptr ? ei->erase_count : 0, ei != nullptr ? KVLX_LOAD(&ei->write_time) : 0,
                           ei != nullptr ? ei->scan_word : 0};
            continue;
        }
        KVLX_STORE(&s->valid, h[e].valid);
        KVLX_STORE(&s->valid_at_close, h[e].valid_at_close);
        KVLX_STORE(&s->note_addr, h[e].note_addr);
        KVLX_STORE(&s->stamp, h[e].stamp);
        KVLX_STORE(&s->stamp_copy, h[e].stamp_copy);
        if (ei != nullptr) {
            ei->erase_count = h[e].erase_count;
            KVLX_STORE(&ei->write_time, h[e].write_time);
            ei->scan_word = h[e].scan_word;
        }
    }
}

} // namespace

int vlx_rebuild_from_checkpoint(vlx_device *dev, vlx_log_file *f, const uint8_t note[48], uint16_t end_eb)
{
    vlx_log *log = &dev->log;
    vortel_channel *ch = log->channel;
    const size_t held_bytes = (size_t)ch->geometry.num_erase_blocks * sizeof(held_eb);
    held_eb *held = static_cast<held_eb *>(kvlx_malloc(held_bytes));
    if (held == nullptr)
        return -ENOMEM;
    hold_ebs(log, held, false);
    vlx_scan lsc{};
    vlx_scan_init(&lsc, f, &vlx_rebuild_main_ops);
    lsc.arg = dev;
    int lrc = vlx_metadata_load(dev, &lsc, note, end_eb);
    vlx_scan_destroy(&lsc);
    const bool had_vmap = log->vmap != nullptr;
    if (lrc == 0) {
        const uint32_t cap = kelvane_eb_capacity(ch, end_eb);
        kvlx_print("<6>vlxinf %s: setting recovered append point %d+%d\n", name_of(log), (int)end_eb, (int)cap);
        lrc = vlx_log_set_append_point(log, vlx_log_addr_make(cap, end_eb, 0));
    }
    if (lrc == 0) {
        kvlx_set_bit(VLX_DEV_F_FROM_CHECKPOINT, &dev->flags);
        lrc = log->vmap != nullptr ? 0 : vlx_vmap_create(log);
    }
    if (lrc == 0)
        lrc = vlx_vbm_positions_load(log, 1);
    if (lrc == 0)
        lrc = vlx_metadata_check(dev);
    if (lrc != 0)
        hold_ebs(log, held, true);
    kvlx_free(held, held_bytes);
    if (lrc == 0)
        return 0;
    // Nothing of the refused checkpoint stays for the scan: no tree loaded
    // from its blocks (the scan creates empty ones), no validity map over
    // its bitmaps, no cached block.
    kvlx_clear_bit(VLX_DEV_F_FROM_CHECKPOINT, &dev->flags);
    if (!had_vmap && log->vmap != nullptr)
        vlx_vmap_destroy(log);
    if (dev->map != nullptr) {
        const uint64_t capacity = dev->map->capacity, limit = dev->map->lbalimit;
        vlx_mdtree_destroy(&dev->map);
        const int mrc = vlx_mdtree_create(&dev->map, dev, capacity, limit);
        if (mrc != 0) {
            vlx_mblk_release_all(&log->mblk);
            return mrc;
        }
        vlx_mdtree_set_invalidate(dev->map, vlx_write_on_replace, dev);
    }
    vlx_mblk_release_all(&log->mblk);
    return lrc;
}

int vlx_log_rebuild(vlx_device *dev, uint32_t flags)
{
    vlx_log *log = &dev->log;
    vortel_channel *ch = log->channel;
    vlx_log_file f{};
    if (vlx_log_file_init(&f, log) != 0)
        return -ENOMEM;
    uint64_t where = VLX_LOG_ADDR_NONE;
    uint8_t note[48] = {};
    uint8_t op = 0;
    int cls = VLX_TAIL_NOTHING;
    const int search = vlx_log_find_tail_state(&f, &where, note, &op, &cls);
    const bool formatted = search == 0 && cls == VLX_TAIL_FORMATTED;

    // A trusted checkpoint is loaded; any failed step drops what it cached
    // and the log is scanned instead.
    if ((flags & VLX_REBUILD_FORCE_RESCAN) == 0 && search == 0 && cls == VLX_TAIL_CKPT_DONE &&
        log->corrupt_count == 0) {
        if (vlx_rebuild_from_checkpoint(dev, &f, note, vlx_log_addr_eb(where)) == 0) {
            vlx_log_file_free(&f);
            return 0;
        }
    }
    // Every other attach but that of a fresh format scans; one that must
    // not scan is refused.
    if (!formatted && (flags & VLX_REBUILD_NO_RESCAN) != 0) {
        vlx_log_file_free(&f);
        return -EAGAIN;
    }
    if (log->info.cache_format && (flags & VLX_REBUILD_NO_CACHE) != 0 && !formatted) {
        kvlx_print("<6>vlxinf %s: Auto attach is disabled for cache formatted devices (auto_attach_cache = 0). "
                   "Rebinding will be necessary to reestablish this cache instance.\n",
                   name_of(log));
        vlx_log_file_free(&f);
        return -EAGAIN;
    }
    if (!vlx_transition_state(&ch->client_state, VLX_CLIENT_SCANNING_DATA, 2, VLX_CLIENT_SCANNING_METADATA,
                              VLX_CLIENT_ATTACHING)) {
        vlx_log_file_free(&f);
        return -EINVAL;
    }
    if (search == 0 && interrupted_format(log, cls)) {
        KVLX_STORE(&ch->format_unsupported, 1u);
        kvlx_print("<3>vlxerr %s: Unsupported features or interrupted format detected. Unable to attach.\n",
                   name_of(log));
        vlx_log_file_free(&f);
        return -EINVAL;
    }

    int rc = 0;
    uint64_t end = VLX_LOG_ADDR_NONE;
    // A log that ends inside a checkpoint (or after one that is not used)
    // is scanned up to where that checkpoint began.
    if ((search != 0 && search != -ENOENT) || cls == VLX_TAIL_CKPT_OPEN || cls == VLX_TAIL_CKPT_DONE ||
        op == VLX_PKT_CKPT_WRITTEN || op == VLX_PKT_MBLK || op == VLX_PKT_CKPT_END) {
        const uint16_t newest = where != VLX_LOG_ADDR_NONE ? vlx_log_addr_eb(where) : log->tail;
        kvlx_print("<6>vlxinf %s: scanning log for metadata checkpoint starting at %u.\n", name_of(log),
                   (unsigned)newest);
        // The checkpoint's metadata starts in a fresh erase block after the one
        // that holds its start note and may fill several: the search goes back
        // through the chain until it finds the note or a block with data. The
        // tail-state search left the reader with no hops at all, which only
        // ever looked at the newest block.
        // A complete checkpoint that was not used names the block of its
        // start note in its end note: the search starts there, so that what
        // made the load fail (a data packet among the metadata blocks) does
        // not also end the search before it reaches the note.
        uint16_t from = newest;
        if (cls == VLX_TAIL_CKPT_DONE && op == VLX_PKT_CKPT_END) {
            const uint16_t start_eb = vlx_get16(note + 12);
            if (start_eb < ch->geometry.num_erase_blocks && log->states[start_eb].seq != 0)
                from = start_eb;
        }
        f.dir = VLX_LOGF_FORWARD;
        f.hops = -1;
        if (vlx_find_entry_after(&f, from, &end) != 0) {
            kvlx_print("<3>vlxerr %s: Cannot locate metadata checkpoint. Unable to attach.\n", name_of(log));
            vlx_log_file_free(&f);
            return -EIO;
        }
    }

    if (!formatted)
        print_box(log, (flags & VLX_REBUILD_FORCE_RESCAN) != 0 ? kForcedBox : kUncleanBox);
    else if (log->corrupt_count > 0)
        print_box(log, kPossibleBox);

    vlx_scan sc{};
    bool scan_ready = false;
    rc = vlx_mdtree_create_trees(dev->map);
    if (rc != 0) {
        kvlx_print("<3>vlxerr %s: Creation of empty tree failed with error %d. Unable to attach.\n", name_of(log), rc);
        goto failed;
    }
    rc = vlx_eb_table_clear_all(&log->eb_table);
    if (rc != 0) {
        kvlx_print("<3>vlxerr %s: Creation of empty digest failed with error %d. Unable to attach.\n", name_of(log),
                   rc);
        goto failed;
    }
    vlx_transition_state(&log->state, VLX_LOG_SCANNING, 0);
    vlx_scan_init(&sc, &f, &vlx_rebuild_prescan_ops);
    sc.arg = dev;
    scan_ready = true;
    // An atomic write cut short at the end of the log is recorded in range
    // notes and skipped by both scans.
    if (log->info.atomic_writes && (cls == VLX_TAIL_DATA || ((flags & VLX_REBUILD_FORCE_RESCAN) != 0 &&
                                                            cls != VLX_TAIL_CKPT_DONE)) &&
        (where != VLX_LOG_ADDR_NONE || log->tail != VLX_NO_EB)) {
        uint64_t oldest = VLX_PADDR_NONE, newest = VLX_PADDR_NONE;
        const uint16_t newest_eb = where != VLX_LOG_ADDR_NONE ? vlx_log_addr_eb(where) : log->tail;
        rc = find_unfinished_atomic(&f, newest_eb, &oldest, &newest);
        if (rc == 0 && oldest != VLX_PADDR_NONE) {
            rc = vlx_rebuild_init_range(log, oldest, newest);
            for (uint32_t i = 0; rc == 0 && i < log->atomic_note_count; i++)
                vlx_rebuild_set_eb_info(log, log->atomic_notes + i * VLX_ATOMIC_NOTE_BYTES);
        }
        if (rc != 0) {
            kvlx_print("<3>vlxerr %s: Atomic-write scan failed with error %d. Unable to attach.\n", name_of(log), rc);
            goto failed;
        }
    }
    rc = log->vmap != nullptr ? 0 : vlx_vmap_create(log);
    if (rc != 0) {
        kvlx_print("<6>vlxinf %s: Unable to init structure (vb, %d)\n", name_of(log), rc);
        goto failed;
    }
    rc = vlx_rebuild_prescan(&sc, vlx_log_addr_make(log->data_geom.header_area, log->head, 0), end);
    if (rc != 0) {
        kvlx_print("<6>vlxinf %s: Unable to rebuild metadata (ps, %d)\n", name_of(log), rc);
        goto failed;
    }
    vlx_forget_erased_erase_counts(log);

    // The replay of user data goes through a collector when memory allows.
    vlx_rescan_choose(dev, formatted);
    sc.ops = &vlx_rebuild_main_ops;
    rc = vlx_log_scan(&sc, vlx_log_addr_make(log->data_geom.header_area, log->head, 0), end, 1);
    if (rc == 0)
        rc = vlx_rescan_finish(dev);
    else
        vlx_rescan_abort(dev);
    vlx_fill_unknown_erase_counts(ch);
    if (rc != 0)
        goto failed;

    {
        // New data starts in a fresh erase block.
        const uint16_t tail = log->tail;
        const uint32_t cap = kelvane_eb_capacity(ch, tail);
        rc = vlx_log_set_append_point(log, vlx_log_addr_make(cap, tail, 0));
        if (rc != 0)
            goto failed;
        kvlx_print("<6>vlxinf %s: Successfully reattached after %s.  (AP: %d+%d)\n", name_of(log),
                   formatted ? "fresh format" : "unclean shutdown", (int)tail, (int)cap);
    }
    vlx_scan_destroy(&sc);
    vlx_log_file_free(&f);
    return 0;

failed:
    kvlx_print("<3>vlxerr %s: Unable to recover drive data\n", name_of(log));
    if (scan_ready)
        vlx_scan_destroy(&sc);
    vlx_log_file_free(&f);
    return rc;
}
