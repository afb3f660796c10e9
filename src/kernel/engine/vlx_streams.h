// Page transfer streams: how a page's bytes lie over a bank's pads and
// planes, queued on the command ring one plane at a time before the page's
// NAND command.
#pragma once

#include <stdint.h>

#include "engine/kelvane_addr.h"

// Write set-up of one flush-record page: bus bytes of each plane.
void kelvane_write_stream_setup(vortel_channel *ch, uint16_t eb, uint16_t page, uint32_t bus_bytes[2]);
// Read set-up of `bytes` from the raw page address: bus bytes and column
// start of each plane.
void kelvane_read_stream_setup(vortel_channel *ch, const kelvane_page_addr *addr, uint32_t bytes,
                               uint32_t bus_bytes[2], uint32_t column[2], int rber);
