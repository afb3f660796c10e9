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
#define KELVANE_REG_BANK_COMPLETE 0x000u  // + 4 * bank: the bank's completed NAND commands
#define KELVANE_REG_PKT_INTR_STATUS 0x38u // packetizer interrupt status (fields below)
#define KELVANE_REG_INDIRECT_DATA 0x3Cu   // register latched by KELVANE_REG_INDIRECT_ADDR
#define KELVANE_REG_SEU_ACK 0x88u         // written 1 to acknowledge an upset
#define KELVANE_REG_PROGRAM_DONE 0x88u    // the same word: maintenance programmers' program-done
#define KELVANE_REG_JTAG_ENABLE 0x800u    // JTAG port: enable, TCK, TMS, TDI, TDO (bit 0)
#define KELVANE_REG_JTAG_TCK 0x804u
#define KELVANE_REG_JTAG_TMS 0x808u
#define KELVANE_REG_JTAG_TDI 0x80Cu
#define KELVANE_REG_JTAG_TDO 0x810u
#define KELVANE_REG_RESET 0x84u
#define KELVANE_REG_INTR_DISABLE 0xFCu
#define KELVANE_REG_PKT_CMD 0x300u        // packetizer command word
#define KELVANE_REG_PKT_HEADER_LO 0x308u  // header of mode-2 packets, low and high word
#define KELVANE_REG_PKT_HEADER_HI 0x30Cu
#define KELVANE_REG_DEPKT_CMD 0x340u      // depacketizer command word
#define KELVANE_REG_DEPKT_EXPECT_LO 0x348u // expected header of mode-2 packets
#define KELVANE_REG_DEPKT_EXPECT_HI 0x34Cu
#define KELVANE_REG_ECC_MODE 0x41Cu       // 4: ECC on, anything else: bypass
// Channel control register. The same register is the interrupt mask
// (int_msk) of channel configuration and of the register dump.
#define KELVANE_REG_CHANNEL_CTRL 0x500u
#define KELVANE_REG_INTR_STATUS 0x504u    // bits 0-1: interrupt pending
#define KELVANE_REG_INTR_MISC_MASK 0x508u
#define KELVANE_REG_NAND_BUS_STATUS0 0x73Cu // bit 31: DCM lock, bit 14: power alert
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
#define KELVANE_REG_REVISION 0xD0u        // KELVANE_REVISION_BASE: the revision is 0x120C + 100000
#define KELVANE_REG_PLATFORM_VERSION 0x1224u
#define KELVANE_REG_VCS_UID 0x1210u       // five words, 0x1210-0x1220
#define KELVANE_REG_PCI_STATUS_COUNTERS 0x1410u // 13 counters, 0x1410-0x1440
#define KELVANE_REG_TOOL_BUSY 0x1264u     // nonzero while a user-space tool holds the card
#define KELVANE_REG_WORD_ADDRESS 0x1400u  // board words: address, data, control
#define KELVANE_REG_WORD_DATA 0x1404u
#define KELVANE_REG_WORD_CONTROL 0x1408u

// Bits of KELVANE_REG_CHANNEL_CTRL.
#define KELVANE_CTRL_DCM_LOST (1u << 25)
#define KELVANE_CTRL_UPSET_HOLDOFF (1u << 27)

// NAND command interface (control block): bank commands, address cycles,
// flush programs, page streams and read levels.
#define KELVANE_REG_NAND_XFER0 0x180u     // transfer length of plane 0 (bus units)
#define KELVANE_REG_NAND_XFER1 0x184u
#define KELVANE_REG_NAND_SELECT1 0x18Cu   // pad select of plane 1 (two-plane commands)
#define KELVANE_REG_NAND_CMD 0x190u       // bank command word: bank in bits 28-31
#define KELVANE_REG_NAND_SELECT0 0x194u   // pad select of the next command
#define KELVANE_REG_NAND_ADDR 0x91Cu      // + KELVANE_NAND_ADDR_STRIDE * bank
#define KELVANE_NAND_ADDR_STRIDE 32u
#define KELVANE_REG_FLUSH_PROGRAM 0xD00u
#define KELVANE_REG_FLUSH_XFER0 0xD04u
#define KELVANE_REG_FLUSH_XFER1 0xD08u
#define KELVANE_REG_BANK_SYNC 0xD0Cu
#define KELVANE_REG_FLUSH_SELECT1 0xDB8u  // plane 1; the only pad select of a one-plane program
#define KELVANE_REG_FLUSH_SELECT0 0xDBCu  // plane 0 of a two-plane program
#define KELVANE_REG_FLUSH_ROW0 0xDC0u     // 0xDC0-0xDC8 plane 0, 0xDCC-0xDD4 plane 1
#define KELVANE_REG_FLUSH_ROW1 0xDCCu
#define KELVANE_REG_WRITE_SETUP 0x1548u
#define KELVANE_REG_WRITE_DATA_PADS 0x1580u
#define KELVANE_REG_WRITE_PARITY_PAD 0x1584u
#define KELVANE_REG_READ_SETUP 0x1558u
#define KELVANE_REG_READ_DATA_PADS 0x1588u
#define KELVANE_REG_READ_START 0x158Cu
#define KELVANE_REG_EQ_BANK 0x1820u
#define KELVANE_REG_EQ_LEVELS 0x1824u     // + 4 * k: levels of pads 4k..4k+3

// Bank command operations (bits 0-27).
#define KELVANE_NAND_OP_RESET 0x07CFFFF2u
#define KELVANE_NAND_OP_BARE 0x07EFFFFBu
#define KELVANE_NAND_OP_ERASE1 0x07EFFFF3u
#define KELVANE_NAND_OP_ERASE2 0x07EFFFF7u
#define KELVANE_NAND_OP_READ 0x07E07C00u
#define KELVANE_NAND_OP_READ_CONT 0x07E07C08u
#define KELVANE_NAND_OP_READ2 0x07E07C05u
#define KELVANE_NAND_OP_SET_LEVELS 0x07E07C0Du
#define KELVANE_NAND_OP_PROGRAM 0x07EFFFF0u // | 1, or | 0xE for the final page
#define KELVANE_NAND_OP_PROGRAM2 0x07EFFFF6u
#define KELVANE_NAND_READ_REPORT 0x10u      // read word: report the bank's count
#define KELVANE_NAND_NO_SUBST 31u           // read word bits 5-9 and 15-19: no substituted pad
// Start word of a read set-up.
#define KELVANE_READ_START_RBER (1u << 30)
#define KELVANE_READ_START_LAST (1u << 31)

// Bits of KELVANE_REG_I2C.
#define KELVANE_I2C_ENABLE 0x01u
#define KELVANE_I2C_SCL 0x02u
#define KELVANE_I2C_SDA 0x04u
#define KELVANE_I2C_SCL_IN 0x08u
#define KELVANE_I2C_SDA_IN 0x10u

// --- DMA blocks ----------------------------------------------------------------
// Data engines: the write engine at the DMA block's start, the read engine
// at the second DMA block's; the command ring's engine at DMA block +0x100.
#define KELVANE_REG_ENG_COMMAND 0x00u
#define KELVANE_REG_ENG_CTRL 0x04u
#define KELVANE_REG_ENG_RX_CONFIG 0x08u
#define KELVANE_REG_DESC_LENGTH 0x18u    // bit 31: completion interrupt
#define KELVANE_REG_DESC_ADDR_LO 0x20u
#define KELVANE_REG_DESC_ADDR_HI 0x24u   // takes the descriptor
#define KELVANE_REG_ENG_RESET 0x64u
#define KELVANE_REG_CMD_ENG_CTRL 0x104u
#define KELVANE_REG_CMD_DOORBELL 0x118u  // bytes of new ring entries
#define KELVANE_REG_CMD_RING_LO 0x120u
#define KELVANE_REG_CMD_RING_HI 0x124u
#define KELVANE_REG_CMD_RING_SIZE 0x128u
#define KELVANE_ENG_CTRL_RUN 0xF903u     // engine control at queue programming
#define KELVANE_ENG_CTRL_BUSY 0x4u
#define KELVANE_DESC_INTERRUPT 0x80000000u

// --- Interrupt block ----------------------------------------------------------
#define KELVANE_REG_EVT_ENABLE 0x10u
#define KELVANE_REG_EVT_HOLD 0x14u         // 1 while processing; 0 re-arms
#define KELVANE_REG_EVT_RING_LO 0x18u
#define KELVANE_REG_EVT_RING_HI 0x1Cu
#define KELVANE_REG_EVT_RING_SIZE 0x20u
#define KELVANE_REG_EVT_ACK 0x28u          // entries consumed; bit 31 keeps the hold
#define KELVANE_EVT_ACK_HOLD 0x80000000u
#define KELVANE_REG_INTR_EMPTY_KICK 0x64u  // written 1 after a run of interrupts that found nothing

// --- Values -------------------------------------------------------------------
// What a register answers when it cannot be reached the way it was read.
#define KELVANE_REG_UNREACHABLE 0xCAFECAFEu
// Revision register value that defers to the VCS word.
#define KELVANE_REVISION_BASE 105900u
// What every register of a card that lost its bus enumeration answers.
#define KELVANE_REG_LOST 0xFFFFFFFFu
// Interrupt status word of an idle channel: an event-ring entry not written.
#define KELVANE_INTR_IDLE 0xFFAA55FFu
// Ends the record that follows an event.
#define KELVANE_EVT_TERMINATOR 0x00C0FFEEu
