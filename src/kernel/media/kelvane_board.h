// Board code (a board's position among the boards of one adapter) and the
// word reads of the channel's word-read port.
#pragma once

#include <stdint.h>

#include "engine/kelvane_regs.h"

struct vortel_channel;

#define KELVANE_BOARD_CLASS4_DEVICE 0x88u

// -1 when nothing could be learned before the I2C bus was taken.
int8_t kelvane_board_code(struct vortel_channel *ch, uint32_t board_class);
uint16_t kelvane_word_read(struct vortel_channel *ch, uint32_t byte_address);
int kelvane_word_read_bytes(struct vortel_channel *ch, uint32_t byte_address, uint32_t length, uint8_t *out);
