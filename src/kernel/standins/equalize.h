// TEMPORARY neutral stand-in for the one scrambling call the NAND read
// emitter makes that is not wired yet: the seed entries of a read (the seed
// descriptors of media/vlx_scramble.cpp reach the card once the descriptor
// ring is built). Equalisation itself is media/kelvane_eq.h, reached through
// the media operations record.
#pragma once

#include <stdint.h>

struct vortel_channel;

// A read of `bytes` data bytes at the erase-block offset of one page.
void kelvane_eq_read_report(vortel_channel *ch, uint16_t eb, uint32_t offset, uint32_t bytes, uint16_t page);
