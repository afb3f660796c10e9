// Per-channel state of the packetizer (append point, buffer pools, stream
// carry) and of the read checks (soft ECC tables, status snapshots), held in
// the channel's back half.
#pragma once

#include <stdint.h>

#include "engine/vlx_ecc_core.h"

struct kvlx_sgl;
struct kvlx_dma_map;

inline constexpr uint32_t KELVANE_IOC_SLOTS_MAX = 32;

// A pool of DMA-able slots (EB headers, footers, IOC records). State word
// per slot: bit 0 claimed, bit 1 DMA-mapped.
struct kelvane_ioc_buffer {
    int32_t current;
    uint32_t slot_size;
    uint32_t count;
    uint32_t state[KELVANE_IOC_SLOTS_MAX];
    uint8_t *buf[KELVANE_IOC_SLOTS_MAX];
    kvlx_sgl *sgl[KELVANE_IOC_SLOTS_MAX];
    kvlx_dma_map *map[KELVANE_IOC_SLOTS_MAX];
    const char *name;
};

struct kelvane_pkt_state {
    kelvane_ioc_buffer ebhdr;
    kelvane_ioc_buffer footer;
    kelvane_ioc_buffer ioc;
    uint32_t ioc_mode;         // 0 no IOC records, 1 every packet, else the selected kinds and ranges
    int32_t ioc_slot;          // open IOC record, -1 none
    uint16_t ap_gen;           // generation word of the append point
    uint32_t footer_offset;    // footer offset of the open erase block, 0 until computed
    int32_t footer_slot;       // footer of the open erase block, -1 none
    uint32_t since_report;     // write-side commands since the last reported one
    uint32_t discard_carry;    // bytes the last read left in the card's NAND stream
    uint8_t default_kind;      // expected packet kind of reads whose request gives none
};

// Status snapshot: time and thirteen status registers.
inline constexpr uint32_t KELVANE_SNAPSHOT_WORDS = 13;
struct kelvane_status_snapshot {
    uint64_t time_us;
    uint32_t value[KELVANE_SNAPSHOT_WORDS];
};

// Soft ECC of the chunks the card's engine leaves uncorrected.
struct kelvane_soft_ecc {
    bool ready;
    uint32_t mode;       // 1: corrected positions go back to the card
    uint32_t n, k, t, m;
    uint32_t hw_correction;
    uint32_t engine_param;
    uint32_t expected_bits;
    vlx_gf gf;
    vlx_bch_layout layout;
    void *workspace;     // locator rows and vectors, roots, incoming record
    uint32_t workspace_bytes;
    uint16_t *syn;       // 2t
    uint16_t *cur, *nxt, *lam;  // t + 1 each
    int32_t *logs;       // t + 1
    uint16_t *positions; // t
    uint64_t *hist;      // 33 t counters: per pad, then by count
    uint64_t events;
    uint64_t bits_corrected;
    kelvane_status_snapshot snap_start;
    kelvane_status_snapshot snap[3];
    uint32_t snap_index;
};
