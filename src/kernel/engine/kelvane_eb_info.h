// The per-erase-block record of a channel: one per erase block, in the
// channel's erase-block table; each layer that keeps per-block state owns
// some of its fields.
#pragma once

#include <stdint.h>

inline constexpr uint32_t KELVANE_MAX_BANKS = 8;
inline constexpr uint32_t KELVANE_MAX_PLANES = 2;
inline constexpr uint32_t KELVANE_MAX_PADS = 32;
inline constexpr uint32_t KELVANE_MAX_CHIPS = KELVANE_MAX_BANKS * KELVANE_MAX_PLANES * KELVANE_MAX_PADS;

// Bits of kelvane_eb_info::flags.
inline constexpr uint32_t KELVANE_EB_REDUCED_PAGES = 1u << 0;  // page slots go through the remap table
inline constexpr uint32_t KELVANE_EB_REFRESH = 1u << 1;        // refresh requested
inline constexpr uint32_t KELVANE_EB_CLIENT_NOTICE = 1u << 2;  // client notice pending
inline constexpr uint32_t KELVANE_EB_RETIRE_PENDING = 1u << 3; // retirement pending
inline constexpr uint32_t KELVANE_EB_PLANES_EVALUATED = 1u << 4; // the LEB map evaluated each plane once
inline constexpr uint32_t KELVANE_EB_PLANE_SPLIT = 1u << 5;    // planes of a page split by alignment unit, not halves

// Bits of kelvane_eb_info::close_flags. Asking for a notice when the block is
// closed is kept apart from flags, whose bit 1 already means "refresh
// requested"; a close without a client hook sets KELVANE_EB_CLIENT_NOTICE.
inline constexpr uint32_t KELVANE_EB_NOTIFY_ON_CLOSE = 1u << 0;

struct kelvane_eb_info {
    uint8_t chip_status[KELVANE_MAX_CHIPS];      // one byte per chip, raised when a chip is marked
    uint32_t chip_marked[KELVANE_MAX_CHIPS / 32]; // chip-marked bitmap
    uint32_t pad_subst[KELVANE_MAX_BANKS];       // per bank; 0xFFFFFFFF for none
    uint32_t read_count[KELVANE_MAX_BANKS]; // per-plane (bank) counters, kept in the per-EB records
    uint32_t read_errors[KELVANE_MAX_BANKS];
    uint32_t flags;
    uint32_t close_flags;
    uint32_t capacity; // data bytes of the block, 0 = not computed
    uint32_t data_end; // kept by the packetizer, 0 = not computed
    uint64_t last_seen;
    // Wear of the block: erase count, the time its header was written
    // (seconds), and the 32-bit scan word, kept by the log in its
    // per-erase-block records.
    uint32_t erase_count;
    uint32_t write_time;
    uint32_t scan_word;
    // Surface scan: when the block was last scanned (its daily slot,
    // seconds) and how often it asks to be (seconds, 0 = once a day).
    uint32_t last_scan;
    uint32_t scan_interval;
};
