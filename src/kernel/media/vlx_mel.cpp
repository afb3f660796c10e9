// The media event log: records in memory, the events that change the map,
// the replay of a copy's log and the query.
#include "media/vlx_ebmap.h"

#include "engine/kelvane_addr.h"
#include "engine/vlx_channel_client_ops.h"
#include "platform/kvlx_log.h"
#include "platform/kvlx_time.h"
#include "platform/kvlx_util.h"
#include "platform/kvlx_vmalloc.h"
#include "platform/vlx_state.h"

namespace {

uint16_t get16(const uint8_t *p)
{
    return (uint16_t)(p[0] | (p[1] << 8));
}

void put16(uint8_t *p, uint16_t v)
{
    p[0] = (uint8_t)v;
    p[1] = (uint8_t)(v >> 8);
}

void put32(uint8_t *p, uint32_t v)
{
    for (int i = 0; i < 4; i++)
        p[i] = (uint8_t)(v >> (8 * i));
}

uint32_t get32(const uint8_t *p)
{
    return (uint32_t)p[0] | ((uint32_t)p[1] << 8) | ((uint32_t)p[2] << 16) | ((uint32_t)p[3] << 24);
}

void put64(uint8_t *p, uint64_t v)
{
    for (int i = 0; i < 8; i++)
        p[i] = (uint8_t)(v >> (8 * i));
}

uint32_t popcount(uint32_t v)
{
    return (uint32_t)__builtin_popcount(v);
}

uint32_t planes_of(const vortel_channel *ch)
{
    uint32_t p = ch->geometry.planes;
    return p == 0 ? 1 : (p > KELVANE_MAX_PLANES ? KELVANE_MAX_PLANES : p);
}

uint32_t banks_of(const vortel_channel *ch)
{
    uint32_t b = ch->geometry.banks;
    return b > KELVANE_MAX_BANKS ? KELVANE_MAX_BANKS : b;
}

// Pad numbers of the channel: bank x (planes x total pads) + plane x total pads + pad.
uint32_t pad_numbers(const vortel_channel *ch)
{
    uint32_t n = banks_of(ch) * planes_of(ch) * ch->geometry.total_pads;
    return n > KELVANE_MAX_CHIPS ? KELVANE_MAX_CHIPS : n;
}

bool channel_bad(vortel_channel *ch)
{
    return KVLX_LOAD_ACQUIRE(&ch->chan_state.state) == VORTEL_CHANNEL_BAD;
}

vlx_mel_chunk *chunk_get(vlx_ebmap *map, int prealloc)
{
    vlx_mel_chunk *c;
    if (prealloc) {
        c = map->free_chunks;
        if (c != nullptr)
            map->free_chunks = c->next;
    } else {
        c = static_cast<vlx_mel_chunk *>(kvlx_vmalloc(sizeof(vlx_mel_chunk)));
    }
    if (c != nullptr) {
        c->next = nullptr;
        c->used = 0;
    }
    return c;
}

int copy_of(const vlx_ebmap *map, uint32_t eb)
{
    if (eb == map->loc[0].eb)
        return 0;
    if (eb == map->loc[1].eb)
        return 1;
    return -1;
}

// A write caused by an event: nothing while writes are held or while the
// map never came from the media (the change stays in memory, dirty).
int event_write(vortel_channel *ch, int force)
{
    vlx_ebmap *map = ch->ebmap;
    if (map->hold || !map->loaded)
        return 0;
    return vlx_ebmap_write(ch, force);
}

void apply_upset_counts(vortel_channel *ch, uint32_t c0, uint32_t c1, uint32_t c2)
{
    kvlx_atomic_add((int32_t)c0, &ch->upset_counts[0]);
    kvlx_atomic_add((int32_t)c1, &ch->upset_counts[1]);
    kvlx_atomic_add((int32_t)c2, &ch->upset_counts[2]);
}

// Counts that an upset record of the in-memory log carries.
void log_upset_counts(uint32_t *to, uint32_t c0, uint32_t c1, uint32_t c2)
{
    to[0] += c0;
    to[1] += c1;
    to[2] += c2;
}

// The failure mask of an erase block's record, read under the count lock.
bool failure_mask(vortel_channel *ch, uint32_t eb, uint32_t mask[VLX_MEL_PAD_WORDS], uint8_t levels[KELVANE_MAX_CHIPS])
{
    kvlx_memset(mask, 0, VLX_MEL_PAD_WORDS * 4);
    if (ch->eb_info == nullptr || eb >= ch->geometry.num_erase_blocks)
        return false;
    bool any = false;
    vortel_spin_lock_irqsave(&ch->ecc_count_lock);
    const kelvane_eb_info *ei = &ch->eb_info[eb];
    for (uint32_t w = 0; w < VLX_MEL_PAD_WORDS; w++) {
        mask[w] = ei->chip_marked[w];
        any = any || mask[w] != 0;
    }
    if (levels != nullptr)
        kvlx_memcpy(levels, ei->chip_status, KELVANE_MAX_CHIPS);
    vortel_spin_unlock_irqrestore(&ch->ecc_count_lock);
    for (uint32_t n = pad_numbers(ch); n < KELVANE_MAX_CHIPS; n++)
        mask[n / 32] &= ~(1u << (n % 32));
    for (uint32_t w = 0; w < VLX_MEL_PAD_WORDS && any; w++)
        if (mask[w] != 0)
            return true;
    return false;
}

uint32_t mask_count(const uint32_t *mask)
{
    uint32_t n = 0;
    for (uint32_t w = 0; w < VLX_MEL_PAD_WORDS; w++)
        n += popcount(mask[w]);
    return n;
}

vlx_mel_record *append_ecc_record(vortel_channel *ch, uint32_t eb, const uint32_t *mask, const uint8_t *levels)
{
    const uint32_t n = mask_count(mask);
    vlx_mel_record *r = vlx_mel_append(ch->ebmap, VLX_MEL_ECC, (uint16_t)(10 + 8 * n), ch->ebmap->pool != nullptr);
    if (r == nullptr)
        return nullptr;
    put16(r->payload, (uint16_t)eb);
    put32(r->payload + 2, n);
    uint8_t *item = r->payload + 6;
    for (uint32_t pad = 0; pad < KELVANE_MAX_CHIPS; pad++) {
        if (!(mask[pad / 32] & (1u << (pad % 32))))
            continue;
        put16(item, (uint16_t)pad);
        put16(item + 2, (uint16_t)eb);
        put32(item + 4, (uint32_t)(levels != nullptr ? levels[pad] : 0) | 0x80u);
        item += 8;
    }
    return r;
}

// The bank pad number of a channel-wide pad number, plane folded.
uint32_t fold_plane(const vortel_channel *ch, uint32_t pad)
{
    const uint32_t t = ch->geometry.total_pads ? ch->geometry.total_pads : 1;
    const uint32_t per_bank = planes_of(ch) * t;
    return pad / per_bank * per_bank + pad % t;
}

// The log's end, to take back records appended after it.
struct mel_mark {
    vlx_mel_chunk *tail;
    uint32_t used;
    uint32_t count;
};

mel_mark mel_mark_of(vlx_ebmap *map)
{
    vlx_mel_chunk *t = map->tail != nullptr ? map->tail : &map->first;
    return mel_mark{t, t->used, map->mel_count};
}

// Drops every record appended since the mark: the log is byte for byte as
// it was, chunks it took go back where they came from.
void mel_take_back(vlx_ebmap *map, const mel_mark &m)
{
    vlx_mel_chunk *c = m.tail->next;
    while (c != nullptr) {
        vlx_mel_chunk *next = c->next;
        if (map->pool != nullptr) {
            c->next = map->free_chunks;
            c->used = 0;
            map->free_chunks = c;
        } else {
            kvlx_vfree(c, sizeof(*c));
        }
        c = next;
    }
    m.tail->next = nullptr;
    m.tail->used = m.used;
    map->tail = m.tail;
    map->mel_count = m.count;
}

} // namespace

uint32_t vlx_mel_bytes(const vlx_ebmap *map)
{
    uint32_t n = 0;
    for (const vlx_mel_chunk *c = &map->first; c != nullptr; c = c->next)
        n += c->used;
    return n;
}

vlx_mel_record *vlx_mel_append(vlx_ebmap *map, uint16_t type, uint16_t size, int prealloc)
{
    if (size < sizeof(vlx_mel_record) || size > VLX_MEL_CHUNK_DATA)
        return nullptr;
    if (map->tail == nullptr)
        map->tail = &map->first;
    vlx_mel_chunk *c = map->tail;
    if (c->used + size > VLX_MEL_CHUNK_DATA) {
        vlx_mel_chunk *n = chunk_get(map, prealloc);
        if (n == nullptr)
            return nullptr;
        c->next = n;
        map->tail = n;
        c = n;
    }
    uint8_t *at = c->data + c->used;
    kvlx_memset(at, 0, size);
    put16(at, type);
    put16(at + 2, size);
    c->used += size;
    map->mel_count++;
    return reinterpret_cast<vlx_mel_record *>(at);
}

void vlx_mel_clear(vlx_ebmap *map, int prealloc)
{
    vlx_mel_chunk *c = map->first.next;
    while (c != nullptr) {
        vlx_mel_chunk *next = c->next;
        if (prealloc) {
            c->next = map->free_chunks;
            map->free_chunks = c;
        } else {
            kvlx_vfree(c, sizeof(*c));
        }
        c = next;
    }
    map->first.next = nullptr;
    map->first.used = 0;
    map->tail = &map->first;
    map->mel_count = 0;
    map->upset_records = 0;
    // Upsets of a log that is gone stay counted: only a replay counts
    // them again, and the load takes them back before it replays.
    kvlx_memset(map->saved_upsets, 0, sizeof(map->saved_upsets));
    kvlx_memset(map->unsaved_upsets, 0, sizeof(map->unsaved_upsets));
    for (int k = 0; k < 2; k++) {
        map->cursor_chunk[k] = &map->first;
        map->cursor_off[k] = 0;
    }
}

int vlx_mel_append_context(vortel_channel *ch, uint16_t eb, const int64_t *context)
{
    vlx_ebmap *map = ch->ebmap;
    const int prealloc = map->pool != nullptr;
    int64_t erase_count = context != nullptr ? context[0] : -1;
    if (erase_count == -1 && eb != KELVANE_NO_EB && ch->eb_info != nullptr && eb < ch->geometry.num_erase_blocks)
        erase_count = ch->eb_info[eb].erase_count;
    if (erase_count != -1) {
        vlx_mel_record *r = vlx_mel_append(map, VLX_MEL_ERASE_COUNT, 12, prealloc);
        if (r == nullptr)
            return -12;
        put64(r->payload, (uint64_t)erase_count);
    }
    uint64_t written = context != nullptr && context[1] != 0 ? (uint64_t)context[1] : ch->bytes_written >> 30;
    vlx_mel_record *r = vlx_mel_append(map, VLX_MEL_BYTES_WRITTEN, 12, prealloc);
    if (r == nullptr)
        return -12;
    put64(r->payload, written);
    uint64_t when = context != nullptr && context[2] != 0 ? (uint64_t)context[2] : vortel_getwallclocktime();
    r = vlx_mel_append(map, VLX_MEL_TIME, 12, prealloc);
    if (r == nullptr)
        return -12;
    put64(r->payload, when);
    return 1;
}

int vlx_mel_apply_record(vortel_channel *ch, const vlx_mel_record *rec)
{
    const uint8_t *b = reinterpret_cast<const uint8_t *>(rec);
    const uint16_t type = get16(b);
    if (type != VLX_MEL_RETIRE_EB && type != VLX_MEL_RETIRE_PADS)
        return 0;
    const uint32_t eb = get16(b + 4);
    vlx_ebmap_rec *e = vlx_ebmap_entry(ch, eb);
    // An action on a block the map does not have changes nothing.
    if (e == nullptr)
        return 0;
    vortel_spin_lock(&ch->queues.issue_lock);
    if (type == VLX_MEL_RETIRE_EB) {
        e->status = VLX_EBMAP_RETIRED;
        kelvane_eb_capacity_reset(ch, (uint16_t)eb);
    } else {
        const uint8_t *mask = b + 6;
        const uint32_t t = ch->geometry.total_pads ? ch->geometry.total_pads : 1;
        const uint32_t per_bank = planes_of(ch) * t;
        const uint32_t limit = pad_numbers(ch);
        for (uint32_t n = 0; n < limit; n++) {
            if (!(mask[n / 8] & (1u << (n % 8))))
                continue;
            e->good_pad_mask[n / per_bank] &= ~(1u << (n % t));
        }
        vlx_ebmap_eb_summary(ch, eb);
    }
    vortel_spin_unlock(&ch->queues.issue_lock);
    return 0;
}

int vlx_ebmap_retire_pad(vortel_channel *ch, uint32_t eb, uint32_t bank_pad)
{
    vlx_ebmap *map = ch->ebmap;
    if (map == nullptr)
        return -22;
    vlx_ebmap_rec *e = vlx_ebmap_entry(ch, eb);
    if (e == nullptr || (eb & 0xffff) != eb)
        return -22;
    const uint32_t t = ch->geometry.total_pads;
    const uint32_t per_bank = planes_of(ch) * t;
    if (t == 0 || bank_pad >= pad_numbers(ch))
        return -22;
    const uint32_t bank = bank_pad / per_bank;
    const uint32_t pad = bank_pad % per_bank % t;
    if (!(e->good_pad_mask[bank] & (1u << pad)))
        return 1;
    const int prealloc = map->pool != nullptr;
    vlx_mel_record *r;
    int retired_block = popcount(e->good_pad_mask[bank]) <= ch->geometry.min_pads;
    if (retired_block) {
        r = vlx_mel_append(map, VLX_MEL_RETIRE_EB, 6, prealloc);
        if (r == nullptr)
            return -12;
        put16(r->payload, (uint16_t)eb);
    } else {
        r = vlx_mel_append(map, VLX_MEL_RETIRE_PADS, 66, prealloc);
        if (r == nullptr)
            return -12;
        put16(r->payload, (uint16_t)eb);
        for (uint32_t p = 0; p < planes_of(ch); p++) {
            const uint32_t n = bank * per_bank + p * t + pad;
            r->payload[2 + n / 8] |= (uint8_t)(1u << (n % 8));
        }
    }
    int rc = vlx_mel_apply_record(ch, r);
    if (rc != 0)
        return rc;
    return retired_block ? 0 : 1;
}

int vlx_ebmap_retire_copy_pads(vortel_channel *ch, uint32_t copy, const uint32_t *mask)
{
    vlx_ebmap *map = ch->ebmap;
    if (map == nullptr || copy > 1)
        return -22;
    map->rewrite[copy] = 1;
    vlx_ebmap_rec *e = vlx_ebmap_entry(ch, map->loc[copy].eb);
    if (e == nullptr)
        return 0;
    const uint32_t t = ch->geometry.total_pads ? ch->geometry.total_pads : 1;
    const uint32_t per_bank = planes_of(ch) * t;
    vortel_spin_lock(&ch->queues.issue_lock);
    if (mask != nullptr) {
        for (uint32_t n = 0; n < pad_numbers(ch); n++)
            if (mask[n / 32] & (1u << (n % 32)))
                e->good_pad_mask[n / per_bank] &= ~(1u << (n % t));
    }
    vlx_ebmap_eb_summary(ch, map->loc[copy].eb);
    vortel_spin_unlock(&ch->queues.issue_lock);
    for (uint32_t b = 0; b < banks_of(ch); b++)
        if (popcount(e->good_pad_mask[b]) <= ch->geometry.min_pads)
            return -28;
    return 0;
}

int vlx_ebmap_apply_errors(vortel_channel *ch, uint32_t eb, const int64_t *context)
{
    vlx_ebmap *map = ch->ebmap;
    if (map == nullptr || channel_bad(ch) || vlx_ebmap_entry(ch, eb) == nullptr || (eb & 0xffff) != eb)
        return -22;
    uint32_t mask[VLX_MEL_PAD_WORDS];
    uint8_t levels[KELVANE_MAX_CHIPS];
    if (!failure_mask(ch, eb, mask, levels))
        return 1;
    vortel_mutex_lock(&map->lock);
    vlx_mel_apply_notes(ch);
    int result = 1;
    if (append_ecc_record(ch, eb, mask, levels) == nullptr) {
        result = -12;
    } else {
        for (uint32_t n = 0; n < KELVANE_MAX_CHIPS && result >= 0; n++) {
            if (!(mask[n / 32] & (1u << (n % 32))))
                continue;
            if (map->entries[eb].status == VLX_EBMAP_RETIRED)
                break;
            int rc = vlx_ebmap_retire_pad(ch, eb, fold_plane(ch, n));
            if (rc < result)
                result = rc;
        }
        if (result >= 0) {
            int rc = vlx_mel_append_context(ch, (uint16_t)eb, context);
            if (rc < 0)
                result = rc;
        }
    }
    int w = event_write(ch, 0);
    if (w < 0)
        result = w;
    vortel_mutex_unlock(&map->lock);
    return result;
}

int vlx_ebmap_commit(vortel_channel *ch, uint32_t eb)
{
    return vlx_ebmap_apply_errors(ch, eb, nullptr);
}

int vlx_mel_record_failure(vortel_channel *ch, uint32_t eb, int report)
{
    vlx_ebmap *map = ch->ebmap;
    if (map == nullptr)
        return -22;
    const int k = copy_of(map, eb);
    if (k < 0) {
        kvlx_print("<3>vlxerr %s: MEL code alerted with invalid LEB %d  (%d %d)\n", vortel_channel_bus_name(ch), (int)eb,
                   (int)map->loc[0].eb, (int)map->loc[1].eb);
        return -22;
    }
    if (report == 0)
        return 0;
    uint32_t mask[VLX_MEL_PAD_WORDS];
    uint8_t levels[KELVANE_MAX_CHIPS];
    if (failure_mask(ch, eb, mask, levels)) {
        // The report and its action go in together or not at all: a report
        // whose retirement is missing would replay as a block still good.
        const mel_mark mark = mel_mark_of(map);
        if (append_ecc_record(ch, eb, mask, levels) == nullptr)
            return -12;
        vlx_mel_record *r = vlx_mel_append(map, VLX_MEL_RETIRE_PADS, 66, map->pool != nullptr);
        if (r == nullptr) {
            mel_take_back(map, mark);
            return -12;
        }
        put16(r->payload, (uint16_t)eb);
        for (uint32_t n = 0; n < KELVANE_MAX_CHIPS; n++)
            if (mask[n / 32] & (1u << (n % 32)))
                r->payload[2 + n / 8] |= (uint8_t)(1u << (n % 8));
    }
    return vlx_ebmap_retire_copy_pads(ch, (uint32_t)k, mask);
}

int vlx_mel_apply_notes(vortel_channel *ch)
{
    vlx_ebmap *map = ch->ebmap;
    if (map == nullptr)
        return -22;
    int result = 0;
    for (int slot = 0; slot < 2; slot++) {
        vortel_spin_lock_irqsave(&map->note_lock);
        const uint16_t eb = map->noted[slot];
        vortel_spin_unlock_irqrestore(&map->note_lock);
        if (eb == KELVANE_NO_EB)
            continue;
        int rc = vlx_mel_record_failure(ch, eb, 1);
        if (rc == -12) {
            if (result == 0)
                result = rc;
            continue; // recorded by a later holder
        }
        // A failure completion reports while the note is applied asks for
        // the block again: its note stays.
        vortel_spin_lock_irqsave(&map->note_lock);
        if (map->noted[slot] == eb && !map->renoted[slot])
            map->noted[slot] = KELVANE_NO_EB;
        map->renoted[slot] = 0;
        vortel_spin_unlock_irqrestore(&map->note_lock);
        if (rc < 0 && result == 0)
            result = rc;
    }
    return result;
}

void vlx_mel_uncount_upsets(vortel_channel *ch)
{
    vlx_ebmap *map = ch->ebmap;
    if (map == nullptr)
        return;
    for (int k = 0; k < 3; k++) {
        kvlx_atomic_sub((int32_t)map->saved_upsets[k], &ch->upset_counts[k]);
        map->saved_upsets[k] = 0;
    }
}

void vlx_mel_upsets_saved(vlx_ebmap *map)
{
    for (int k = 0; k < 3; k++) {
        map->saved_upsets[k] += map->unsaved_upsets[k];
        map->unsaved_upsets[k] = 0;
    }
}

int vlx_mel_add_fpga_upset(vortel_channel *ch, uint64_t value, uint32_t c0, uint32_t c1, uint32_t c2)
{
    vlx_ebmap *map = ch->ebmap;
    if (map == nullptr)
        return -22;
    if (c0 == 0 && c1 == 0 && c2 == 0)
        return 0;
    vortel_mutex_lock(&map->lock);
    vlx_mel_apply_notes(ch);
    apply_upset_counts(ch, c0, c1, c2);
    int rc = 0;
    if (map->upset_records >= VLX_MEL_MAX_UPSET_RECORDS) {
        rc = -7;
    } else {
        vlx_mel_record *r = vlx_mel_append(map, VLX_MEL_FPGA_UPSET, 24, map->pool != nullptr);
        if (r == nullptr) {
            rc = -12;
        } else {
            put64(r->payload, value);
            put32(r->payload + 8, c0);
            put32(r->payload + 12, c1);
            put32(r->payload + 16, c2);
            map->upset_records++;
            log_upset_counts(map->unsaved_upsets, c0, c1, c2);
            event_write(ch, 0);
        }
    }
    vortel_mutex_unlock(&map->lock);
    return rc;
}

int vlx_mel_apply_event(vortel_channel *ch, const vlx_mel_event *ev)
{
    vlx_ebmap *map = ch->ebmap;
    if (map == nullptr || channel_bad(ch))
        return -22;
    if (ev->eb >= map->num_ebs) {
        kvlx_print("<3>vlxerr %s: ecc event: Invalid LEB %d passed in (%d blocks)\n", vortel_channel_bus_name(ch),
                   (int)ev->eb, (int)map->num_ebs);
        return -22;
    }
    const uint32_t eb = ev->eb;
    const int64_t context[3] = {ev->erase_count, (int64_t)ev->data_written, (int64_t)ev->time};
    const uint32_t limit = pad_numbers(ch);
    switch (ev->kind) {
    case 1: {
        if (ch->eb_info != nullptr && eb < ch->geometry.num_erase_blocks) {
            const uint32_t t = ch->geometry.total_pads ? ch->geometry.total_pads : 1;
            const uint32_t per_bank = planes_of(ch) * t;
            vortel_spin_lock_irqsave(&ch->ecc_count_lock);
            kelvane_eb_info *ei = &ch->eb_info[eb];
            for (uint32_t n = 0; n < limit; n++) {
                uint8_t level = ev->payload[n];
                if (level == 0)
                    continue;
                level |= 0x80;
                if (level > ei->chip_status[n]) {
                    ei->chip_status[n] = level;
                    ei->chip_marked[n / 32] |= 1u << (n % 32);
                    uint8_t &cnt = ch->pad_event_counts[n / per_bank][n % t];
                    if (cnt < 255)
                        cnt++;
                }
            }
            vortel_spin_unlock_irqrestore(&ch->ecc_count_lock);
        }
        int rc = vlx_ebmap_apply_errors(ch, eb, context);
        vortel_spin_lock(&ch->queues.issue_lock);
        vlx_ebmap_eb_summary(ch, eb);
        vortel_spin_unlock(&ch->queues.issue_lock);
        return rc <= 0 ? rc : 0;
    }
    case 2:
    case 3:
    case 4:
        return 0;
    case 5: {
        uint32_t listed[VLX_MEL_PAD_WORDS] = {};
        uint32_t k = 0;
        for (uint32_t n = 0; n < limit; n++) {
            if (get16(ev->payload + 2 * n) != 0xffff) {
                listed[n / 32] |= 1u << (n % 32);
                k++;
            }
        }
        vortel_mutex_lock(&map->lock);
        vlx_mel_apply_notes(ch);
        const int copy = copy_of(map, eb);
        int result = 0;
        if (copy >= 0) {
            int rc = vlx_ebmap_retire_copy_pads(ch, (uint32_t)copy, listed);
            if (rc != 0) {
                vortel_mutex_unlock(&map->lock);
                return rc;
            }
        }
        vlx_mel_record *r = vlx_mel_append(map, VLX_MEL_USER_FAILURE, (uint16_t)(26 + 4 * k), map->pool != nullptr);
        if (r == nullptr) {
            vortel_mutex_unlock(&map->lock);
            return -12;
        }
        put16(r->payload, (uint16_t)eb);
        kvlx_memcpy(r->payload + 2, ev->text, 16);
        put32(r->payload + 18, k);
        uint8_t *item = r->payload + 22;
        for (uint32_t n = 0; n < limit; n++) {
            if (!(listed[n / 32] & (1u << (n % 32))))
                continue;
            put16(item, (uint16_t)n);
            put16(item + 2, get16(ev->payload + 2 * n));
            item += 4;
        }
        if (copy < 0) {
            for (uint32_t n = 0; n < limit; n++) {
                if (!(listed[n / 32] & (1u << (n % 32))) || map->entries[eb].status == VLX_EBMAP_RETIRED)
                    continue;
                int rc = vlx_ebmap_retire_pad(ch, eb, fold_plane(ch, n));
                if (rc < 0 && result == 0)
                    result = rc;
            }
        }
        int rc = vlx_mel_append_context(ch, (uint16_t)eb, context);
        if (rc < 0 && result == 0)
            result = rc;
        rc = event_write(ch, copy >= 0);
        if (rc < 0 && result == 0)
            result = rc;
        vortel_spin_lock(&ch->queues.issue_lock);
        vlx_ebmap_eb_summary(ch, eb);
        vortel_spin_unlock(&ch->queues.issue_lock);
        vortel_mutex_unlock(&map->lock);
        return result;
    }
    case 6: {
        uint64_t value = 0;
        for (int i = 7; i >= 0; i--)
            value = value << 8 | ev->payload[i];
        return vlx_mel_add_fpga_upset(ch, value, get32(ev->payload + 8), get32(ev->payload + 12),
                                      get32(ev->payload + 16));
    }
    default:
        return -22;
    }
}

int vlx_mel_query(vortel_channel *ch, void *user_buf, const char *serial)
{
    vlx_ebmap *map = ch->ebmap;
    if (map == nullptr)
        return -22;
    uint8_t sz[4];
    if (kvlx_copy_from_user(sz, user_buf, 4) != 0)
        return -14;
    const uint32_t size = get32(sz);
    vortel_mutex_lock(&map->lock);
    vlx_mel_apply_notes(ch);
    const uint32_t need = VLX_MEL_QUERY_HEADER + vlx_mel_bytes(map);
    int rc = 0;
    if (size < need) {
        put32(sz, need + 4096);
        rc = kvlx_copy_to_user(user_buf, sz, 4) != 0 ? -14 : -28;
    } else {
        uint8_t head[VLX_MEL_QUERY_HEADER] = {};
        put32(head, need);
        put32(head + 4, map->total_pads);
        put32(head + 8, map->planes);
        put32(head + 12, map->banks);
        put32(head + 16, map->num_ebs);
        put32(head + 20, 3);
        put32(head + 24, get32(vlx_ebmap_header_image(map, 0) + 36));
        if (serial != nullptr)
            for (uint32_t i = 0; i < 128 && serial[i] != 0; i++)
                head[28 + i] = (uint8_t)serial[i];
        put32(head + 157, map->loc[0].eb);
        put32(head + 161, map->loc[1].eb);
        uint8_t *dst = static_cast<uint8_t *>(user_buf);
        if (kvlx_copy_to_user(dst, head, sizeof(head)) != 0)
            rc = -14;
        dst += sizeof(head);
        for (const vlx_mel_chunk *c = &map->first; c != nullptr && rc == 0; c = c->next) {
            if (c->used != 0 && kvlx_copy_to_user(dst, c->data, c->used) != 0)
                rc = -14;
            dst += c->used;
        }
    }
    vortel_mutex_unlock(&map->lock);
    return rc;
}

int vlx_mel_load_copy(vortel_channel *ch, uint16_t eb, uint8_t *page_buf, uint8_t *record_buf)
{
    vlx_ebmap *map = ch->ebmap;
    const uint32_t pages = vlx_ebmap_usable_pages(ch, eb);
    uint32_t have = 0; // bytes of the current record collected in record_buf
    uint32_t want = 4; // bytes the current record needs
    for (uint32_t page = 1; page < pages; page++) {
        const uint32_t len = vlx_ebmap_page_len(ch, eb, (uint16_t)page);
        int rc = map->media->read(ch, eb, (uint16_t)page, 0, page_buf, len, 0);
        if (rc != 0) {
            kvlx_print("<3>vlxerr %s: error %d reading %u bytes from MEL @ %u:%u (%u:%u).\n",
                       vortel_channel_bus_name(ch), rc, len, (unsigned)eb, page, (unsigned)eb, page * len);
            return rc;
        }
        uint32_t at = 0;
        while (at < len) {
            uint32_t take = want - have;
            if (take > len - at)
                take = len - at;
            kvlx_memcpy(record_buf + have, page_buf + at, take);
            have += take;
            at += take;
            if (have < want)
                break; // continues in the next page
            const uint16_t type = get16(record_buf);
            const uint16_t size = get16(record_buf + 2);
            if (want == 4) {
                if (type == VLX_MEL_END)
                    return 0;
                if (type == VLX_MEL_TRAILER) {
                    have = 0;
                    at = len; // the rest of the page is the pass's fill
                    break;
                }
                if (size < 4) {
                    kvlx_print("<3>vlxerr %s: media event log contains impossibly small entity.\n",
                               vortel_channel_bus_name(ch));
                    return -22;
                }
                if (size > VLX_MEL_MAX_RECORD) {
                    kvlx_print("<3>vlxerr %s: media event log contains impossibly large entity.\n",
                               vortel_channel_bus_name(ch));
                    return -22;
                }
                want = size;
                if (want > 4)
                    continue;
            }
            uint16_t fixed = size;
            if (type >= VLX_MEL_ERASE_COUNT && type <= VLX_MEL_TIME)
                fixed = 12;
            else if (type == VLX_MEL_RETIRE_EB)
                fixed = 6;
            else if (type == VLX_MEL_RETIRE_PADS)
                fixed = 66;
            vlx_mel_record *r = vlx_mel_append(map, type, fixed, map->pool != nullptr);
            if (r == nullptr) {
                kvlx_print("<3>vlxerr %s: new entity: out of memory.\n", vortel_channel_bus_name(ch));
                return -12;
            }
            kvlx_memcpy(r->payload, record_buf + 4, (size < fixed ? size : fixed) - 4u);
            if ((type >> 8) == 1) {
                rc = vlx_mel_apply_record(ch, r);
                if (rc != 0) {
                    kvlx_print("<3>vlxerr %s: cannot apply MEL action!\n", vortel_channel_bus_name(ch));
                    return rc;
                }
            } else if (type == VLX_MEL_FPGA_UPSET && fixed >= 24) {
                map->upset_records++;
                const uint32_t c0 = get32(r->payload + 8), c1 = get32(r->payload + 12), c2 = get32(r->payload + 16);
                apply_upset_counts(ch, c0, c1, c2);
                log_upset_counts(map->saved_upsets, c0, c1, c2);
            }
            have = 0;
            want = 4;
        }
    }
    return 0;
}

void vlx_mel_record_hook(vortel_channel *ch, uint16_t eb, int marked)
{
    vlx_ebmap *map = ch->ebmap;
    if (map == nullptr || !marked || copy_of(map, eb) < 0)
        return;
    vortel_spin_lock_irqsave(&map->note_lock);
    int slot = map->noted[0] == eb ? 0 : (map->noted[1] == eb ? 1 : -1);
    if (slot >= 0) {
        map->renoted[slot] = 1;
    } else {
        slot = map->noted[0] == KELVANE_NO_EB ? 0 : 1;
        map->noted[slot] = eb;
        map->renoted[slot] = 0;
    }
    vortel_spin_unlock_irqrestore(&map->note_lock);
}
