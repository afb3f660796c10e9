// TEMPORARY neutral stand-ins for the read-level equalisation and
// scrambling layer that the NAND command emitters consult; the
// equalisation issue replaces them. They keep no state: no channel has an
// equalisation table, and read reports are dropped.
#pragma once

#include <stdint.h>

struct vortel_channel;

// The surface test's calls: a fresh 16-bit seed and mode for an erase block
// while its pages are programmed, the block's equalisation value cleared,
// and the block's whole equalisation state reset at erase (nothing is kept).
void kelvane_eq_set_eb(vortel_channel *ch, uint16_t eb, uint16_t seed, uint32_t mode);
void kelvane_eq_clear_eb(vortel_channel *ch, uint16_t eb);
void kelvane_eq_eb_reset_full(vortel_channel *ch, uint16_t eb);

// A read of `bytes` data bytes at the erase-block offset of one page.
void kelvane_eq_read_report(vortel_channel *ch, uint16_t eb, uint32_t offset, uint32_t bytes, uint16_t page);
// Nonzero when the channel has an equalisation table (never, for now).
int kelvane_eq_has_table(vortel_channel *ch);

// Channel configuration's calls into the layer: the set-up of the
// equalisation tables (0, or 1 when the tables could not be had and
// equalisation is off) and their release. They keep nothing until the
// equalisation issue builds them.
int kelvane_eq_init(vortel_channel *ch);
void kelvane_eq_free(vortel_channel *ch);
