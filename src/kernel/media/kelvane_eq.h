// Read-level equalisation of NAND that needs it: each erase block's read
// levels are predicted from its erase count, its reads and its age weighted
// by temperature, with a model that the manufacturing information carries;
// corrections are learned from reads that needed retries, and a failed read
// steps through the offsets of the retry range.
#pragma once

#include <stdint.h>

#include "engine/vortel_channel.h"
#include "media/kelvane_eq_float.h"

struct kelvane_request;
struct kelvane_nand_eq;

inline constexpr uint32_t KELVANE_EQ_READ_RANGES = 11;
inline constexpr uint32_t KELVANE_EQ_AGE_RANGES = 24;
inline constexpr uint32_t KELVANE_EQ_MAX_EC_RANGES = 31;
inline constexpr uint32_t KELVANE_EQ_DAY = 86400;
inline constexpr uint32_t KELVANE_EQ_TEN_YEARS = 315360000;
inline constexpr uint32_t KELVANE_EQ_DEFAULT_SCAN = 8640000;  // 100 days

extern const uint32_t kelvane_eq_read_bounds[KELVANE_EQ_READ_RANGES];
extern const uint32_t kelvane_eq_age_bounds[KELVANE_EQ_AGE_RANGES];
// Ageing relative to 40 C, times 10^6, for 0 to 100 C.
extern const uint32_t kelvane_eq_temp_factor[101];

// The decoded model: offsets [erase-count range][read range][age range] and
// the rest time allowed per erase-count range.
struct kelvane_eq_params {
    uint32_t ec_ranges;          // 0: no retention model (predictions 0)
    const uint32_t *ec_bounds;
    int8_t offsets[KELVANE_EQ_MAX_EC_RANGES][KELVANE_EQ_READ_RANGES][KELVANE_EQ_AGE_RANGES];
    uint32_t has_scan;           // 0: no endurance model
    uint32_t scan[KELVANE_EQ_MAX_EC_RANGES];
};

struct kelvane_eq_state {
    vortel_spinlock lock;        // "vlx_equalization_map"
    uint32_t banks, blocks, pads, levels;
    int32_t offset_min, offset_max, scan_step;
    int32_t retry_min, retry_max, retry_step, default_correction;
    int8_t *corrections;         // [block][bank][pad][level]
    int8_t *current;
    size_t table_bytes;          // bytes of each of the two tables
    int8_t *bank_cache;          // [bank][pad][level]
    uint32_t bank_valid;         // bit per bank
    struct kelvane_eq_params *params;
    uint32_t time_warned;
    uint32_t on_card;            // the channel is a card's: its sensors give the temperature
    uint64_t reads;              // reads given levels
};

// Settings of the channel (from NAND identification) and the model decoded
// from the manufacturing information's retention and endurance records;
// allocates the tables. 0, or 1 with equalisation switched off.
int kelvane_eq_init(vortel_channel *ch);
// The tables alone, for the settings given (no model: predictions 0).
int kelvane_eq_setup(vortel_channel *ch, const struct kelvane_nand_eq *eq);
void kelvane_eq_free(vortel_channel *ch);
// The channel's state, or null while equalisation is off.
kelvane_eq_state *kelvane_eq_of(vortel_channel *ch);
// Nonzero when the channel has equalisation tables.
int kelvane_eq_has_table(vortel_channel *ch);

// A packed model number: two bytes, m x 10^(e - 2) (5-bit signed exponent
// e, 11-bit signed mantissa m).
kelvane_f32 kelvane_eq_unpack_number(const uint8_t *p);
// Decodes the retention (`ret`, type 21 or 23) and endurance (`end`, type
// 27) records into `out` for a channel of ECC strength code `strength`
// (0 when ECC is bypassed). Problems are logged with `name`; a model that
// cannot be evaluated stays absent. capable: the NAND can use the model.
void kelvane_eq_decode_params(const char *name, int capable, const uint8_t *ret, uint32_t ret_len,
                              const uint8_t *end, uint32_t end_len, int strength, kelvane_eq_params *out);
// The retention model's value at erase count x, reads y and age t seconds;
// non-finite when it cannot be evaluated (-1: unknown model number).
int kelvane_eq_retention_value(uint32_t model, const kelvane_f32 p[8], uint32_t x, uint32_t y, uint32_t t,
                               kelvane_f32 *v);
int kelvane_eq_endurance_value(uint32_t model, const kelvane_f32 e[13], kelvane_f32 x, kelvane_f32 y, uint32_t t,
                               kelvane_f32 *v);
// Longest rest time, in whole days up to ten years, whose endurance value
// stays within `target`; 0 when the model cannot be evaluated.
uint32_t kelvane_eq_rest_time(uint32_t model, const kelvane_f32 e[13], kelvane_f32 x, kelvane_f32 y,
                              kelvane_f32 target);

// First range whose bound is not below v (the last one beyond them).
uint32_t kelvane_eq_range(const uint32_t *bounds, uint32_t n, uint32_t v);
// Age at 40 C of `seconds` spent at temperature t (logged and clamped
// outside 0..100); negative seconds give 0.
uint32_t kelvane_eq_age_at(const char *name, int64_t seconds, int32_t t);
// The same at the card's temperature now.
uint32_t kelvane_eq_temperature_update(vortel_channel *ch, int64_t seconds);

// Levels of every bank of an erase block ([bank][pad][level]): predicted
// plus corrections, or predicted only.
void kelvane_eq_store_levels(vortel_channel *ch, uint16_t eb, int8_t *buf);
void kelvane_eq_read_levels(vortel_channel *ch, uint16_t eb, int8_t *buf);
// One bank's levels ([pad][level]), with or without the corrections.
void kelvane_eq_bank_levels(vortel_channel *ch, uint16_t eb, uint32_t bank, int with_corrections, int8_t *buf);
void kelvane_eq_merge_levels(vortel_channel *ch, uint16_t eb, const int8_t *worked, const int8_t *predicted);
// Adds c x scan step to every level of one pad of a bank's part of `buf`
// ([bank][pad][level]); 1 when any level changed.
int kelvane_eq_scan_check(vortel_channel *ch, int8_t *buf, uint32_t bank, uint32_t pad, int32_t c);
uint32_t kelvane_eq_scan_interval(vortel_channel *ch, uint16_t eb);
void kelvane_eq_eb_reset(vortel_channel *ch, uint16_t eb);
void kelvane_eq_eb_reset_full(vortel_channel *ch, uint16_t eb);

// Retries of a failed read: prepare and set up return 1 while another
// retry is set up; complete learns the levels the read used.
int kelvane_eq_prepare_request(vortel_channel *ch, kelvane_request *req);
int kelvane_eq_setup_request(vortel_channel *ch, kelvane_request *req);
void kelvane_eq_complete_request(vortel_channel *ch, kelvane_request *req);
// The levels a read of (eb, bank) is given ([pad][level]): the number of
// level bytes when the bank must be programmed with them, 0 when the bank
// already holds them or the channel has no tables.
uint32_t kelvane_eq_levels_for_read(vortel_channel *ch, kelvane_request *req, uint16_t eb, uint32_t bank,
                                    int8_t *out);

// Resets asked of the layer since load (the flash translation layer asks
// one per erase block it erases, formats or rereads).
uint32_t kelvane_eq_reset_requests(void);
