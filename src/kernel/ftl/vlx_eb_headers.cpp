// Erase-block headers: the header pass, the log-info table, relinking the
// chain, the free pool at attach, the wear at channel start and the
// erase-count operations.
#include "ftl/vlx_eb_headers.h"

#include <errno.h>

#include "engine/kelvane_addr.h"
#include "engine/vlx_ebmap_rec.h"
#include "engine/vlx_inline.h"
#include "engine/vlx_request_build.h"
#include "engine/vortel_channel.h"
#include "ftl/vlx_scan.h"
#include "media/kelvane_eq.h"
#include "media/vlx_ebmap.h"
#include "platform/kvlx_log.h"
#include "platform/kvlx_util.h"
#include "platform/kvlx_vmalloc.h"
#include "media/kelvane_media_ops.h"
#include "media/kelvane_pipeline.h"

namespace {

uint16_t eb_total(const vortel_channel *ch) { return (uint16_t)ch->geometry.num_erase_blocks; }

// Takes a snapshot under the state's own lock; the value may change once the lock is released.
int32_t func_of(vlx_leb_state *s)
{
    vortel_spin_lock_irqsave(&s->func.lock);
    int32_t v = s->func.state;
    vortel_spin_unlock_irqrestore(&s->func.lock);
    return v;
}

// Null when the channel has no table or eb is out of range, so callers test the result before
// using it.
kelvane_eb_info *eb_info(vortel_channel *ch, uint32_t eb)
{
    return ch->eb_info != nullptr && eb < ch->geometry.num_erase_blocks ? &ch->eb_info[eb] : nullptr;
}

void set_wear(vortel_channel *ch, uint32_t eb, uint32_t count, uint32_t time)
{
    kelvane_eb_info *ei = eb_info(ch, eb);
    if (ei == nullptr)
        return;
    KVLX_STORE(&ei->erase_count, count);
    KVLX_STORE(&ei->write_time, time);
    // Comes after both stores, so the reset runs with the new wear in place.
    kelvane_eq_eb_reset(ch, (uint16_t)eb);
}

// The number a mismatch line prints: the header key's word + 0x20000.
int ebo_of(const vlx_eb_header *h) { return (int)(uint32_t)((uint32_t)h->key + 0x20000u); }

void header_failed(vortel_channel *ch, uint16_t eb, const char *why)
{
    kvlx_print("<6>vlxinf %s: failed in reading eb headers at EB %d, corrupt eb header (%s)\n",
               vortel_channel_bus_name(ch), (int)eb, why);
}

// Blocks in these functions have no place in the chain. Corrupt ones are left out of this test
// because the relink has to count them.
bool skipped_in_relink(int32_t f)
{
    return f == VLX_LEB_FUNC_RETIRED || f == VLX_LEB_FUNC_USELESS || f == VLX_LEB_FUNC_ERASED;
}

} // namespace

uint32_t vlx_header_area_bytes(const vortel_channel *ch)
{
    uint32_t p = ch->geometry.ecc_chunk_size;
    if (p == 0)
        return 0;
    // One chunk for the prefix in front of the header, plus the header rounded up to whole chunks.
    // A header that fits in one 512-byte chunk gives 1024 bytes. A chunk size of 0 gives 0, which
    // the callers turn into -ENOMEM.
    return p * ((p + VLX_EB_HEADER_BYTES - 1) / p + 1);
}

void vlx_log_info_from_header(const vlx_eb_header *h, vlx_log_info *info)
{
    // The unreadable count belongs to the header pass, which may have raised it in slot 0 before
    // any header filled that slot, so it survives the clearing.
    uint32_t unreadable = info->unreadable;
    kvlx_memset(info, 0, sizeof(*info));
    info->unreadable = unreadable;
    info->index_type = h->index_type;
    // Flag bits are reduced to 0 or 1, so that the mismatch checks can compare these fields
    // directly.
    info->cache_format = (h->format_flags & VLX_FORMAT_CACHE) ? 1 : 0;
    info->sparse_format = (h->format_flags & VLX_FORMAT_SPARSE) ? 1 : 0;
    info->log_id = h->log_id;
    info->generation = h->generation;
    kvlx_memcpy(info->uuid, h->uuid, 16);
    info->sector_size = h->sector_size;
    info->sector_count = h->sector_count;
    info->pps_sectors = h->pps_sectors;
    info->persistent_trim = (h->features & VLX_FEATURE_PERSISTENT_TRIM) ? 1 : 0;
    info->atomic_writes = (h->features & VLX_FEATURE_ATOMIC_WRITES) ? 1 : 0;
}

// Finds the header's log id in the table, or takes the first slot whose id is 0. The table must
// therefore start zeroed, as vlx_read_eb_headers leaves it. A known log's header must agree with
// the slot, unless its generation differs.
int vlx_match_or_add_log_info(vortel_channel *ch, uint16_t eb, const vlx_eb_header *h, vlx_log_info *table,
                              int table_size)
{
    const char *name = vortel_channel_bus_name(ch);
    if (table_size < 1) {
        kvlx_print("<3>vlxerr Too many logs in channel, no room for log id: %d\n", (int)h->log_id);
        kvlx_print("<6>vlxinf %s: failed in reading eb headers at EB %d, too many logs in channel\n", name, (int)eb);
        return -EINVAL;
    }
    vlx_log_info *match = nullptr;
    for (int i = 0; i < table_size; i++) {
        if (table[i].log_id == h->log_id) {
            match = &table[i];
            break;
        }
        if (table[i].log_id == 0) {
            vlx_log_info_from_header(h, &table[i]);
            return 0;
        }
    }
    // Here each slot is taken by some other log id.
    if (match == nullptr) {
        kvlx_print("<3>vlxerr Too many logs in channel, no room for log id: %d\n", (int)h->log_id);
        for (int i = 0; i < table_size; i++)
            kvlx_print("<3>vlxerr Existing log %d id: %d\n", i, (int)table[i].log_id);
        kvlx_print("<6>vlxinf %s: failed in reading eb headers at EB %d, too many logs in channel\n", name, (int)eb);
        return -EINVAL;
    }
    // The newest generation wins the slot: with 3 recorded, a header of 4 replaces the whole
    // record, and a later header of 3 changes nothing. Both cases mark the channel's format as
    // unsupported but return 0, so the pass goes on to the remaining blocks.
    if (h->generation > match->generation) {
        vlx_log_info_from_header(h, match);
        KVLX_STORE(&ch->format_unsupported, 1u);
        return 0;
    }
    if (h->generation < match->generation) {
        KVLX_STORE(&ch->format_unsupported, 1u);
        return 0;
    }
    // Within one generation the headers have to describe the same log. Each difference is printed
    // before the failure is returned, so the log shows all of them for this block.
    vlx_log_info seen{};
    vlx_log_info_from_header(h, &seen);
    bool bad = false;
    if (seen.sector_size != match->sector_size) {
        kvlx_print("<6>vlxinf eb %d had sector size mismatch\n", ebo_of(h));
        bad = true;
    }
    if (seen.sector_count != match->sector_count) {
        kvlx_print("<6>vlxinf eb %d had capacity mismatch\n", ebo_of(h));
        bad = true;
    }
    if (seen.cache_format != match->cache_format) {
        kvlx_print("<6>vlxinf eb %d had cache format mismatch\n", ebo_of(h));
        bad = true;
    }
    if (seen.sparse_format != match->sparse_format) {
        kvlx_print("<6>vlxinf eb %d had sparse format mismatch\n", ebo_of(h));
        bad = true;
    }
    if (kvlx_memcmp(seen.uuid, match->uuid, 16) != 0) {
        kvlx_print("<6>vlxinf eb %d had volume id mismatch\n", ebo_of(h));
        bad = true;
    }
    if (bad) {
        kvlx_print("<3>vlxerr %s: Possible incomplete format detected.\n", name);
        header_failed(ch, eb, "vlx_match_or_add_log_info failed");
        return -EINVAL;
    }
    return 0;
}

// Classifies each erase block of the channel in states, which is indexed by block number and needs
// an entry for each one. A block with a good header gets its sequence and generation here but no
// function; vlx_relink_leb_headers sets CLOSED when it links the block.
int vlx_read_eb_headers(vortel_channel *ch, vlx_leb_state *states, vlx_log_info *table, int table_size, int retry)
{
    if (table != nullptr && table_size > 0)
        kvlx_memset(table, 0, sizeof(*table) * (size_t)table_size);
    const uint32_t bytes = vlx_header_area_bytes(ch);
    uint8_t *buf = bytes != 0 ? static_cast<uint8_t *>(kvlx_vmalloc(bytes)) : nullptr;
    if (buf == nullptr)
        return -ENOMEM;
    // Starts each pass clean, since vlx_match_or_add_log_info only ever sets this mark.
    KVLX_STORE(&ch->format_unsupported, 0u);
    const char *name = vortel_channel_bus_name(ch);
    int failures = 0;
    int rc = 0;
    for (uint32_t e = 0; e < eb_total(ch) && rc == 0; e++) {
        const uint16_t eb = (uint16_t)e;
        vlx_leb_state *s = &states[eb];
        // 1. Retired, or one of the map's copies.
        if (vlx_ebmap_eb_status(ch, eb) != VLX_EBMAP_GOOD) {
            vlx_leb_set_proc(s, VLX_LEB_PROC_BRICK);
            vlx_leb_set_func(s, VLX_LEB_FUNC_RETIRED);
            continue;
        }
        // 2. The header area.
        vlx_leb_set_proc(s, VLX_LEB_PROC_NORMAL);
        uint8_t *hdr = nullptr;
        int r = vlx_scan_locate_entry(ch, buf, eb, &hdr, retry ? VLX_LOCATE_RETRY : 0);
        // 3. Read failures: one corrupt erase block is tolerated.
        if (r != 0) {
            if (table != nullptr && table_size > 0)
                table[0].unreadable++;
            // If blocks 7 and 20 cannot be read, block 7 is marked corrupt and the pass goes on,
            // then block 20 ends it with -EINVAL. The unreadable count has reached 2 by then.
            if (++failures == 1) {
                vlx_leb_set_func(s, VLX_LEB_FUNC_CORRUPT);
                continue;
            }
            kvlx_print("<6>vlxinf %s: failed in reading eb headers at EB %d, corrupt eb header (read failed).\n",
                       name, (int)eb);
            rc = -EINVAL;
            break;
        }
        // 4. Erased, or not a header.
        if (hdr[0] == VLX_PKT_ERASED) {
            vlx_leb_set_func(s, VLX_LEB_FUNC_ERASED);
            continue;
        }
        if (hdr[0] != VLX_PKT_EB_HEADER) {
            kvlx_print("<6>vlxinf %s: failed in reading eb headers at EB %d, corrupt eb header (bogus opcode 0x%x)\n",
                       name, (int)eb, (unsigned)hdr[0]);
            rc = -EINVAL;
            break;
        }
        vlx_eb_header h;
        vlx_eb_header_decode(hdr, &h);
        // 5. Version.
        if (h.version < 5 || h.version > 0x5FF) {
            kvlx_print("<3>vlxerr %s: unsupported format version %d\n", name, (int)h.version);
            rc = -EBADF;
            break;
        }
        // 6. What the erase block keeps of its header.
        kelvane_eb_info *ei = eb_info(ch, eb);
        if (ei != nullptr)
            KVLX_STORE(&ei->write_time, h.write_time);
        kelvane_eq_eb_reset(ch, eb);
        // The relink orders the chain by this sequence number and compares this generation with
        // the log's.
        s->format_version = h.version;
        s->seq = h.sequence;
        s->generation = h.generation;
        // 7. Log id and the erase block the header names.
        bool bad = false;
        if (h.log_id != VLX_LOG_ID) {
            kvlx_print("<3>vlxerr EB %d has invalid log_id: %d\n", (int)eb, (int)h.log_id);
            bad = true;
        }
        if (vlx_eb_header_eb(&h) != eb) {
            kvlx_print("<3>vlxerr EB %d has EBO number mismatch: %d\n", (int)eb, ebo_of(&h));
            bad = true;
        }
        // Both checks have run by now, so a header that is wrong in both ways prints two lines.
        if (bad) {
            header_failed(ch, eb, "vlx_match_or_add_log_info failed");
            rc = -EINVAL;
            break;
        }
        // 8. - 10. A cache-format header is read like any other: its bit
        // goes into the log's information, and the attach builds the cache
        // layers on it.
        r = vlx_match_or_add_log_info(ch, eb, &h, table, table_size);
        if (r != 0) {
            rc = r;
            break;
        }
    }
    kvlx_vfree(buf, bytes);
    return rc;
}

// Rebuilds the log's chain of blocks in sequence order from what the header pass stored. The first
// loop finds the two ends and the second links from head to tail. With blocks 4, 5 and 6 at
// sequence 12, 10 and 11, the head is 5, the tail is 4 and the chain runs 5, 6, 4.
int vlx_relink_leb_headers(vlx_log *log, int lenient)
{
    vlx_leb_state *s = log->states;
    const char *name = vlx_log_dev_name(log);
    uint16_t head = VLX_NO_EB, tail = VLX_NO_EB;
    uint32_t corrupt = 0;
    bool foreign = false;
    const uint32_t first = log->first_eb, end = log->eb_count != 0 ? first + log->eb_count : first;
    for (uint32_t e = first; e < end; e++) {
        int32_t f = func_of(&s[e]);
        if (skipped_in_relink(f))
            continue;
        if (f == VLX_LEB_FUNC_CORRUPT) {
            // One corrupt block is tolerated, as in the header pass; a second one fails the relink
            // unless lenient is set.
            if (++corrupt > 1 && !lenient) {
                kvlx_print("<3>vlxerr %s: Unable to relink log -- too many corrupt lebs\n", name);
                log->corrupt_count = corrupt;
                return -EINVAL;
            }
            continue;
        }
        if (s[e].generation != log->info.generation) {
            foreign = true;
            continue;
        }
        // The strict comparisons let the lowest-numbered block win a tie at either end.
        if (head == VLX_NO_EB || s[e].seq < s[head].seq)
            head = (uint16_t)e;
        if (tail == VLX_NO_EB || s[e].seq > s[tail].seq)
            tail = (uint16_t)e;
    }
    log->corrupt_count = corrupt;
    // Refused before the chain is touched, so the log's old links stay as they were.
    if (foreign && !lenient) {
        KVLX_STORE(&log->channel->format_unsupported, 1u);
        return -EINVAL;
    }
    vortel_spin_lock_irqsave(&log->chain_lock);
    log->head = log->tail = VLX_NO_EB;
    log->chain_count = 0;
    log->chain_packets = 0;
    // No candidate at all, for example with every block erased, is a valid empty chain and not an
    // error.
    if (head == VLX_NO_EB) {
        vortel_spin_unlock_irqrestore(&log->chain_lock);
        return 0;
    }
    // From the head, each next link is the unlinked candidate with the
    // smallest sequence number above the current one (the lowest-numbered
    // on a tie). Sequence numbers only grow along the chain, so a block is
    // never taken twice; when nothing qualifies before the tail (a foreign
    // block shares a number), the last linked block becomes the tail.
    uint16_t cur = head;
    s[cur].prev = s[cur].next = VLX_NO_EB;
    log->head = cur;
    log->chain_count = 1;
    log->chain_packets = vlx_log_eb_packets(log, cur);
    // The chain lock is released around each vlx_leb_set_func here and in the loop. By then the
    // new link, the count and the packet total are in place, but log->tail stays VLX_NO_EB until
    // the walk ends.
    vortel_spin_unlock_irqrestore(&log->chain_lock);
    vlx_leb_set_func(&s[cur], VLX_LEB_FUNC_CLOSED);
    vortel_spin_lock_irqsave(&log->chain_lock);
    while (cur != tail) {
        uint16_t next = VLX_NO_EB;
        // Each link scans the log's whole range again, so the time grows with the number of linked
        // blocks times the size of the range.
        for (uint32_t e = first; e < end; e++) {
            int32_t f = func_of(&s[e]);
            if (skipped_in_relink(f) || f == VLX_LEB_FUNC_CORRUPT || e == cur)
                continue;
            if (s[e].seq <= s[cur].seq)
                continue;
            if (next == VLX_NO_EB || s[e].seq < s[next].seq)
                next = (uint16_t)e;
        }
        if (next == VLX_NO_EB)
            break;
        s[cur].next = next;
        s[next].prev = cur;
        s[next].next = VLX_NO_EB;
        log->chain_count++;
        log->chain_packets += vlx_log_eb_packets(log, next);
        vortel_spin_unlock_irqrestore(&log->chain_lock);
        vlx_leb_set_func(&s[next], VLX_LEB_FUNC_CLOSED);
        vortel_spin_lock_irqsave(&log->chain_lock);
        cur = next;
    }
    log->tail = cur;
    vortel_spin_unlock_irqrestore(&log->chain_lock);
    return 0;
}

// Runs after the relink, and hands the blocks to the pool in rising block number.
int vlx_link_erased_lebs(vlx_log *log)
{
    const uint32_t first = log->first_eb, end = log->eb_count != 0 ? first + log->eb_count : first;
    for (uint32_t e = first; e < end; e++)
        if (func_of(&log->states[e]) == VLX_LEB_FUNC_ERASED)
            vlx_free_pool_add(log, (uint16_t)e);
    return 0;
}

// Moves the log from SETUP through READING_EBS to LINKING_EBS around a strict relink, so a second
// corrupt block or a foreign generation fails the attach. On such a failure the state is not moved
// on.
int vlx_attach_relink_headers(vlx_log *log)
{
    if (!vlx_transition_state(&log->state, VLX_LOG_READING_EBS, 1, VLX_LOG_SETUP))
        return -EINVAL;
    int rc = vlx_relink_leb_headers(log, 0);
    if (rc != 0) {
        kvlx_print("<3>vlxerr %s: Failed attach for %s due to vlx_relink_leb_headers\n", vlx_log_dev_name(log),
                   log->name);
        return rc;
    }
    if (!vlx_transition_state(&log->state, VLX_LOG_LINKING_EBS, 1, VLX_LOG_READING_EBS))
        return -EINVAL;
    return 0;
}

int vlx_attach_link_erased(vlx_log *log)
{
    vlx_link_erased_lebs(log);
    vortel_spin_lock_irqsave(&log->chain_lock);
    // Comes after the pool has been filled, so the check sees the erased blocks, and it is made
    // under the chain lock.
    vlx_log_check_space(log);
    vortel_spin_unlock_irqrestore(&log->chain_lock);
    return 0;
}

// Sets each good block's wear from its header at channel start. A block that cannot be read is
// passed over and the walk goes on, so the result is 0 unless the buffer cannot be had.
int vlx_load_wear_from_eb_headers(vortel_channel *ch)
{
    const uint32_t bytes = vlx_header_area_bytes(ch);
    uint8_t *buf = bytes != 0 ? static_cast<uint8_t *>(kvlx_vmalloc(bytes)) : nullptr;
    if (buf == nullptr)
        return -ENOMEM;
    const uint32_t prefix = ch->geometry.ecc_chunk_size;
    const uint32_t banks = ch->geometry.banks < KELVANE_MAX_BANKS ? ch->geometry.banks : KELVANE_MAX_BANKS;
    const uint32_t planes = ch->geometry.planes < KELVANE_MAX_PLANES ? ch->geometry.planes : KELVANE_MAX_PLANES;
    bool seeded = false;
    for (uint32_t eb = 0; eb < eb_total(ch); eb++) {
        if (!vlx_ebmap_eb_is_good(ch, eb))
            continue;
        // 1. The prefix record, then the header area.
        int r = vlx_ebmap_read_mac_header(ch, (uint16_t)eb);
        // -2 stands for an erased block here, which is still a usable result; other errors drop
        // the block after its summary.
        bool erased = r == -2;
        if (r != 0 && !erased) {
            vlx_ebmap_eb_summary(ch, eb);
            continue;
        }
        if (erased) {
            vlx_ebmap_eb_summary(ch, eb);
        } else if (kelvane_raw_read_sync(ch, kelvane_chan_addr(0, (uint16_t)eb, 0), buf, bytes, 0) != 0) {
            continue;
        }
        const uint8_t *hdr = buf + prefix;
        // An erased block was not read into the buffer, which may still hold the previous block's
        // header. The erased test therefore has to come before the opcode test.
        const bool has_header = !erased && hdr[0] == VLX_PKT_EB_HEADER;
        vlx_eb_header h{};
        kelvane_eb_info *ei = eb_info(ch, eb);
        if (has_header) {
            // 2. Wear, reduced mark and plane masks.
            vlx_eb_header_decode(hdr, &h);
            set_wear(ch, eb, h.erase_count, h.write_time);
            // The block flags are used only from format version 0x400 on.
            if (h.version >= 0x400 && ei != nullptr) {
                if ((h.eb_flags & VLX_EB_FLAG_REDUCED) && ch->reduced_op_threshold != 0) {
                    kvlx_set_bit(0, &ei->flags);
                    kelvane_eb_capacity_reset(ch, (uint16_t)eb);
                }
                // The test-and-set makes the plane status run only when the mark is new on this
                // block.
                if ((h.eb_flags & VLX_EB_FLAG_ALWAYS) && !kvlx_test_and_set_bit(4, &ei->flags))
                    for (uint32_t b = 0; b < banks; b++)
                        vlx_ebmap_plane_status(ch, b, (uint16_t)eb);
            }
            vlx_ebmap_rec *e = vlx_ebmap_entry(ch, eb);
            if (e != nullptr)
                for (uint32_t b = 0; b < banks; b++) {
                    // The masks of a bank go in before its capacity is computed. At most two
                    // planes are taken, even when the channel has more.
                    for (uint32_t p = 0; p < planes && p < 2; p++)
                        e->plane_pad_mask[b][p] = h.plane_masks[b][p];
                    vlx_ebmap_bank_capacity_compute(ch, e, eb, b);
                }
        }
        // 3. The first block examined seeds every other block's wear.
        if (!seeded) {
            seeded = true;
            const uint32_t count = ei != nullptr ? ei->erase_count : 0;
            const uint32_t time = ei != nullptr ? ei->write_time : 0;
            for (uint32_t o = 0; o < eb_total(ch); o++)
                if (o != eb)
                    set_wear(ch, o, count, time);
        }
    }
    kvlx_vfree(buf, bytes);
    return 0;
}

// Marks the counts of the log's erased and corrupt blocks as unknown.
// vlx_fill_unknown_erase_counts can later replace them with an average.
void vlx_forget_erased_erase_counts(vlx_log *log)
{
    const uint32_t first = log->first_eb, end = log->eb_count != 0 ? first + log->eb_count : first;
    for (uint32_t e = first; e < end; e++) {
        int32_t f = func_of(&log->states[e]);
        kelvane_eb_info *ei = eb_info(log->channel, e);
        if (ei != nullptr && (f == VLX_LEB_FUNC_ERASED || f == VLX_LEB_FUNC_CORRUPT))
            KVLX_STORE(&ei->erase_count, VLX_ERASE_COUNT_UNKNOWN);
    }
}

// Gives each good block of unknown wear the average of the good blocks whose count is known.
// Counts of 10, 20 and 31 add up to 61 and give 20, as the division rounds down.
void vlx_fill_unknown_erase_counts(vortel_channel *ch)
{
    // The sum is 64 bits wide because the 32-bit counts of many blocks could overflow a narrower
    // one.
    uint64_t sum = 0, known = 0;
    for (uint32_t eb = 0; eb < eb_total(ch); eb++) {
        kelvane_eb_info *ei = eb_info(ch, eb);
        if (ei == nullptr || !vlx_ebmap_eb_is_good(ch, eb) || ei->erase_count == VLX_ERASE_COUNT_UNKNOWN)
            continue;
        sum += ei->erase_count;
        known++;
    }
    // With nothing known there is no average, and the test also avoids a division by zero; the
    // counts stay unknown.
    if (known == 0)
        return;
    const uint32_t avg = (uint32_t)(sum / known);
    for (uint32_t eb = 0; eb < eb_total(ch); eb++) {
        kelvane_eb_info *ei = eb_info(ch, eb);
        if (ei == nullptr || !vlx_ebmap_eb_is_good(ch, eb) || ei->erase_count != VLX_ERASE_COUNT_UNKNOWN)
            continue;
        KVLX_STORE(&ei->erase_count, avg);
        kelvane_eq_eb_reset(ch, (uint16_t)eb);
    }
}
