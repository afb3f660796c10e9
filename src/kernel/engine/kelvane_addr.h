// Positions inside an erase block of a channel, and the sizes behind them.
//
// An erase block of a channel is one physical erase block in each bank;
// page slot p is page row p / banks of bank p mod banks. Data bytes exclude
// the ECC parity, raw bytes include it. Nothing here locks, allocates or
// touches hardware; the only state written is the capacity cached in the
// erase block's record.
#pragma once

#include <stdint.h>

#include "engine/vortel_channel.h"

// Page address: erase block, page slot and byte offset inside the page
// (data bytes for a logical address, raw bytes for a raw one).
// Packed: bits 0-15 erase block, 16-31 page slot, 32-63 offset.
struct kelvane_page_addr {
    uint16_t eb;
    uint16_t page;
    uint32_t offset;
};

// Erase-block offset address: data-byte offset from the start of the block.
// Packed: bits 0-31 offset, 32-47 erase block.
struct kelvane_eb_addr {
    uint32_t offset;
    uint16_t eb;
};

inline uint64_t kelvane_page_addr_pack(kelvane_page_addr a)
{
    return (uint64_t)a.eb | ((uint64_t)a.page << 16) | ((uint64_t)a.offset << 32);
}

inline kelvane_page_addr kelvane_page_addr_unpack(uint64_t v)
{
    return kelvane_page_addr{(uint16_t)v, (uint16_t)(v >> 16), (uint32_t)(v >> 32)};
}

inline uint64_t kelvane_eb_addr_pack(kelvane_eb_addr a)
{
    return (uint64_t)a.offset | ((uint64_t)a.eb << 32);
}

inline kelvane_eb_addr kelvane_eb_addr_unpack(uint64_t v)
{
    return kelvane_eb_addr{(uint32_t)v, (uint16_t)(v >> 32)};
}

// Size queries.
uint32_t kelvane_eb_capacity(vortel_channel *ch, uint16_t eb);
void kelvane_eb_capacity_reset(vortel_channel *ch, uint16_t eb);
uint32_t kelvane_eb_raw_capacity(vortel_channel *ch, uint16_t eb);
uint32_t kelvane_eb_row_bytes(vortel_channel *ch, uint16_t eb);
uint32_t kelvane_eb_usable_pages(vortel_channel *ch, uint16_t eb);
uint32_t kelvane_bank_page_bytes(vortel_channel *ch, uint16_t eb, uint32_t bank);
uint32_t kelvane_page_unit_count(vortel_channel *ch, uint16_t eb, uint16_t page);
uint32_t kelvane_page_unit_offset(vortel_channel *ch, uint16_t eb, uint16_t page);
uint32_t kelvane_bank_page_raw_bytes(vortel_channel *ch, uint16_t eb, uint32_t bank);
uint32_t kelvane_page_raw_bytes(vortel_channel *ch, uint16_t eb, uint16_t page);
uint32_t kelvane_bank_plane0_raw_bytes(vortel_channel *ch, uint16_t eb, uint32_t bank);
uint32_t kelvane_page_plane0_raw_bytes(vortel_channel *ch, uint16_t eb, uint16_t page);
uint32_t kelvane_bank_plane0_data_bytes(vortel_channel *ch, uint16_t eb, uint32_t bank);
uint32_t kelvane_page_spare_packets(vortel_channel *ch, uint16_t eb, uint32_t bank, uint32_t plane);
uint32_t kelvane_page_spare_units(vortel_channel *ch, uint16_t eb, uint32_t bank, uint32_t plane);
uint32_t kelvane_page_logical_units_if(vortel_channel *ch, uint16_t eb, uint32_t bank, uint32_t plane);

// Conversions. Each answers the packed result and fills the record.
uint64_t kelvane_addr_unpack(vortel_channel *ch, uint64_t page_addr, kelvane_eb_addr *out, uint32_t *page_size);
uint64_t kelvane_addr_unpack_physical(vortel_channel *ch, uint64_t raw_addr, kelvane_eb_addr *out);
uint64_t kelvane_addr_to_page(vortel_channel *ch, uint64_t eb_addr, kelvane_page_addr *out);
uint64_t kelvane_addr_to_physical_page(vortel_channel *ch, uint64_t eb_addr, kelvane_page_addr *out);
uint64_t kelvane_addr_logical_to_physical(vortel_channel *ch, uint64_t page_addr, kelvane_page_addr *out);
uint64_t kelvane_addr_physical_to_logical(vortel_channel *ch, uint64_t raw_addr, kelvane_page_addr *out);
void kelvane_eb_offset_page_align(vortel_channel *ch, kelvane_eb_addr *addr, int mode);
uint32_t kelvane_addr_group_index(vortel_channel *ch, uint64_t raw_addr);

// Stepping: 0, or -EINVAL when the step leaves the usable part of the block
// (the record is left where the step got to).
int kelvane_eb_offset_advance(vortel_channel *ch, kelvane_eb_addr *addr, uint32_t bytes);
int kelvane_addr_advance_data(vortel_channel *ch, kelvane_page_addr *addr, uint32_t bytes);
int kelvane_addr_advance_raw(vortel_channel *ch, kelvane_page_addr *addr, uint32_t bytes);
int kelvane_addr_next_page(vortel_channel *ch, kelvane_page_addr *addr);

// Pads and chips. Chips are numbered bank, then plane, then pad:
// chip = bank * planes * total pads + plane * total pads + pad.
inline constexpr uint32_t KELVANE_NO_CHIP = 0xFFFFFFFFu;
uint32_t kelvane_addr_raw_byte_chip(vortel_channel *ch, uint64_t raw_addr, uint32_t advance, uint32_t subst_pad,
                                    uint32_t *column);
uint32_t kelvane_page_first_data_pad(vortel_channel *ch, uint64_t page_addr);
uint32_t kelvane_bank_chip_mask(vortel_channel *ch, uint16_t eb, uint32_t bank);
uint32_t kelvane_page_chip_mask(vortel_channel *ch, uint16_t eb, uint16_t page);
int kelvane_chip_is_parity(vortel_channel *ch, uint16_t eb, uint32_t chip);
uint32_t vlx_ebmap_parity_pad_select(uint32_t parity_pads, uint32_t total_pads, uint32_t chip_mask, uint32_t rotation);

void kelvane_set_format_geometry(vortel_channel *ch, uint32_t data_start, uint32_t end_reserve, uint32_t packet_bytes,
                                 uint32_t packet_stride);
