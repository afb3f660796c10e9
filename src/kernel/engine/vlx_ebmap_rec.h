// The LEB map's entry of one erase block, and the one accessor through which
// the address arithmetic reads it. The LEB map answers through the media
// operations record (kelvane_media_ops::ebmap_lookup); without one every
// erase block reads as absent.
#pragma once

#include <stdint.h>

#include "engine/kelvane_eb_info.h"

struct vortel_channel;

// Status byte of an entry.
inline constexpr uint8_t VLX_EBMAP_GOOD = 0;
inline constexpr uint8_t VLX_EBMAP_COPY = 1;
inline constexpr uint8_t VLX_EBMAP_RETIRED = 2;

inline constexpr uint32_t VLX_EBMAP_NO_PAD = 0xFFFFFFFFu;

struct vlx_ebmap_rec {
    uint16_t seed; // scrambling seed; selects the parity pad of every bank
    uint16_t reserved;
    uint32_t plane_pad_mask[KELVANE_MAX_BANKS][KELVANE_MAX_PLANES]; // good pads of each bank and plane
    uint32_t parity_pad[KELVANE_MAX_BANKS];                         // VLX_EBMAP_NO_PAD for none
    uint32_t data_pad_mask[KELVANE_MAX_BANKS];                      // plane-0 mask without the parity pad
    uint32_t good_pad_mask[KELVANE_MAX_BANKS];
    uint8_t status;
    uint8_t flags;
    uint32_t raw_page_bytes[KELVANE_MAX_BANKS];
    uint32_t data_page_bytes[KELVANE_MAX_BANKS];
    uint32_t plane_split[KELVANE_MAX_BANKS][KELVANE_MAX_PLANES]; // raw page bytes per plane
};

// Answers the entry of an erase block, or null when the block is outside
// the map; *status receives the block's status as the LEB map reports it
// (VLX_EBMAP_COPY for the blocks that hold a copy of the map,
// VLX_EBMAP_RETIRED when out of range).
using vlx_ebmap_lookup_fn = const vlx_ebmap_rec *(*)(vortel_channel *channel, uint16_t eb, uint32_t *status);

const vlx_ebmap_rec *vlx_ebmap_lookup(vortel_channel *channel, uint16_t eb, uint32_t *status);
