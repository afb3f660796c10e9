// The validity map of a log: one bit per packet slot of every erase block
// of the channel (set: a mapping of the metadata map points to the packet),
// kept in step with each erase block's valid count. Erase block b's bits
// start at b x the validity stride (its packets rounded up to whole 32768-bit
// leaves), so every erase block owns its leaves: leaf j of erase block b is
// metadata block VLX_VMAP_BLOCK_BASE + b x leaves per erase block + j.
#pragma once

#include <stdint.h>

struct vlx_log;

inline constexpr uint64_t VLX_VMAP_BLOCK_BASE = 0xfffffffef70000ull;
inline constexpr uint32_t VLX_VMAP_BLOCK_KIND = 1;

int vlx_vmap_create(vlx_log *log);
void vlx_vmap_destroy(vlx_log *log);
// count packets from `first` of erase block eb, going on into the erase
// blocks that follow eb in the log: 0, or -EINVAL (no map, a packet outside
// it), -EIO (the log ends first) or the next-erase-block hook's error.
int vlx_vmap_mark_valid(vlx_log *log, uint16_t eb, uint32_t first, uint32_t count);
int vlx_vmap_invalidate(vlx_log *log, uint16_t eb, uint32_t first, uint32_t count);
// Within one erase block, no lock and no crossing.
int vlx_vmap_mark_valid_in_eb(vlx_log *log, uint16_t eb, uint32_t first, uint32_t count);
int vlx_vmap_test(vlx_log *log, uint16_t eb, uint32_t packet);
uint32_t vlx_vmap_valid_run(vlx_log *log, uint16_t eb, uint32_t packet, uint32_t limit);
uint32_t vlx_vmap_next_valid(vlx_log *log, uint16_t eb, uint32_t packet, uint32_t window);
uint32_t vlx_vmap_find_valid_run(vlx_log *log, uint16_t eb, uint32_t *packet, uint32_t end, uint32_t limit);
// Zeroes the erase block's leaves; the valid count is the caller's.
int vlx_vmap_clear_eb(vlx_log *log, uint16_t eb);
int vlx_vmap_eb_word(vlx_log *log, uint16_t eb, uint32_t leaf, uint32_t **word);
// Set bits of the erase block's packets.
uint32_t vlx_vmap_eb_popcount(vlx_log *log, uint16_t eb);
// Bits per erase block and leaves per erase block.
uint64_t vlx_vmap_stride(vlx_log *log);
uint32_t vlx_vmap_leaves_per_eb(vlx_log *log);
