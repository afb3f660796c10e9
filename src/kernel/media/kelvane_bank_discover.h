// Bank and module discovery: each enabled bank is reset through the command
// ring, then its chips answer READ STATUS and READ ID on the direct NAND
// bus; the record is judged into the bank count, the canonical NAND ID, the
// bad-pad mask and the module layout.
#pragma once

#include <stdint.h>

#include "media/kelvane_chan_config.h"

struct vortel_channel;

struct kelvane_bank_record {
  uint8_t status[KELVANE_CFG_MAX_BANKS][KELVANE_CFG_MAX_PADS];
  uint8_t id[KELVANE_CFG_MAX_BANKS][8][KELVANE_CFG_MAX_PADS];  // ID rows, one byte per pad
  int32_t canonical[KELVANE_CFG_MAX_BANKS];                    // canonical pad, -1 none
  uint32_t present[KELVANE_CFG_MAX_BANKS], with_id[KELVANE_CFG_MAX_BANKS];
  uint32_t write_protected[KELVANE_CFG_MAX_BANKS], matching[KELVANE_CFG_MAX_BANKS];
  // Header: ORs over the probed banks.
  uint32_t banks_present, banks_timed_out;
  uint32_t all_present, all_with_id, all_write_protected, all_matching;
  uint32_t pad_count, bank_count;
  uint32_t banks_probed, pads_probed;
};

// The bad-pad bit of pad k of bank b (planes x total pads per bank).
bool kelvane_bad_pad(struct vortel_channel *ch, uint32_t bank, uint32_t pad);
void kelvane_bad_pad_set(struct vortel_channel *ch, uint32_t bank, uint32_t pad);

// Probes the banks enabled and fills the record.
void kelvane_bank_discover(struct vortel_channel *ch, struct kelvane_bank_record *rec);
// Summaries and canonical pads of a filled record (part of the discovery).
void kelvane_bank_summarise(struct vortel_channel *ch, struct kelvane_bank_record *rec);

// Validation and module layout of configuration: the bank count n, or a
// negative result with its line. `controllers` is the pipeline count.
int kelvane_bank_validate(struct vortel_channel *ch, struct kelvane_bank_record *rec, uint32_t controllers);

// Discovery inside configuration: the discovery record allocated, the banks
// probed (twice on an 8 by 8 controller whose module turns out to hold 4
// banks), validated and laid out, and the record freed. The bank count, or
// a negative result with its line.
int kelvane_chan_discover(struct vortel_channel *ch, uint32_t controllers);
// Whether the present pads of an 8 by 8 probe show a module of 4 banks.
bool kelvane_four_bank_module(const struct kelvane_bank_record *rec);

void kelvane_get_pad_mask(struct vortel_channel *ch, uint8_t mask[60]);
void kelvane_set_pad_mask(struct vortel_channel *ch, uint8_t mask[60]);
