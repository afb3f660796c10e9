// The LEB map object: creation, the entries, their capacities and the
// queries over them.
#include "media/vlx_ebmap.h"
#include "media/vlx_ebmap_upgrade.h"

#include "engine/kelvane_addr.h"
#include "engine/vlx_bch_codes.h"
#include "engine/vlx_ecc.h"
#include "platform/kvlx_lock.h"
#include "platform/kvlx_log.h"
#include "platform/kvlx_mem.h"
#include "platform/kvlx_time.h"
#include "platform/kvlx_util.h"
#include "platform/kvlx_vmalloc.h"

namespace {

uint32_t popcount(uint32_t v)
{
    return (uint32_t)__builtin_popcount(v);
}

// A shift by 32 is undefined in C++, so counts of 32 and up take the full mask directly; 24 gives
// 0x00ffffff and 0 gives 0.
uint32_t low_bits(uint32_t n)
{
    return n >= 32 ? 0xffffffffu : (1u << n) - 1u;
}

// Clamped so that loops over the result stay inside the per-bank arrays of an entry, whatever the
// geometry reported.
uint32_t banks_of(const vlx_ebmap *map)
{
    return map->banks > KELVANE_MAX_BANKS ? KELVANE_MAX_BANKS : map->banks;
}

// Zero counts as one plane, so the result can be used as a divisor and plane 0 is included in each
// loop; the upper clamp keeps indexes inside the per-plane arrays.
uint32_t planes_of(const vlx_ebmap *map)
{
    return map->planes > KELVANE_MAX_PLANES ? KELVANE_MAX_PLANES : (map->planes == 0 ? 1 : map->planes);
}

// The largest multiple of the raw chunk size that is at least two chunks,
// at most `usable` bytes and a multiple of `align`; 0 when there is none.
uint32_t raw_fit(uint32_t usable, uint32_t rc, uint32_t align)
{
    if (rc == 0)
        return 0;
    if (align == 0)
        align = 1;
    // Starts at the largest whole number of chunks and steps down one chunk at a time. With usable
    // 10000, rc 1100 and align 8, 9900 is tried first and fails (remainder 4), then 8800 is
    // returned. The lower bound of two chunks also ends the loop before the unsigned r could wrap.
    for (uint32_t r = usable / rc * rc; r >= 2 * rc; r -= rc)
        if (r % align == 0)
            return r;
    return 0;
}

// Releases a map at any stage of construction: the create path zeroes the structure first, so a
// part not yet allocated is null and skipped. The sizes handed to kvlx_vfree come from the map
// itself, so page_bytes, pool_bytes and entry_count must keep matching the buffers they describe.
void free_parts(vortel_channel *ch, vlx_ebmap *map)
{
    if (map->mac_engine != nullptr)
        vlx_ecc_engine_free(map->mac_engine);
    if (map->verify_buf != nullptr)
        kvlx_vfree(map->verify_buf, map->page_bytes);
    if (map->page_buf != nullptr)
        kvlx_vfree(map->page_buf, map->page_bytes);
    if (map->pool != nullptr)
        kvlx_vfree(map->pool, map->pool_bytes);
    if (map->header_images != nullptr)
        kvlx_vfree(map->header_images, 2 * VLX_EBMAP_HEADER_BYTES);
    // Sized by entry_count, the allocated length, because num_ebs may be lower than that after a
    // reset.
    if (map->entries != nullptr)
        kvlx_vfree(map->entries, (size_t)map->entry_count * sizeof(vlx_ebmap_rec));
    vortel_mutex_destroy(&map->lock);
    vortel_destroy_spin(&map->note_lock);
    kvlx_vfree(map, sizeof(*map));
    ch->ebmap = nullptr;
}

// Marks each block good with all its pads usable, then derives the page sizes from those masks.
// The seed of an entry is kept, so the parity pad choice still depends on it afterwards. Takes no
// lock itself; vlx_ebmap_reset calls it with map->lock held.
void reset_entries(vortel_channel *ch, vlx_ebmap *map)
{
    const uint32_t all = low_bits(map->total_pads);
    for (uint32_t eb = 0; eb < map->num_ebs; eb++) {
        vlx_ebmap_rec *e = &map->entries[eb];
        e->status = VLX_EBMAP_GOOD;
        e->flags = 0;
        kelvane_eq_clear_eb(ch, eb);
        // Masks are filled for every bank slot, while capacities are computed only for the banks
        // the device has. The mask of a plane the device lacks is set to 0.
        for (uint32_t b = 0; b < KELVANE_MAX_BANKS; b++) {
            e->good_pad_mask[b] = all;
            for (uint32_t p = 0; p < KELVANE_MAX_PLANES; p++)
                e->plane_pad_mask[b][p] = p < planes_of(map) ? all : 0;
        }
        for (uint32_t b = 0; b < banks_of(map); b++)
            vlx_ebmap_bank_capacity_compute(ch, e, eb, b);
        kelvane_eb_capacity_reset(ch, (uint16_t)eb);
    }
}

// The page and verification buffers hold the longest page a copy may use:
// the widest bank page of an entry with every pad good (retired pads only
// shorten pages later). Grown here, at creation, so no page ever runs past
// them. 0 or -12.
int size_page_buffers(vortel_channel *ch, vlx_ebmap *map)
{
    // Starting from the current size means the buffers can only grow; 16384 stays 16384 unless
    // some entry has a wider page.
    uint32_t need = map->page_bytes;
    for (uint32_t eb = 0; eb < map->num_ebs; eb++)
        for (uint32_t b = 0; b < KELVANE_MAX_BANKS; b++)
            if (map->entries[eb].data_page_bytes[b] > need)
                need = map->entries[eb].data_page_bytes[b];
    if (need == map->page_bytes)
        return 0;
    // Both new buffers are obtained before either old one is released. On failure the map still
    // holds its old pair with the matching page_bytes, and the caller can tear it down normally.
    uint8_t *page = static_cast<uint8_t *>(kvlx_vmalloc(need));
    // Stays null when the first allocation failed, so one test below covers both failures.
    uint8_t *verify = page != nullptr ? static_cast<uint8_t *>(kvlx_vmalloc(need)) : nullptr;
    if (verify == nullptr) {
        if (page != nullptr)
            kvlx_vfree(page, need);
        kvlx_print("<3>vlxerr %s: cannot preallocate LEB map nand page.\n", vortel_channel_bus_name(ch));
        return -12;
    }
    kvlx_vfree(map->page_buf, map->page_bytes);
    kvlx_vfree(map->verify_buf, map->page_bytes);
    map->page_buf = page;
    map->verify_buf = verify;
    map->page_bytes = need;
    return 0;
}

} // namespace


// Builds the map in stages, and from the point where it is attached to the channel every failure
// goes through free_parts. Returns 0, -12 when memory runs out, or -22 when no MAC ECC code or
// engine is available. On failure ch->ebmap is null again if this call had attached a map.
int vlx_ebmap_create(vortel_channel *ch)
{
    // Block numbers are handled as 16-bit values, so the table is capped: a geometry of 70000
    // blocks gets 65535 entries, numbered 0 to 65534.
    const uint32_t n = ch->geometry.num_erase_blocks > 0xffff ? 0xffff : ch->geometry.num_erase_blocks;
    vlx_ebmap *map = static_cast<vlx_ebmap *>(kvlx_vmalloc(sizeof(vlx_ebmap)));
    // At least one entry is allocated, so a geometry with no blocks does not turn into a
    // zero-sized request; num_ebs still becomes 0 in that case.
    vlx_ebmap_rec *entries =
        map != nullptr ? static_cast<vlx_ebmap_rec *>(kvlx_vmalloc((size_t)(n ? n : 1) * sizeof(vlx_ebmap_rec)))
                       : nullptr;
    // The map is not attached and not yet zeroed here, so free_parts cannot be used and the map is
    // released by hand.
    if (map == nullptr || entries == nullptr) {
        if (map != nullptr)
            kvlx_vfree(map, sizeof(*map));
        kvlx_print("<3>vlxerr %s: unable to allocate base LEB map: requested %d bytes\n", vortel_channel_bus_name(ch),
                   (int)(sizeof(vlx_ebmap) + (size_t)n * sizeof(vlx_ebmap_rec)));
        return -12;
    }
    // Must come before the first free_parts call, which relies on null pointers to tell what has
    // been allocated.
    kvlx_memset(map, 0, sizeof(*map));
    kvlx_memset(entries, 0, (size_t)(n ? n : 1) * sizeof(vlx_ebmap_rec));
    map->entries = entries;
    map->entry_count = n ? n : 1;
    vortel_mutex_init(&map->lock, "vlx_iemh");
    vortel_init_spin(&map->note_lock, "vlx_mel_note");
    map->noted[0] = map->noted[1] = KELVANE_NO_EB;
    // Attached before it is complete because vlx_ebmap_reset and the capacity code below find the
    // map through the channel.
    ch->ebmap = map;
    map->media = &vlx_ebmap_engine_media;
    map->header_images = static_cast<uint8_t *>(kvlx_vmalloc(2 * VLX_EBMAP_HEADER_BYTES));
    if (map->header_images == nullptr) {
        kvlx_print("<3>vlxerr %s: cannot allocate LEB map header.\n", vortel_channel_bus_name(ch));
        free_parts(ch, map);
        return -12;
    }
    kvlx_memset(map->header_images, 0, 2 * VLX_EBMAP_HEADER_BYTES);
    if (ch->ebmap_prealloc) {
        uint32_t bytes = ch->geometry.eb_data_bytes;
        if (bytes < VLX_MEL_CHUNK_BYTES)
            bytes = VLX_MEL_CHUNK_BYTES;
        map->pool = kvlx_vmalloc(bytes);
        if (map->pool == nullptr) {
            kvlx_print("<3>vlxerr %s: cannot preallocate LEB map free pool.\n", vortel_channel_bus_name(ch));
            free_parts(ch, map);
            return -12;
        }
        map->pool_bytes = bytes;
        // Carves the pool into fixed-size chunks and pushes each on the free list, so the last one
        // carved is at its head. A tail shorter than one chunk is left out: a pool of two and a
        // half chunks yields two.
        for (uint32_t at = 0; at + VLX_MEL_CHUNK_BYTES <= bytes; at += VLX_MEL_CHUNK_BYTES) {
            vlx_mel_chunk *c = reinterpret_cast<vlx_mel_chunk *>(static_cast<uint8_t *>(map->pool) + at);
            c->next = map->free_chunks;
            c->used = 0;
            map->free_chunks = c;
        }
    }
    // One page of the widest bank, and never less than a copy's first page.
    uint32_t page = ch->geometry.row_data_bytes;
    if (page < ch->geometry.ecc_chunk_size + VLX_EBMAP_HEADER_BYTES)
        page = ch->geometry.ecc_chunk_size + VLX_EBMAP_HEADER_BYTES;
    // Recorded before the allocations, since free_parts uses it as the size of whichever page
    // buffer exists.
    map->page_bytes = page;
    map->page_buf = static_cast<uint8_t *>(kvlx_vmalloc(page));
    if (map->page_buf == nullptr) {
        kvlx_print("<3>vlxerr %s: cannot preallocate LEB map nand page.\n", vortel_channel_bus_name(ch));
        free_parts(ch, map);
        return -12;
    }
    map->verify_buf = static_cast<uint8_t *>(kvlx_vmalloc(page));
    if (map->verify_buf == nullptr) {
        kvlx_print("<3>vlxerr %s: cannot preallocate LEB map verification page.\n", vortel_channel_bus_name(ch));
        free_parts(ch, map);
        return -12;
    }
    // The code is chosen by the number of data pads: up to 24 takes the first, 25 to 32 the
    // second, and a wider bus is refused with -22.
    const uint32_t dp = ch->geometry.data_pads;
    const vlx_bch_code *code = dp <= 24 ? &vlx_bch_289_64 : (dp <= 32 ? &vlx_bch_232_64 : nullptr);
    if (code == nullptr) {
        kvlx_print("<3>vlxerr %s: no MAC ECC scheme.\n", vortel_channel_bus_name(ch));
        free_parts(ch, map);
        return -22;
    }
    map->mac_engine = vlx_ecc_engine_create_mac(code);
    if (map->mac_engine == nullptr) {
        kvlx_print("<3>vlxerr %s: cannot initialize MAC ECC engine.\n", vortel_channel_bus_name(ch));
        free_parts(ch, map);
        return -22;
    }
    // These copies must be in place before the reset below, which builds the pad masks from
    // total_pads and sizes the pages by banks and planes. With total_pads still 0 every mask would
    // come out empty.
    map->total_pads = ch->geometry.total_pads;
    map->banks = ch->geometry.banks;
    map->planes = ch->geometry.planes;
    map->num_ebs = n;
    map->chips_per_bank = map->total_pads * map->planes;
    map->geometry_words[0] = ch->geometry.ebs_per_chip;
    map->geometry_words[1] = ch->geometry.first_eb;
    // Fills the entries and their page sizes, which size_page_buffers then scans; the two calls
    // cannot be swapped.
    vlx_ebmap_reset(ch);
    if (size_page_buffers(ch, map) != 0) {
        free_parts(ch, map);
        return -12;
    }
    // Older layouts are looked for at every load; without the 11-bit
    // engine (no memory) old 11-bit media is read as hardware-ECC media.
    ch->ebmap_upgrade_check = 1;
    (void)vlx_upgrade_init(ch);
    return 0;
}

void vlx_ebmap_destroy(vortel_channel *ch)
{
    vlx_ebmap *map = ch->ebmap;
    // Also covers a repeated call, since free_parts clears ch->ebmap.
    if (map == nullptr)
        return;
    // Has to run while the map and its pool still exist, so it comes before free_parts.
    vlx_mel_clear(map, map->pool != nullptr);
    free_parts(ch, map);
    vlx_upgrade_free(ch);
}

// The pointer itself is stored, so the structure behind it must outlive its use by the map. Null
// goes back to the engine's media. Creating a map selects the engine's media again, so a
// replacement has to be set after creation.
void vlx_ebmap_set_media(vortel_channel *ch, const vlx_ebmap_media *media)
{
    if (ch->ebmap != nullptr)
        ch->ebmap->media = media != nullptr ? media : &vlx_ebmap_engine_media;
}

// Returns the map to its blank state: no known copies, all blocks good, and the dirty flag set so
// that vlx_ebmap_loaded_status reports 0.
void vlx_ebmap_reset(vortel_channel *ch)
{
    vlx_ebmap *map = ch->ebmap;
    if (map == nullptr)
        return;
    vortel_mutex_lock(&map->lock);
    map->loc[0].eb = map->loc[1].eb = KELVANE_NO_EB;
    map->loc[0].next_page = map->loc[1].next_page = 0;
    vlx_mel_clear(map, map->pool != nullptr);
    // The geometry is read again, but the entry array is not resized, so its length is the limit:
    // a map created for 1000 blocks stays at 1000 if the geometry now says 1200.
    map->num_ebs = ch->geometry.num_erase_blocks > map->entry_count ? map->entry_count : ch->geometry.num_erase_blocks;
    reset_entries(ch, map);
    ch->ebmap_dirty = 1;
    map->valid[0] = map->valid[1] = 0;
    vortel_mutex_unlock(&map->lock);
}

// Unlike vlx_ebmap_reset, this takes no lock and leaves the copy locations, the valid marks and
// the dirty flag as they are.
void vlx_ebmap_reset_entries(vortel_channel *ch)
{
    if (ch->ebmap != nullptr)
        reset_entries(ch, ch->ebmap);
}

// Forgets where the copies are and marks the map as not loaded, but keeps the entries, so statuses
// and capacities can still be queried.
void vlx_ebmap_invalidate(vortel_channel *ch)
{
    vlx_ebmap *map = ch->ebmap;
    if (map == nullptr)
        return;
    vortel_mutex_lock(&map->lock);
    ch->ebmap_dirty = 1;
    map->loc[0].eb = map->loc[1].eb = KELVANE_NO_EB;
    map->valid[0] = map->valid[1] = 0;
    vortel_mutex_unlock(&map->lock);
}

int vlx_ebmap_loaded_status(vortel_channel *ch)
{
    return ch->ebmap_dirty ? 0 : 1;
}

// The outputs are written only on success. A return of 0 does not mean a copy exists: *eb is
// KELVANE_NO_EB while none is known.
int vlx_ebmap_location(vortel_channel *ch, uint32_t copy, uint16_t *eb, uint16_t *next_page)
{
    if (ch->ebmap == nullptr || copy > 1)
        return -22;
    *eb = ch->ebmap->loc[copy].eb;
    *next_page = ch->ebmap->loc[copy].next_page;
    return 0;
}

// --- Entries -----------------------------------------------------------------

vlx_ebmap_rec *vlx_ebmap_entry(vortel_channel *ch, uint32_t eb)
{
    vlx_ebmap *map = ch->ebmap;
    // Only the low 16 bits select the block, so 0x10005 finds entry 5. Callers that go on using
    // the number mask it the same way. The returned pointer leads into the map's own array and
    // ends with the map.
    eb &= 0xffff;
    if (map == nullptr || eb >= map->num_ebs)
        return nullptr;
    return &map->entries[eb];
}

uint32_t vlx_ebmap_eb_status(vortel_channel *ch, uint32_t eb)
{
    vlx_ebmap_rec *e = vlx_ebmap_entry(ch, eb);
    if (e == nullptr)
        return VLX_EBMAP_RETIRED;
    eb &= 0xffff;
    // A block holding one of the two map copies is reported as such whatever its entry says. A
    // block outside the map counts as retired.
    if (eb == ch->ebmap->loc[0].eb || eb == ch->ebmap->loc[1].eb)
        return VLX_EBMAP_COPY;
    return e->status;
}

// Looks only at the stored status, so a block holding a map copy can be good here while
// vlx_ebmap_eb_status returns VLX_EBMAP_COPY.
int vlx_ebmap_eb_is_good(vortel_channel *ch, uint32_t eb)
{
    vlx_ebmap_rec *e = vlx_ebmap_entry(ch, eb);
    return e != nullptr && e->status == VLX_EBMAP_GOOD ? 1 : 0;
}

uint32_t vlx_ebmap_count_good(vlx_ebmap *map, uint32_t first, uint32_t count)
{
    // Rejects a range whose end wraps: first 0xfffffff0 with count 0x20 would end at 0x10. A range
    // that merely passes the last block is cut short instead.
    if (map == nullptr || count == 0 || first + count < first)
        return 0;
    uint32_t end = first + count;
    if (end > map->num_ebs)
        end = map->num_ebs;
    uint32_t good = 0;
    for (uint32_t eb = first; eb < end; eb++)
        if (map->entries[eb].status == VLX_EBMAP_GOOD)
            good++;
    return good;
}

// Gives the mask of plane 0 only; pads marked bad in another plane alone do not show up here.
uint32_t vlx_ebmap_bank_pad_mask(vortel_channel *ch, uint32_t eb, uint32_t bank)
{
    vlx_ebmap_rec *e = vlx_ebmap_entry(ch, eb);
    return e != nullptr && bank < KELVANE_MAX_BANKS ? e->plane_pad_mask[bank][0] : 0;
}

uint32_t vlx_ebmap_bank_parity_pad(vortel_channel *ch, uint32_t eb, uint32_t bank)
{
    vlx_ebmap_rec *e = vlx_ebmap_entry(ch, eb);
    return e != nullptr && bank < KELVANE_MAX_BANKS ? e->parity_pad[bank] : VLX_EBMAP_NO_PAD;
}

uint32_t vlx_ebmap_bank_raw_bytes(vortel_channel *ch, uint32_t eb, uint32_t bank)
{
    vlx_ebmap_rec *e = vlx_ebmap_entry(ch, eb);
    return e != nullptr && bank < KELVANE_MAX_BANKS ? e->raw_page_bytes[bank] : 0;
}

uint32_t vlx_ebmap_bank_data_bytes(vortel_channel *ch, uint32_t eb, uint32_t bank)
{
    vlx_ebmap_rec *e = vlx_ebmap_entry(ch, eb);
    return e != nullptr && bank < KELVANE_MAX_BANKS ? e->data_page_bytes[bank] : 0;
}

// On a single-plane device, and with uniform sizes, this equals the whole raw page of the bank.
uint32_t vlx_ebmap_bank_plane0_bytes(vortel_channel *ch, uint32_t eb, uint32_t bank)
{
    vlx_ebmap_rec *e = vlx_ebmap_entry(ch, eb);
    return e != nullptr && bank < KELVANE_MAX_BANKS ? e->plane_split[bank][0] : 0;
}

// The sum is in bytes and covers one page from each bank, not the whole block. Only the device's
// banks are added, which matters with uniform sizes, where the unused bank slots are filled in
// too.
uint32_t vlx_ebmap_eb_raw_units(vortel_channel *ch, uint32_t eb)
{
    vlx_ebmap_rec *e = vlx_ebmap_entry(ch, eb);
    if (e == nullptr)
        return 0;
    uint32_t sum = 0;
    for (uint32_t b = 0; b < banks_of(ch->ebmap); b++)
        sum += e->raw_page_bytes[b];
    return sum;
}

uint32_t vlx_ebmap_eb_units(vortel_channel *ch, uint32_t eb)
{
    vlx_ebmap_rec *e = vlx_ebmap_entry(ch, eb);
    if (e == nullptr)
        return 0;
    uint32_t sum = 0;
    for (uint32_t b = 0; b < banks_of(ch->ebmap); b++)
        sum += e->data_page_bytes[b];
    return sum;
}

// Returns entry and status from one lookup. Accepts a null channel and a null status pointer, and
// applies the same copy-over-entry rule as vlx_ebmap_eb_status.
const vlx_ebmap_rec *vlx_ebmap_ops_lookup(vortel_channel *ch, uint16_t eb, uint32_t *status)
{
    vlx_ebmap *map = ch != nullptr ? ch->ebmap : nullptr;
    if (map == nullptr || eb >= map->num_ebs) {
        if (status != nullptr)
            *status = VLX_EBMAP_RETIRED;
        return nullptr;
    }
    if (status != nullptr)
        *status = (eb == map->loc[0].eb || eb == map->loc[1].eb) ? VLX_EBMAP_COPY : map->entries[eb].status;
    return &map->entries[eb];
}

// Derives everything that depends on the pad masks of one bank: parity pad, data pads, raw and
// data page size and the split between planes. It must run again after any change to the masks,
// the seed or the uniform sizes. The parity pad and data mask are taken from plane 0, while the
// sizes use each plane's own mask.
void vlx_ebmap_bank_capacity_compute(vortel_channel *ch, vlx_ebmap_rec *e, uint32_t eb, uint32_t bank)
{
    if (bank >= KELVANE_MAX_BANKS)
        return;
    const kelvane_channel_geometry &g = ch->geometry;
    const uint32_t m = e->plane_pad_mask[bank][0];
    const vlx_ebmap *map = ch->ebmap;
    // Without a raw page size there is nothing to compute from, so the fixed sizes given to
    // vlx_ebmap_create_uniform are used as they are. A zero uniform_raw_bytes means they have not
    // been set yet.
    if (g.raw_page_size == 0 && map != nullptr && map->uniform_raw_bytes != 0) {
        e->parity_pad[bank] = VLX_EBMAP_NO_PAD;
        e->data_pad_mask[bank] = m;
        e->raw_page_bytes[bank] = map->uniform_raw_bytes;
        e->data_page_bytes[bank] = map->uniform_data_bytes;
        e->plane_split[bank][0] = map->uniform_raw_bytes;
        e->plane_split[bank][1] = 0;
        kelvane_eb_capacity_reset(ch, (uint16_t)eb);
        return;
    }
    // Whole 32-bit words are stored, so the request path never reads a torn value.
    const uint32_t parity = vlx_ebmap_parity_pad_select(g.parity_pads, g.total_pads, m, e->seed);
    e->parity_pad[bank] = parity;
    // Without parity pads the data pads are simply the lowest ones that are good. Otherwise every
    // good pad except the chosen parity pad carries data; a parity value of 32 or more, which
    // could not be shifted, leaves the mask whole.
    if (g.parity_pads == 0)
        e->data_pad_mask[bank] = m & low_bits(g.data_pads);
    else
        e->data_pad_mask[bank] = parity < 32 ? m & ~(1u << parity) : m;
    kelvane_eb_capacity_reset(ch, (uint16_t)eb);
    const uint32_t planes = ch->ebmap != nullptr ? planes_of(ch->ebmap) : 1;
    uint32_t usable[KELVANE_MAX_PLANES] = {0, 0};
    for (uint32_t p = 0; p < planes; p++) {
        // Parity pads are taken off in each plane, and the count stops at 0 instead of wrapping.
        // With 24 good pads, 1 parity pad and 9216 raw bytes per page, the plane offers 23 * 9216
        // = 211968 bytes.
        uint32_t good = popcount(e->plane_pad_mask[bank][p]);
        if (good != 0)
            good = good > g.parity_pads ? good - g.parity_pads : 0;
        usable[p] = good * g.raw_page_size;
    }
    // Pages are made of whole raw chunks, and the data size follows from their number: a raw page
    // of 8800 with 1100 raw and 1024 data bytes per chunk holds 8 chunks, or 8192 data bytes. A
    // raw chunk size of 0 makes all sizes 0.
    const uint32_t rc = g.ecc_chunk_size_raw;
    const uint32_t align = g.ecc_align_unit ? g.ecc_align_unit : 1;
    uint32_t raw, split0, split1;
    if (planes == 1) {
        raw = raw_fit(usable[0], rc, g.ecc_align_unit);
        split0 = raw;
        split1 = 0;
    } else {
        // The planes are added before rounding, so a chunk may straddle them and less is lost than
        // by rounding each plane separately.
        const uint32_t t = rc ? (usable[0] + usable[1]) / rc * rc : 0;
        const kelvane_eb_info *ei = ch->eb_info != nullptr && eb < g.num_erase_blocks ? &ch->eb_info[eb] : nullptr;
        // Flagged blocks may split unevenly: the page only has to meet the plain alignment, plane
        // 0 gets its aligned share and plane 1 the rest. A raw page of 8808 with align 8 becomes
        // 4400 and 4408.
        if (ei != nullptr && (ei->flags & KELVANE_EB_PLANE_SPLIT)) {
            raw = raw_fit(t, rc, g.ecc_align_unit);
            split0 = raw / planes / align * align;
            split1 = raw - split0;
        } else {
            // Asking for a multiple of align times planes makes the equal shares aligned as well:
            // with align 8 and two planes, 8800 passes and gives 4400 each, while 8808 would be
            // rejected.
            raw = raw_fit(t, rc, align * planes);
            split0 = split1 = raw / planes;
        }
    }
    e->raw_page_bytes[bank] = raw;
    e->plane_split[bank][0] = split0;
    e->plane_split[bank][1] = split1;
    // Read by the log's capacity figures on other threads.
    KVLX_STORE_RELAXED(&e->data_page_bytes[bank], rc ? raw / rc * g.ecc_chunk_size : 0);
    kelvane_eb_capacity_reset(ch, (uint16_t)eb);
}

void vlx_ebmap_bank_capacity_update(vortel_channel *ch, uint32_t bank, uint32_t eb)
{
    vlx_ebmap_rec *e = vlx_ebmap_entry(ch, eb);
    if (e != nullptr)
        vlx_ebmap_bank_capacity_compute(ch, e, eb & 0xffff, bank);
}

// The argument called plane selects a bank here. Returns the number of good pads left in that
// bank's plane 0, or -22.
int vlx_ebmap_compute_plane(vortel_channel *ch, uint32_t plane, uint16_t eb, vlx_ebmap_rec *e)
{
    // The entry is tested first: vlx_ebmap_plane_status passes null when the channel has no map,
    // and banks_of would then read through a null pointer.
    if (e == nullptr || plane >= banks_of(ch->ebmap))
        return -22;
    // The plane word is the authority: a pad retired there leaves every
    // plane mask of the bank.
    for (uint32_t p = 0; p < planes_of(ch->ebmap); p++)
        e->plane_pad_mask[plane][p] &= e->good_pad_mask[plane];
    vlx_ebmap_bank_capacity_compute(ch, e, eb, plane);
    return __builtin_popcount(e->plane_pad_mask[plane][0]);
}

// Not a plain query: it narrows the plane masks and rewrites the stored capacities on the way to
// the count.
int vlx_ebmap_plane_status(vortel_channel *ch, uint32_t plane, uint16_t eb)
{
    return vlx_ebmap_compute_plane(ch, plane, eb, vlx_ebmap_entry(ch, eb));
}

void vlx_ebmap_eb_summary(vortel_channel *ch, uint32_t eb)
{
    vlx_ebmap_rec *e = vlx_ebmap_entry(ch, eb);
    if (e == nullptr)
        return;
    eb &= 0xffff;
    kelvane_eb_info *ei = ch->eb_info != nullptr && eb < ch->geometry.num_erase_blocks ? &ch->eb_info[eb] : nullptr;
    vortel_spin_lock_irqsave(&ch->ecc_count_lock);
    if (ei != nullptr) {
        kvlx_memset(ei->chip_status, 0, sizeof(ei->chip_status));
        kvlx_memset(ei->chip_marked, 0, sizeof(ei->chip_marked));
    }
    vortel_spin_unlock_irqrestore(&ch->ecc_count_lock);
    for (uint32_t b = 0; b < banks_of(ch->ebmap); b++) {
        if (ei != nullptr)
            ei->read_errors[b] = 0;
        // Assigned rather than and-ed as in vlx_ebmap_compute_plane, so a pad cleared only in a
        // plane mask comes back if the bank's word still has it.
        for (uint32_t p = 0; p < planes_of(ch->ebmap); p++)
            e->plane_pad_mask[b][p] = e->good_pad_mask[b];
        vlx_ebmap_bank_capacity_compute(ch, e, eb, b);
    }
}

// Gives good pads as a percentage of those needed after the reserve. For 100 blocks, 4 banks and
// 24 pads, 9600 are needed; a reserve of 500 lowers that to 9120, and 8208 good pads give 90.
// Returns -22 without a map and -2 when it has no blocks.
int vlx_ebmap_usable_units(vortel_channel *ch, uint32_t *result)
{
    vlx_ebmap *map = ch->ebmap;
    if (map == nullptr)
        return -22;
    if (map->num_ebs == 0)
        return -2;
    const uint64_t needed = (uint64_t)map->num_ebs * banks_of(map) * map->total_pads;
    uint64_t good = 0;
    for (uint32_t eb = 0; eb < map->num_ebs; eb++) {
        const vlx_ebmap_rec &e = map->entries[eb];
        // Only retired blocks are left out; blocks with any other status contribute their good
        // pads.
        if (e.status == VLX_EBMAP_RETIRED)
            continue;
        for (uint32_t b = 0; b < banks_of(map); b++)
            good += popcount(e.good_pad_mask[b] & low_bits(map->total_pads));
    }
    // The reserve is in hundredths of a percent. At the limit of 10000 the base is 0, which is
    // reported as 100 instead of dividing by it.
    uint32_t reserve = ch->capacity_reserve > 10000 ? 10000 : ch->capacity_reserve;
    uint64_t base = needed * (10000 - reserve) / 10000;
    uint64_t pct = base == 0 ? 100 : good * 100 / base;
    if (pct > 100)
        pct = 100;
    if (result != nullptr)
        *result = (uint32_t)pct;
    return 0;
}

// Any existing map is replaced. The given sizes apply only when the geometry has no raw page size;
// otherwise the ordinary map is returned and they are ignored.
int vlx_ebmap_create_uniform(vortel_channel *ch, uint32_t data_bytes, uint32_t raw_bytes)
{
    if (ch->ebmap != nullptr)
        vlx_ebmap_destroy(ch);
    // Such channels have no scrambler to set up.
    ch->scrambler_on = 1;
    int rc = vlx_ebmap_create(ch);
    if (rc != 0)
        return rc;
    vlx_ebmap *map = ch->ebmap;
    if (ch->geometry.raw_page_size != 0)
        return 0;
    map->uniform_data_bytes = data_bytes;
    map->uniform_raw_bytes = raw_bytes != 0 ? raw_bytes : data_bytes;
    // Creation ran before the uniform sizes were known, so the capacities are computed again, and
    // the page buffers are then grown to fit them.
    for (uint32_t eb = 0; eb < map->num_ebs; eb++)
        for (uint32_t b = 0; b < KELVANE_MAX_BANKS; b++)
            vlx_ebmap_bank_capacity_compute(ch, &map->entries[eb], eb, b);
    rc = size_page_buffers(ch, map);
    if (rc != 0)
        vlx_ebmap_destroy(ch);
    return rc;
}

// Changes the status alone; the pad masks and page sizes of the block stay as they were.
void vlx_ebmap_set_status(vortel_channel *ch, uint32_t eb, uint8_t status)
{
    vlx_ebmap_rec *e = vlx_ebmap_entry(ch, eb);
    if (e == nullptr)
        return;
    e->status = status;
    if (ch->eb_info != nullptr)
        kelvane_eb_capacity_reset(ch, (uint16_t)(eb & 0xffff));
}

void vlx_ebmap_set_pad_bad(vortel_channel *ch, uint32_t eb, uint32_t bank, uint32_t plane, uint32_t pad)
{
    vlx_ebmap_rec *e = vlx_ebmap_entry(ch, eb);
    // The limit of 32 keeps the shifts below defined.
    if (e == nullptr || bank >= KELVANE_MAX_BANKS || plane >= KELVANE_MAX_PLANES || pad >= 32)
        return;
    // The pad leaves the named plane at once, and the bank's word as well: clearing pad 5 turns
    // 0x00ffffff into 0x00ffffdf. Other planes keep it until vlx_ebmap_compute_plane or
    // vlx_ebmap_eb_summary applies the bank's word to them.
    e->plane_pad_mask[bank][plane] &= ~(1u << pad);
    e->good_pad_mask[bank] &= ~(1u << pad);
    vlx_ebmap_bank_capacity_compute(ch, e, eb & 0xffff, bank);
}

void vlx_ebmap_set_seed(vortel_channel *ch, uint32_t eb, uint16_t seed)
{
    vlx_ebmap_rec *e = vlx_ebmap_entry(ch, eb);
    if (e == nullptr)
        return;
    e->seed = seed;
    // The seed feeds the parity pad selection, so parity pad and data mask have to be derived
    // again for each bank.
    for (uint32_t b = 0; b < banks_of(ch->ebmap); b++)
        vlx_ebmap_bank_capacity_compute(ch, e, eb & 0xffff, b);
}
