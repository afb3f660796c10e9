// TEMPORARY stand-in for the channel's LEB map until the real map is built:
// one entry per erase block with every pad good and the same page sizes in
// every bank, answered through the entry lookup of vlx_ebmap_rec.h.
#pragma once

#include <stdint.h>

struct vortel_channel;

// Builds entries for ch->geometry.num_erase_blocks blocks whose bank pages
// hold data_bytes (raw_bytes on the media) and installs the lookup. 0 or -12.
int standin_ebmap_create(vortel_channel *ch, uint32_t data_bytes, uint32_t raw_bytes);
// Changes the status byte of one erase block (0 good, 1 map copy, 2 retired).
void standin_ebmap_set_status(uint16_t eb, uint8_t status);
void standin_ebmap_destroy(void);
