// Radix bit arrays and the cache-state map.
#include "ftl/vlx_ra_bitmap.h"

#include <errno.h>

#include "engine/vlx_channel_client_ops.h"
#include "engine/vortel_channel.h"
#include "ftl/vlx_log.h"
#include "ftl/vlx_mblk.h"
#include "media/vlx_ebmap.h"
#include "platform/kvlx_lock.h"
#include "platform/kvlx_log.h"
#include "platform/kvlx_mem.h"
#include "platform/kvlx_util.h"
#include "platform/kvlx_vmalloc.h"
#include "ftl/vlx_destager.h"

namespace {

// Leaf size in 32-bit words: 4096 bytes / 4. It gives the shifts used below: word >> 10 is the
// leaf number, and as a middle block holds 512 leaves, word >> 19 is the top entry.
constexpr uint32_t kWordsPerLeaf = 1024;
constexpr uint32_t kLeafShift = 15;   // bits of a leaf
constexpr uint32_t kMiddleShift = 24; // bits under one middle block

uint32_t top_entries(const vlx_ra_bitmap *a) { return a->top_bytes / 8; }

// Leaf data of the word, null when its blocks are missing.
uint32_t *leaf_of(const vlx_ra_bitmap *a, uint64_t word)
{
    // Example: bit 20000000 is in word 625000, so the top entry is 1, the middle slot is 610 &
    // 0x1FF = 98, and callers index the leaf with 625000 & 1023 = 360. Only the top index is
    // checked here; the exact limit, capacity_words, is for the callers to check.
    uint64_t t = word >> 19;
    if (a->root == nullptr || t >= top_entries(a))
        return nullptr;
    void **mid = static_cast<void **>(a->root[t]);
    if (mid == nullptr)
        return nullptr;
    return static_cast<uint32_t *>(mid[(word >> 10) & 0x1FF]);
}

// Gives a zeroed page from the log's page allocator, or null. Zeroing matters for both uses: in a
// middle block a null pointer means "no leaf", and in a leaf a zero bit means clear.
void *page_block(vlx_ra_bitmap *a)
{
    kvlx_page_t page = 0;
    if (vlx_fpa_get_page(&page, &a->log->mblk.fpa, a->page_alloc_flag) != 0 || page == 0)
        return nullptr;
    void *p = kvlx_page_address(page);
    kvlx_memset(p, 0, KVLX_PAGE_SIZE);
    return p;
}

void page_free(vlx_ra_bitmap *a, void *p) { vlx_fpa_put_page(&a->log->mblk.fpa, kvlx_page_from_virt(p)); }

// A leaf: a metadata block of the log's cache (pinned, its data address in
// the slot) when the array is backed, else a page.
int leaf_alloc(vlx_ra_bitmap *a, uint64_t leaf, void **slot)
{
    // A zero base_block marks an array that is not backed, so its leaves are plain pages and no
    // metadata block is touched.
    if (a->base_block == 0) {
        *slot = page_block(a);
        return *slot != nullptr ? 0 : -ENOMEM;
    }
    vlx_mblk *b = nullptr;
    // The reference taken here is not dropped on success: it belongs to the array for as long as
    // the slot holds the data address, and leaf_free gives it back.
    int rc = vlx_mblk_get(&b, &a->log->mblk, a->base_block + leaf, VLX_MBLK_CREATE);
    if (rc == 0) {
        kvlx_memset(vlx_mblk_data(b), 0, VLX_MBLK_SIZE);
    } else if (rc == -EEXIST) {
        // Loaded before the array was made: keep what it holds.
        rc = vlx_mblk_get(&b, &a->log->mblk, a->base_block + leaf, VLX_MBLK_LOOKUP);
    }
    if (rc != 0)
        return rc;
    *slot = vlx_mblk_data_get(b);
    return 0;
}

// Undoes leaf_alloc for one leaf. The array keeps only the data address, so a backed leaf's block
// has to be looked up again by number, which takes a second reference.
void leaf_free(vlx_ra_bitmap *a, uint64_t leaf, void *data)
{
    if (a->base_block == 0) {
        page_free(a, data);
        return;
    }
    vlx_mblk_cache *c = &a->log->mblk;
    vlx_mblk *b = nullptr;
    if (vlx_mblk_get(&b, c, a->base_block + leaf, VLX_MBLK_LOOKUP) != 0)
        return;
    // The data pin goes first, then both references. The block is released from the cache only
    // after that, and only if evict_on_free is set.
    vlx_mblk_data_put(c, b, &data);
    vlx_mblk_put(c, b); // this lookup
    vlx_mblk_put(c, b); // the array's own reference
    if (a->evict_on_free)
        vlx_mblk_release(c, b);
}

// Every block down to the last word, in ascending order.
int populate(vlx_ra_bitmap *a)
{
    // capacity_words is at least 1 (vlx_ra_create adds one), so this does not wrap.
    const uint64_t last = a->capacity_words - 1;
    const uint64_t last_top = last >> 19;
    for (uint64_t t = 0; t <= last_top; t++) {
        // The cursor records the top and middle index being worked on; after a failure it still
        // shows where the walk stopped.
        a->cursor[0] = (uint32_t)t;
        if (a->root[t] == nullptr) {
            a->root[t] = page_block(a);
            if (a->root[t] == nullptr)
                return -ENOMEM;
        }
        void **mid = static_cast<void **>(a->root[t]);
        // The last middle block is filled only up to the leaf of the last word; its later slots
        // stay null. Middle blocks before it get all 512 leaves.
        const uint32_t last_mid = t == last_top ? (uint32_t)((last >> 10) & 0x1FF) : VLX_RA_MIDDLE_ENTRIES - 1;
        for (uint32_t m = 0; m <= last_mid; m++) {
            a->cursor[1] = m;
            if (mid[m] != nullptr)
                continue;
            // (t << 9) + m is the leaf's number in the whole array, and so its offset from
            // base_block. On an error, what was built so far stays linked from the root for
            // vlx_ra_create to tear down with depopulate.
            int rc = leaf_alloc(a, (t << 9) + m, &mid[m]);
            if (rc != 0)
                return rc;
            a->populated_words += kWordsPerLeaf;
        }
    }
    // Leaves were counted whole, so the sum can exceed the capacity: 1025 words need two leaves,
    // counted as 2048 and cut back to 1025 here.
    if (a->populated_words > a->capacity_words)
        a->populated_words = a->capacity_words;
    return 0;
}

// Copes with a half-built array: a null root, null middle blocks and null leaf slots are all
// skipped, which the failure path of vlx_ra_create depends on. Leaves go before their middle block
// because that block holds the only pointers to them.
void depopulate(vlx_ra_bitmap *a)
{
    if (a->root == nullptr)
        return;
    for (uint32_t t = 0; t < top_entries(a); t++) {
        void **mid = static_cast<void **>(a->root[t]);
        if (mid == nullptr)
            continue;
        for (uint32_t m = 0; m < VLX_RA_MIDDLE_ENTRIES; m++)
            if (mid[m] != nullptr)
                leaf_free(a, ((uint64_t)t << 9) + m, mid[m]);
        page_free(a, mid);
        a->root[t] = nullptr;
    }
    kvlx_vfree(a->root, a->top_bytes);
    a->root = nullptr;
}

// Compares count with the room left rather than adding first + count, which could wrap. With 128
// bits, first 120 takes a count of 8 but not 9; an empty range at bit 128 still passes.
bool in_array(const vlx_ra_bitmap *a, uint64_t first, uint64_t count)
{
    uint64_t bits = a->capacity_words * 32;
    return first <= bits && count <= bits - first;
}

// n bits from bit `from`: from 4, n 3 gives 0x70. A full word is handled apart because shifting a
// 32-bit value by 32 is undefined; callers keep from + n within 32, so `from` is then 0.
inline uint32_t bit_mask(uint32_t from, uint32_t n) { return n >= 32 ? ~0u : ((1u << n) - 1) << from; }

// Applies op to [first, first + count) word by word.
template <typename Op> void each_word(vlx_ra_bitmap *a, uint64_t first, uint64_t count, Op op)
{
    // Each step ends at a word boundary: first 30, count 40 is done as 2, 32 and 6 bits. Each word
    // changes atomically but the range as a whole does not, so other threads can see it half done.
    // The leaf pointer is used unchecked: callers must pass in_array first, and populate has made
    // every leaf up to the capacity.
    while (count > 0) {
        uint64_t w = first >> 5;
        uint32_t from = (uint32_t)(first & 31);
        uint32_t n = 32 - from;
        if (n > count)
            n = (uint32_t)count;
        uint32_t *leaf = leaf_of(a, w);
        op(&leaf[w & (kWordsPerLeaf - 1)], bit_mask(from, n));
        first += n;
        count -= n;
    }
}

} // namespace

// Builds the array with all its leaves at once. A slot already filled counts as success and its
// array is kept as it is, whatever size or base is asked for. The slot is written only when
// everything has succeeded.
int vlx_ra_create(vlx_ra_bitmap **slot, uint64_t bits, vlx_log *log, uint32_t kind, uint64_t base)
{
    if (*slot != nullptr)
        return 0;
    auto *a = static_cast<vlx_ra_bitmap *>(kvlx_malloc(sizeof(vlx_ra_bitmap)));
    if (a == nullptr)
        return -ENOMEM;
    kvlx_memset(a, 0, sizeof(*a));
    // One word more than bits / 32, so a partial last word has room: 100 bits give 4 words. Range
    // checks use this rounded capacity (128 bits here), not the number of bits asked for.
    a->capacity_words = bits / 32 + 1;
    // One 8-byte pointer for each 2^19 words, plus one. When the capacity is an exact multiple of
    // 2^19 the last entry is spare and stays null.
    a->top_bytes = (uint32_t)(8 * (a->capacity_words >> 19) + 8);
    a->read_leaves = 1;
    a->base_block = base;
    a->log = log;
    a->block_kind = kind;
    a->root = static_cast<void **>(kvlx_vmalloc(a->top_bytes));
    int rc = a->root != nullptr ? 0 : -ENOMEM;
    if (rc == 0) {
        kvlx_memset(a->root, 0, a->top_bytes);
        rc = populate(a);
    }
    if (rc != 0) {
        depopulate(a);
        kvlx_free(a, sizeof(*a));
        return rc;
    }
    *slot = a;
    return 0;
}

// Clears the slot, so a second call does nothing and vlx_ra_create can fill it again.
void vlx_ra_destroy(vlx_ra_bitmap **slot)
{
    vlx_ra_bitmap *a = *slot;
    if (a == nullptr)
        return;
    depopulate(a);
    kvlx_free(a, sizeof(*a));
    *slot = nullptr;
}

uint32_t *vlx_ra_word(vlx_ra_bitmap *a, uint64_t bit)
{
    uint64_t w = bit >> 5;
    if (a == nullptr || w >= a->capacity_words)
        return nullptr;
    uint32_t *leaf = leaf_of(a, w);
    return leaf != nullptr ? &leaf[w & (kWordsPerLeaf - 1)] : nullptr;
}

int vlx_ra_assign_bit(vlx_ra_bitmap *a, uint64_t bit, int value)
{
    uint32_t *w = vlx_ra_word(a, bit);
    if (w == nullptr)
        return -EINVAL;
    uint32_t m = 1u << (bit & 31);
    if (value)
        KVLX_FETCH_OR(w, m);
    else
        KVLX_FETCH_AND(w, ~m);
    return 0;
}

// A null array or a bit beyond its end reads as clear, the same as a bit that is really 0.
int vlx_ra_test_bit(vlx_ra_bitmap *a, uint64_t bit)
{
    uint32_t *w = vlx_ra_word(a, bit);
    return w != nullptr && (KVLX_LOAD(w) >> (bit & 31) & 1) != 0;
}

int vlx_ra_set_range(vlx_ra_bitmap *a, uint64_t first, uint64_t count)
{
    if (a == nullptr || !in_array(a, first, count))
        return -EINVAL;
    each_word(a, first, count, [](uint32_t *w, uint32_t m) { KVLX_FETCH_OR(w, m); });
    return 0;
}

int vlx_ra_clear_range(vlx_ra_bitmap *a, uint64_t first, uint64_t count)
{
    if (a == nullptr || !in_array(a, first, count))
        return -EINVAL;
    each_word(a, first, count, [](uint32_t *w, uint32_t m) { KVLX_FETCH_AND(w, ~m); });
    return 0;
}

// Length of the run of set bits starting at `first`, at most `limit`. The end of the array ends
// the run like a clear bit does.
uint64_t vlx_ra_count_set_run(vlx_ra_bitmap *a, uint64_t first, uint64_t limit)
{
    uint64_t n = 0;
    while (n < limit) {
        uint32_t *w = vlx_ra_word(a, first + n);
        if (w == nullptr)
            break;
        uint32_t from = (uint32_t)((first + n) & 31);
        // Bits shifted in from the top are 0 and become 1 after the inversion, so the count stops
        // at the word's end by itself. With from 28 and the top four bits set, the shift gives
        // 0xF, the inverse ends in four zeros and run is 4 = avail, so the search goes on in the
        // next word.
        uint32_t v = ~(KVLX_LOAD(w) >> from); // zeros where set
        uint32_t avail = 32 - from;
        // __builtin_ctz is undefined for 0, which v is when all 32 bits are set.
        uint32_t run = v == 0 ? 32 : (uint32_t)__builtin_ctz(v);
        if (run > avail)
            run = avail;
        n += run;
        if (run < avail)
            break;
    }
    // Whole words are examined, so the last one can carry n past the limit.
    return n < limit ? n : limit;
}

// Returns an offset from `first`, not a bit number: first 40 with bit 45 the next one set gives 5.
// `window` means nothing was found, including when the array ends before the window does.
uint64_t vlx_ra_find_next_set(vlx_ra_bitmap *a, uint64_t first, uint64_t window)
{
    uint64_t n = 0;
    while (n < window) {
        uint32_t *w = vlx_ra_word(a, first + n);
        if (w == nullptr)
            return window;
        uint32_t from = (uint32_t)((first + n) & 31);
        uint32_t v = KVLX_LOAD(w) >> from;
        if (v != 0) {
            // The set bit may lie in the same word but past the window; that counts as not found.
            uint64_t at = n + (uint32_t)__builtin_ctz(v);
            return at < window ? at : window;
        }
        n += 32 - from;
    }
    return window;
}

// The part of a range beyond the array counts as clear, as it does for a null array;
// vlx_ra_range_all_set answers no for such a range instead.
int vlx_ra_range_all_clear(vlx_ra_bitmap *a, uint64_t first, uint64_t count)
{
    return count == 0 || vlx_ra_find_next_set(a, first, count) == count;
}

int vlx_ra_range_all_set(vlx_ra_bitmap *a, uint64_t first, uint64_t count)
{
    return count == 0 || vlx_ra_count_set_run(a, first, count) == count;
}

// A range that does not fit gives 0, which a caller can't tell from a range with no bits set.
// Words are loaded one by one, so with concurrent writers the sum is not a snapshot of one moment.
uint64_t vlx_ra_count_set(vlx_ra_bitmap *a, uint64_t first, uint64_t count)
{
    if (a == nullptr || !in_array(a, first, count))
        return 0;
    uint64_t n = 0;
    // Whole words a leaf at a time: an erase block's count (the attach's
    // and the checkpoint's checks take one for every block) is a run of
    // whole words but for its two ends.
    while (count > 0) {
        const uint64_t w = first >> 5;
        const uint32_t from = (uint32_t)(first & 31);
        const uint32_t *leaf = leaf_of(a, w);
        // An unaligned start or a tail shorter than a word. For first 10, count 100 this takes 22
        // bits, the loop below takes two whole words, and this branch then takes the last 14.
        if (from != 0 || count < 32) {
            const uint32_t k = 32 - from < count ? 32 - from : (uint32_t)count;
            n += (uint64_t)__builtin_popcount(KVLX_LOAD(&leaf[w & (kWordsPerLeaf - 1)]) & bit_mask(from, k));
            first += k;
            count -= k;
            continue;
        }
        const uint64_t at = w & (kWordsPerLeaf - 1);
        uint64_t words = count / 32;
        // Stop at the leaf's end: neighbouring leaves are separate blocks, so the pointer can't
        // run on into the next one.
        if (words > kWordsPerLeaf - at)
            words = kWordsPerLeaf - at;
        for (uint64_t i = 0; i < words; i++)
            n += (uint64_t)__builtin_popcount(KVLX_LOAD(&leaf[at + i]));
        first += words * 32;
        count -= words * 32;
    }
    return n;
}

// --- cache-state map ---------------------------------------------------------------------

namespace {

// The erase block after eb in the log, through the hook the log installed.
int next_eb(vlx_log *log, uint16_t *eb)
{
    const vlx_channel_client_ops *ops = KVLX_LOAD(&log->channel->client_ops);
    if (ops == nullptr || ops->next_append_eb == nullptr)
        return -ENOTTY;
    return ops->next_append_eb(log->channel, eb, nullptr);
}

uint32_t eb_packets(vlx_log *log, uint16_t eb) { return (uint32_t)vlx_log_eb_usable_packets(log, eb); }

// The next stretch of a range that goes on in the erase blocks after eb in
// the log: from the end of a block, eb and pos move to the start of the
// next one; then the block of states that holds packet pos of eb (see
// vlx_cstate_get_span).
int next_span(vlx_log *log, uint16_t *eb, uint32_t *pos, uint32_t count, int create, vlx_mblk **b, uint32_t *in,
              uint32_t *cfirst, uint32_t *n)
{
    // Loops rather than stepping once, so an erase block with no usable packets is passed over.
    // *eb is changed in place, and callers must look up per-block state after this call, with the
    // new value. The span returned stays within one erase block and one metadata block.
    for (;;) {
        const uint32_t packets = eb_packets(log, *eb);
        if (*pos < packets)
            return vlx_cstate_get_span(b, log, *eb, *pos, packets, count, create, in, cfirst, n);
        int rc = next_eb(log, eb);
        if (rc != 0)
            return rc;
        *pos = 0;
    }
}

// Picks the counters a release reason is charged to; both ditch reasons share one set. Null means
// the release is kept out of the statistics, either for its reason or because none were allocated.
uint64_t *release_histogram(vlx_log *log, uint32_t reason)
{
    vlx_release_stats *s = log->release_stats;
    if (s == nullptr)
        return nullptr;
    switch (reason) {
    case VLX_RELEASE_WRITE_DIRTY:
        return s->host_write;
    case VLX_RELEASE_TRIM:
        return s->trim;
    case VLX_RELEASE_GROOM_DITCH:
    case VLX_RELEASE_DESTAGER_DITCH:
        return s->ditch;
    case VLX_RELEASE_GROOM_MOVE:
        return s->groom_move;
    default:
        return nullptr;
    }
}

} // namespace

// Repeated calls keep the existing counters and their values.
int vlx_log_aux_alloc(vlx_log *log)
{
    if (log->release_stats != nullptr)
        return 0;
    auto *s = static_cast<vlx_release_stats *>(kvlx_malloc(sizeof(vlx_release_stats)));
    if (s == nullptr)
        return -ENOMEM;
    kvlx_memset(s, 0, sizeof(*s));
    log->release_stats = s;
    return 0;
}

void vlx_log_aux_free(vlx_log *log)
{
    if (log->release_stats != nullptr)
        kvlx_free(log->release_stats, sizeof(vlx_release_stats));
    log->release_stats = nullptr;
}

uint32_t vlx_cstate_chunks_per_eb(vlx_log *log)
{
    if (!log->info.cache_format)
        return 0;
    // Rounds up: 20000 packets need 3 blocks of 8192. It uses the log's common block size, not an
    // erase block's usable packets, so the count is the same for each erase block and block
    // numbers form a regular grid.
    return (log->eb_packets + VLX_CSTATE_PER_BLOCK - 1) / VLX_CSTATE_PER_BLOCK;
}

uint64_t vlx_cstate_block_number(vlx_log *log, uint16_t eb, uint32_t chunk)
{
    // With 3 chunks per erase block, chunk 1 of erase block 5 is base + 16.
    return VLX_CSTATE_BLOCK_BASE + (uint64_t)eb * vlx_cstate_chunks_per_eb(log) + chunk;
}

int vlx_cstate_get_block(vlx_mblk **slot, vlx_log *log, uint16_t eb, uint32_t chunk, int create)
{
    return vlx_mblk_get(slot, &log->mblk, vlx_cstate_block_number(log, eb, chunk),
                        create ? VLX_MBLK_LOOKUP_OR_CREATE : VLX_MBLK_LOOKUP);
}

// Example with 20000 packets: packet 17000 is in chunk 2 at pos 616; the chunk starts at packet
// 16384 and holds 3616 packets, not 8192, being the last.
void vlx_cstate_chunk_split(uint32_t packet, uint32_t packets, uint32_t *chunk, uint32_t *pos, uint32_t *first,
                            uint32_t *in_chunk)
{
    *chunk = packet / VLX_CSTATE_PER_BLOCK;
    *pos = packet % VLX_CSTATE_PER_BLOCK;
    *first = *chunk * VLX_CSTATE_PER_BLOCK;
    uint32_t left = packets > *first ? packets - *first : 0;
    *in_chunk = left < VLX_CSTATE_PER_BLOCK ? left : VLX_CSTATE_PER_BLOCK;
}

// pos must be below packets, or the subtraction for *n wraps. On success the caller owns a
// reference to the block and must put it; on failure *n is not set. Packet 17000 of 20000 with
// count 5000 gives *n = 3000.
int vlx_cstate_get_span(vlx_mblk **slot, vlx_log *log, uint16_t eb, uint32_t pos, uint32_t packets, uint32_t count,
                        int create, uint32_t *in, uint32_t *first, uint32_t *n)
{
    uint32_t chunk, in_chunk;
    vlx_cstate_chunk_split(pos, packets, &chunk, in, first, &in_chunk);
    int rc = vlx_cstate_get_block(slot, log, eb, chunk, create);
    if (rc != 0)
        return rc;
    *n = in_chunk - *in < count ? in_chunk - *in : count;
    return 0;
}

uint8_t vlx_cstate_get(const uint8_t *states, uint32_t pos)
{
    // Two packets share a byte: the even one has the low four bits, the odd one the high four.
    uint8_t b = states[pos / 2];
    return (pos & 1) != 0 ? (uint8_t)(b >> 4) : (uint8_t)(b & 0xF);
}

// Made for appending in ascending order. An even packet overwrites the whole byte, clearing its
// odd neighbour; an odd packet is ORed in, so its four bits must be zero beforehand. State 7 for 3
// packets from pos 4 makes byte 2 first 0x07, then 0x77, and byte 3 0x07. Filling backwards, or
// from an odd pos over an old state, would give wrong states.
void vlx_cstate_fill(uint8_t *states, uint32_t pos, uint32_t count, uint8_t state, uint64_t *histogram)
{
    state &= 0xF;
    for (uint32_t i = 0; i < count; i++, pos++) {
        if ((pos & 1) != 0)
            states[pos / 2] = (uint8_t)(states[pos / 2] | (state << 4));
        else
            states[pos / 2] = state; // the following packet's nibble starts at 0
    }
    if (histogram != nullptr)
        histogram[state] += count;
}

// Counts packets from pos whose masked state equals *value. With latch, *value is taken from the
// first packet; without it the caller's value is compared as given and must have no bits outside
// the mask. The histogram gets full states: 7, 3, 2 with mask 1 and latch give a run of 2 and
// count one each under 7 and 3.
uint32_t vlx_cstate_run_count(const uint8_t *states, uint32_t pos, uint8_t *value, uint32_t count, uint8_t mask,
                              int latch, uint64_t *histogram)
{
    if (count == 0)
        return 0;
    if (latch)
        *value = (uint8_t)(vlx_cstate_get(states, pos) & mask);
    uint32_t n = 0;
    while (n < count) {
        uint8_t s = vlx_cstate_get(states, pos + n);
        if ((s & mask) != *value)
            break;
        if (histogram != nullptr)
            histogram[s]++;
        n++;
    }
    return n;
}

uint32_t vlx_cstate_run(const uint8_t *states, uint32_t pos, uint8_t *value, uint32_t count, uint8_t mask, int latch)
{
    return vlx_cstate_run_count(states, pos, value, count, mask, latch, nullptr);
}

// Clears the dirty bit and leaves the other state bits, so 7 becomes 6. delta is signed because it
// collects moves between states: here -1 for 7 and +1 for 6.
void vlx_cstate_clear_dirty(uint8_t *states, uint32_t pos, uint32_t count, int64_t *delta)
{
    for (uint32_t i = 0; i < count; i++, pos++) {
        uint8_t old = vlx_cstate_get(states, pos);
        if ((old & VLX_CSTATE_DIRTY) == 0)
            continue;
        uint8_t now = (uint8_t)(old & ~VLX_CSTATE_DIRTY);
        // The byte also carries the neighbouring packet's state, which must be kept. This is a
        // plain read and write, so nothing else may change the byte meanwhile.
        uint8_t &b = states[pos / 2];
        b = (pos & 1) != 0 ? (uint8_t)((b & 0x0F) | (now << 4)) : (uint8_t)((b & 0xF0) | now);
        if (delta != nullptr) {
            delta[old]--;
            delta[now]++;
        }
    }
}

void vlx_cstate_counts_add(const uint64_t *from, uint64_t *to)
{
    for (uint32_t i = 0; i < VLX_CACHE_AGE_COUNTERS; i++)
        to[i] += from[i];
}

void vlx_cstate_counts_sub(const uint64_t *from, uint64_t *to)
{
    for (uint32_t i = 0; i < VLX_CACHE_AGE_COUNTERS; i++)
        to[i] -= from[i];
}

// With mask and value both VLX_CSTATE_DIRTY this sums the odd states, which are the dirty packets.
// A value with bits outside the mask matches nothing and gives 0.
uint64_t vlx_cstate_counts_masked_sum(const uint64_t *counters, uint8_t mask, uint8_t value)
{
    uint64_t sum = 0;
    for (uint32_t v = 0; v < VLX_CACHE_AGE_COUNTERS; v++)
        if ((v & mask) == value)
            sum += counters[v];
    return sum;
}

int vlx_cstate_is_clean(vlx_log *, uint8_t state) { return (state & VLX_CSTATE_DIRTY) == 0; }

int vlx_eb_valid_noop(vlx_log *, uint16_t, uint32_t, uint32_t, uint32_t) { return 0; }

int vlx_cstate_record_write(vlx_log *log, uint16_t eb, uint32_t first, uint32_t count, uint32_t kind)
{
    // State 7 carries the dirty bit and state 2 does not. Other kinds record nothing and still
    // return success.
    uint8_t state;
    if (kind == VLX_RELEASE_WRITE_DIRTY || kind == VLX_RELEASE_RESCAN)
        state = 7;
    else if (kind == VLX_RELEASE_WRITE_CLEAN)
        state = 2;
    else
        return 0;
    return vlx_cstate_record_state(log, eb, first, count, state);
}

int vlx_cstate_read(vlx_log *log, uint16_t eb, uint32_t first, uint32_t count, uint8_t *out)
{
    const uint32_t packets = eb_packets(log, eb);
    // Added in 64 bits so a large count can't wrap past the check. Unlike recording and releasing,
    // reading does not go on into the next erase block.
    if ((uint64_t)first + count > packets)
        return -EINVAL;
    uint32_t done = 0;
    while (done < count) {
        uint32_t in = 0, cfirst = 0, n = 0;
        vlx_mblk *b = nullptr;
        int rc = vlx_cstate_get_span(&b, log, eb, first + done, packets, count - done, 0, &in, &cfirst, &n);
        if (rc != 0)
            return rc;
        const uint8_t *states = static_cast<const uint8_t *>(vlx_mblk_data(b));
        vlx_leb_state *s = &log->states[eb];
        // The lock is taken anew for each metadata block, so a range that spans two of them is not
        // read as of a single moment. If a later block fails, the earlier part of out is already
        // filled.
        vortel_spin_lock_irqsave(&s->bitmap_lock);
        for (uint32_t k = 0; k < n; k++)
            out[done + k] = vlx_cstate_get(states, in + k);
        vortel_spin_unlock_irqrestore(&s->bitmap_lock);
        vlx_mblk_put(&log->mblk, b);
        done += n;
    }
    return 0;
}

int vlx_cstate_record_state(vlx_log *log, uint16_t eb, uint32_t first, uint32_t count, uint8_t state)
{
    uint32_t pos = first;
    while (count > 0) {
        uint32_t in = 0, cfirst = 0, n = 0;
        vlx_mblk *b = nullptr;
        // May move eb and pos to the next erase block, hence the lookup of s below. If this fails
        // part way, the packets already done stay recorded and counted.
        int rc = next_span(log, &eb, &pos, count, 1, &b, &in, &cfirst, &n);
        if (rc != 0)
            return rc;
        uint64_t hist[VLX_CACHE_AGE_COUNTERS] = {};
        vlx_leb_state *s = &log->states[eb];
        // The states, the dirty mark and the erase block's counters change together under this
        // lock. The log's totals follow under their own lock, taken after this one is dropped, so
        // the two are not nested.
        vortel_spin_lock_irqsave(&s->bitmap_lock);
        vlx_cstate_fill(static_cast<uint8_t *>(vlx_mblk_data(b)), in, n, state, hist);
        vlx_mblk_mark_dirty(b);
        vlx_cstate_counts_add(hist, s->cache_age);
        vortel_spin_unlock_irqrestore(&s->bitmap_lock);
        vortel_spin_lock_irqsave(&log->counter_lock);
        vlx_cstate_counts_add(hist, log->cache_age_total);
        vortel_spin_unlock_irqrestore(&log->counter_lock);
        vlx_mblk_put(&log->mblk, b);
        pos += n;
        count -= n;
    }
    return 0;
}

// Takes packets out of the counters by the states they hold; the stored states are left as they
// are. Releasing a packet twice would therefore subtract it twice and wrap the unsigned counters.
// A null ctx counts as a dirty write.
int vlx_cstate_release(vlx_log *log, uint16_t eb, uint32_t first, uint32_t count, const vlx_release_ctx *ctx)
{
    const uint32_t reason = ctx != nullptr ? ctx->reason : VLX_RELEASE_WRITE_DIRTY;
    if (count == 0 || reason == VLX_RELEASE_NOTE || reason == VLX_RELEASE_UNCOUNTED)
        return 0;
    uint32_t pos = first;
    while (count > 0) {
        uint32_t in = 0, cfirst = 0, n = 0;
        vlx_mblk *b = nullptr;
        int rc = next_span(log, &eb, &pos, count, 0, &b, &in, &cfirst, &n);
        if (rc != 0)
            return rc;
        const uint8_t *states = static_cast<const uint8_t *>(vlx_mblk_data(b));
        uint64_t hist[VLX_CACHE_AGE_COUNTERS] = {};
        for (uint32_t done = 0; done < n;) {
            uint8_t v = 0;
            // Splits the span into runs of dirty and not dirty packets, while hist still collects
            // the full states.
            uint32_t run = vlx_cstate_run_count(states, in + done, &v, n - done, VLX_CSTATE_DIRTY, 1, hist);
            // The destager is told to drop dirty packets unless the release carries its own ditch
            // reason. The packet number is rebuilt from the block's first packet: cfirst 16384, in
            // 616, done 10 gives 17010.
            if (v != 0 && reason != VLX_RELEASE_DESTAGER_DITCH)
                vlx_destager_forget_range(log, eb, cfirst + in + done, run);
            done += run;
        }
        vlx_leb_state *s = &log->states[eb];
        vlx_cstate_counts_sub(hist, s->cache_age);
        // The reason's statistics, the caller's counters and the log's totals are all updated in
        // one hold of this lock.
        vortel_spin_lock_irqsave(&log->counter_lock);
        uint64_t *h = release_histogram(log, reason);
        if (h != nullptr)
            vlx_cstate_counts_add(hist, h);
        if (reason == VLX_RELEASE_WRITE_DIRTY && ctx != nullptr && ctx->counters != nullptr)
            vlx_cstate_counts_add(hist, ctx->counters);
        vlx_cstate_counts_sub(hist, log->cache_age_total);
        vortel_spin_unlock_irqrestore(&log->counter_lock);
        vlx_mblk_put(&log->mblk, b);
        pos += n;
        count -= n;
    }
    return 0;
}

// Prepares an erase block's states for new writes: vlx_cstate_fill needs them to start at zero.
// The age counters are not touched. In a log without the cache format there are no chunks, so
// nothing is done.
int vlx_cstate_reset_eb(vlx_log *log, uint16_t eb)
{
    const uint32_t chunks = vlx_cstate_chunks_per_eb(log);
    const bool excluded = vlx_ebmap_eb_status(log->channel, eb) != 0;
    for (uint32_t c = 0; c < chunks; c++) {
        uint64_t number = vlx_cstate_block_number(log, eb, c);
        // A block with a nonzero status in the erase block map keeps no states, so its metadata
        // blocks are released; -ENOENT is accepted, as there is then nothing to release.
        if (excluded) {
            int rc = vlx_mblk_release_number(&log->mblk, number);
            if (rc != 0 && rc != -ENOENT)
                return rc;
            continue;
        }
        vlx_mblk *b = nullptr;
        int rc = vlx_mblk_get(&b, &log->mblk, number, VLX_MBLK_LOOKUP_OR_CREATE);
        if (rc != 0)
            return rc;
        kvlx_memset(vlx_mblk_data(b), 0, VLX_MBLK_SIZE);
        vlx_mblk_mark_dirty(b);
        vlx_mblk_put(&log->mblk, b);
    }
    return 0;
}
