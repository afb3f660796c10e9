// The LEB map on the media: the two copies (primary and shadow), each a
// header page followed by the media event log, their writing, appending,
// compaction and loading, the MAC header chunk of an erase block and the
// virtual-controller check.
#include "engine/kelvane_addr.h"
#include "engine/vlx_channel_client_ops.h"
#include "engine/vlx_inline.h"
#include "engine/vlx_mac.h"
#include "engine/vlx_request_build.h"
#include "media/vlx_ebmap.h"
#include "media/vlx_ebmap_upgrade.h"
#include "platform/kvlx_log.h"
#include "platform/kvlx_time.h"
#include "platform/kvlx_util.h"
#include "platform/kvlx_vmalloc.h"
#include "platform/vlx_params.h"

namespace {

uint32_t get32(const uint8_t *p)
{
    return (uint32_t)p[0] | ((uint32_t)p[1] << 8) | ((uint32_t)p[2] << 16) | ((uint32_t)p[3] << 24);
}

void put32(uint8_t *p, uint32_t v)
{
    for (int i = 0; i < 4; i++)
        p[i] = (uint8_t)(v >> (8 * i));
}

uint64_t get64(const uint8_t *p)
{
    return (uint64_t)get32(p) | ((uint64_t)get32(p + 4) << 32);
}

void put64(uint8_t *p, uint64_t v)
{
    put32(p, (uint32_t)v);
    put32(p + 4, (uint32_t)(v >> 32));
}

uint32_t popcount(uint32_t v)
{
    return (uint32_t)__builtin_popcount(v);
}

uint32_t banks_of(const vortel_channel *ch)
{
    uint32_t b = ch->geometry.banks;
    return b > KELVANE_MAX_BANKS ? KELVANE_MAX_BANKS : b;
}

uint32_t planes_of(const vortel_channel *ch)
{
    uint32_t p = ch->geometry.planes;
    return p == 0 ? 1 : (p > KELVANE_MAX_PLANES ? KELVANE_MAX_PLANES : p);
}

uint32_t all_pads(const vortel_channel *ch)
{
    return ch->geometry.total_pads >= 32 ? 0xffffffffu : (1u << ch->geometry.total_pads) - 1u;
}

const char *bus(vortel_channel *ch)
{
    return vortel_channel_bus_name(ch);
}

bool channel_bad(vortel_channel *ch)
{
    return KVLX_LOAD_ACQUIRE(&ch->chan_state.state) == VORTEL_CHANNEL_BAD;
}

// The map's buffers go to one holder at a time.
uint8_t *take(uint8_t **slot)
{
    uint8_t *b = *slot;
    *slot = nullptr;
    return b;
}

void give(uint8_t **slot, uint8_t *b)
{
    if (b != nullptr)
        *slot = b;
}

uint32_t chunk_bytes(const vortel_channel *ch)
{
    return ch->geometry.ecc_chunk_size;
}

// --- The engine's synchronous operations -----------------------------------------
// They take channel addresses: the data-byte offset inside the erase block.

uint32_t data_offset(vortel_channel *ch, uint16_t eb, uint16_t page)
{
    uint32_t off = 0;
    for (uint16_t q = 0; q < page; q++)
        off += vlx_ebmap_page_len(ch, eb, q);
    return off;
}

int engine_erase(vortel_channel *ch, uint16_t eb)
{
    return kelvane_erase_sync(ch, eb, nullptr, 0x200);
}

int engine_program(vortel_channel *ch, uint16_t eb, uint16_t page, const void *buf, uint32_t len)
{
    return kelvane_page_program_sync(ch, kelvane_chan_addr(data_offset(ch, eb, page), eb, 0), buf, len, nullptr);
}

int engine_read(vortel_channel *ch, uint16_t eb, uint16_t page, uint32_t offset, void *buf, uint32_t len,
                uint64_t flags)
{
    return kelvane_raw_read_sync(ch, kelvane_chan_addr(data_offset(ch, eb, page) + offset, eb, 0), buf, len, flags);
}

// --- Copies ----------------------------------------------------------------------

int write_copy_attempts(vortel_channel *ch, uint32_t k, int first)
{
    int rc = first;
    for (uint32_t attempt = 1; rc < 0 && attempt < VLX_EBMAP_WRITE_ATTEMPTS; attempt++)
        rc = vlx_ebmap_write_copy(ch, k);
    return rc;
}

void place_copies(vortel_channel *ch)
{
    vlx_ebmap *map = ch->ebmap;
    const bool primary_absent = map->loc[0].eb == KELVANE_NO_EB;
    if (primary_absent) {
        map->loc[0].eb = 0;
        if (map->num_ebs > 0)
            map->entries[0].status = VLX_EBMAP_COPY;
    }
    if (map->loc[1].eb == KELVANE_NO_EB) {
        uint16_t eb = primary_absent ? 1 : 0;
        // The two copies never share an erase block.
        if (eb == map->loc[0].eb)
            eb = (uint16_t)(eb + 1);
        map->loc[1].eb = eb;
        if (eb < map->num_ebs)
            map->entries[eb].status = VLX_EBMAP_COPY;
    }
}

// Writes the map; *copy_error receives the error a copy was left with after
// its attempts, the shadow's before the primary's (0 when both were written).
int write_map(vortel_channel *ch, int force, int *copy_error)
{
    vlx_ebmap *map = ch->ebmap;
    vlx_mel_apply_notes(ch);
    if (ch->ebmap_dirty)
        place_copies(ch);
    int rc = 0;
    int first_error = 0;
    for (uint32_t k = 0; k < 2; k++) {
        if (!force && !ch->ebmap_dirty && map->valid[k])
            rc = vlx_ebmap_append_mel(ch, k, nullptr);
        else
            rc = vlx_ebmap_write_copy(ch, k);
        rc = write_copy_attempts(ch, k, rc);
        if (rc < 0)
            first_error = rc; // the shadow's error, else the primary's
    }
    if (copy_error != nullptr)
        *copy_error = first_error;
    if (first_error == 0)
        vlx_mel_upsets_saved(map);
    if (rc < 0) {
        if (ch->client_ops != nullptr && ch->client_ops->channel_notice != nullptr)
            ch->client_ops->channel_notice(ch, 0, VLX_NOTICE_EBMAP_WRITE);
        return 0;
    }
    ch->ebmap_dirty = 0;
    ch->ebmap_upgrade_pending = 0;
    return rc;
}

// An explicit write: from here on events may write the map too.
int explicit_write(vortel_channel *ch, int force)
{
    int err = 0;
    ch->ebmap->loaded = 1;
    int rc = write_map(ch, force, &err);
    return err < 0 ? err : rc;
}

int read_mac_into(vortel_channel *ch, uint16_t eb, uint8_t *buf)
{
    vlx_ebmap *map = ch->ebmap;
    vlx_ebmap_rec *e = vlx_ebmap_entry(ch, eb);
    const uint32_t c = chunk_bytes(ch);
    int rc = map->media->read(ch, eb, 0, 0, buf, c, 0x1200);
    if (rc == 0 || rc == VLX_ERR_MAP_CHECK) {
        vlx_mac_header hdr{};
        const int bypass = bypass_ecc != 0;
        rc = vlx_mac_ecc_decode(map->mac_engine, buf, &hdr, ch, eb, 0, !bypass) != 0 ? -22 : 0;
        if (rc == 0 && hdr.seed == VLX_MAC_SEED_ERASED)
            rc = -2;
        else if (rc == 0 && (hdr.eq_mode < 1 || hdr.eq_mode > 3))
            rc = -22;
        else if (rc == 0 && !bypass && hdr.seed == 0)
            rc = -22;
        else if (rc == 0 && kelvane_eq_set_eb(ch, eb, hdr.seed, hdr.eq_mode - 1u) != (int)hdr.eq_mode - 1)
            rc = -22;
        if (rc == 0 && e != nullptr) {
            // Only pads the channel has: a mask that names more would size
            // the block's pages past every buffer made for them.
            const uint32_t mask = vlx_mac_header_pad_mask(&hdr) & all_pads(ch);
            for (uint32_t p = 0; p < planes_of(ch); p++)
                e->plane_pad_mask[0][p] = mask;
            // The seed just set picks the parity pad of every bank, not
            // only of the bank the header names: a bank left with the old
            // seed's layout reads the block with the wrong striping.
            for (uint32_t b = 0; b < banks_of(ch); b++)
                vlx_ebmap_bank_capacity_compute(ch, e, eb, b);
        }
    }
    // A blank prefix record is an erased block, not an unreadable one.
    if (rc != 0 && rc != -2 && e != nullptr)
        e->flags |= 1;
    return rc;
}

// Every byte 0xff: the first one, and each the same as the one before it
// (one comparison of the whole page rather than a test per byte; a load
// reads every page of both copies).
bool all_ff(const uint8_t *p, uint32_t n)
{
    return n == 0 || (p[0] == 0xff && kvlx_memcmp(p, p + 1, n - 1) == 0);
}

// The bytes of a page up to its last one that is not erased: whole erased
// runs of 256 bytes are passed over first, since a copy's last page is
// mostly erased.
uint32_t programmed_length(const uint8_t *p, uint32_t n)
{
    while (n >= 256 && all_ff(p + n - 256, 256))
        n -= 256;
    while (n > 0 && p[n - 1] == 0xff)
        n--;
    return n;
}

// Reads one page of a copy whole into buf; 1 when it is entirely erased.
int read_page_state(vortel_channel *ch, uint16_t eb, uint16_t page, uint8_t *buf)
{
    vlx_ebmap *map = ch->ebmap;
    const uint32_t len = vlx_ebmap_page_len(ch, eb, page);
    const uint32_t head = len < 4096 ? len : 4096;
    if (map->media->read(ch, eb, page, 0, buf, head, 0) != 0)
        return -5;
    if (!all_ff(buf, head))
        return 0;
    if (len > head && map->media->read(ch, eb, page, head, buf + head, len - head, 0) != 0)
        return -5;
    return all_ff(buf, len) ? 1 : 0;
}

// Replays the log of copy k into the map. Its trailer's count, which chose
// the copy, is what the copy's writer had in its log: a replay that takes
// another number of records has read a log damaged since (a record added
// or lost, sizes that no longer chain), and the copy is refused like one
// whose records cannot be read. Taken as it read, it would also leave the
// media disagreeing with the map loaded: the other copy rewritten from the
// replay claims more (or fewer) records than this one, and the next load
// would choose the other copy and rewrite this one.
int replay_copy(vortel_channel *ch, int k, int count, uint8_t *buf, uint8_t *rec)
{
    vlx_ebmap *map = ch->ebmap;
    int rc = vlx_mel_load_copy(ch, map->loc[k].eb, buf, rec);
    const uint32_t replayed = map->mel_count & 0x7fffffffu;
    if (rc == 0 && replayed != (uint32_t)count) {
        kvlx_print("<3>vlxerr %s: media event log of LEB copy %d holds %u records, its trailer counts %d.\n", bus(ch),
                   k, replayed, count);
        rc = -22;
    }
    return rc;
}

} // namespace

const vlx_ebmap_media vlx_ebmap_engine_media = {engine_erase, engine_program, engine_read};

uint8_t *vlx_ebmap_header_image(vlx_ebmap *map, uint32_t copy)
{
    return map->header_images + (copy ? VLX_EBMAP_HEADER_BYTES : 0);
}

uint32_t vlx_ebmap_page_len(vortel_channel *ch, uint16_t eb, uint16_t page)
{
    const uint32_t banks = banks_of(ch) ? banks_of(ch) : 1;
    return vlx_ebmap_bank_data_bytes(ch, eb, page % banks);
}

uint32_t vlx_ebmap_usable_pages(vortel_channel *ch, uint16_t eb)
{
    uint32_t pages = (uint16_t)ch->geometry.page_slots;
    vlx_ebmap_rec *e = vlx_ebmap_entry(ch, eb);
    if (e != nullptr && vlx_ebmap_eb_status(ch, eb) == VLX_EBMAP_GOOD && ch->eb_info != nullptr &&
        (ch->eb_info[eb].flags & KELVANE_EB_REDUCED_PAGES))
        pages = pages > ch->geometry.mapped_out_pages ? pages - ch->geometry.mapped_out_pages : 0;
    return pages;
}

int vlx_ebmap_build_mac_header(vortel_channel *ch, uint16_t eb, uint8_t *page)
{
    vlx_ebmap *map = ch->ebmap;
    vlx_ebmap_rec *e = vlx_ebmap_entry(ch, eb);
    if (map == nullptr || e == nullptr)
        return -22;
    e->flags &= (uint8_t)~1u;
    const int bypass = bypass_ecc != 0;
    const uint16_t seed = bypass ? 0 : vlx_mac_seed_draw(ch->mac_rng);
    const int granted = kelvane_eq_set_eb(ch, eb, seed, 2);
    vlx_ebmap_eb_summary(ch, eb);
    vlx_mac_header hdr{};
    hdr.seed = seed;
    hdr.eq_mode = (uint16_t)(granted + 1);
    const uint32_t mask = e->plane_pad_mask[0][0];
    vlx_mac_header_set_pad_mask(&hdr, mask);
    const uint32_t good = popcount(mask);
    const uint32_t copies = good > ch->geometry.parity_pads ? good - ch->geometry.parity_pads : 0;
    return vlx_mac_ecc_encode(map->mac_engine, &hdr, page, copies, chunk_bytes(ch), ch->mac_rng, !bypass);
}

int vlx_ebmap_read_mac_header(vortel_channel *ch, uint16_t eb)
{
    if (ch->ebmap == nullptr)
        return -22;
    uint8_t *buf = static_cast<uint8_t *>(kvlx_vmalloc(chunk_bytes(ch) ? chunk_bytes(ch) : 1));
    if (buf == nullptr)
        return -12;
    int rc = read_mac_into(ch, eb, buf);
    kvlx_vfree(buf, chunk_bytes(ch));
    return rc;
}

int vlx_ebmap_ecc_check(vortel_channel *ch, kelvane_request *req)
{
    vlx_ebmap *map = ch->ebmap;
    const uint8_t *data = req != nullptr ? static_cast<const uint8_t *>(req->cb_arg) : nullptr;
    if (map == nullptr || data == nullptr)
        return 0;
    vlx_mac_header hdr{};
    if (vlx_mac_ecc_decode(map->mac_engine, data, &hdr, ch, req->addr_eb, 0, bypass_ecc == 0) != 0)
        return 0;
    return hdr.seed != VLX_MAC_SEED_ERASED ? 1 : 0;
}

int vlx_ebmap_read_check(vortel_channel *ch, kelvane_request *req)
{
    return vlx_ebmap_ecc_check(ch, req);
}

int vlx_ebmap_read_header(vortel_channel *ch, uint16_t eb, uint8_t *dest)
{
    vlx_ebmap *map = ch->ebmap;
    vlx_ebmap_rec *e = vlx_ebmap_entry(ch, eb);
    if (map == nullptr || e == nullptr)
        return -22;
    uint8_t *buf = take(&map->page_buf);
    if (buf == nullptr) {
        kvlx_print("<3>vlxerr failed to alloc encoded mac.\n");
        kvlx_dump_stack();
        return -12;
    }
    int rc = read_mac_into(ch, eb, buf);
    give(&map->page_buf, buf);
    if (rc != 0)
        return rc;
    for (uint32_t b = 0; b < KELVANE_MAX_BANKS; b++)
        e->good_pad_mask[b] = all_pads(ch);
    if (map->media->read(ch, eb, 0, chunk_bytes(ch), dest, VLX_EBMAP_HEADER_BYTES, 0) != 0)
        return -5;
    if (get64(dest) != VLX_EBMAP_MAGIC)
        return -22;
    const struct {
        uint32_t offset;
        uint32_t ours;
        const char *what;
    } checks[] = {
        {20, map->chips_per_bank, "chips_per_bank"},
        {24, map->banks, "num banks"},
        {28, map->planes, "num planes"},
        {32, map->num_ebs, "num blocks"},
    };
    for (const auto &c : checks) {
        if (get32(dest + c.offset) != c.ours) {
            kvlx_print("<3>vlxerr %s: LEB Map has geometry mismatch %s %d != %d\n", bus(ch), c.what,
                       (int)get32(dest + c.offset), (int)c.ours);
            return -22;
        }
    }
    // The two copies never share a block: a header naming one block for
    // both is malformed, and trusting it would have the load rewrite the
    // other copy over the only one it read.
    if (get32(dest + 12) == get32(dest + 16)) {
        kvlx_print("<3>vlxerr %s: LEB map header in block %u names block %u for both copies.\n", bus(ch),
                   (unsigned)eb, (unsigned)get32(dest + 12));
        return -22;
    }
    // A block number beyond the channel is malformed too: cut to the map's
    // 16-bit locations it could name one of the channel's blocks, the other
    // copy's among them.
    if (get32(dest + 12) >= map->num_ebs || get32(dest + 16) >= map->num_ebs) {
        kvlx_print("<3>vlxerr %s: LEB map header in block %u names copies in blocks %u and %u, beyond the %u "
                   "blocks.\n",
                   bus(ch), (unsigned)eb, (unsigned)get32(dest + 12), (unsigned)get32(dest + 16),
                   (unsigned)map->num_ebs);
        return -22;
    }
    if (get32(dest + 12) != eb && get32(dest + 16) != eb) {
        kvlx_print("<3>vlxerr %s: failed to load leb map header in block %u - EB mismatch!\n", bus(ch), (unsigned)eb);
        return -22;
    }
    // The copy's own pad masks give its pages their length: a mask naming a
    // pad the channel does not have makes pages longer than the map's page
    // buffer, and the copy is refused as malformed.
    for (uint32_t b = 0; b < banks_of(ch); b++)
        for (uint32_t p = 0; p < planes_of(ch); p++)
            if ((get32(dest + 40 + (b * 2 + p) * 4) & ~all_pads(ch)) != 0)
                return -22;
    for (uint32_t b = 0; b < banks_of(ch); b++) {
        for (uint32_t p = 0; p < planes_of(ch); p++) {
            const uint32_t stored = get32(dest + 40 + (b * 2 + p) * 4);
            e->good_pad_mask[b] &= stored;
            e->plane_pad_mask[b][p] = stored;
        }
        vlx_ebmap_bank_capacity_compute(ch, e, eb, b);
    }
    return 0;
}

int vlx_ebmap_write(vortel_channel *ch, int force)
{
    return write_map(ch, force, nullptr);
}

int vlx_ebmap_write_locked(vortel_channel *ch, int force)
{
    vlx_ebmap *map = ch->ebmap;
    if (map == nullptr)
        return -22;
    vortel_mutex_lock(&map->lock);
    int rc = explicit_write(ch, force);
    vortel_mutex_unlock(&map->lock);
    return rc;
}

int vlx_ebmap_hold_writes(vortel_channel *ch, int hold)
{
    vlx_ebmap *map = ch->ebmap;
    if (map == nullptr)
        return -22;
    if (hold || !map->hold) {
        map->hold = hold ? 1 : 0;
        return 0;
    }
    int rc = 0;
    vortel_mutex_lock(&map->lock);
    // A map that never came from the media keeps its changes in memory.
    if (map->loaded) {
        int err = 0;
        rc = write_map(ch, ch->ebmap_dirty ? 1 : 0, &err);
        if (err < 0)
            rc = err;
    }
    map->hold = 0;
    vortel_mutex_unlock(&map->lock);
    return rc;
}

int vlx_ebmap_restore(vortel_channel *ch, const void *image)
{
    vlx_ebmap *map = ch->ebmap;
    if (map == nullptr)
        return -22;
    vortel_mutex_lock(&map->lock);
    for (uint32_t k = 0; k < 2; k++)
        kvlx_memcpy(vlx_ebmap_header_image(map, k) + VLX_EBMAP_BODY_OFFSET, image, VLX_EBMAP_BODY_BYTES);
    int rc = explicit_write(ch, 1);
    vortel_mutex_unlock(&map->lock);
    return rc;
}

int vlx_ebmap_periodic_save(vortel_channel *ch)
{
    vlx_ebmap *map = ch->ebmap;
    if (map == nullptr || ch->ebmap_upgrade_pending || !map->loaded)
        return 0;
    const uint32_t today = (uint32_t)(vortel_getwallclocktime() / 86400);
    vortel_mutex_lock(&map->lock);
    vlx_mel_apply_notes(ch);
    const uint32_t stamp = get32(vlx_ebmap_header_image(map, 0) + 36);
    if (today >= stamp + 7)
        write_map(ch, 1, nullptr);
    vortel_mutex_unlock(&map->lock);
    return 0;
}

int vlx_ebmap_write_copy(vortel_channel *ch, uint32_t k)
{
    vlx_ebmap *map = ch->ebmap;
    const uint16_t eb = map->loc[k].eb;
    vlx_ebmap_rec *e = vlx_ebmap_entry(ch, eb);
    if (eb == KELVANE_NO_EB || e == nullptr) {
        kvlx_print("<3>vlxerr %s: LEB map copy %u is not valid.\n", bus(ch), k);
        return -22;
    }
    if (map->valid[k] && !map->valid[1 - k]) {
        kvlx_print("<3>vlxerr %s: too few valid copies of EB map -- not erasing\n", bus(ch));
        return -30;
    }
    uint8_t *buf = take(&map->page_buf);
    if (buf == nullptr) {
        kvlx_print("<3>vlxerr %s: page buffer: out of memory.\n", bus(ch));
        return -12;
    }
    int rc = 0;
    for (uint32_t b = 0; b < banks_of(ch); b++) {
        if (popcount(e->good_pad_mask[b]) <= ch->geometry.min_pads) {
            kvlx_print("<3>vlxerr %s: LEB map copy %d has failed itself out of existence\n", bus(ch), (int)k);
            rc = -28;
            break;
        }
    }
    if (rc == 0) {
        map->valid[k] = 0;
        map->rewrite[k] = 0;
        rc = map->media->erase(ch, eb);
        vlx_mel_apply_notes(ch);
    }
    if (rc == 0) {
        const uint32_t len = vlx_ebmap_page_len(ch, eb, 0);
        const uint32_t c = chunk_bytes(ch);
        kvlx_memset(buf, 0, map->page_bytes);
        rc = vlx_ebmap_build_mac_header(ch, eb, buf);
        // The summary above may have shrunk page 0.
        if (rc == 0 && vlx_ebmap_page_len(ch, eb, 0) < c + VLX_EBMAP_HEADER_BYTES)
            rc = -28;
        (void)len;
    }
    if (rc == 0) {
        const uint32_t c = chunk_bytes(ch);
        uint8_t *h = buf + c;
        uint8_t *image = vlx_ebmap_header_image(map, k);
        kvlx_memcpy(h + VLX_EBMAP_BODY_OFFSET, image + VLX_EBMAP_BODY_OFFSET, VLX_EBMAP_BODY_BYTES);
        put64(h, VLX_EBMAP_MAGIC);
        put32(h + 8, VLX_EBMAP_VERSION);
        put32(h + 12, map->loc[0].eb);
        put32(h + 16, map->loc[1].eb);
        put32(h + 20, map->chips_per_bank);
        put32(h + 24, map->banks);
        put32(h + 28, map->planes);
        put32(h + 32, map->num_ebs);
        put32(h + 36, (uint32_t)(vortel_getwallclocktime() / 86400));
        for (uint32_t b = 0; b < KELVANE_MAX_BANKS; b++)
            for (uint32_t p = 0; p < KELVANE_MAX_PLANES; p++)
                put32(h + 40 + (b * 2 + p) * 4, e->plane_pad_mask[b][p]);
        kvlx_memcpy(image, h, VLX_EBMAP_HEADER_BYTES);
        map->loc[k].next_page = 0;
        rc = vlx_ebmap_write_page(ch, k, buf);
        if (rc == 0) {
            map->cursor_chunk[k] = &map->first;
            map->cursor_off[k] = 0;
            rc = vlx_ebmap_append_mel(ch, k, buf);
        }
        if (rc == 0)
            map->valid[k] = 1;
    }
    give(&map->page_buf, buf);
    return rc;
}

int vlx_ebmap_append_mel(vortel_channel *ch, uint32_t k, uint8_t *page_buf)
{
    vlx_ebmap *map = ch->ebmap;
    vlx_mel_chunk *c = map->cursor_chunk[k] != nullptr ? map->cursor_chunk[k] : &map->first;
    uint32_t off = map->cursor_chunk[k] != nullptr ? map->cursor_off[k] : 0;
    bool more = off < c->used;
    for (vlx_mel_chunk *n = c->next; n != nullptr && !more; n = n->next)
        more = n->used != 0;
    if (!more)
        return 0;
    uint8_t *buf = page_buf;
    if (buf == nullptr) {
        buf = take(&map->page_buf);
        if (buf == nullptr) {
            kvlx_print("<3>vlxerr %s: out of memory.\n", bus(ch));
            return -12;
        }
    }
    const uint16_t eb = map->loc[k].eb;
    uint32_t len = vlx_ebmap_page_len(ch, eb, map->loc[k].next_page);
    uint32_t pos = 0;
    int rc = len == 0 ? -28 : 0;
    if (rc == 0)
        kvlx_memset(buf, 0xff, len);
    uint8_t trailer[8];
    put32(trailer, (uint32_t)VLX_MEL_TRAILER | (8u << 16));
    put32(trailer + 4, map->mel_count);
    // The unwritten records, then the trailer, packed across pages.
    auto put_bytes = [&](const uint8_t *src, uint32_t n) {
        while (n > 0 && rc == 0) {
            uint32_t room = len - pos;
            uint32_t take_n = n < room ? n : room;
            kvlx_memcpy(buf + pos, src, take_n);
            pos += take_n;
            src += take_n;
            n -= take_n;
            if (pos == len) {
                rc = vlx_ebmap_write_page(ch, k, buf);
                if (rc != 0)
                    return;
                len = vlx_ebmap_page_len(ch, eb, map->loc[k].next_page);
                if (len == 0) {
                    rc = -28;
                    return;
                }
                kvlx_memset(buf, 0xff, len);
                pos = 0;
            }
        }
    };
    // Records appended while the pass runs (a failure reported from one of
    // its own programs) wait for the next pass.
    vlx_mel_chunk *const end_chunk = map->tail != nullptr ? map->tail : &map->first;
    const uint32_t end_used = end_chunk->used;
    for (; c != nullptr && rc == 0; c = c->next, off = 0) {
        const uint32_t used = c == end_chunk ? end_used : c->used;
        if (used > off)
            put_bytes(c->data + off, used - off);
        if (c == end_chunk)
            break;
    }
    if (rc == 0)
        put_bytes(trailer, sizeof(trailer));
    if (rc == 0 && pos > 0)
        rc = vlx_ebmap_write_page(ch, k, buf);
    if (rc == 0) {
        map->cursor_chunk[k] = end_chunk;
        map->cursor_off[k] = end_used;
    }
    if (page_buf == nullptr)
        give(&map->page_buf, buf);
    return rc;
}

int vlx_ebmap_write_page(vortel_channel *ch, uint32_t k, const uint8_t *page_buf)
{
    vlx_ebmap *map = ch->ebmap;
    const uint16_t eb = map->loc[k].eb;
    const uint32_t usable = vlx_ebmap_usable_pages(ch, eb);
    const uint16_t page = map->loc[k].next_page;
    if (page >= usable)
        return -28;
    const uint32_t len = vlx_ebmap_page_len(ch, eb, page);
    int rc = map->media->program(ch, eb, page, page_buf, len);
    // A failure of this program reaches the map as a note: record it now,
    // so that a copy that lost pads is known to need a whole rewrite.
    vlx_mel_apply_notes(ch);
    map->loc[k].next_page = (uint16_t)(page + 1);
    if (rc == 0) {
        uint8_t *v = take(&map->verify_buf);
        if (v == nullptr) {
            rc = -12;
        } else {
            rc = map->media->read(ch, eb, page, 0, v, len, 0);
            vlx_mel_apply_notes(ch);
            give(&map->verify_buf, v);
            if (rc == 0 && map->rewrite[k])
                rc = -11;
        }
    }
    if (map->loc[k].next_page >= usable)
        rc = -28;
    return rc;
}

int vlx_ebmap_compact_copy(vortel_channel *ch, uint32_t k)
{
    vlx_ebmap *map = ch->ebmap;
    const uint32_t usable = vlx_ebmap_usable_pages(ch, map->loc[k].eb);
    if (!map->rewrite[k] && map->loc[k].next_page + 1u < usable)
        return 0;
    int rc = vlx_ebmap_write_copy(ch, k);
    if (map->loc[k].next_page + 1u >= usable) {
        kvlx_print("<3>vlxerr %s: Warning: cannot shrink LEB map, failures may go unrecorded.\n", bus(ch));
        return -12;
    }
    return rc;
}

int vlx_ebmap_find_end(vortel_channel *ch, uint16_t eb, uint8_t *buf, uint16_t *next_page)
{
    const uint32_t usable = vlx_ebmap_usable_pages(ch, eb);
    uint32_t page = 1;
    for (; page < usable; page++) {
        int rc = read_page_state(ch, eb, (uint16_t)page, buf);
        if (rc < 0)
            return -5;
        if (rc == 1)
            break;
    }
    if (page == 1) {
        *next_page = 1;
        return 0;
    }
    const uint16_t last = (uint16_t)(page - 1);
    const uint32_t len = vlx_ebmap_page_len(ch, eb, last);
    if (ch->ebmap->media->read(ch, eb, last, 0, buf, len, 0) != 0)
        return -5;
    const uint32_t i = programmed_length(buf, len);
    if (i == 0)
        return -1;
    // The trailer's 8 bytes end at the last byte that is not erased; a
    // trailer split over two pages starts in the page before.
    uint8_t t[8];
    const uint32_t end = i; // one past the trailer's last byte
    if (end >= 8) {
        kvlx_memcpy(t, buf + end - 8, 8);
    } else {
        const uint32_t in_prev = 8 - end;
        kvlx_memcpy(t + in_prev, buf, end);
        if (last <= 1)
            return -1;
        const uint32_t plen = vlx_ebmap_page_len(ch, eb, (uint16_t)(last - 1));
        if (plen < in_prev || ch->ebmap->media->read(ch, eb, (uint16_t)(last - 1), 0, buf, plen, 0) != 0)
            return -5;
        kvlx_memcpy(t, buf + plen - in_prev, in_prev);
    }
    if (get32(t) != ((uint32_t)VLX_MEL_TRAILER | (8u << 16)))
        return -1;
    *next_page = (uint16_t)(last + 1);
    return (int)(get32(t + 4) & 0x7fffffff);
}

int vlx_ebmap_load(vortel_channel *ch)
{
    vlx_ebmap *map = ch->ebmap;
    if (map == nullptr)
        return -22;
    map->loaded = 0;
    // The log is replayed from the media: what its records counted before
    // (an earlier load, upsets recorded since) is counted once, by the
    // replay.
    vortel_mutex_lock(&map->lock);
    vlx_mel_uncount_upsets(ch);
    vortel_mutex_unlock(&map->lock);
    vlx_ebmap_reset(ch);
    vortel_mutex_lock(&map->lock);
    int rc = 0;
    const uint32_t limit = map->num_ebs < VLX_EBMAP_MAX_PROBE ? map->num_ebs : VLX_EBMAP_MAX_PROBE;
    uint32_t found = limit;
    bool upgraded = false;
    if (limit == 0) {
        kvlx_print("<3>vlxerr %s: Error: no LEB map found.\n", bus(ch));
        rc = -2;
    } else if (channel_bad(ch)) {
        rc = VLX_ERR_CHANNEL_FAILED;
    }
    for (uint32_t i = 0; i < limit && rc == 0; i++) {
        // A map of an older layout is read back for the format to come,
        // never taken for a missing map.
        uint32_t revision = 0;
        if (ch->ebmap_upgrade_check && vlx_upgrade_find_old_map(ch, (uint16_t)i, map->page_buf, &revision) == 0) {
            vlx_upgrade_process_old_map(ch, (uint16_t)i, ch->upgrade_seed);
            // A channel that failed to come back from reading an 11-bit map
            // says so.
            rc = channel_bad(ch) ? VLX_ERR_CHANNEL_FAILED : -22;
            upgraded = true;
            break;
        }
        int r = vlx_ebmap_read_header(ch, (uint16_t)i, vlx_ebmap_header_image(map, 0));
        if (r == VLX_ERR_VC_PENDING) {
            rc = r;
            break;
        }
        if (r == 0) {
            found = i;
            break;
        }
        if (channel_bad(ch))
            rc = VLX_ERR_CHANNEL_FAILED;
    }
    if (rc == 0 && found == limit) {
        kvlx_print("<3>vlxerr %s: Error: no LEB map found.\n", bus(ch));
        rc = -2;
    }
    // A refused load leaves no part of the media in the map: the copies'
    // headers set their own blocks' pads as they are read, a replay that
    // stops has applied its first records, and a log replayed whole whose
    // other copy cannot then be written (its block fails to erase or program)
    // has applied all of them. (An older map read back for the format, and a
    // load put off by a virtual-controller change, are not refusals.)
    int trusted[2] = {0, 0};
    int count[2] = {-1, -1};
    uint16_t next[2] = {0, 0};
    int sel = 0;
    if (rc == 0) {
        uint8_t *img0 = vlx_ebmap_header_image(map, 0);
        uint8_t *img1 = vlx_ebmap_header_image(map, 1);
        const uint32_t primary = get32(img0 + 12), shadow = get32(img0 + 16);
        map->loc[0].eb = (uint16_t)primary;
        map->loc[1].eb = (uint16_t)shadow;
        if (found == primary) {
            trusted[0] = 1;
            if (vlx_ebmap_read_header(ch, (uint16_t)shadow, img1) != 0) {
                kvlx_print("<6>vlxinf %s: primary LEB block @ %u points to invalid shadow LEB @ %u\n", bus(ch),
                           primary, shadow);
            } else if (get32(img1 + 12) == primary && get32(img1 + 16) == shadow) {
                trusted[1] = 1;
            } else {
                kvlx_print("<6>vlxinf %s: primary LEB block @ %u and shadow disagree as to LEB block locations; "
                           "trusting primary.\n",
                           bus(ch), primary);
            }
        } else {
            // The shadow came first: the primary it names is read before it
            // is taken for corrupted. Taken for corrupted whenever its block
            // lies after the shadow's, it was rewritten from the shadow at
            // every load, and a record only the primary held was lost.
            kvlx_memcpy(img1, img0, VLX_EBMAP_HEADER_BYTES);
            trusted[1] = 1;
            if (vlx_ebmap_read_header(ch, (uint16_t)primary, img0) == 0 && get32(img0 + 12) == primary &&
                get32(img0 + 16) == shadow) {
                trusted[0] = 1;
            } else {
                kvlx_memcpy(img0, img1, VLX_EBMAP_HEADER_BYTES);
                kvlx_print("<6>vlxinf %s: first located copy of LEB map @ %u is *not* primary, assuming primary @ %u "
                           "is corrupted.\n",
                           bus(ch), found, primary);
            }
        }
        if (get32(img0 + 8) < 5)
            rc = -22;
    }
    if (rc == 0) {
        uint8_t *buf = take(&map->page_buf);
        if (buf == nullptr) {
            kvlx_print("<3>vlxerr %s: unable to allocate buffer.\n", bus(ch));
            rc = -12;
        } else {
            for (int k = 0; k < 2; k++)
                if (trusted[k] && map->loc[k].eb != KELVANE_NO_EB && vlx_ebmap_entry(ch, map->loc[k].eb) != nullptr)
                    count[k] = vlx_ebmap_find_end(ch, map->loc[k].eb, buf, &next[k]);
            give(&map->page_buf, buf);
            for (int k = 0; k < 2; k++)
                if (count[k] < 0)
                    count[k] = -1;
            if (count[0] < 0 && count[1] < 0) {
                kvlx_print("<3>vlxerr %s: failed to read either copy of the LEB map.\n", bus(ch));
                rc = -5;
            }
        }
    }
    if (rc == 0) {
        sel = count[1] > count[0] ? 1 : 0;
        if (count[0] != count[1]) {
            count[1 - sel] = -1;
            kvlx_print("<6>vlxinf %s: map sizes differ, selected %d\n", bus(ch), sel);
        }
        uint8_t *buf = take(&map->page_buf);
        uint8_t *rec = take(&map->verify_buf);
        if (buf == nullptr || rec == nullptr) {
            kvlx_print(buf == nullptr ? "<3>vlxerr %s: unable to allocate buffer.\n"
                                      : "<3>vlxerr %s: unable to allocate entity buffer.\n",
                       bus(ch));
            rc = -12;
        } else {
            // A replay that fails part way has applied its first records to
            // the entries: the other copy replays into the entries as the
            // headers left them, not into what the failed log did to them.
            const size_t entry_bytes = (size_t)map->entry_count * sizeof(vlx_ebmap_rec);
            auto *before = count[1 - sel] >= 0 ? static_cast<vlx_ebmap_rec *>(kvlx_vmalloc(entry_bytes)) : nullptr;
            if (before != nullptr)
                kvlx_memcpy(before, map->entries, entry_bytes);
            rc = replay_copy(ch, sel, count[sel], buf, rec);
            if (rc != 0 && count[1 - sel] >= 0) {
                vlx_mel_uncount_upsets(ch);
                vlx_mel_clear(map, map->pool != nullptr);
                if (before != nullptr)
                    kvlx_memcpy(map->entries, before, entry_bytes);
                count[sel] = -1;
                sel = 1 - sel;
                rc = replay_copy(ch, sel, count[sel], buf, rec);
            }
            if (rc != 0)
                kvlx_print("<3>vlxerr %s: error loading mel from any valid lebmap.\n", bus(ch));
            if (before != nullptr)
                kvlx_vfree(before, entry_bytes);
        }
        give(&map->page_buf, buf);
        give(&map->verify_buf, rec);
    }
    if (rc == 0) {
        for (int k = 0; k < 2; k++) {
            vlx_ebmap_rec *e = vlx_ebmap_entry(ch, map->loc[k].eb);
            if (e != nullptr)
                e->status = VLX_EBMAP_COPY;
            if (count[k] != -1) {
                map->valid[k] = 1;
                map->loc[k].next_page = next[k];
            }
        }
        for (const uint16_t *p = ch->ebmap_retire_list; p != nullptr && *p != KELVANE_NO_EB; p++) {
            vlx_ebmap_rec *e = vlx_ebmap_entry(ch, *p);
            if (e != nullptr)
                e->status = VLX_EBMAP_RETIRED;
        }
        // The cursors stand at the end of the log: the other copy's whole
        // rewrite below writes the log it was loaded with.
        for (int k = 0; k < 2; k++) {
            map->cursor_chunk[k] = map->tail;
            map->cursor_off[k] = map->tail->used;
        }
        if (count[0] != count[1]) {
            const uint32_t other = (uint32_t)(1 - sel);
            int r = vlx_ebmap_write_copy(ch, other);
            if (r == -28) {
                // The other copy's block has too few good pads left to hold a
                // copy: the map goes on with the copy it read, as a save that
                // cannot write that copy does (and says so with its notice).
                // Refusing here would refuse every later load of this map.
                kvlx_print("<4>vlxwrn %s: copy %u of LEB map block cannot be written; using copy %u alone.\n",
                           bus(ch), other, (uint32_t)sel);
                map->valid[other] = 0;
                if (vlx_ebmap_compact_copy(ch, (uint32_t)sel) != 0) {
                    kvlx_print("<3>vlxerr %s: cannot compact LEB copy %u\n", bus(ch), (uint32_t)sel);
                    rc = -5;
                }
            } else if (r != 0) {
                kvlx_print("<3>vlxerr %s: cannot update copy %u of LEB map block.\n", bus(ch), other);
                rc = r;
            } else if (vlx_ebmap_compact_copy(ch, 0) != 0) {
                kvlx_print("<3>vlxerr %s: cannot compact LEB copy 0\n", bus(ch));
                rc = -5;
            } else if (vlx_ebmap_compact_copy(ch, 1) != 0) {
                kvlx_print("<3>vlxerr %s: cannot compact LEB copy 1\n", bus(ch));
                rc = -5;
            }
        }
    }
    if (rc == 0) {
        for (uint32_t eb = 0; eb < map->num_ebs; eb++)
            kelvane_eb_capacity_reset(ch, (uint16_t)eb);
        ch->ebmap_dirty = 0;
        map->loaded = 1;
        for (int k = 0; k < 2; k++) {
            map->cursor_chunk[k] = map->tail;
            map->cursor_off[k] = map->tail->used;
        }
        // Failures of the load's own reads of a copy, recorded behind the
        // replayed log.
        vlx_mel_apply_notes(ch);
        for (uint32_t k = 0; k < 2; k++) {
            if (!map->rewrite[k])
                continue;
            int r = write_copy_attempts(ch, k, vlx_ebmap_write_copy(ch, k));
            if (r < 0)
                rc = r;
        }
    }
    if (rc != 0 && !upgraded && rc != VLX_ERR_VC_PENDING) {
        map->loaded = 0;
        vlx_mel_uncount_upsets(ch);
        vlx_mel_clear(map, map->pool != nullptr);
        vlx_ebmap_reset_entries(ch);
        map->loc[0].eb = map->loc[1].eb = KELVANE_NO_EB;
        map->loc[0].next_page = map->loc[1].next_page = 0;
    }
    vortel_mutex_unlock(&map->lock);
    return rc;
}

int kelvane_vc_state_check(vortel_channel *ch, uint32_t union_mask, uint32_t inter_mask)
{
    const uint32_t t = ch->geometry.total_pads;
    if (ch->vc_count == 1) {
        for (uint32_t p = t / 2; p < t && p < 32; p++)
            if (inter_mask & (1u << p))
                return 0;
        kvlx_print("<6>vlxinf %s: Detected virtual controller merge in progress, please format channel.\n", bus(ch));
        return VLX_ERR_VC_PENDING;
    }
    if (ch->vc_count == 2) {
        for (uint32_t p = t; p < 30; p++) {
            if (union_mask & (1u << p)) {
                kvlx_print("<6>vlxinf %s: Detected virtual controller split in progress, please format channel.\n",
                           bus(ch));
                return VLX_ERR_VC_PENDING;
            }
        }
        return 0;
    }
    return VLX_ERR_VC_PENDING;
}

int kelvane_vc_check(vortel_channel *ch)
{
    vlx_ebmap *map = ch->ebmap;
    if (ch->vc_check_na)
        return 0;
    if (map == nullptr)
        return -22;
    const uint32_t c = chunk_bytes(ch) ? chunk_bytes(ch) : 1;
    uint8_t *buf = static_cast<uint8_t *>(kvlx_vmalloc(c));
    if (buf == nullptr)
        return -12;
    int rc = 0;
    uint32_t passed = 0;
    for (uint32_t eb = 0; eb < map->num_ebs && passed < 3; eb++) {
        int r = map->media->read(ch, (uint16_t)eb, 0, 0, buf, c, 0x1220);
        if (r == VLX_ERR_READ_RETRY)
            continue;
        if (r != 0 && r != VLX_ERR_MAP_CHECK) {
            rc = r;
            break;
        }
        uint32_t u = 0, i = 0xffffffffu;
        r = vlx_mac_ecc_decode_counted(map->mac_engine, buf, ch, (uint16_t)eb, 0, &u, &i);
        if (r == -2)
            continue;
        if (r != 0) {
            rc = r;
            break;
        }
        r = kelvane_vc_state_check(ch, u, i);
        if (r != 0) {
            rc = r;
            break;
        }
        passed++;
    }
    kvlx_vfree(buf, c);
    return rc;
}
