// The channel geometry of a card model's NAND array, for channels brought
// up by hand over a card model (the engine's tests and benchmarks). Host
// code: no test framework, so the benchmarks include it too.
#pragma once

#include <stdint.h>

#include "card/hardware_description.h"
#include "engine/kelvane_geometry.h"

// One parity pad, every pad in use, a page slot per page and bank, ECC
// chunks of the given sizes. Callers adjust what their card differs in.
inline void card_channel_geometry(kelvane_channel_geometry &g, const card::NandGeometry &geo, uint32_t chunk,
                                  uint32_t raw_chunk)
{
    g.num_erase_blocks = geo.blocks;
    g.planes = geo.planes;
    g.banks = geo.banks;
    g.total_pads = geo.pads;
    g.data_pads = geo.pads - 1;
    g.parity_pads = 1;
    g.module_width_pads = 8;
    g.pads_in_use = geo.pads;
    g.page_slots = geo.pages * geo.banks;
    g.raw_page_size = geo.pad_page_bytes;
    g.ecc_chunk_size = chunk;
    g.ecc_chunk_size_raw = raw_chunk;
    g.ecc_align_unit = 8;
    g.bus_byte_divisor = 8;
    g.max_transfer = 1u << 20;
}
