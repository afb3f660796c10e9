// The log scan: one pass over the log's entries from a start position to an
// end position with the log file reader, each entry classified by its
// opcode and, for notes and system packets, by the range of its key, and
// handed to the callback the caller's table gives for that class. Runs of
// consecutive data packets are gathered for one call. Also the header-area
// read of an erase block and the erase-block bitmap staging the callbacks
// test packets against.
#pragma once

#include <stdint.h>

#include "ftl/vlx_log_reader.h"
#include "media/vlx_ftl_services.h"

struct vlx_scan;

// Callbacks: 0 to go on, or an error that ends the scan with it. Those that
// get only the 8-byte packet header read the rest of the entry through the
// reader and leave it behind what they consumed; the others have the entry
// skipped for them.
struct vlx_scan_ops {
    int (*trim_note)(vlx_scan *sc, const uint8_t *payload, uint32_t len);                  // 0
    int (*ckpt_start)(vlx_scan *sc, const uint8_t *note);                                  // 1: 40 bytes
    int (*data)(vlx_scan *sc, const uint8_t *header);                                      // 2
    int (*erase_count_note)(vlx_scan *sc, const uint8_t *payload, uint32_t len, uint64_t addr); // 3
    int (*ckpt_written)(vlx_scan *sc, const uint8_t *note, uint64_t addr);                 // 4: 40 bytes
    int (*mblk)(vlx_scan *sc, const uint8_t *header);                                      // 5
    int (*atomic_note)(vlx_scan *sc, const uint8_t *note, uint64_t addr);                  // 6: 64 bytes
    int (*vbm_block)(vlx_scan *sc, const uint8_t *header);                                 // 7
    int (*erase_note)(vlx_scan *sc, const uint8_t *payload, uint32_t len);                 // 8
};

// A byte range (and its packets) of an erase block that every scan steps
// over: entries of an atomic write that never completed.
struct vlx_scan_skip {
    uint16_t eb;          // VLX_NO_EB: none
    uint32_t first_byte, end_byte;
    uint32_t first_packet, end_packet;
};

struct vlx_scan {
    vlx_log_file *reader;
    const vlx_scan_ops *ops;
    void *arg;                 // the caller's
    uint16_t staging_eb;       // the erased or unusable block whose bitmap slot is borrowed
    uint16_t staged_eb;        // the block whose bitmap is staged
    uint8_t loaded;
    // The staged bitmap's first packet it does not speak for: a bitmap
    // taken while its block was still being written knows nothing of the
    // packets written after its snapshot.
    uint32_t staged_end;
    uint16_t last_eb;          // the erase block of the previous entry
    vlx_scan_skip skip;
    uint8_t *payload;          // one packet's payload, for the callbacks that take it
    uint32_t payload_bytes;
    uint64_t entry_addr;       // log address of the entry being dispatched
    uint8_t corrupt_ok;        // a corrupt block left in the log does not fail the pass
};

void vlx_scan_init(vlx_scan *sc, vlx_log_file *reader, const vlx_scan_ops *ops);
void vlx_scan_destroy(vlx_scan *sc);
// One pass from start to end (log addresses; VLX_LOG_ADDR_NONE: the head,
// the end of the log). 0 or an error.
int vlx_log_scan(vlx_scan *sc, uint64_t start, uint64_t end, int index_allowed);
int vlx_scan_entries(vlx_scan *sc, uint64_t end);
// Hands the entry at the reader (opcode op, at addr) to its callback or
// steps over it; the space opcodes and unknown ones end the pass.
int vlx_scan_dispatch(vlx_scan *sc, uint8_t op, uint64_t addr);
// From the current entry: how many packets continue its run (*count) and
// the run's first header (*first, 8 bytes). The reader is left behind the
// run. A packet whose end lies in erased flash is not counted, so the count
// is 0 when the run's first packet was never written whole.
int vlx_scan_read_run(vlx_log_file *f, uint32_t *count, uint8_t first[8]);
// The key of the entry at the reader's current byte.
uint64_t vlx_scan_entry_key(vlx_log_file *f);
// The header area of an erase block into buf; *entry = buf + the prefix
// unit. flags: VLX_LOCATE_RETRY, VLX_LOCATE_NO_EBMAP. 0; -1024 when the
// LEB map marks the block or its prefix record unusable; or the read's
// result.
int vlx_scan_locate_entry(vortel_channel *ch, uint8_t *buf, uint16_t eb, uint8_t **entry, int flags);
int vlx_scan_index(vlx_scan *sc, uint16_t first_eb, uint64_t end, int flags);
int vlx_scan_vbm_stage(vlx_scan *sc, uint16_t eb);
// Whether packet `packet` of erase block eb is one the staged bitmap speaks
// for: eb is the staged block and the packet was written before the
// bitmap's snapshot position.
bool vlx_scan_vbm_covers(const vlx_scan *sc, uint16_t eb, uint32_t packet);
// The skip window the rebuild set on erase block eb (an atomic write cut
// short) becomes the scan's skip range.
void vlx_scan_load_skip(vlx_scan *sc, uint16_t eb);
// 1 when the packet counts as valid in the staged bitmap (always without
// one, or where the bitmap does not speak for it).
int vlx_scan_vbm_test(vlx_scan *sc, uint64_t addr, uint64_t key);

// Bit 5 of the log's flags: the scan found an entry torn by a power cut.
inline constexpr uint32_t VLX_LOG_F_POWERCUT = 5;
// The longest run the run reader gathers.
inline constexpr uint32_t VLX_SCAN_MAX_RUN = 2048;
