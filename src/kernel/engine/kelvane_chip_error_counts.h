// Raw page access and chip error counts: the surface test that a low-level
// format runs on every erase block, and the set-up, per-chip accounting and
// verdict of the background media scan. Both judge the media chip by chip
// (chips numbered bank, then plane, then pad) and mark chips that misbehave;
// the loops over erase blocks belong to the flash translation layer.
#pragma once

#include <stdint.h>

#include "engine/kelvane_request.h"

struct vortel_channel;

// Request flags of these reads: they carry a read-result record, and they
// are never retried.
inline constexpr uint64_t KELVANE_RF_READ_RESULT = 1ull << 17;
inline constexpr uint64_t KELVANE_RF_NO_RETRY = 1ull << 18;

// The media scan's record of one erase block.
struct kelvane_scan_chip {
    uint32_t bits_read;
    uint32_t sum;       // corrected-bit counts
    uint32_t sum_sq;    // their squares
    uint32_t count;     // counts accounted
    uint32_t unused;
    uint32_t marks;     // times the chip was marked
};
struct kelvane_scan_stats {
    uint32_t uncorrectable;
    uint32_t bits_read;
    uint32_t sum;       // of the reads' corrected-bit totals
    uint32_t sum_sq;    // of their squares
    uint32_t reads;
    uint32_t unused[2];
    uint32_t max_chunk; // largest corrected-bit count of one chunk
    kelvane_scan_chip chip[KELVANE_ERROR_COUNT_CHIPS];
};
static_assert(sizeof(kelvane_scan_stats) == 32 + 24 * KELVANE_ERROR_COUNT_CHIPS, "scan statistics layout");

// Chip bitmaps: bit c of word c / 32.
inline bool kelvane_chip_test(const uint32_t *map, uint32_t chip) { return (map[chip / 32] >> (chip % 32)) & 1u; }
inline void kelvane_chip_set(uint32_t *map, uint32_t chip) { map[chip / 32] |= 1u << (chip % 32); }

int kelvane_read_eb_first_pages(vortel_channel *ch, uint16_t eb, void *buffer, uint32_t *chips);
void kelvane_eb_reset_counters(vortel_channel *ch, uint16_t eb);

void kelvane_scan_build_read_span(kelvane_request *req, uint64_t page_addr, kelvane_read_result *result);
void kelvane_scan_build_read(kelvane_request *req, uint64_t page_addr, uint32_t chunks, kelvane_read_result *result);
void kelvane_scan_read_charge(vortel_channel *ch, kelvane_request *req, uint64_t page_addr, uint32_t span,
                              int substitute);
uint32_t kelvane_chip_error_counts_apply(kelvane_request *req);
int kelvane_eb_scan_verdict(vortel_channel *ch, uint16_t eb, kelvane_scan_stats *stats, uint32_t age_limit,
                            int check_only);

int kelvane_format_eb_check_erased(vortel_channel *ch, void *buffer, uint16_t eb, const uint32_t *chips,
                                   int32_t *counts, uint32_t *bad);
int kelvane_format_eb_program_verify(vortel_channel *ch, void *buffer, uint16_t eb, const uint32_t *chips,
                                     int32_t *counts, uint32_t *bad);
int kelvane_surface_read_check(vortel_channel *ch, void *buffer, uint64_t page_addr, uint32_t length, int parity_test,
                               uint8_t expected, int32_t *counts, uint32_t *bad, int stop);
int kelvane_bank_under_test(vortel_channel *ch, uint16_t eb, uint32_t bank, const uint32_t *chips);
int kelvane_bank_parity_under_test(vortel_channel *ch, uint16_t eb, uint32_t bank, const uint32_t *chips);
int kelvane_surface_read_done(kelvane_request *leader, vlx_list_node *free_list);
void kelvane_print_chip_table(vortel_channel *ch, const int32_t *values);
