// The card's registers as the driver uses them, named once and grouped by
// hardware block: the places of each pipeline's blocks in the register
// window, then each block's registers and their bits. Offsets are byte
// offsets into their block. The engine is the lowest layer that touches the
// card's registers; media management includes this header too.
#pragma once

#include <stdint.h>

// --- Register window: places of a pipeline's blocks --------------------------
// Pipeline 1 has a layout of its own; every other number uses pipeline 0's.
#define KELVANE_WIN_CONTROL_P0 0x8000u    // control (and packetizer) block
#define KELVANE_WIN_DMA_P0 0x0000u        // DMA block
#define KELVANE_WIN_DMA2_P0 0x2000u       // second DMA block
#define KELVANE_WIN_INTR_P0 0x4000u       // interrupt (and DMA common) block
#define KELVANE_WIN_CONTROL_P1 0x10000u
#define KELVANE_WIN_DMA_P1 0x0200u
#define KELVANE_WIN_DMA2_P1 0x2100u
#define KELVANE_WIN_INTR_P1 0x4100u

// --- Control block (also the packetizer block) -------------------------------
#define KELVANE_REG_INDIRECT_DATA 0x3Cu   // register latched by KELVANE_REG_INDIRECT_ADDR
#define KELVANE_REG_RESET 0x84u
#define KELVANE_REG_INTR_DISABLE 0xFCu
#define KELVANE_REG_PKT_CMD 0x300u        // packetizer command word
#define KELVANE_REG_CHANNEL_CTRL 0x500u   // channel control
#define KELVANE_REG_INTR_STATUS 0x504u    // bits 0-1: interrupt pending
#define KELVANE_REG_INTR_MISC_MASK 0x508u
#define KELVANE_REG_BROWNOUT_ENABLE 0xC00u  // brownout detection enable mask
#define KELVANE_REG_POWERCUT_ENABLE 0xC10u  // power-cut detection enable
#define KELVANE_REG_POWERCUT_SIMULATE 0xC84u  // power-cut simulation; also pulsed to flush an incomplete reset
#define KELVANE_REG_INCOMPLETE_RESET 0xC88u   // bit 0: the last reset did not complete
#define KELVANE_REG_INDIRECT_ADDR 0xFFCu  // offset latched for the indirect read path
#define KELVANE_REG_EEPROM_WP 0x100Cu     // EEPROM write protect
#define KELVANE_REG_I2C 0x1010u           // bit-banged I2C bus
#define KELVANE_REG_PIPELINE_CAPS 0x1200u // bits 0-6: firmware type
#define KELVANE_REG_FW_VERSION 0x1208u
#define KELVANE_REG_VCS_VERSION 0x120Cu   // firmware revision; never 0 on a card that answers
#define KELVANE_REG_PIPELINE_COUNT 0x1240u
#define KELVANE_REG_TOOL_BUSY 0x1264u     // nonzero while a user-space tool holds the card
#define KELVANE_REG_WORD_ADDRESS 0x1400u  // board words: address, data, control
#define KELVANE_REG_WORD_DATA 0x1404u
#define KELVANE_REG_WORD_CONTROL 0x1408u

// Bits of KELVANE_REG_I2C.
#define KELVANE_I2C_ENABLE 0x01u
#define KELVANE_I2C_SCL 0x02u
#define KELVANE_I2C_SDA 0x04u
#define KELVANE_I2C_SCL_IN 0x08u
#define KELVANE_I2C_SDA_IN 0x10u

// --- Interrupt block ----------------------------------------------------------
#define KELVANE_REG_INTR_EMPTY_KICK 0x64u  // written 1 after a run of interrupts that found nothing

// --- Values -------------------------------------------------------------------
// What a register answers when it cannot be reached the way it was read.
#define KELVANE_REG_UNREACHABLE 0xCAFECAFEu
// What every register of a card that lost its bus enumeration answers.
#define KELVANE_REG_LOST 0xFFFFFFFFu
// Interrupt status word of an idle channel.
#define KELVANE_INTR_IDLE 0xFFAA55FFu
