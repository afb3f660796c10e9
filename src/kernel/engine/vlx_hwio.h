// Register access of a channel's back half: the pipeline's blocks in the
// register window, the control-block read that honours the card's
// indirect read path, and the channel control register.
#pragma once

#include <stdint.h>

#include "engine/vlx_backhalf.h"
#include "platform/kvlx_lock.h"

// Serialises the indirect register reads of every card ("vlx_indir_read");
// created and destroyed with the hardware layer.
extern struct vortel_spinlock indirect_read_spinlock;

// Places the back half's register window: `regs` is the window's start,
// `pipeline` picks the blocks' layout (pipeline 1 has its own). A null
// window leaves the channel without a card.
void kelvane_bh_set_window(kelvane_backhalf *bh, volatile uint8_t *regs, unsigned pipeline, bool indirect);

// Writes and reads of one block register (byte offset in the block).
void kelvane_hw_write(kelvane_backhalf *bh, uint32_t block, uint32_t reg, uint32_t value);
uint32_t kelvane_hw_read(kelvane_backhalf *bh, uint32_t block, uint32_t reg);
// A control-block register, through the indirect path when the card asks.
uint32_t kelvane_ctrl_read(kelvane_backhalf *bh, uint32_t reg);
// Register read of the channel (control block): KELVANE_REG_LOST without a card.
uint32_t kelvane_read_reg(vortel_channel *ch, uint32_t reg);

// The channel control register, read and written back under the channel's
// control lock.
void kelvane_ctrl_reg_set_bits(vortel_channel *ch, uint32_t mask);
void kelvane_ctrl_reg_clear_bits(vortel_channel *ch, uint32_t mask);
