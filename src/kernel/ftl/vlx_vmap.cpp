// The validity map over the log's radix bit array.
#include "ftl/vlx_vmap.h"

#include <errno.h>

#include "engine/vlx_channel_client_ops.h"
#include "engine/vortel_channel.h"
#include "ftl/vlx_log.h"
#include "ftl/vlx_ra_bitmap.h"
#include "platform/kvlx_lock.h"

namespace {

// Stride is a whole number of leaves, so blocks never share one: with a stride of 65536, packet 5
// of block 2 is bit 131077.
uint64_t bit_of(vlx_log *log, uint16_t eb, uint32_t packet) { return (uint64_t)eb * vlx_vmap_stride(log) + packet; }

// Packets of the erase block after its header area: the count by which
// packet addresses advance from one erase block to the next.
uint32_t eb_packets(vlx_log *log, uint16_t eb) { return (uint32_t)vlx_log_eb_usable_packets(log, eb); }

bool eb_in_map(vlx_log *log, uint16_t eb) { return eb < log->channel->geometry.num_erase_blocks; }

// Replaces *eb with the block that follows it in the log, as told by the channel client's hook; a
// channel without that hook gives -ENOTTY.
int next_eb(vlx_log *log, uint16_t *eb)
{
    const vlx_channel_client_ops *ops = KVLX_LOAD(&log->channel->client_ops);
    if (ops == nullptr || ops->next_append_eb == nullptr)
        return -ENOTTY;
    return ops->next_append_eb(log->channel, eb, nullptr);
}

// Splits the range at block ends and handles one block per turn. With 100 usable packets, first 90
// and count 30, it changes 10 packets here, then 20 from packet 0 of the next block. An error part
// way leaves the earlier pieces changed.
int change(vlx_log *log, uint16_t eb, uint32_t first, uint32_t count, bool valid)
{
    if (log->vmap == nullptr)
        return -EINVAL;
    while (count > 0) {
        if (!eb_in_map(log, eb))
            return -EINVAL;
        uint32_t u = eb_packets(log, eb);
        if (first >= u) {
            int rc = next_eb(log, &eb);
            if (rc != 0)
                return rc;
            first = 0;
            continue;
        }
        uint32_t n = u - first < count ? u - first : count;
        vlx_leb_state *s = &log->states[eb];
        int rc;
        if (valid) {
            if (log->info.cache_format)
                vortel_spin_lock_irqsave(&s->bitmap_lock);
            rc = vlx_ra_set_range(log->vmap, bit_of(log, eb, first), n);
            if (log->info.cache_format)
                vortel_spin_unlock_irqrestore(&s->bitmap_lock);
            // The count follows the bits, so a piece whose bits failed to set leaves the valid
            // count alone.
            if (rc == 0)
                KVLX_ADD_FETCH(&s->valid, n);
        } else {
            // The count drops by the length of the piece, not by the number of bits that flipped,
            // so callers must pass packets that are still valid.
            rc = vlx_ra_clear_range(log->vmap, bit_of(log, eb, first), n);
            if (rc == 0)
                KVLX_SUB_FETCH(&s->valid, n);
        }
        if (rc != 0)
            return rc;
        count -= n;
        first += n;
    }
    return 0;
}

} // namespace

uint64_t vlx_vmap_stride(vlx_log *log) { return log->eb_table.vbits_per_eb; }

uint32_t vlx_vmap_leaves_per_eb(vlx_log *log) { return log->eb_table.vblocks_per_eb; }

int vlx_vmap_create(vlx_log *log)
{
    uint64_t bits = (uint64_t)log->channel->geometry.num_erase_blocks * vlx_vmap_stride(log);
    return vlx_ra_create(&log->vmap, bits, log, VLX_VMAP_BLOCK_KIND, VLX_VMAP_BLOCK_BASE);
}

void vlx_vmap_destroy(vlx_log *log) { vlx_ra_destroy(&log->vmap); }

int vlx_vmap_mark_valid(vlx_log *log, uint16_t eb, uint32_t first, uint32_t count)
{
    return change(log, eb, first, count, true);
}

int vlx_vmap_invalidate(vlx_log *log, uint16_t eb, uint32_t first, uint32_t count)
{
    return change(log, eb, first, count, false);
}

int vlx_vmap_mark_valid_in_eb(vlx_log *log, uint16_t eb, uint32_t first, uint32_t count)
{
    // The sum is made in 64 bits so that a large first cannot wrap past the check. The bound is
    // the stride, which may exceed the usable packets.
    if (log->vmap == nullptr || !eb_in_map(log, eb) || (uint64_t)first + count > vlx_vmap_stride(log))
        return -EINVAL;
    int rc = vlx_ra_set_range(log->vmap, bit_of(log, eb, first), count);
    if (rc == 0)
        KVLX_ADD_FETCH(&log->states[eb].valid, count);
    return rc;
}

int vlx_vmap_test(vlx_log *log, uint16_t eb, uint32_t packet)
{
    if (log->vmap == nullptr || !eb_in_map(log, eb) || packet >= vlx_vmap_stride(log))
        return 0;
    return vlx_ra_test_bit(log->vmap, bit_of(log, eb, packet));
}

// Neither packet nor limit is held against the block's end here; vlx_vmap_find_valid_run cuts
// limit to the room left.
uint32_t vlx_vmap_valid_run(vlx_log *log, uint16_t eb, uint32_t packet, uint32_t limit)
{
    if (log->vmap == nullptr || !eb_in_map(log, eb))
        return 0;
    return (uint32_t)vlx_ra_count_set_run(log->vmap, bit_of(log, eb, packet), limit);
}

uint32_t vlx_vmap_next_valid(vlx_log *log, uint16_t eb, uint32_t packet, uint32_t window)
{
    // Packet + window means nothing found: vlx_vmap_find_valid_run passes end - packet as the
    // window, so this answer equals its end.
    if (log->vmap == nullptr || !eb_in_map(log, eb))
        return packet + window;
    return packet + (uint32_t)vlx_ra_find_next_set(log->vmap, bit_of(log, eb, packet), window);
}

uint32_t vlx_vmap_find_valid_run(vlx_log *log, uint16_t eb, uint32_t *packet, uint32_t end, uint32_t limit)
{
    if (*packet >= end)
        return 0;
    *packet = vlx_vmap_next_valid(log, eb, *packet, end - *packet);
    if (*packet >= end)
        return 0;
    // The packet just found is itself a run of one, so a limit of 1 needs no counting; a limit of
    // 0 returns 0 although *packet has moved.
    if (limit < 2)
        return limit;
    uint32_t room = end - *packet;
    return vlx_vmap_valid_run(log, eb, *packet, room < limit ? room : limit);
}

int vlx_vmap_clear_eb(vlx_log *log, uint16_t eb)
{
    // Without a map (a log that has no data device yet) there is nothing
    // to clear.
    if (log->vmap == nullptr)
        return 0;
    const uint32_t leaves = vlx_vmap_leaves_per_eb(log);
    for (uint32_t j = 0; j < leaves; j++) {
        // With 2 leaves per block, block 3 owns metadata blocks base + 6 and base + 7. A failure
        // leaves the leaves before it zeroed.
        int rc = vlx_mblk_zero(&log->mblk, VLX_VMAP_BLOCK_BASE + (uint64_t)eb * leaves + j);
        if (rc != 0)
            return rc;
    }
    return 0;
}

int vlx_vmap_eb_word(vlx_log *log, uint16_t eb, uint32_t leaf, uint32_t **word)
{
    *word = nullptr;
    // The word handed out is the first of the leaf; *word stays null on a bad block or leaf.
    if (log->vmap == nullptr || !eb_in_map(log, eb) || leaf >= vlx_vmap_leaves_per_eb(log))
        return -EINVAL;
    *word = vlx_ra_word(log->vmap, bit_of(log, eb, leaf * VLX_RA_LEAF_BITS));
    return *word != nullptr ? 0 : -EINVAL;
}

uint32_t vlx_vmap_eb_popcount(vlx_log *log, uint16_t eb)
{
    if (log->vmap == nullptr || !eb_in_map(log, eb))
        return 0;
    // Counts over the whole stride, including the padding bits behind the last usable packet.
    return (uint32_t)vlx_ra_count_set(log->vmap, bit_of(log, eb, 0), vlx_vmap_stride(log));
}
