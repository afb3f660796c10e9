// Cards formatted by an older driver: their LEB map of an older layout (found
// while the current map is searched for, its pad failures read back and
// carried into the new map when the channel is formatted), their older
// erase-block headers (erase counts, old usage figures for the history) and
// the 11-bit software ECC some of that media was written with.
#pragma once

#include <stdint.h>

struct vortel_channel;
struct vortel_nand_device;

inline constexpr uint64_t VLX_UPGRADE_MARKER = 0x5f624c654163485full;
inline constexpr uint64_t VLX_UPGRADE_MAGIC_A = 0x0123456789abcdefull;
inline constexpr uint64_t VLX_UPGRADE_MAGIC_B = 0x5aa54b6c47215aa5ull;
inline constexpr uint32_t VLX_UPGRADE_PAD_WORDS = 15;  // 480 pads per erase block
inline constexpr uint32_t VLX_UPGRADE_CHUNK = 240;     // one 11-bit codeword
inline constexpr uint32_t VLX_UPGRADE_CHUNK_DATA = 224;
inline constexpr uint32_t VLX_UPGRADE_MAX_RECORD = 2048;
inline constexpr uint32_t VLX_UPGRADE_REC_END = 0xffffffffu;
inline constexpr uint32_t VLX_UPGRADE_REC_PAGE_END = 0x3002121u;
inline constexpr uint8_t VLX_UPGRADE_EB_HEADER = 20;
inline constexpr int VLX_UPGRADE_NO_NV = 254;
// Old-media ECC kinds.
inline constexpr uint32_t VLX_UPGRADE_ECC_UNKNOWN = 0;
inline constexpr uint32_t VLX_UPGRADE_ECC_HW = 1;
inline constexpr uint32_t VLX_UPGRADE_ECC_11BIT = 2;

// Old usage figures of the old NV data scan.
struct vlx_upgrade_nv_usage {
  uint64_t origin, update;
  uint64_t phys_written, log_written, phys_read, log_read;
  uint32_t attach_secs;
  uint64_t target, first_use;
};

// The 11-bit engine (pipeline bring-up; -1 when it cannot be built) and the
// whole upgrade state (teardown: engine and failures table).
int vlx_upgrade_init(struct vortel_channel *ch);
void vlx_upgrade_free(struct vortel_channel *ch);

// Reads len bytes at byte offset `offset` of page 0 of erase block eb of old
// media (probing the media's ECC kind on first use), descrambled with the
// block's seed when it has one. 0 or a negative error.
int vlx_upgrade_read_old(struct vortel_channel *ch, uint16_t eb, uint8_t *buf, uint32_t len, uint32_t offset);
// Corrects one 240-byte chunk in place with the 11-bit engine: the number of
// bits flipped, or a negative decode result.
int vlx_upgrade_correct_chunk(struct vortel_channel *ch, uint8_t *chunk);
// 0 when erase block eb holds an older map (revision out, the upgrade
// pending), else -22 or the read's error.
int vlx_upgrade_find_old_map(struct vortel_channel *ch, uint16_t eb, uint8_t *page_buf, uint32_t *revision);
// Reads the pad failures of the old map in erase block eb into the
// channel's failures table: 0 or a negative error (no table then).
int vlx_upgrade_process_old_map(struct vortel_channel *ch, uint16_t eb, uint16_t seed);
// Carries the failures read back into a fresh map and writes it whole: the
// write's result.
int vlx_ebmap_upgrade_write(struct vortel_channel *ch);
// Old NV data scan: erase counts of every old header and the old usage
// figures: 0, 254 without usable old data, or -12.
int vlx_upgrade_scan_nv(struct vortel_channel *ch, struct vlx_upgrade_nv_usage *out);
// What the pipeline's LEB-map load does after the load while an upgrade is
// pending: logs "Upgrade: attach disabled." and disables attach; 1 then,
// else 0.
int vlx_upgrade_attach_gate(struct vortel_nand_device *dev);
