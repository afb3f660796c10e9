// What the request engine does with the card's reports on single reads and
// writes: the page-by-page NAND reads of a request with their erase-block
// bound, the software completion of ECC for chunks the card's engine left
// uncorrected, packet-header (magic) mismatches with their retry, command
// failure records, and the status snapshots the watchdog keeps.
#pragma once

#include <stdint.h>

#include "engine/kelvane_addr.h"
#include "engine/vlx_backhalf.h"

// Data bytes of the unit reads are cut into (the ECC chunk).
uint32_t kelvane_read_unit(vortel_channel *ch);

// Emits (with `emit`) the NAND page reads of `bytes` data bytes from the raw
// page address `start`: 0, or -22 ("spans LEBs") when the read runs past the
// erase block's last usable page; nothing is written then.
int kelvane_read_span_check(vortel_channel *ch, kelvane_request *req, kelvane_page_addr start, uint32_t bytes,
                            int emit);

// Bit i of a masked read's packet mask.
inline bool kelvane_mask_bit(const uint32_t *mask, uint32_t i)
{
    return i < 1024 && ((mask[i / 32] >> (i % 32)) & 1u) != 0;
}
// Where a masked read lies in its page (page-relative data bytes): the read
// covers [start, end), its packets end at data_end (the rest is the next
// read's carry); host_bytes are the wanted packets. False without a packet size.
struct kelvane_masked_layout {
    uint32_t packet;
    uint32_t packets;
    uint32_t start;
    uint32_t data_end;
    uint32_t end;
    uint32_t host_bytes;
};
bool kelvane_masked_read_layout(vortel_channel *ch, const kelvane_request *req, kelvane_masked_layout *out);

// Soft ECC parameters from the card's ECC engine registers, with the field
// tables and the workspace: 0, -22 for a code that is not built in, -12.
int kelvane_configure_nand_controller(vortel_channel *ch);
void kelvane_channel_free_tables(vortel_channel *ch);
// Bytes of the workspace block for correction capability t.
uint32_t kelvane_ecc_workspace_layout(kelvane_soft_ecc *ecc, void *block, uint32_t t);

// One ECC checkbytes record (in the back half's checkbytes buffer).
void kelvane_ecc_event(vortel_channel *ch);
int32_t kelvane_ecc_chien_search(vortel_channel *ch, const uint16_t *locator, uint32_t degree, uint16_t *positions);
bool kelvane_ecc_apply_corrections(vortel_channel *ch, kelvane_request *req, uint32_t tag, uint32_t count,
                                   const uint16_t *positions, uint32_t *pad_counts);

// Depacketizer failure of `tag`: 1 when a request claimed it.
int kelvane_magic_mismatch(vortel_channel *ch, uint32_t tag, const uint32_t record[4]);

// Command failure record of a bank (word 0 bits 0-23 the command number,
// then the status lines): 1 when a request, or failing that a flush record
// waiting for its program, claimed it.
int kelvane_error_record_apply(vortel_channel *ch, uint32_t bank, uint32_t command, const uint32_t *record);
int kelvane_error_record_orphan(vortel_channel *ch, uint32_t bank, uint32_t command, const uint32_t *record);
// Chips a failure record names (a request's completion record): true when any.
bool kelvane_collect_pad_failures(vortel_channel *ch, kelvane_request *req, uint32_t chips[KELVANE_FAIL_BITMAP_WORDS]);
// Chips a failed flush record names, as a list: their count.
uint32_t kelvane_flush_pad_failures(vortel_channel *ch, const kelvane_flush_record *rec, uint32_t *chips,
                                    uint32_t max);

// Status snapshots of registers 0x1410-0x1440.
void kelvane_capture_status_snapshot(vortel_channel *ch);
void kelvane_status_snapshot_tick(vortel_channel *ch, uint64_t now_us);
