// The channel geometry record: the shape of a channel's NAND as channel
// configuration derives it. 208 bytes, copied whole to user space by the
// channel-information control request, so every word keeps its offset.
#pragma once

#include <stdint.h>

// An erase-block number meaning no erase block.
inline constexpr uint16_t KELVANE_NO_EB = 0xFFFF;

struct kelvane_channel_geometry {
    uint32_t num_erase_blocks;     // 0x00 "num-erase-blocks" (16 bits used)
    uint32_t planes;               // 0x04 "planes": 1 or 2
    uint32_t ebs_per_chip;         // 0x08
    uint32_t first_eb;             // 0x0C
    uint32_t banks;                // 0x10 "banks"
    uint32_t data_pads;            // 0x14 "data-pads"
    uint32_t parity_pads;          // 0x18 0 or 1; nonzero sets a parity pad aside per bank
    uint32_t total_pads;           // 0x1C "total-pads": data + parity
    uint32_t module_width_pads;    // 0x20
    uint32_t pads_in_use;          // 0x24
    uint32_t dies_per_chip;        // 0x28
    uint32_t min_pads;             // 0x2C
    uint32_t min_data_pads;        // 0x30
    uint32_t page_slots;           // 0x34 "block-num-pages" (16 bits used)
    uint32_t eb_data_bytes;        // 0x38
    uint32_t eb_min_data_bytes;    // 0x3C
    uint32_t eb_raw_bytes;         // 0x40
    uint32_t word_44;              // 0x44
    uint32_t mapped_out_pages;     // 0x48 page slots dropped by blocks with reduced pages
    uint32_t raw_page_size;        // 0x4C
    uint32_t page_data_size;       // 0x50
    uint32_t spare_size;           // 0x54
    uint32_t row_data_bytes;       // 0x58 "page-size"
    uint32_t row_raw_bytes;        // 0x5C
    uint32_t row_min_data_bytes;   // 0x60
    uint32_t max_transfer;         // 0x64
    uint32_t ecc_align_unit;       // 0x68
    uint32_t word_6c;              // 0x6C
    uint32_t bus_byte_divisor;     // 0x70
    uint32_t pad_group_layout;     // 0x74
    uint32_t word_78;              // 0x78
    uint32_t word_7c;              // 0x7C
    uint32_t word_80[3];           // 0x80 - 0x88
    uint32_t ecc_correctable;      // 0x8C "ecc_correctable"
    uint32_t ecc_hw_correction;    // 0x90 "ecc_hw_correction"
    uint32_t ecc_engine_param;     // 0x94
    uint32_t ecc_chunk_size;       // 0x98 "ecc_chunk_size": data bytes per ECC chunk
    uint32_t ecc_chunk_size_raw;   // 0x9C "ecc_chunk_size_raw": raw bytes per ECC chunk
    uint32_t ecc_parity_bytes;     // 0xA0
    uint32_t ecc_expected_bits;    // 0xA4 "ecc_expected_bits"
    uint32_t mac_erased_threshold; // 0xA8 erased MAC-header copies that make a block count as erased
    uint32_t word_ac[5];           // 0xAC - 0xBC
    uint32_t rber_scan_lower;      // 0xC0
    uint32_t rber_scan_upper;      // 0xC4
    uint32_t banks_per_module;     // 0xC8
    uint32_t word_cc;              // 0xCC
};
static_assert(sizeof(kelvane_channel_geometry) == 208, "geometry record layout");
static_assert(__builtin_offsetof(kelvane_channel_geometry, page_slots) == 0x34, "geometry record layout");
static_assert(__builtin_offsetof(kelvane_channel_geometry, mapped_out_pages) == 0x48, "geometry record layout");
static_assert(__builtin_offsetof(kelvane_channel_geometry, ecc_correctable) == 0x8C, "geometry record layout");
static_assert(__builtin_offsetof(kelvane_channel_geometry, ecc_chunk_size) == 0x98, "geometry record layout");
static_assert(__builtin_offsetof(kelvane_channel_geometry, rber_scan_lower) == 0xC0, "geometry record layout");

// Layout of the log in every erase block, given by the flash translation
// layer at format and attach.
struct kelvane_format_geometry {
    uint32_t data_start;    // data bytes reserved at the start of a block for its header
    uint32_t end_reserve;   // data bytes reserved at its end
    uint32_t packet_bytes;  // payload bytes of one log packet
    uint32_t packet_stride; // bytes one packet occupies in the block
};
