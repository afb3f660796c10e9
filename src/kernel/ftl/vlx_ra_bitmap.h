// Radix bit arrays: a sparse three-level array of bits with 64-bit bit
// numbers (a top block of pointers to 4096-byte middle blocks of 512
// pointers to 4096-byte leaves of 32768 bits). A backed array keeps its
// leaves as metadata blocks (leaf k is block base + k), so they go to the
// media with the rest of the metadata.
//
// Bits change with atomic OR and AND on their 32-bit words: write
// completions set bits on the channel's worker while trims, reclaim and the
// groomer clear bits of the same words from other threads.
//
// The cache-state map (cache-format logs only): a 4-bit state per packet in
// metadata blocks, sixteen counters per erase block of the packets in each
// state, and the same counters summed over the log.
#pragma once

#include <stdint.h>

#include "ftl/vlx_log_format.h"

struct vlx_log;
struct vlx_mblk;

inline constexpr uint32_t VLX_RA_LEAF_BITS = 32768;
inline constexpr uint32_t VLX_RA_MIDDLE_ENTRIES = 512;

struct vlx_ra_bitmap {
    void **root;
    uint64_t capacity_words;
    uint64_t populated_words;
    uint32_t top_bytes;
    uint8_t page_alloc_flag;
    uint8_t read_leaves;
    uint8_t evict_on_free;
    uint64_t base_block;
    vlx_log *log;
    uint32_t cursor[3];
    uint32_t block_kind;
};

int vlx_ra_create(vlx_ra_bitmap **slot, uint64_t bits, vlx_log *log, uint32_t kind, uint64_t base);
void vlx_ra_destroy(vlx_ra_bitmap **slot);
// The word holding the bit; null beyond the array.
uint32_t *vlx_ra_word(vlx_ra_bitmap *a, uint64_t bit);
// 0, or -EINVAL for a bit beyond the array (nothing is written).
int vlx_ra_assign_bit(vlx_ra_bitmap *a, uint64_t bit, int value);
int vlx_ra_test_bit(vlx_ra_bitmap *a, uint64_t bit);
// 0, or -EINVAL when the range runs beyond the array (nothing is written).
int vlx_ra_set_range(vlx_ra_bitmap *a, uint64_t first, uint64_t count);
int vlx_ra_clear_range(vlx_ra_bitmap *a, uint64_t first, uint64_t count);
uint64_t vlx_ra_count_set_run(vlx_ra_bitmap *a, uint64_t first, uint64_t limit);
uint64_t vlx_ra_find_next_set(vlx_ra_bitmap *a, uint64_t first, uint64_t window);
int vlx_ra_range_all_clear(vlx_ra_bitmap *a, uint64_t first, uint64_t count);
int vlx_ra_range_all_set(vlx_ra_bitmap *a, uint64_t first, uint64_t count);
// The set bits of a range.
uint64_t vlx_ra_count_set(vlx_ra_bitmap *a, uint64_t first, uint64_t count);

// --- cache-state map ---------------------------------------------------------------------

inline constexpr uint32_t VLX_CSTATE_PER_BLOCK = 8192;
inline constexpr uint64_t VLX_CSTATE_BLOCK_BASE = 0xfffffffaf70000ull;
inline constexpr uint32_t VLX_CSTATE_BLOCK_KIND = 2;
inline constexpr uint8_t VLX_CSTATE_DIRTY = 0x1;

// Release reasons (a host write passes its write kind).
enum : uint32_t {
    VLX_RELEASE_WRITE_DIRTY = 0,
    VLX_RELEASE_TRIM = 1,
    VLX_RELEASE_GROOM_MOVE = 2,
    VLX_RELEASE_GROOM_DITCH = 3,
    VLX_RELEASE_NOTE = 4,
    VLX_RELEASE_UNCOUNTED = 6,
    VLX_RELEASE_RESCAN = 7,
    VLX_RELEASE_TRIM_REBUILD = 8,
    VLX_RELEASE_WRITE_CLEAN = 9,
    VLX_RELEASE_DESTAGER_DITCH = 12,
    // A groomer copy the map did not take (its sector was written again
    // meanwhile): its state leaves the counters, no statistics.
    VLX_RELEASE_GROOM_UNMOVED = 13,
};

// What travels with a metadata-map operation to the replacement callback.
struct vlx_release_ctx {
    uint32_t reason;
    uint64_t *counters; // sixteen, owned by the caller; may be null
};

// Release statistics of a cache-format log, by reason.
struct vlx_release_stats {
    uint64_t groom_move[VLX_CACHE_AGE_COUNTERS];
    uint64_t ditch[VLX_CACHE_AGE_COUNTERS];
    uint64_t host_write[VLX_CACHE_AGE_COUNTERS];
    uint64_t trim[VLX_CACHE_AGE_COUNTERS];
};
int vlx_log_aux_alloc(vlx_log *log);
void vlx_log_aux_free(vlx_log *log);

uint32_t vlx_cstate_chunks_per_eb(vlx_log *log);
uint64_t vlx_cstate_block_number(vlx_log *log, uint16_t eb, uint32_t chunk);
int vlx_cstate_get_block(vlx_mblk **slot, vlx_log *log, uint16_t eb, uint32_t chunk, int create);
void vlx_cstate_chunk_split(uint32_t packet, uint32_t packets, uint32_t *chunk, uint32_t *pos, uint32_t *first,
                            uint32_t *in_chunk);
// The block of eb's states (of its `packets`) that holds packet `pos`,
// taken into *slot (created when `create`): *in is the packet's place in
// it, *first the block's first packet and *n how many of the count packets
// from pos it holds.
int vlx_cstate_get_span(vlx_mblk **slot, vlx_log *log, uint16_t eb, uint32_t pos, uint32_t packets, uint32_t count,
                        int create, uint32_t *in, uint32_t *first, uint32_t *n);
int vlx_cstate_record_write(vlx_log *log, uint16_t eb, uint32_t first, uint32_t count, uint32_t kind);
// Records `state` for count packets from packet `first` of eb, going on in
// the erase blocks that follow it in the log.
int vlx_cstate_record_state(vlx_log *log, uint16_t eb, uint32_t first, uint32_t count, uint8_t state);
// The states of count packets of eb from `first` (within the block) into
// out, read under the block's bitmap lock; -ENOENT when the block's states
// are not held.
int vlx_cstate_read(vlx_log *log, uint16_t eb, uint32_t first, uint32_t count, uint8_t *out);
int vlx_cstate_release(vlx_log *log, uint16_t eb, uint32_t first, uint32_t count, const vlx_release_ctx *ctx);
int vlx_cstate_reset_eb(vlx_log *log, uint16_t eb);
uint32_t vlx_cstate_run(const uint8_t *states, uint32_t pos, uint8_t *value, uint32_t count, uint8_t mask,
                        int latch);
uint32_t vlx_cstate_run_count(const uint8_t *states, uint32_t pos, uint8_t *value, uint32_t count, uint8_t mask,
                              int latch, uint64_t *histogram);
void vlx_cstate_fill(uint8_t *states, uint32_t pos, uint32_t count, uint8_t state, uint64_t *histogram);
void vlx_cstate_clear_dirty(uint8_t *states, uint32_t pos, uint32_t count, int64_t *delta);
void vlx_cstate_counts_add(const uint64_t *from, uint64_t *to);
void vlx_cstate_counts_sub(const uint64_t *from, uint64_t *to);
uint64_t vlx_cstate_counts_masked_sum(const uint64_t *counters, uint8_t mask, uint8_t value);
int vlx_cstate_is_clean(vlx_log *log, uint8_t state);
uint8_t vlx_cstate_get(const uint8_t *states, uint32_t pos);
int vlx_eb_valid_noop(vlx_log *log, uint16_t eb, uint32_t first, uint32_t count, uint32_t flags);
