// Channel reset and configuration: the register steps that take a channel's
// NAND side from reset (power good, ECC mode, power-cut flush, strict sync,
// capabilities, firmware type, pads, banks, clock lock) and the derivation
// of the geometry record and ECC chunk layout once the banks and the NAND
// are known.
#pragma once

#include <stdint.h>


struct vortel_channel;

// Length of the manufacturing information's list of page rows mapped out
// for the last word line.
inline constexpr uint32_t KELVANE_LWL_ROWS = 32;

// What the ECC engine set-up reports to channel configuration.
struct kelvane_ecc_params {
  uint32_t event_mode;
  uint32_t codeword_bits, data_bits;  // n and k
  uint32_t correctable;               // t
  uint32_t hw_correction;             // H
  uint32_t engine_param;
  uint32_t expected_bits;
  uint32_t field_size;                // N
};

struct kelvane_chan_cfg {
  // Set by the manufacturing-information load (defaults from
  // kelvane_chan_mid_defaults) and by pipeline initialisation.
  uint32_t bank_limit;
  uint8_t bank_limit_byte;      // 0: none
  uint16_t block_base, block_count;
  uint8_t slc_incompatible;
  uint32_t powercut_mode;
  uint32_t read_disturb_threshold, refresh_threshold;
  uint32_t aging;               // x 100
  uint32_t hw_ecc_limit;
  uint32_t lwl_count;           // page rows mapped out for the last word line
  uint16_t lwl_rows[KELVANE_LWL_ROWS];
  // The virtual-controller count: the pipelines the device serves, as the
  // controller start counts them (1 from the temporary defaults).
  uint32_t controllers;

  // Set here.
  struct kelvane_ecc_params ecc;
  uint8_t strict_sync;
  uint8_t fw_type2, fw_type2_indirect, fw_type2_indirect_copy, fw_type3[3], fw_direct;
  uint8_t rber;
  uint8_t scramble1, scramble2, scramble0_on;
  uint32_t hw_banks, banks_enabled;
  uint32_t total_pads_hw;       // T as the capabilities report it
  uint8_t config_word;
  uint32_t eb_min_data_bytes_row;
  // Soft-ECC corrections: correctable bits x 33 words, kept from one
  // configuration to the next unless a failure frees it or its size changes.
  uint64_t *soft_ecc;
  uint32_t soft_ecc_words;
  // Page-slot table (present only with a last-word-line list): entry i is
  // the page slot that slot i of an erase block runs on.
  uint16_t *page_slot_table;
  uint32_t page_slot_entries;
  uint32_t free_trailing_slots;
};

// Largest bank and pad counts the per-bank tables, the discovery record and
// the command words hold.
inline constexpr uint32_t KELVANE_CFG_MAX_BANKS = 8;
inline constexpr uint32_t KELVANE_CFG_MAX_PADS = 30;

struct kelvane_chan_cfg *kelvane_chan_cfg_of(struct vortel_channel *ch);

// TEMPORARY until the manufacturing-information load exists: the defaults
// that load starts from (bank limit 256, block range 0 and 0xFFFF, two-plane
// request 2, power-cut flush mode 0, thresholds and aging 0) and the
// hardware-ECC limit pipeline initialisation sets (100).
void kelvane_chan_mid_defaults(struct vortel_channel *ch);
// The channel values the manufacturing-information load gives, from the
// device's record of it, over the defaults; the controller count is the
// pipelines the device serves.
struct kelvane_mid_values;
void kelvane_chan_mid_apply(struct vortel_channel *ch, const struct kelvane_mid_values *m, uint32_t controllers);

// Takes the channel from reset to its configured geometry: 0 or a negative
// result with its line. Every failure after the ECC set-up frees what
// configuration allocated, so the next call starts clean. The caller holds
// the channel exclusively; its rings and interrupt handling must be up.
int kelvane_channel_configure(struct vortel_channel *ch);
// Frees what configuration allocated (soft-ECC buffer, page-slot table,
// equalisation and ECC tables): configuration's failure clean-up, and the
// release of a device that goes away.
void kelvane_chan_config_release(struct vortel_channel *ch);

// The ECC engine set-up of configuration; its parameters land in the
// channel's configuration words. 0 or the set-up's result.
int kelvane_chan_ecc_setup(struct vortel_channel *ch);

void kelvane_ecc_mode_apply(struct vortel_channel *ch);
void kelvane_set_config_word(struct vortel_channel *ch, uint8_t value);

// Power-cut flush and strict sync from the manufacturing information's mode.
void kelvane_chan_powercut(struct vortel_channel *ch);
// Capabilities, banks, firmware type, sector overhead and pads; 0 or -22.
int kelvane_chan_read_hw(struct vortel_channel *ch);
// Banks enabled, module width and pads in use, planes; the bank probe flag
// is raised and the bad-pad mask cleared.
void kelvane_chan_layout(struct vortel_channel *ch);

// The channel's bank count, and the back half's copy that the interrupt
// path checks bank events against: the banks probed during discovery, the
// banks in use afterwards.
void kelvane_chan_set_bank_count(struct vortel_channel *ch, uint32_t n);

// Minimum pads: max(55 % of the data pads + parity, total / 2 + 1).
void kelvane_chan_min_pads(struct vortel_channel *ch);
// Module width, pads in use and 0x153C by the virtual-controller count and
// the total pads; 0 or -4096 with its line.
int kelvane_chan_module_layout(struct vortel_channel *ch, uint32_t controllers);

// Module-wide threshold defaults and the SLC divisor they take in SLC
// emulation mode.
extern uint32_t kelvane_read_disturb_default, kelvane_refresh_default, kelvane_slc_divisor;

// Geometry after identification, for n banks found: dies, bank enable and
// bank_ctrl, ECC chunks, page rows, scrambler and ECC mode, the two-plane
// check, thresholds, the bank count, block range, derived words, RBER limits
// and the sector transfer length. 0 or a negative result with its line.
int kelvane_chan_derive(struct vortel_channel *ch, uint32_t n);

// The largest multiple of b at most a, above b, divisible by c (0: none).
uint32_t kelvane_row_fit(uint32_t a, uint32_t b, uint32_t c);
